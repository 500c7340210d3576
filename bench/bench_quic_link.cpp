// Node RPC over QUIC against the same build's node RPC over TCP, both served in this process on
// loopback: 100 MB of read_file (twelve files of 8 MiB, each read through the link's 9P-lite
// session in 512 KiB reads on both transports) side by side, QUIC first (goal: QUIC time <= TCP time / 0.7, ratio_median <= 1.43); the round trip
// of a small request over QUIC (0x40 telemetry, goal p50 <= 150 us); and 100 MB of whole-file
// reads (one request per file, so that the figure is the transport's and not the round trips of
// 9P-lite's 512 KiB reads) over a slow path: QUIC through a relay that holds every datagram
// 50 ms and drops 1 % each way, the same relay without loss, and TCP through a relay that holds
// every byte 50 ms each way. A relay above TCP cannot drop segments (this kernel has no netem),
// so TCP is measured with the delay alone: goal QUIC with loss >= TCP without it.
#include <benchmark/benchmark.h>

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
#include <string>
#include <thread>
#include <vector>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"
#include "mox_node_srv/node_rpc/quic_server.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_proto/digest.hpp"
#include "side_by_side.hpp"
#include "tcp_delay_relay.hpp"
#include "../tests/mox_node_srv/impaired_relay.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* token = "bench-token";
constexpr std::size_t file_bytes = 8'388'608 - 64;
constexpr int files = 12;

const fs::path& work() {
  static const fs::path d = [] {
    auto p = fs::temp_directory_path() / ("mox-bench-quic-" + std::to_string(getpid()));
    fs::create_directories(p);
    std::mt19937_64 rng(5);
    std::string bytes(file_bytes, '\0');
    for (int i = 0; i < files; ++i) {
      for (auto& c : bytes) c = static_cast<char>(rng());
      std::ofstream(p / ("f" + std::to_string(i)), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    return p;
  }();
  return d;
}

Node_rpc::Link_config config() {
  Node_rpc::Link_config cfg;
  cfg.root = work().string();
  return cfg;
}

struct Servers {
  std::jthread tcp, quic;
  int tcp_port = 0, quic_port = 0;
  std::string cert;
  Servers() {
    // The QUIC listener brings the system scripts of the mox home up to date: a home of its own.
    ::setenv("HOME", work().c_str(), 1);
    std::promise<int> tcp_bound;
    std::promise<std::pair<int, std::string>> quic_bound;
    auto tf = tcp_bound.get_future();
    auto qf = quic_bound.get_future();
    tcp = std::jthread([&tcp_bound](std::stop_token st) {
      (void)Node_rpc::run_tcp(st, "127.0.0.1", 0, config(), token, [&tcp_bound](int p) { tcp_bound.set_value(p); });
    });
    quic = std::jthread([&quic_bound](std::stop_token st) {
      Node_rpc::Quic_listen_opts o;
      o.host = "127.0.0.1";
      o.port = 0;
      o.token = token;
      o.ready = [&quic_bound](int p, const std::string& pem) { quic_bound.set_value({p, pem}); };
      (void)Node_rpc::run_quic(st, config(), o);
    });
    tcp_port = tf.get();
    std::tie(quic_port, cert) = qf.get();
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

std::unique_ptr<Node_rpc::NodeClient> quic_client(int port) {
  auto c = Node_rpc::connect_quic(std::string(token), std::nullopt, servers().cert, true, std::nullopt, "127.0.0.1", port);
  if (!c) return nullptr;
  (*c)->set_fast_timeout_ms(300'000);
  return std::move(*c);
}

std::unique_ptr<Node_rpc::NodeClient> tcp_client(int port = 0) {
  auto c = Node_rpc::connect_tcp_fds(std::string(token), "127.0.0.1", port ? port : servers().tcp_port);
  if (!c) return nullptr;
  (*c)->set_fast_timeout_ms(300'000);
  return std::move(*c);
}

// The digest of every file read in order: both sides must read the same bytes.
std::string read_all(Node_rpc::NodeClient& c, bool whole_files = false) {
  std::string all;
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i);
    auto r = whole_files ? Node_rpc::read_file_legacy(c, name) : Node_rpc::read_file(c, name);
    if (!r || r->size() != file_bytes) return "failed: " + (r ? std::to_string(r->size()) : r.error().text);
    all += Mox_proto::to_hex(Mox_proto::digest_string(*r));
  }
  return all;
}

void BM_read_100mb_quic_vs_tcp(benchmark::State& state) {
  auto q = quic_client(servers().quic_port);
  auto t = tcp_client();
  if (!q || !t) {
    state.SkipWithError("cannot connect");
    return;
  }
  side_by_side::compare(
      state, 5, "quic", [&](side_by_side::Stopwatch& w) { w.start(); return read_all(*q); }, "tcp",
      [&](side_by_side::Stopwatch& w) { w.start(); return read_all(*t); });
  const double mb = double(file_bytes) * files / 1e6;
  state.counters["quic_MBps"] = mb / (state.counters["quic_median_ms"] / 1000.0);
  state.counters["tcp_MBps"] = mb / (state.counters["tcp_median_ms"] / 1000.0);
}
BENCHMARK(BM_read_100mb_quic_vs_tcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_small_request_quic(benchmark::State& state) {
  auto q = quic_client(servers().quic_port);
  if (!q) {
    state.SkipWithError("cannot connect");
    return;
  }
  auto link = q->link();
  const std::string req = Node_rpc::byte_str(Node_rpc::op_byte(Node_rpc::NodeOpcode::telemetry));
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    benchmark::DoNotOptimize(link->send_and_recv(nullptr, 5000, req));
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_small_request_quic)->Iterations(5000)->UseRealTime();

// Seconds for read_all of whole files, or a negative value when it failed or read other bytes.
double timed_whole_reads(Node_rpc::NodeClient* c, const std::string& expect) {
  if (!c) return -1;
  const auto t0 = Steady::now();
  const std::string got = read_all(*c, true);
  const double s = std::chrono::duration<double>(Steady::now() - t0).count();
  return got == expect ? s : -1;
}

void BM_read_100mb_slow_path(benchmark::State& state) {
  constexpr auto delay = std::chrono::milliseconds(50);
  auto direct = tcp_client();
  if (!direct) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::string expect = read_all(*direct, true);
  const double mb = double(file_bytes) * files / 1e6;
  for (auto _ : state) {
    struct Side {
      const char* counter;
      double seconds = -1;
    };
    Side lossy{"quic_lossy_MBps"}, delayed{"quic_delay_MBps"}, tcp{"tcp_delay_MBps"};
    {
      Impaired_relay relay("127.0.0.1", servers().quic_port, delay, 0.01, 11);
      auto q = quic_client(relay.port());
      lossy.seconds = timed_whole_reads(q.get(), expect);
    }
    {
      Impaired_relay relay("127.0.0.1", servers().quic_port, delay, 0.0, 11);
      auto q = quic_client(relay.port());
      delayed.seconds = timed_whole_reads(q.get(), expect);
    }
    {
      Tcp_delay_relay relay(servers().tcp_port, delay);
      auto t = tcp_client(relay.port());
      tcp.seconds = timed_whole_reads(t.get(), expect);
    }
    for (const Side* side : {&lossy, &delayed, &tcp}) {
      if (side->seconds < 0) {
        state.SkipWithError(std::string(side->counter) + ": the read failed or read other bytes");
        return;
      }
      state.counters[side->counter] = mb / side->seconds;
    }
    state.counters["ratio_quic_lossy_to_tcp"] = tcp.seconds / lossy.seconds;
  }
}
BENCHMARK(BM_read_100mb_slow_path)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 9P-lite reads of two files (512 KiB each, as the whole-file read keeps several of them in
// flight) over the 50 ms paths without loss: QUIC through the datagram relay, TCP through the
// byte relay. Here each read's round trip is the path's, not the loopback's.
void BM_chunked_reads_slow_path(benchmark::State& state) {
  constexpr auto delay = std::chrono::milliseconds(50);
  constexpr int chunked_files = 2;
  const double mb = double(file_bytes) * chunked_files / 1e6;
  auto timed = [](Node_rpc::NodeClient* c) {
    if (!c) return -1.0;
    const auto t0 = Steady::now();
    for (int i = 0; i < chunked_files; ++i) {
      auto r = Node_rpc::read_file(*c, "f" + std::to_string(i));
      if (!r || r->size() != file_bytes) return -1.0;
    }
    return std::chrono::duration<double>(Steady::now() - t0).count();
  };
  for (auto _ : state) {
    double quic = -1, tcp = -1;
    {
      Impaired_relay relay("127.0.0.1", servers().quic_port, delay, 0.0, 11);
      auto q = quic_client(relay.port());
      quic = timed(q.get());
    }
    {
      Tcp_delay_relay relay(servers().tcp_port, delay);
      auto t = tcp_client(relay.port());
      tcp = timed(t.get());
    }
    if (quic < 0 || tcp < 0) {
      state.SkipWithError("a chunked read failed");
      return;
    }
    state.counters["quic_delay_MBps"] = mb / quic;
    state.counters["tcp_delay_MBps"] = mb / tcp;
  }
}
BENCHMARK(BM_chunked_reads_slow_path)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // 100 MB of files: gone before the listeners' threads end with the process.
  std::error_code ec;
  fs::remove_all(work(), ec);
  return 0;
}
