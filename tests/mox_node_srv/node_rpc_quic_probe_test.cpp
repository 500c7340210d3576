// Hostile peers against a real `mox-node serve --quic`, written from the protocol on the
// program's own QUIC layer: raw streams that carry the preamble, frames and tokens as bytes,
// doing what an attacker would before it has shown the token. What they do must cost the node
// little and its token holder nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mox_node_srv/node_rpc/auth_backoff.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_node_srv/vfs/vfs_client.hpp"
#include "mox_proto/conn_preamble.hpp"
#include "mox_quic/mox_quic.hpp"
#include "node_child.hpp"
#include "quic_node_support.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;
using namespace Node_rpc;
using Mox_quic::Clock;

namespace {

using Mox_test_paths::node_bin;
using quic_test::generous;
using quic_test::poll_until;
using quic_test::preamble;

Mox_quic::Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }

// A field of /proc/PID/status in KiB.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// `mox-node serve --quic` on a loopback port with the token "tok" and a certificate the test
// made, under a limit of 4,096 descriptors.
struct Quic_node {
  fs::path root;
  std::string cert_pem;
  std::unique_ptr<Child> child;
  int port = -1;

  explicit Quic_node(const std::string& name)
      : root(fs::path(MOX_BINARY_DIR) / "test_artifacts/node_rpc_quic_probe" / name) {
    fs::remove_all(root);
    fs::create_directories(root);
    auto id = Mox_quic::generate_self_signed_cert();
    if (!id) return;
    cert_pem = id->cert_pem;
    std::ofstream(root / "cert.pem") << id->cert_pem;
    std::ofstream(root / "key.pem") << id->key_pem;
    child = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "ulimit -n 4096 && exec \"$@\"", "sh", node_bin, "serve", "--quic",
                                 "--listen", "127.0.0.1:0", "--token", "tok", "--cert", (root / "cert.pem").string(),
                                 "--key", (root / "key.pem").string(), "--root", root.string(), "--writable"},
        std::vector<std::string>{"HOME=" + root.string()});
    const std::string banner = child->read_line();
    const auto at = banner.find(":", banner.find("over QUIC/UDP on "));
    if (at != std::string::npos) port = std::stoi(banner.substr(at + 1));
  }
  pid_t pid() const { return child->pid; }

  std::unique_ptr<Mox_quic::Client> raw() const {
    Mox_quic::Connect_options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.pinned_pem = cert_pem;
    o.timeout_s = 20;
    auto c = Mox_quic::connect_with_timeout(o);
    return c ? std::move(*c) : nullptr;
  }

  std::unique_ptr<NodeClient> holder() const {
    Quic_conn_opts o;
    o.token = "tok";
    o.pinned_pem = cert_pem;
    o.host = "127.0.0.1";
    o.port = port;
    o.timeout_s = 20;
    auto link = connect_quic_conn(o);
    EXPECT_TRUE(link) << connect_error_text(link.error());
    return link ? make_client(*link) : nullptr;
  }

  // What the token holder's command prints, or why it could not run it.
  std::string holder_runs(const std::string& command) const {
    auto client = holder();
    if (!client) return "no link";
    auto r = exec_command(*client, ".", command, "");
    client->close();
    return r ? r->output : "exec: " + r.error().text;
  }
};

// Files the token holder keeps open at once through the node's 9P-lite, as a copy of a tree
// does; the first error, if one came.
std::string holder_opens(const Quic_node& node, int files) {
  auto client = node.holder();
  if (!client) return "no link";
  auto v = client->vfs();
  auto root = Vfs_client::ensure_root_fid(*v);
  if (!root) return Vfs_client::err_to_string(root.error());
  std::vector<std::uint32_t> fids;
  std::string error;
  for (int i = 0; i < files && error.empty(); ++i) {
    auto w = Vfs_client::walk(*v, root->first, {"f" + std::to_string(i)});
    if (!w) error = Vfs_client::err_to_string(w.error());
    else if (fids.push_back(w->fid); !Vfs_client::open_fid(*v, w->fid, 0))
      error = "open of f" + std::to_string(i) + " refused";
  }
  for (auto f : fids) Vfs_client::clunk(*v, f);
  client->close();
  return error;
}

TEST(NodeRpcQuicHostilePeer, BeforeTheTokenAPeerGetsAFewKiB) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  Quic_node node("few_kib");
  ASSERT_GT(node.port, 0) << "the node did not start";
  constexpr int files = 48;
  for (int i = 0; i < files; ++i) std::ofstream(node.root / ("f" + std::to_string(i))) << i;
  ASSERT_EQ(holder_opens(node, files), "");
  const long at_start = status_kib(node.pid(), "VmHWM");

  // Peers that stay silent once their TLS handshake is done: more than the connections an
  // authenticated TCP node serves at once.
  constexpr int silent_peers = static_cast<int>(max_tcp_connections);
  std::vector<std::unique_ptr<Mox_quic::Client>> peers(silent_peers);
  const auto dial_from = Clock::now();
  {
    std::vector<std::jthread> dialers;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t)
      dialers.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < silent_peers;) peers[std::size_t(i)] = node.raw();
      });
  }
  const double dial_s = std::chrono::duration<double>(Clock::now() - dial_from).count();
  int dialled = 0;
  for (const auto& p : peers) dialled += p != nullptr;
  EXPECT_EQ(dialled, silent_peers) << "peers whose TLS handshake failed";
  // Meanwhile the token holder is served as before, files and all.
  EXPECT_EQ(node.holder_runs("echo served"), "served\n");
  EXPECT_EQ(holder_opens(node, files), "") << "the silent peers took the holder's share of descriptors";
  const long with_silent = status_kib(node.pid(), "VmHWM");

  // Peers that begin the node's handshake (a preamble and the head of an authentication frame,
  // never its body) and meanwhile send more than a link's windows would take, on further streams
  // and as datagrams.
  constexpr int senders = 8;
  constexpr std::size_t stream_bytes = 12u << 20;
  std::atomic<int> streams_opened{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < senders; ++i)
      threads.emplace_back([&] {
        auto cl = node.raw();
        if (!cl) return;
        auto& c = cl->connection();
        try {
          Mox_quic::Stream ctl = c.open_bidi(in(std::chrono::seconds(5)));
          ctl.write(preamble(true) + Mox_quic::encode_frame_header(64));
          for (int s = 0; s < 2; ++s) {
            Mox_quic::Stream more = c.open_bidi(in(std::chrono::seconds(2)));
            more.write(std::string(stream_bytes, 'x'));
            streams_opened.fetch_add(1);
          }
        } catch (const std::exception&) {
          // A stream the node would not let it open.
        }
        for (int d = 0; d < 4000; ++d) (void)c.send_datagram(std::string(1000, 'd'));
        // Until the node gives up on it: what it sent is buffered, or refused, by then.
        (void)poll_until([&] { return !c.is_open(); });
      });
  }
  const long with_senders = status_kib(node.pid(), "VmHWM");
  std::printf("node peak RSS %ld KiB at start, %ld KiB with %d silent peers (dialled in %.1f s), %ld KiB with %d "
              "senders; %d of %d further streams opened\n",
              at_start, with_silent, silent_peers, dial_s, with_senders, senders, streams_opened.load(), 2 * senders);
  EXPECT_EQ(streams_opened.load(), 0) << "an unadmitted peer opened streams beyond its handshake's";
  EXPECT_LT(with_senders - with_silent, 16 * 1024) << "the node buffered what unadmitted peers sent";
  // Each silent peer ends unadmitted within its few seconds.
  int kept = 0;
  for (auto& p : peers) kept += p && !poll_until([&] { return !p->connection().is_open(); });
  EXPECT_EQ(kept, 0) << "peers the node kept past their deadline";
  EXPECT_EQ(node.holder_runs("echo after"), "after\n");
}

// One wrong guess over a raw connection: 1 refused, 2 admitted, 0 closed unanswered.
int guess_once(const Quic_node& node, const std::string& token) {
  auto cl = node.raw();
  if (!cl) return 0;
  auto& c = cl->connection();
  try {
    Mox_quic::Stream ctl = c.open_bidi(in(std::chrono::seconds(20)));
    ctl.write(preamble(true) + Mox_quic::encode_frame(encode_auth_frame(token)));
    ctl.finish();
    auto w = decode_welcome_wire(Mox_quic::read_frame(ctl, Mox_quic::max_frame_length, Clock::now() + generous));
    if (w) return 2;
    return w.error() == msg_auth_required ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(NodeRpcQuicHostilePeer, WrongTokensAreAnsweredLateAndTheHolderAtOnce) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  Quic_node node("guesses");
  ASSERT_GT(node.port, 0) << "the node did not start";
  constexpr int guesses = 40;
  std::atomic<int> refused{0}, admitted{0}, unanswered{0};
  {
    std::vector<std::jthread> guessers;
    for (int i = 0; i < guesses; ++i)
      guessers.emplace_back([&, i] {
        const int r = guess_once(node, "guess-" + std::to_string(i));
        (r == 2 ? admitted : r == 1 ? refused : unanswered).fetch_add(1);
      });
  }
  std::printf("%d wrong guesses at once: %d refused, %d closed unanswered\n", guesses, refused.load(),
              unanswered.load());
  EXPECT_EQ(admitted.load(), 0);
  // Every guess is checked; those whose refusal would come after their deadline meet the close
  // a silent peer meets then.
  EXPECT_GE(refused.load(), auth_free_failures);
  EXPECT_EQ(refused.load() + unanswered.load(), guesses);

  // Guessers that go on beside the holder, from its own address: it is admitted every time, at
  // once, while their refusals are held back.
  std::atomic<bool> stop{false};
  std::atomic<int> later_refused{0}, later_admitted{0};
  {
    std::vector<std::jthread> guessers;
    for (int t = 0; t < 4; ++t)
      guessers.emplace_back([&, t] {
        for (int i = 0; !stop.load() && i < 1000; ++i) {
          const int r = guess_once(node, "again-" + std::to_string(t) + "-" + std::to_string(i));
          (r == 2 ? later_admitted : later_refused).fetch_add(r == 2 || r == 1 ? 1 : 0);
        }
      });
    int served = 0;
    for (int i = 0; i < 5; ++i) served += node.holder_runs("echo mine") == "mine\n";
    EXPECT_EQ(served, 5) << "logins of the holder beside the guessers";
    stop.store(true);
  }
  EXPECT_EQ(later_admitted.load(), 0);
  std::printf("beside 5 logins of the holder: %d further guesses refused\n", later_refused.load());
}

}  // namespace
