// The file service over a node TCP link on loopback (an in-process `run_tcp` listener), side by
// side with real OpenSSH on the same machine: reading a 1 GB file and writing it back through
// 9P-lite against `scp` and against `sftp` of the same file (goal: 9P-lite at least as fast as
// scp, ratio_median <= 1), and listing a directory of 10,000 entries through 9P-lite against the
// legacy listing opcode (goal: median <= 50 ms). The ssh sides are skipped when no sshd can be
// started here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_node_srv/vfs/vfs_staged.hpp"
#include "side_by_side.hpp"
#include "tcp_node.hpp"

namespace fs = std::filesystem;
namespace VC = Vfs_client;

namespace {

constexpr const char* token = "bench-token";
constexpr std::int64_t big_size = 1'000'000'000;
constexpr int list_entries = 10'000;
constexpr std::uint32_t piece = Vfs9p::max_io;
constexpr int streams = 4;  // requests in flight at once, each at its own offsets

bool g_made = false;

const fs::path& work() {
  static const fs::path d = [] {
    g_made = true;
    auto p = fs::temp_directory_path() / ("mox-bench-vfs9p-" + std::to_string(getpid()));
    fs::create_directories(p / "many");
    std::string block(1 << 20, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream out(p / "big.bin", std::ios::binary);
    for (std::int64_t n = 0; n < big_size; n += static_cast<std::int64_t>(block.size()))
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(block.size(), big_size - n)));
    for (int i = 0; i < list_entries; ++i) std::ofstream(p / "many" / std::format("entry-{:05}", i));
    return p;
  }();
  return d;
}

Node_rpc::NodeClient& node() {
  static Tcp_node s(work().string(), true, token);
  static auto c = [] {
    auto r = Node_rpc::connect_tcp_fds(std::string(token), "127.0.0.1", s.port);
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *c;
}

// A real sshd on a free loopback port with keys of its own, or nothing.
struct Sshd {
  fs::path dir;
  int port = 0;
  bool ok = false;
  std::string ssh_opts;
  Sshd() {
    dir = work() / "ssh";
    fs::create_directories(dir);
    port = 20000 + static_cast<int>(getpid() % 20000);
    const auto d = dir.string();
    std::ofstream(dir / "cfg") << std::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}/host\nAuthorizedKeysFile {}/user.pub\nPidFile {}/pid\n"
        "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n",
        port, d, d, d);
    const std::string setup = std::format(
        "ssh-keygen -q -t ed25519 -N '' -f {0}/host && ssh-keygen -q -t ed25519 -N '' -f {0}/user && "
        "mkdir -p /run/sshd && /usr/sbin/sshd -f {0}/cfg -E {0}/log",
        d);
    ok = std::system(setup.c_str()) == 0;
    ssh_opts = std::format("-q -P {} -i {}/user -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                           "-o BatchMode=yes",
                           port, d);
    // sshd binds before it detaches: one trial copy says whether it serves.
    if (ok) ok = std::system(std::format("scp {} root@127.0.0.1:{}/cfg {}/probe", ssh_opts, d, d).c_str()) == 0;
  }
  ~Sshd() { (void)std::system(std::format("p={}/pid; [ -f $p ] && kill $(cat $p)", dir.string()).c_str()); }
};

Sshd& sshd() {
  static Sshd s;
  return s;
}

// Read the whole file and write it back as a new file, pieces in flight on several threads.
std::int64_t vfs_round_trip() {
  auto& c = *node().vfs();
  auto in = VC::open_file_read(c, "big.bin");
  if (!in) std::abort();
  auto out = VC::create_file_staged(c, "copy.bin");
  if (!out) std::abort();
  const std::int64_t size = in->stat.size;
  std::atomic<std::int64_t> next{0}, moved{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < streams; ++i)
      workers.emplace_back([&] {
        for (std::int64_t off; (off = next.fetch_add(piece)) < size;) {
          auto d = VC::read_at(*in, off, piece);
          if (!d || d->empty()) std::abort();
          const auto n = static_cast<std::int64_t>(d->size());
          for (std::int64_t done = 0; done < n;) {
            auto w = VC::staged_write_at(*out, off + done, d->substr(static_cast<std::size_t>(done)));
            if (!w || *w == 0) std::abort();
            done += *w;
          }
          // A short read leaves a gap: the rest of this piece goes round again.
          if (n < piece && off + n < size) std::abort();
          moved += n;
        }
      });
  }
  VC::close_file(*in);
  if (!VC::commit_staged(*out)) std::abort();
  VC::abort_or_close_staged(*out);
  return moved.load();
}

std::int64_t bytes_in(const fs::path& p) { return static_cast<std::int64_t>(fs::file_size(p)); }

void BM_read_write_1GB_vs_scp(benchmark::State& state) {
  (void)node();
  if (!sshd().ok) {
    state.SkipWithError("no sshd could be started on loopback");
    return;
  }
  const auto d = work().string();
  side_by_side::compare(
      state, 3, "vfs9p", [](side_by_side::Stopwatch&) { return vfs_round_trip(); }, "scp",
      [&](side_by_side::Stopwatch&) {
        const auto o = sshd().ssh_opts;
        if (std::system(std::format("scp {} root@127.0.0.1:{}/big.bin {}/scp.bin && scp {} {}/scp.bin "
                                    "root@127.0.0.1:{}/scp_back.bin",
                                    o, d, d, o, d, d)
                            .c_str()) != 0)
          std::abort();
        fs::remove(work() / "scp.bin");
        const auto n = bytes_in(work() / "scp_back.bin");
        fs::remove(work() / "scp_back.bin");
        return n;
      });
  state.counters["MB"] = static_cast<double>(big_size) / 1e6;
}
BENCHMARK(BM_read_write_1GB_vs_scp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_read_write_1GB_vs_sftp(benchmark::State& state) {
  (void)node();
  if (!sshd().ok) {
    state.SkipWithError("no sshd could be started on loopback");
    return;
  }
  const auto d = work().string();
  std::ofstream(work() / "batch") << std::format("get {0}/big.bin {0}/sftp.bin\nput {0}/sftp.bin {0}/sftp_back.bin\n", d);
  side_by_side::compare(
      state, 3, "vfs9p", [](side_by_side::Stopwatch&) { return vfs_round_trip(); }, "sftp",
      [&](side_by_side::Stopwatch&) {
        if (std::system(std::format("sftp {} -b {}/batch root@127.0.0.1 >/dev/null", sshd().ssh_opts, d).c_str()) != 0)
          std::abort();
        fs::remove(work() / "sftp.bin");
        const auto n = bytes_in(work() / "sftp_back.bin");
        fs::remove(work() / "sftp_back.bin");
        return n;
      });
}
BENCHMARK(BM_read_write_1GB_vs_sftp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void BM_list_10000_entries(benchmark::State& state) {
  (void)node();
  side_by_side::compare(
      state, 20, "vfs9p",
      [](side_by_side::Stopwatch&) {
        auto l = VC::list_dir(*node().vfs(), "many");
        if (!l) std::abort();
        std::vector<std::string> names;
        for (auto& e : *l) names.push_back(e.name);
        return sorted(std::move(names));
      },
      "legacy_list",
      [](side_by_side::Stopwatch&) {
        auto l = Node_rpc::list_dir_legacy(node(), "many");
        if (!l) std::abort();
        std::vector<std::string> names;
        for (auto& e : *l) names.push_back(e.name);
        return sorted(std::move(names));
      });
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_list_10000_entries)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The gigabyte files and the sshd go when the runs end, before the process does.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_made) {
    (void)std::system(std::format("p={}/ssh/pid; [ -f $p ] && kill $(cat $p)", work().string()).c_str());
    std::error_code ec;
    fs::remove_all(work(), ec);
  }
  return 0;
}
