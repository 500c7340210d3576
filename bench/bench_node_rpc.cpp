// Node RPC over TCP loopback against an in-process `run_tcp` listener: the round trip of a small
// request (0x40 telemetry, goal p50 <= 50 us), and a whole-file read of 100 MB through the node
// client's read_file (9P-lite over the link) alternated with a raw TCP copy of the same file by
// socat (the floor; goal: read_file at least 0.7x as fast, i.e. ratio_median <= 1/0.7 = 1.43).
// The legacy read_file opcode reads whole files of at most 8 MiB; its throughput is shown apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/messages.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "side_by_side.hpp"
#include "tcp_node.hpp"
#include "mox_node_srv/vfs/vfs_files.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_proto/conn_preamble.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* token = "bench-token";
constexpr std::size_t read_size = 8 * 1024 * 1024;
constexpr std::size_t raw_size = 100 * 1000 * 1000;

std::string& raw_bytes() {
  static std::string b;
  return b;
}

const fs::path& work() {
  static const fs::path d = [] {
    auto p = fs::temp_directory_path() / ("mox-bench-node-rpc-" + std::to_string(getpid()));
    fs::create_directories(p);
    std::string& bytes = raw_bytes();
    bytes.assign(raw_size, '\0');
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

void BM_read_file_legacy_8MiB(benchmark::State& state) {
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
  state.counters["MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
}
BENCHMARK(BM_read_file_legacy_8MiB)->Iterations(30)->UseRealTime();

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) std::abort();
  return pid;
}

int wait_exit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) std::abort();
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// True once a socket listens on the loopback port (state 0A in /proc/net/tcp), so the copy's
// timing starts with its listener ready and never pays a connect retry.
bool listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line))
    if (line.find(std::string("0100007F") + want + " 00000000:0000 0A") != std::string::npos) return true;
  return false;
}

// The 100 MB file through the node client's read_file (A) and through socat from the file to a
// socat that drops it (B), alternated; each side's output is the byte count it moved.
void BM_read_file_100MB_vs_socat(benchmark::State& state) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) {
    state.SkipWithError("socat is not installed");
    return;
  }
  auto client = Node_rpc::connect_tcp_fds(std::string(token), "127.0.0.1", server().port);
  if (!client) std::abort();
  const std::string raw = (work() / "raw.bin").string();
  const int port = server().port + 1;
  auto rpc = [&](side_by_side::Stopwatch& w) -> std::size_t {
    w.start();
    auto r = Vfs_client::read_file(*(*client)->vfs(), "raw.bin", static_cast<std::int64_t>(raw_size));
    w.stop();
    if (!r || *r != raw_bytes()) std::abort();
    return r->size();
  };
  auto socat = [&](side_by_side::Stopwatch& w) -> std::size_t {
    const pid_t recv = spawn({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1",
                              "OPEN:/dev/null"});
    while (!listening(port)) std::this_thread::yield();
    w.start();
    const pid_t send = spawn({"socat", "-u", "FILE:" + raw, "TCP:127.0.0.1:" + std::to_string(port)});
    if (wait_exit(send) != 0 || wait_exit(recv) != 0) std::abort();
    w.stop();
    return raw_size;
  };
  side_by_side::compare(state, 7, "read_file", rpc, "socat", socat);
  for (const char* side : {"read_file", "socat"})
    state.counters[std::string(side) + "_MB_per_s"] =
        static_cast<double>(raw_size) / 1e3 / state.counters[std::string(side) + "_median_ms"];
}
BENCHMARK(BM_read_file_100MB_vs_socat)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work(), ec);
  std::_Exit(0);
}
