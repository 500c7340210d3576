// A real `mox-node serve --quic` in a network namespace of its own, reached over a veth pair from
// this process; and the same node behind a relay that delays every packet by 50 ms and drops 1 %
// of them in each direction (the kernel's netem stands in when it exists; this relay is the
// same impairment on the same packets where it does not).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_proto/digest.hpp"
#include "mox_quic/mox_quic.hpp"
#include "impaired_relay.hpp"
#include "netns_fixture.hpp"
#include "node_child.hpp"
#include "test_paths.hpp"
#include "test_artifacts.hpp"

namespace fs = std::filesystem;
using namespace Node_rpc;

namespace {

using Mox_test_paths::node_bin;

// A node process serving a prepared root; the certificate is ours so that the client can pin it.
struct Served_node {
  fs::path root;
  std::string cert_pem;
  std::unique_ptr<Child> child;
  int port = 0;
  Served_node(const std::string& name, const std::string& host, const std::optional<std::string>& ns) {
    root = fs::path(MOX_BINARY_DIR) / "test_artifacts/node_rpc_quic_netns" / name;
    fs::remove_all(root);
    fs::create_directories(root);
    Mox_test::remove_when_passed(root);
    std::ofstream(root / "small.txt") << "tiny";
    auto id = Mox_quic::generate_self_signed_cert();
    if (!id) return;
    cert_pem = id->cert_pem;
    std::ofstream(root / "cert.pem") << id->cert_pem;
    std::ofstream(root / "key.pem") << id->key_pem;
    child = std::make_unique<Child>(
        std::vector<std::string>{node_bin, "serve", "--quic", "--listen", host + ":0", "--token", "net-tok", "--cert",
                                 (root / "cert.pem").string(), "--key", (root / "key.pem").string(), "--root",
                                 root.string(), "--writable"},
        std::vector<std::string>{"HOME=" + root.string()}, ns);
    const std::string banner = child->read_line();
    const std::string marker = "over QUIC/UDP on " + host + ":";
    if (auto at = banner.find(marker); at != std::string::npos) port = std::atoi(banner.c_str() + at + marker.size());
  }
  Quic_conn_opts opts(const std::string& host, int p, std::optional<std::string> token = "net-tok") const {
    Quic_conn_opts o;
    o.token = std::move(token);
    o.pinned_pem = cert_pem;
    o.host = host;
    o.port = p;
    o.timeout_s = 10.0;
    return o;
  }
};

TEST(NodeRpcQuicNetns, AcrossTwoNamespaces) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  Served_node node("across", ns.inner_ip(), ns.name());
  ASSERT_GT(node.port, 0) << "the node in the namespace did not report its port";
  auto wrong = connect_quic_conn(node.opts(ns.inner_ip(), node.port, "bad-tok"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(connect_error_text(wrong.error()), std::string(msg_auth_required));
  auto link = connect_quic_conn(node.opts(ns.inner_ip(), node.port));
  ASSERT_TRUE(link) << connect_error_text(link.error());
  auto client = make_client(*link);
  auto got = read_file(*client, "small.txt");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "tiny");
  std::optional<double> rtt;
  for (int i = 0; i < 5 && !rtt; ++i) rtt = client->ping_datagram_ms();
  EXPECT_TRUE(rtt);
  EXPECT_GT(client->datagram_max_size().value_or(0), 0);
  if (std::getenv("MOX_LONG_TESTS")) {
    // Past the 60 s idle time-out twice: only the link's keep-alives keep it open.
    std::this_thread::sleep_for(std::chrono::seconds(125));
    auto later = read_file(*client, "small.txt");
    ASSERT_TRUE(later) << later.error().text;
    EXPECT_EQ(client->conn_gen(), 1) << "the link was redialled instead of kept alive";
  }
  client->close();
}

TEST(NodeRpcQuicNetns, ImpairedLinkAnswersEverything) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  Netns ns;
  // Without namespaces the same node is reached on loopback through the same relay.
  const std::string host = ns.ok() ? ns.inner_ip() : "127.0.0.1";
  Served_node node("impaired", host, ns.ok() ? std::optional<std::string>(ns.name()) : std::nullopt);
  ASSERT_GT(node.port, 0);
  // 100 MB in files of the largest size a whole-file read takes.
  constexpr std::size_t file_bytes = 8'388'608 - 64;
  constexpr int files = 12;
  std::mt19937_64 rng(7);
  std::string all;
  for (int i = 0; i < files; ++i) {
    std::string data(file_bytes, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::ofstream(node.root / ("big" + std::to_string(i)), std::ios::binary) << data;
    all += data;
  }
  Impaired_relay relay(host, node.port, std::chrono::milliseconds(50), 0.01);
  ASSERT_GT(relay.port(), 0);
  auto link = connect_quic_conn(node.opts("127.0.0.1", relay.port()));
  ASSERT_TRUE(link) << connect_error_text(link.error());
  auto client = make_client(*link);

  constexpr int requests = 1000, callers = 20;
  std::atomic<int> answered{0};
  std::mutex first_mu;
  std::string first_failure;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < callers; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < requests / callers; ++i) {
          auto r = read_file(*client, "small.txt");
          if (r && *r == "tiny") {
            ++answered;
          } else {
            std::lock_guard lk(first_mu);
            if (first_failure.empty()) first_failure = r ? *r : r.error().text;
          }
        }
      });
  }
  ASSERT_EQ(answered.load(), requests) << first_failure;

  // Whole 8 MiB replies at 100 ms round trips take longer than a small call may; beside a full
  // parallel run the relay in this process shares the processor too, and the twelve replies
  // arrive together at the end.
  client->set_fast_timeout_ms(600'000);
  std::vector<std::future<Call_result<std::string>>> parts;
  for (int i = 0; i < files; ++i)
    parts.push_back(std::async(std::launch::async, [&, i] { return read_file(*client, "big" + std::to_string(i)); }));
  std::string got;
  for (auto& p : parts) {
    auto r = p.get();
    ASSERT_TRUE(r) << r.error().text;
    got += *r;
  }
  EXPECT_EQ(got.size(), all.size());
  EXPECT_EQ(Mox_proto::to_hex(Mox_proto::digest_string(got)), Mox_proto::to_hex(Mox_proto::digest_string(all)));
  EXPECT_GT(relay.dropped(), 0) << "the relay lost nothing: the test did not exercise recovery";
  EXPECT_EQ(client->conn_gen(), 1);
  client->close();
}

}  // namespace
