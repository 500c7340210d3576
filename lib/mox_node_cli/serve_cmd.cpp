/*
 * Starts a node over standard input and output, QUIC or TCP, or as the multiplexer daemon, and
 * holds the quick self-check. serve_action settles the root and the limits (confined unless
 * --unconfined, read-only unless --writable), branches off early for the self-check and stdio, and
 * for a network listener gets a token from choose_token first. Stop_on_signal turns SIGINT and
 * SIGTERM into a stop request for that listener, so that the serving function can return and tear
 * down its locals. A generated token is also written to a Secret_file, which the serving function
 * holds while it runs.
 */
#include "mox_node_cli/serve_cmd.hpp"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <thread>

#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_native_core/janet.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_node_cli/cli_common.hpp"
#include "mox_node_srv/facade/node_client.hpp"
#include "mox_node_srv/facade/node_server.hpp"
#include "mox_node_srv/facade/srv_common.hpp"
#include "mox_proto/digest.hpp"
#include "mox_quic/certs.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Node_server = Mox_node_srv::Node_server;

namespace Mox_node_cli {

namespace {

using mox_workspace::trim;

// A server runs a thread per link and per command, and the C library gives threads allocation
// arenas of their own, up to eight per processor: memory freed in one arena is reused only by the
// threads of that arena, so under a long mix of links and requests the node grew by some 5 MiB a
// minute for half an hour (177 to 357 MiB over 163,000 requests), where two arenas stayed flat at
// 95 MiB. MALLOC_ARENA_MAX in the environment still decides when it is set.
constexpr int server_malloc_arenas = 2;

// Has to run before the server starts its threads, because the limit governs the making of new
// arenas and does not take back those already made. The result is dropped: the server works
// without the limit too.
void limit_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, server_malloc_arenas);
}

// Shorter tokens draw a warning: 16 bytes of hexadecimal are 64 bits to guess.
constexpr std::size_t min_token_bytes = 16;
// A token file holds one short line.
constexpr std::int64_t token_file_cap = 4096;

// Gives nullopt for text that is absent, blank or not wholly a number: " 2.5 " gives 2.5, but
// "30s" gives nullopt, since strtod stops before the s and the end pointer falls short. The daemon
// then keeps the default of its options.
std::optional<double> idle_timeout_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t(trim(*text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

struct Chosen_token {
  std::string token;
  // True only for a token made by this process. Its user has no other way to learn it, so this
  // decides whether it is printed and kept in a file.
  bool generated = false;
};

// The order is --token, --token-file, the environment, then a fresh token. A blank --token or
// environment value counts as absent and falls through. A token file that was named but is
// unreadable or empty is an error instead, since moving on to another token would hide the
// mistake.
std::expected<Chosen_token, std::string> choose_token(const Cli::Args& a) {
  if (auto given = a.text("token")) {
    auto t = trim(*given);
    if (!t.empty()) return Chosen_token{std::string(t), false};
  }
  if (auto file = a.text("token-file"); file && !trim(*file).empty()) {
    const std::string path(trim(*file));
    auto text = Mox_node_srv::read_file_capped_res(path, token_file_cap);
    if (!text) return std::unexpected(std::format("cannot read --token-file {}: {}", path, text.error()));
    auto t = trim(*text);
    if (t.empty()) return std::unexpected(std::format("--token-file {} is empty", path));
    struct stat st{};
    // The mask 077 keeps the permission bits of group and others: mode 0600 leaves 0, while 0640
    // leaves 040 and draws the warning. The token is used either way.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      std::fprintf(stderr, "mox-node warning: token file %s can be read by other users; make it mode 0600.\n",
                   path.c_str());
    return Chosen_token{std::string(t), false};
  }
  if (auto env = Node_server::env_auth_token()) {
    auto t = trim(*env);
    if (!t.empty()) return Chosen_token{std::string(t), false};
  }
  auto fresh = Node_server::generate_auth_token();
  if (!fresh) return std::unexpected(fresh.error());
  return Chosen_token{std::move(*fresh), true};
}

// A short token can be guessed by whoever reaches the port; it is still taken, with a word.
void warn_if_weak(const Chosen_token& t) {
  if (t.token.size() < min_token_bytes)
    std::fprintf(stderr,
                 "mox-node warning: the auth token is only %zu bytes long; use at least %zu (a generated one has 32).\n",
                 t.token.size(), min_token_bytes);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Flushed on every call, because standard output to a pipe or log is buffered and the listener
// then blocks: without it a waiting reader would not see the address or the token.
void print_line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// SIGINT and SIGTERM end the listener through its stop token, so a signalled server runs the
// same teardown as one whose listener ended.
class Stop_on_signal {
 public:
  // The signals are blocked before the watcher starts, and threads inherit the mask of the thread
  // that makes them. So this object must be built before the listener's threads, or a signal could
  // reach one that has not blocked it and end the process at once. src is kept by reference and
  // must outlive this object.
  explicit Stop_on_signal(std::stop_source& src) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    watcher_ = std::jthread([this, &src](std::stop_token st) {
      // The wait is cut into steps of 100 ms, so that the watcher also notices its own stop
      // request when the listener ends without any signal.
      const timespec tick{0, 100'000'000};
      while (!st.stop_requested()) {
        // A positive result is the number of the signal taken; a step that runs out gives -1 and
        // the loop goes round again.
        if (sigtimedwait(&set_, nullptr, &tick) > 0) {
          src.request_stop();
          return;
        }
      }
    });
  }
  // The watcher is joined before the old mask returns, so nothing waits on the set any more when
  // the signals are let through again. The join can take up to one step of the wait.
  ~Stop_on_signal() {
    watcher_.request_stop();
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::jthread watcher_;
};

// The generated token's file: a service manager's log holds only the token's first bytes, so the
// whole token is left where only this user can read it, for as long as the server runs.
Mox_node_srv::Secret_file keep_generated_token(std::string_view transport, const std::string& host, int port,
                                             const std::string& token) {
  // A file that cannot be made does not stop the server: a warning is printed and an empty
  // Secret_file returned, and print_generated_token recognises that by its empty path.
  auto dir = Mox_node_srv::private_runtime_dir();
  if (!dir) {
    std::fprintf(stderr, "mox-node warning: no private runtime directory for the generated token's file.\n");
    return {};
  }
  std::string name = std::format("node-{}-{}-{}.token", transport, host, port);
  // A host may hold characters unfit for a file name, a slash among them. Over tcp, ::1 and port
  // 4433 give node-tcp-__1-4433.token. Transport and port are in the name so that several servers
  // of one user do not share a file.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') ch = '_';
  std::string path = *dir + "/" + name;
  if (auto w = Mox_node_srv::write_secret_file(path, token); !w) {
    std::fprintf(stderr, "mox-node warning: cannot write the generated token's file: %s\n", w.error().c_str());
    return {};
  }
  return Mox_node_srv::Secret_file(std::move(path));
}

// A token printed to a terminal is shown whole; one going to a log keeps only its first bytes and
// points at the file that holds it.
void print_generated_token(std::string_view transport, std::string_view scheme, const std::string& host, int port,
                           const std::string& token, const Mox_node_srv::Secret_file& file) {
  if (::isatty(STDOUT_FILENO)) {
    print_line(std::format("mox-node {} auth token: {} (connect via MOX_NODE_TOKEN={} or {}://{}@{}:{})\n", transport,
                           token, token, scheme, token, host, port));
  } else if (!file.path().empty()) {
    print_line(std::format("mox-node {} auth token: {} (connect via MOX_NODE_TOKEN=\"$(cat {})\")\n", transport,
                           mask_token(token), file.path()));
  } else {
    // With neither a terminal nor a file, the masked form stands in every place of the line, so
    // that the log does not receive the whole token.
    const std::string shown = mask_token(token);
    print_line(std::format("mox-node {} auth token: {} (connect via MOX_NODE_TOKEN={} or {}://{}@{}:{})\n", transport,
                           shown, shown, scheme, shown, host, port));
  }
  if (!file.path().empty()) print_line(std::format("mox-node {} auth token file: {}\n", transport, file.path()));
}

Node_server::Link_config link_config(const std::string& root, bool confined, bool writable) {
  Node_server::Link_config cfg;
  cfg.confined = confined;
  cfg.root = root;
  cfg.writable = writable;
  return cfg;
}

int serve_quic(const Cli::Args& a, const std::string& root, bool confined, bool writable, const std::string& host,
               int port, const Chosen_token& token) {
  // Declared ahead of on_signal and so destroyed after it, which the watcher thread needs, as it
  // holds a reference to this source.
  std::stop_source stop;
  Stop_on_signal on_signal(stop);
  const Node_server::Link_config cfg = link_config(root, confined, writable);
  Node_server::Quic_listen_opts o;
  o.host = host;
  o.port = port;
  o.token = token.token;
  o.cert_file = a.text("cert");
  o.key_file = a.text("key");
  // Lives outside the callback so that the file stays until serve_quic returns. It can be filled
  // only in the callback, because the file's name includes the bound port.
  Mox_node_srv::Secret_file token_file;
  // The port passed in is used below in place of the requested one, as the two can differ: asked
  // for port 0, the system picks one itself.
  o.ready = [&](int bound, const std::string& cert_pem) {
    print_line(std::format("mox-node {} serving {} over QUIC/UDP on {}:{} (writable={}, confined={})\n",
                           program_version, root, host, bound, bool_text(writable), bool_text(confined)));
    print_line(std::format("mox-node QUIC cert BLAKE3: {}\n", Mox_quic::cert_fingerprint_hex(cert_pem)));
    if (token.generated) {
      token_file = keep_generated_token("quic", host, bound, token.token);
      print_generated_token("QUIC", "quic", host, bound, token.token, token_file);
    }
  };
  auto served = Node_server::run_quic(stop.get_token(), cfg, o);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().c_str());
    return Cli::exit_failure;
  }
  return Cli::exit_ok;
}

}  // namespace

// Runs its tests in turn and returns the text of the first that fails, or nullopt when they all
// pass, so a value here means failure.
std::optional<std::string> run_self_check() {
  if (Mox_proto::to_hex(Mox_proto::digest_string("")) != self_check_blake3_empty)
    return "mox-node BLAKE3 self-check failed";
  {
    auto ch = Mox_native_core::Shm_chan::create();
    if (!ch) return "mox-node SHM self-check failed";
    Mox_native_core::Shm_chan::close(ch->first);
  }
  // A sum with a known answer makes the Janet VM start, parse, evaluate and turn a value into
  // text, so one line covers the whole way through it.
  auto r = Mox_native_core::Janet::eval_oneshot("(+ 1 2)");
  if (!r.ok || trim(r.value) != "3") return "mox-node Janet VM self-check failed";
  return std::nullopt;
}

int self_check_action() {
  if (auto failed = run_self_check()) {
    std::fprintf(stderr, "%s\n", failed->c_str());
    return exit_self_check_failed;
  }
  print_line(std::format("mox-node {} ready\n", program_version));
  return Cli::exit_ok;
}

// Works on the raw arguments and accepts just `--self-check`, `serve --self-check` and `server
// --self-check`. An empty result means that the command line has another form, not that the check
// passed. With more arguments, as in `serve --self-check --root x`, the flag is left to
// serve_action.
std::optional<int> bare_self_check(int argc, const char* const* argv) {
  const std::string_view flag = "--self-check";
  const bool bare = (argc == 2 && argv[1] == flag) ||
                    (argc == 3 && (std::string_view(argv[1]) == "serve" || std::string_view(argv[1]) == "server") &&
                     argv[2] == flag);
  if (!bare) return std::nullopt;
  return self_check_action();
}

int mux_daemon_action(const Cli::Args& a) {
  limit_malloc_arenas();
  Node_server::Daemon_opts o;
  o.addr_file = a.text_or("addr-file", "");
  // Set only when the text is not blank, so that the default of Daemon_opts stands otherwise; the
  // idle timeout below follows the same rule.
  if (auto h = a.text("handoff-file"); h && !trim(*h).empty()) o.handoff_file = *h;
  o.root = resolve_root_dir(a.text_or("root", "."));
  o.confined = !a.flag("unconfined");
  o.writable = a.flag("writable");
  if (auto t = idle_timeout_of(a.text("idle-timeout"))) o.idle_timeout_s = *t;
  Node_server::run_mux_daemon(o);
  return Cli::exit_ok;
}

// "abcdefgh" becomes "abcd" and an ellipsis. An empty token gives the ellipsis alone, as substr
// from 0 is valid at any length.
std::string mask_token(std::string_view token) { return std::string(token.substr(0, 4)) + "\u2026"; }

int serve_action(const Cli::Args& a) {
  // Comes before the root is looked at, so the check works from any directory.
  if (a.flag("self-check")) return self_check_action();
  limit_malloc_arenas();
  const std::string root = resolve_root_dir(a.text_or("root", "."));
  std::error_code ec;
  // The overload with an error code returns false when the path cannot be examined, where the
  // other would throw, so such a path ends in the same message.
  if (!std::filesystem::is_directory(root, ec)) {
    std::fprintf(stderr, "mox-node error: root directory does not exist: %s\n", root.c_str());
    return exit_bad_root;
  }
  const bool confined = !a.flag("unconfined");
  const bool writable = a.flag("writable");
  // Returns before a token is chosen: this form opens no port and talks only to whoever holds its
  // standard input and output.
  if (a.flag("stdio")) {
    Node_server::Stdio_opts o;
    o.session = a.text_or("session", "default");
    o.ephemeral = a.flag("ephemeral");
    o.idle_timeout = idle_timeout_of(a.text("idle-timeout"));
    o.confined = confined;
    o.root = root;
    o.writable = writable;
    return Node_server::run_stdio(o);
  }
  // Comparing the two presences is an exclusive or: both or neither pass, one alone is refused.
  // Without --quic they are not looked at.
  if (a.flag("quic") && a.text("cert").has_value() != a.text("key").has_value()) {
    std::fprintf(stderr,
                 "mox-node error: specify both --cert and --key together (or omit both for an ephemeral Ed25519 "
                 "certificate).\n");
    return exit_bad_root;
  }
  auto [host, port] = Mox_node_srv::Node_client::parse_host_port(a.text_or("listen", "127.0.0.1:4433"));
  auto token = choose_token(a);
  if (!token) {
    std::fprintf(stderr, "mox-node error: cannot make an auth token: %s\n", token.error().c_str());
    return Cli::exit_failure;
  }
  warn_if_weak(*token);
  if (a.flag("quic")) return serve_quic(a, root, confined, writable, host, port, *token);
  print_line(std::format("mox-node {} serving {} on {}:{} (writable={}, confined={})\n", program_version, root, host, port,
                         bool_text(writable), bool_text(confined)));
  // Declared at function level so that the file lasts as long as run_tcp; it stays empty when the
  // user supplied the token.
  Mox_node_srv::Secret_file token_file;
  if (token->generated) {
    token_file = keep_generated_token("tcp", host, port, token->token);
    print_generated_token("TCP", "tcp", host, port, token->token, token_file);
  }
  if (!Node_server::is_loopback_host(host))
    std::fprintf(stderr,
                 "mox-node warning: the TCP transport is not encrypted; the token and all traffic to %s:%d travel in "
                 "the clear. Use QUIC (--quic) or an SSH link across networks.\n",
                 host.c_str(), port);
  std::stop_source stop;
  Stop_on_signal on_signal(stop);
  const Node_server::Link_config cfg = link_config(root, confined, writable);
  auto served = Node_server::run_tcp(stop.get_token(), host, port, cfg, token->token);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().message.c_str());
    return Cli::exit_failure;
  }
  return Cli::exit_ok;
}

}  // namespace Mox_node_cli
