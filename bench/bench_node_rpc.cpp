// Node RPC over TCP loopback against an in-process `run_tcp` listener: the round trip of a small
// request (0x40 telemetry, goal p50 <= 50 us) and the throughput of read_file against a raw TCP
// copy of the same kind of bytes by socat (the floor; goal >= 0.7x). The legacy read_file opcode
// reads whole files of at most 8 MiB, so that is the file it reads; socat copies 100 MB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mox_node_srv/node_rpc/messages.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "tcp_node.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_proto/conn_preamble.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* token = "bench-token";
constexpr std::size_t read_size = 8 * 1024 * 1024;
constexpr std::size_t raw_size = 100 * 1000 * 1000;
double g_rpc_mbps = 0;
double g_raw_mbps = 0;

const fs::path& work() {
  static const fs::path d = [] {
    auto p = fs::temp_directory_path() / ("mox-bench-node-rpc-" + std::to_string(getpid()));
    fs::create_directories(p);
    std::string bytes(raw_size, '\0');
    std::mt19937_64 rng(3);
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(p / "big.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(read_size));
    std::ofstream(p / "raw.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(raw_size));
    return p;
  }();
  return d;
}

Tcp_node& server() {
  static Tcp_node s(work().string(), false, token);
  return s;
}

struct Client {
  int fd = -1;
  Client() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(server().port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    Mox_proto::ConnPreamble pre{Mox_proto::PreambleKind::Rpc, Mox_proto::conn_preamble::flag_auth,
                                Mox_proto::Viewer_id::of_u32_exn(1), Mox_proto::Seq_id::first()};
    (void)Srv_common::write_all_fd(std::nullopt, fd, Mox_proto::conn_preamble::encode(pre));
    (void)Srv_common::write_frame_fd(std::nullopt, fd, Node_rpc::encode_auth_frame(token));
    if (!Srv_common::read_frame_fd(std::nullopt, fd)) std::abort();
  }
  ~Client() { ::close(fd); }
  std::string call(std::uint32_t id, const std::string& payload) {
    (void)Srv_common::write_frame_fd(std::nullopt, fd, Node_rpc::pack_rpc(id, payload));
    auto r = Srv_common::read_frame_fd(std::nullopt, fd);
    if (!r) std::abort();
    return std::move(*r);
  }
};

void BM_telemetry_round_trip(benchmark::State& state) {
  Client c;
  std::vector<double> us;
  std::uint32_t id = 1;
  const std::string req = Node_rpc::byte_str(Node_rpc::op_byte(Node_rpc::NodeOpcode::telemetry));
  for (auto _ : state) {
    const auto t0 = Steady::now();
    benchmark::DoNotOptimize(c.call(id++, req));
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_telemetry_round_trip)->Iterations(20000)->UseRealTime();

void BM_read_file_8MiB(benchmark::State& state) {
  Client c;
  std::uint32_t id = 1;
  const std::string req = Node_rpc::Read_file_req{"big.bin"}.encode();
  double seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    auto r = c.call(id++, req);
    seconds += std::chrono::duration<double>(Steady::now() - t0).count();
    if (r.size() < read_size) std::abort();
    bytes += read_size;
  }
  g_rpc_mbps = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["MB_per_s"] = g_rpc_mbps;
}
BENCHMARK(BM_read_file_8MiB)->Iterations(30)->UseRealTime();

void BM_socat_raw_copy_100MB(benchmark::State& state) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) {
    state.SkipWithError("socat is not installed");
    return;
  }
  const int port = server().port + 1;
  const std::string recv = "socat -u TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1 OPEN:/dev/null &";
  const std::string send = "socat -u FILE:" + (work() / "raw.bin").string() + " TCP:127.0.0.1:" + std::to_string(port) +
                           ",retry=100,interval=0.01";
  double seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    (void)std::system(recv.c_str());
    const auto t0 = Steady::now();
    if (std::system(send.c_str()) != 0) std::abort();
    seconds += std::chrono::duration<double>(Steady::now() - t0).count();
    bytes += raw_size;
  }
  g_raw_mbps = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["MB_per_s"] = g_raw_mbps;
  if (g_rpc_mbps > 0) state.counters["read_file_vs_raw"] = g_rpc_mbps / g_raw_mbps;
}
BENCHMARK(BM_socat_raw_copy_100MB)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work(), ec);
  std::_Exit(0);
}
