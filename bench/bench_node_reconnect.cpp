// A desktop that restarts reconnects to a node whose multiplexer keeps 50 persisted panels: the
// time from dialling to having every panel back (connect, handshake, session read). Goal: at most
// 1 s on loopback.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/server.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* token = "bench-reconnect-token";
constexpr std::size_t panel_count = 50;

struct Node {
  fs::path root = fs::temp_directory_path() / ("mox-bench-reconnect-" + std::to_string(::getpid()));
  std::jthread thread;
  int port = 0;
  Node() {
    fs::create_directories(root);
    std::promise<int> bound;
    auto f = bound.get_future();
    thread = std::jthread([&bound, this](std::stop_token st) {
      Node_rpc::Link_config cfg;
      cfg.root = root.string();
      cfg.writable = true;
      (void)Node_rpc::run_tcp(st, "127.0.0.1", 0, cfg, token, [&bound](int p) { bound.set_value(p); });
    });
    // Port 0 lets the system choose a free port, so construction waits here until the server
    // thread's callback hands over the real one.
    port = f.get();
  }
  ~Node() {
    // The server has to end before its root is deleted; left to the member's own destructor, the
    // join would come after remove_all.
    thread.request_stop();
    thread.join();
    fs::remove_all(root);
  }
};

// Built on the first dial() and kept until process exit, so panels stored over one connection are
// there for later ones.
Node& node() {
  static Node n;
  return n;
}

std::unique_ptr<Node_rpc::NodeClient> dial() {
  auto c = Node_rpc::connect_tcp_fds(std::string(token), "127.0.0.1", node().port);
  if (!c) std::abort();
  return std::move(*c);
}

void persist_panels() {
  auto c = dial();
  std::vector<Mux::MuxPersistedPanel> panels;
  for (std::size_t i = 0; i < panel_count; ++i) {
    Mux::MuxPersistedPanel p;
    p.id = static_cast<std::int64_t>(1000 + i);
    p.title = "panel-" + std::to_string(i) + ".md";
    // 4096 bytes of one letter, cycling a to z: i = 27 gives 27 % 26 = 1, so 'b'. The 50 bodies
    // total 204,800 bytes.
    p.body = std::string(4096, 'a' + static_cast<char>(i % 26));
    panels.push_back(std::move(p));
  }
  if (!Node_rpc::mux_sync_panels(*c, true, false, panels)) std::abort();
}

void BM_reconnect_50_panels(benchmark::State& state) {
  // Before the timed loop, so neither starting the node nor storing the panels counts.
  persist_panels();
  for (auto _ : state) {
    // The client is destroyed at the end of each pass, so closing the connection is timed too.
    auto c = dial();
    auto s = Node_rpc::mux_get_session(*c);
    if (!s || s->panels.size() != panel_count) std::abort();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_reconnect_50_panels)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
