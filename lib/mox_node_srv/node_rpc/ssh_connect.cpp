#include "mox_node_srv/node_rpc/ssh_connect.hpp"

#include "mox_native_core/native_core.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"
#include "mox_node_srv/node_rpc/ssh_process.hpp"
#include "mox_node_srv/node_rpc/sys_sync.hpp"
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_proto/wire.hpp"
#include "mox_quic/transport.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <format>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <variant>

namespace Node_rpc {

namespace {

constexpr std::string_view portable_hint =
    "Build a zero-dependency static bundle with `bash scripts/build-portable-node.sh` (auto-discovered from "
    "~/.cache/mox/dist/) or pass `--node-bin PATH`";

ConnectError handshake_failed(std::string text) { return ConnectError{Connect_error::Handshake_failed{std::move(text)}}; }

std::string home_path_expr(std::string_view rel) { return std::format("\"$HOME/{}\"", rel); }

// The first answer over ssh comes after ssh has logged in and the remote has checked and started the
// node and, on a first connect, its multiplexer daemon: on a slow or busy host that is well past the
// bound of a direct link, which only waits for a node already listening.
constexpr int ssh_handshake_timeout_ms = 60'000;

// One ssh run with the script, through the handshake. A spawn failure is the outer error;
// spawned runs once ssh is under way, before the handshake waits for it, and gives the requests
// to send ahead of the greeting: ssh logs in meanwhile, so they are made in time to go with the
// hello.
using Spawned_fn = std::function<std::vector<std::string>()>;
std::expected<HandshakeOutcome, ConnectError> run_script(const std::string& program, const std::string& endpoint_text,
                                                         const SshEndpoint& e, std::string_view script,
                                                         const Spawned_fn& spawned = {}) {
  auto link = spawn_ssh_stdio(program, e, script);
  if (!link) return std::unexpected(link.error());
  std::vector<std::string> ahead;
  if (spawned) ahead = spawned();
  Fd_handshake_opts o;
  o.timeout_ms = ssh_handshake_timeout_ms;
  o.transport = "ssh";
  o.stderr_diag = link->diag;
  o.endpoint = endpoint_text;
  o.in_fd = link->in_fd;
  o.out_fd = link->out_fd;
  o.closer = link->close;
  o.ahead = std::move(ahead);
  return handshake_fds_or_provision(std::move(o));
}

// Local work the steps after the handshake need, started once the first ssh is under way so
// that it runs while ssh connects: the TLS set-up of the fast lane, and the local system scripts
// with their digest. Whatever is not started by the time it is needed runs then.
struct Ahead {
  bool quic = false;
  std::shared_future<void> tls;
  std::shared_future<Sys_sync_set> scripts;

  // Without a thread to spare, the work waits for its first use.
  static constexpr auto policy = std::launch::async | std::launch::deferred;

  // The sync's probe, made once the local scripts are read.
  std::string sync_probe() {
    start();
    return sync_probe_request(scripts.get());
  }

  void start() {
    if (scripts.valid()) return;
    if (quic) tls = std::async(policy, [] { Mox_quic::Client::prepare(); }).share();
    scripts = std::async(policy, [] { return local_sys_sync_set(std::nullopt); }).share();
  }
};

struct Ssh_ctx {
  std::string program;
  std::string endpoint_text;
  SshEndpoint e;
  bool no_quic = false;
  mutable Ahead ahead;
};

// The steps after a node answered: a node speaking the old protocol is asked to replace itself, the
// link moves to the fast lane when it can, and the node's system scripts are brought up to the
// local ones beside the first requests. Each step keeps the link it was given when it fails; a
// failed sync is not an error.
std::expected<Connected, ConnectError> finish_ssh(const Ssh_ctx& c, Link_ptr link, Redial_fn redial,
                                                  std::vector<StagedBundle> staged, ConnectReport report,
                                                  std::vector<Sent_ahead> ahead = {}) {
  if (!c.e.read_only) {
    std::vector<std::string> paths;
    for (const auto& s : staged) paths.push_back(s.remote_path);
    link = try_upgrade_legacy_conn(std::move(link), redial, paths);
  }
  c.ahead.start();
  if (!c.no_quic) {
    if (c.ahead.tls.valid()) c.ahead.tls.wait();
    link = try_upgrade_ssh_to_quic(c.e, std::move(link), take_sent_ahead(ahead, fast_lane_request()));
  }
  if (!link->legacy)
    link = sync_sys_janet_beside(c.ahead.scripts, sys_sync_timeout_ms, std::move(link),
                                 take_sent_ahead(ahead, c.ahead.sync_probe()));
  auto client = make_client(std::move(link), std::move(redial), std::move(staged));
  client->keep_sent_ahead(std::move(ahead));
  return Connected{std::move(client), std::move(report)};
}

struct Failure {
  std::string path;
  std::string text;
};

std::expected<Connected, ConnectError> try_candidates(const Ssh_ctx& c, const std::vector<Bundle_file>& candidates,
                                                      const Handshake::Need_provision& remote,
                                                      const std::vector<StagedBundle>& staged) {
  std::vector<Failure> failures;
  for (const auto& cand : candidates) {
    auto bytes = read_bundle_bytes(cand);
    if (!bytes) return std::unexpected(ConnectError{Connect_error::Connect_failed{bytes.error()}});
    if (auto up = upload_node_over_ssh(c.program, c.e, cand.bundle, *bytes); !up) return std::unexpected(up.error());
    const std::string script = build_checked_exec_sh(home_path_expr(cand.bundle.rel_path), c.e);
    auto out = run_script(c.program, c.endpoint_text, c.e, script);
    if (!out) return std::unexpected(out.error());
    if (auto* r = std::get_if<Handshake::Result>(&*out)) {
      if (!r->link) return std::unexpected(r->link.error());
      std::vector<StagedBundle> st{staged_of_bundle(cand.bundle)};
      for (const auto& s : staged)
        if (s.os != cand.bundle.os || s.arch != cand.bundle.arch) st.push_back(s);
      return finish_ssh(c, *r->link, make_dial_aux(c.program, c.endpoint_text, c.e, script), std::move(st),
                        Connect_report::Ssh_uploaded{"~/" + cand.bundle.rel_path,
                                                     static_cast<std::int64_t>(bytes->size())});
    }
    if (auto* f = std::get_if<Handshake::Exec_check_failed>(&*out)) failures.push_back({"~/" + cand.bundle.rel_path, f->text});
  }
  if (!remote.path.empty()) {
    const std::string script = build_checked_exec_sh(Srv_common::shell_quote_posix(remote.path), c.e);
    auto out = run_script(c.program, c.endpoint_text, c.e, script);
    if (!out) return std::unexpected(out.error());
    if (auto* r = std::get_if<Handshake::Result>(&*out)) {
      if (!r->link) return std::unexpected(r->link.error());
      return finish_ssh(c, *r->link, make_dial_aux(c.program, c.endpoint_text, c.e, script), staged,
                        Connect_report::Ssh_system_path{remote.path});
    }
    if (auto* f = std::get_if<Handshake::Exec_check_failed>(&*out)) {
      failures.push_back({remote.path, f->text});
      const auto& first = failures.front();
      return std::unexpected(handshake_failed(std::format("remote mox-node ({}) failed ABI/startup self-check on {} ({}-{}): {}. {}",
                                                          first.path, c.e.target, remote.os, remote.arch, first.text,
                                                          portable_hint)));
    }
    return std::unexpected(handshake_failed("remote PATH mox-node failed to start"));
  }
  if (!failures.empty()) {
    const auto& first = failures.front();
    return std::unexpected(handshake_failed(std::format("uploaded mox-node ({}) failed ABI/startup self-check on {} ({}-{}): {}. {}",
                                                        first.path, c.e.target, remote.os, remote.arch, first.text,
                                                        portable_hint)));
  }
  const auto [los, larch] = Mox_native_core::host_os_arch();
  return std::unexpected(ConnectError{Connect_error::Connect_failed{std::format(
      "remote host {} is {}-{} (local is {}-{}); build or place a headless binary at ~/.cache/mox/dist/mox-node-{}-{} "
      "(`bash scripts/build-portable-node.sh` or `--node-bin`) or install mox-node on the remote host",
      c.e.target, remote.os, remote.arch, los, larch, remote.os, remote.arch)}});
}

}  // namespace

std::string posix_root_expr(std::string_view root) {
  if (root.empty() || root == ".") return ".";
  if (root == "~") return "\"$HOME\"";
  if (root.starts_with("~/")) return "\"$HOME\"/" + Srv_common::shell_quote_posix(root.substr(2));
  return Srv_common::shell_quote_posix(root);
}

std::string build_serve_args_sh(const SshEndpoint& e) {
  std::string session;
  if (!e.session.empty() && e.session != "default") session = " --session " + Srv_common::shell_quote_posix(e.session);
  std::string idle;
  if (const char* v = std::getenv("MOX_MUX_IDLE_TIMEOUT"); v && *v) idle = " --idle-timeout " + Srv_common::shell_quote_posix(v);
  return std::format("serve --stdio{}{} --root {}{}", session, idle, posix_root_expr(e.root),
                     e.read_only ? "" : " --writable");
}

std::string build_optimistic_bootstrap_sh(const std::vector<NodeBundle>& bundles, const SshEndpoint& e) {
  std::string s =
      // Matched without regard to case, so that only a name outside the table costs a `tr`.
      "plat() {\n"
      "case \"$1\" in [Ll][Ii][Nn][Uu][Xx]*) os=linux;; [Dd][Aa][Rr][Ww][Ii][Nn]*) os=darwin;;"
      " [Ff][Rr][Ee][Ee][Bb][Ss][Dd]*) os=freebsd;;"
      " [Mm][Ii][Nn][Gg][Ww]*|[Mm][Ss][Yy][Ss]*|[Cc][Yy][Gg][Ww][Ii][Nn]*) os=windows;;"
      " *) os=$(printf '%s' \"$1\" | tr '[:upper:]' '[:lower:]');; esac\n"
      "case \"$2\" in x86_64|amd64) arch=x86_64;; aarch64|arm64) arch=aarch64;; *) arch=$2;; esac\n"
      "}\n"
      // Linux shows uname's two names in /proc, where the shell reads them without starting a
      // process: a warm connect then starts no program before the node's own.
      "k=/proc/sys/kernel\n"
      "if [ -r $k/ostype ] && [ -r $k/arch ] && read -r os <$k/ostype && read -r arch <$k/arch; then\n"
      "  plat \"$os\" \"$arch\"\n"
      "else\n"
      "  k=\n"
      "  plat \"$(uname -s)\" \"$(uname -m)\"\n"
      "fi\n"
      // The cached builds of this platform, in the order they are preferred: a host where the
      // first cannot start (a dynamic build on older libraries) starts the next one it was given.
      "set --\n";
  std::vector<const NodeBundle*> targets;
  for (const auto& b : bundles)
    if (std::ranges::none_of(targets, [&](const NodeBundle* t) { return t->os == b.os && t->arch == b.arch; }))
      targets.push_back(&b);
  if (!targets.empty()) {
    s += "case \"$os-$arch\" in\n";
    for (const NodeBundle* t : targets) {
      s += std::format("{}-{}) set --", Srv_common::shell_quote_posix(t->os), Srv_common::shell_quote_posix(t->arch));
      for (const auto& b : bundles)
        if (b.os == t->os && b.arch == t->arch) s += " " + home_path_expr(b.rel_path);
      s += ";;\n";
    }
    s += "esac\n";
  }
  s += std::format(
      // The first is this client's own build: when it is not there yet it is uploaded (a node
      // daemon running an older build can then be moved to it); only one that is there and cannot
      // start gives way to the next.
      // A build that passed its self-check here is not checked again while its mark (a hidden
      // file beside it, outside the builds' names) is newer than the file: the name holds the
      // content's hash, and a file put in its place later (a damaged copy, a rename over it) is
      // newer than the mark. A warm connect then starts one program, the node itself. The check
      // reads nothing: what the client sent ahead of the greeting stays for the node.
      "first=1\n"
      "for bin in \"$@\"; do\n"
      "  if [ -f \"$bin\" ] && [ -x \"$bin\" ]; then\n"
      "    ok=\"${{bin%/*}}/.${{bin##*/}}.ok\"\n"
      "    if [ \"$ok\" -nt \"$bin\" ]; then exec \"$bin\" {0}; fi\n"
      "    if \"$bin\" --self-check </dev/null >/dev/null 2>&1; then\n"
      "      true 2>/dev/null >\"$ok\"\n"
      "      exec \"$bin\" {0}\n"
      "    fi\n"
      "  elif [ -n \"$first\" ]; then\n"
      "    break\n"
      "  fi\n"
      "  first=\n"
      "done\n"
      // The provisioning line, which chooses what is uploaded, names the platform as uname does.
      "[ -z \"$k\" ] || plat \"$(uname -s)\" \"$(uname -m)\"\n"
      "sys=$(command -v mox-node 2>/dev/null)\n"
      "printf 'MOXP %s %s %s\\n' \"$os\" \"$arch\" \"$sys\"\n",
      build_serve_args_sh(e));
  return s;
}

std::string build_checked_exec_sh(std::string_view path_expr, const SshEndpoint& e) {
  return std::format(
      "bin={}\n"
      "if err=$(\"$bin\" --self-check 2>&1 </dev/null >/dev/null); then\n"
      "  exec \"$bin\" {}\n"
      "fi\n"
      "printf 'MOXF %s\\n' \"$(printf '%s' \"$err\" | tr '\\r\\n' '  ')\"\n",
      path_expr, build_serve_args_sh(e));
}

Redial_fn make_dial_aux(std::string program, std::string endpoint_text, SshEndpoint e, std::string script) {
  return [program = std::move(program), endpoint_text = std::move(endpoint_text), e = std::move(e),
          script = std::move(script)]() -> std::expected<Link_ptr, std::string> {
    auto out = run_script(program, endpoint_text, e, script);
    if (!out) return std::unexpected(connect_error_text(out.error()));
    if (auto* r = std::get_if<Handshake::Result>(&*out)) {
      if (!r->link) return std::unexpected(connect_error_text(r->link.error()));
      return *r->link;
    }
    if (auto* f = std::get_if<Handshake::Exec_check_failed>(&*out)) return std::unexpected(f->text);
    return std::unexpected(std::string("remote mox-node binary missing"));
  };
}

namespace {

// After the old node agreed to go, the new one takes a moment to listen: a legacy link is the old
// node still answering, taken only when the new one never shows up in time.
std::optional<Link_ptr> poll_redial(const Redial_fn& redial) {
  const auto deadline = std::chrono::steady_clock::now() + legacy_poll_window;
  while (true) {
    auto got = redial();
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (got && *got) {
      if (!(*got)->legacy || late) return *got;
      (*got)->close();
    }
    if (late) return std::nullopt;
    std::this_thread::sleep_for(legacy_poll_spacing);
  }
}

}  // namespace

Link_ptr try_upgrade_legacy_conn(Link_ptr link, const Redial_fn& redial, const std::vector<std::string>& staged_paths) {
  if (!link || !link->legacy || staged_paths.empty() || !redial) return link;
  bool accepted = false;
  for (const auto& path : staged_paths) {
    std::string req(1, static_cast<char>(NodeOpcode::mux_hot_upgrade));
    Mox_proto::add_str32(req, path);
    try {
      const std::string reply = link->send_and_recv(nullptr, legacy_upgrade_timeout_ms, req);
      if (!reply.empty() && static_cast<std::uint8_t>(reply[0]) == legacy_upgrade_accepted) {
        accepted = true;
        break;
      }
    } catch (const std::exception&) {
    }
  }
  if (!accepted) return link;
  try {
    link->close();
  } catch (const std::exception&) {
  }
  if (auto fresh = poll_redial(redial)) return *fresh;
  if (auto last = redial(); last && *last) return *last;
  // The client's own redial tries again on first use.
  return link;
}

Link_ptr try_upgrade_ssh_to_quic(const SshEndpoint& e, Link_ptr link, std::optional<Sent_ahead> offer) {
  return try_upgrade_to_quic(ssh_host_of_target(e.target), std::move(link), std::move(offer));
}

std::expected<Connected, ConnectError> connect_ssh(std::optional<std::string> ssh_program,
                                                   std::optional<std::string> node_bin, bool no_quic,
                                                   const SshEndpoint& e, std::vector<std::string> ahead) {
  auto program = resolve_ssh_program(std::move(ssh_program));
  if (!program) return std::unexpected(program.error());
  const bool quic = !no_quic && !quic_off_by_env();
  Ssh_ctx c{*program, format_ssh_endpoint(e), e, no_quic, Ahead{quic, {}, {}}};
  const auto bundles = discover_node_bundles(std::move(node_bin));
  const auto primary = primary_bundles_by_target(bundles);
  const auto staged = staged_tuples_of_bundles(bundles);
  std::vector<NodeBundle> all;
  for (const auto& b : bundles) all.push_back(b.bundle);
  const std::string script = build_optimistic_bootstrap_sh(all, e);
  // The fast lane's request and the sync's probe go ahead too: their answers come with the
  // greeting.
  auto out = run_script(c.program, c.endpoint_text, e, script, [&c, &ahead] {
    if (c.ahead.quic && host_is_udp_resolvable(ssh_host_of_target(c.e.target))) ahead.push_back(fast_lane_request());
    ahead.push_back(c.ahead.sync_probe());
    return std::move(ahead);
  });
  if (!out) return std::unexpected(out.error());
  if (auto* r = std::get_if<Handshake::Result>(&*out)) {
    if (!r->link) return std::unexpected(r->link.error());
    const std::string path = "~/" + (primary.empty() ? std::string(default_remote_node) : primary.front().rel_path);
    return finish_ssh(c, *r->link, make_dial_aux(c.program, c.endpoint_text, e, script), staged,
                      Connect_report::Ssh_cached{path}, std::move(r->ahead));
  }
  if (auto* f = std::get_if<Handshake::Exec_check_failed>(&*out))
    return std::unexpected(
        handshake_failed(std::format("cached remote mox-node failed ABI self-check on {}: {}", e.target, f->text)));
  const auto& np = std::get<Handshake::Need_provision>(*out);
  std::vector<Bundle_file> candidates;
  for (const auto& b : bundles)
    if (b.bundle.os == np.os && b.bundle.arch == np.arch) candidates.push_back(b);
  return try_candidates(c, candidates, np, staged);
}

}  // namespace Node_rpc
