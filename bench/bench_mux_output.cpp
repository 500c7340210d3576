// Output throughput of one multiplexed job: `cat` of a 100 MB file through a job into its rings,
// timed from spawn to the job's exit. Baselines in the same run: the same `cat` in a detached tmux
// session timed to the session's end, and `cat FILE > /dev/null` as the floor. Goal: at least the
// tmux rate. A job's own speed while the multiplexer reads it: `seq` printing about 100 MB timed
// inside the job, against the same `seq` piped into `cat` (goal: at least 0.8x). Also the CPU the
// multiplexer spends on 100 and on 1,000 idle jobs over 10 s, as a share of one core (goal: at
// most 0.5 % for 100; 1,000 jobs start and run).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t file_bytes = 100u * 1000u * 1000u;
std::map<std::string, double> rates;  // MB/s by benchmark

const fs::path& work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("mox_bench_mux_" + std::to_string(::getpid()));
    fs::create_directories(d);
    setenv("HOME", d.c_str(), 1);
    unsetenv("MOX_SOCK");
    return d;
  }();
  return dir;
}

// Lines of text, as programs print them.
const fs::path& data_file() {
  static const fs::path p = [] {
    auto f = work_dir() / "data.txt";
    std::ofstream out(f, std::ios::binary);
    std::string line = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ\n";
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    for (std::size_t n = 0; n < file_bytes; n += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), file_bytes - n)));
    return f;
  }();
  return p;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void record_rate(benchmark::State& state, const char* name, double seconds) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  double mbps = static_cast<double>(file_bytes) * static_cast<double>(state.iterations()) / 1e6 / seconds;
  state.counters["MB/s"] = mbps;
  rates[name] = mbps;
}

void BM_mux_cat(benchmark::State& state) {
  const auto& file = data_file();
  auto mux = Mux::create(work_dir().string(), true);
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Mux::spawn(*mux, {}, Mux::Background{}, ".", "cat '" + file.string() + "'", "");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    while (true) {
      auto out = Mux::read_job_output(*mux, r->summary.id, 256);
      if (out && out->summary.exit_code) break;
      std::this_thread::sleep_for(1ms);
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  record_rate(state, "mux", total);
}

void BM_tmux_cat(benchmark::State& state) {
  const auto& file = data_file();
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  std::string sock = "moxbench" + std::to_string(::getpid());
  std::string tmux = "tmux -L " + sock + " -f /dev/null ";
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string start = tmux + "new-session -d -x 200 -y 50 \"cat '" + file.string() + "'\"";
    if (std::system(start.c_str()) != 0) {
      state.SkipWithError("tmux new-session failed");
      return;
    }
    // The session ends when its only program exits.
    while (std::system((tmux + "has-session 2>/dev/null").c_str()) == 0) std::this_thread::sleep_for(1ms);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  (void)std::system((tmux + "kill-server 2>/dev/null").c_str());
  record_rate(state, "tmux", total);
}

void BM_cat_to_devnull(benchmark::State& state) {
  const auto& file = data_file();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(("cat '" + file.string() + "' > /dev/null").c_str()) != 0) {
      state.SkipWithError("cat failed");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  record_rate(state, "cat", total);
}

// The seconds `seq` takes to print about 100 MB, measured by the shell around it, with its output
// going where `sink` sends it; the job prints them on its last line.
constexpr const char* seq_timed =
    "s=$(date +%s.%N); seq 12500000 SINK; e=$(date +%s.%N); echo \"@@ $(awk \"BEGIN { print $e - $s }\")\" >&2";

std::string seq_command(const char* sink) {
  std::string c = seq_timed;
  c.replace(c.find("SINK"), 4, sink);
  return c;
}

double seconds_after_marker(const std::string& text) {
  auto at = text.rfind("@@ ");
  return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + 3, nullptr);
}

void BM_seq_into_mux(benchmark::State& state) {
  auto mux = Mux::create(work_dir().string(), true);
  double total = 0;
  for (auto _ : state) {
    // The timing line goes through stderr into the same pipe, after seq's last byte.
    auto r = Mux::spawn(*mux, {}, Mux::Background{}, ".", "exec 2>&1; " + seq_command(""), "");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    std::optional<Mux::Job_output_tail> out;
    while (true) {
      out = Mux::read_job_output(*mux, r->summary.id, 256).value_or(Mux::Job_output_tail{});
      if (out->summary.exit_code) break;
      std::this_thread::sleep_for(1ms);
    }
    total += seconds_after_marker(out->text);
  }
  state.counters["seq_s"] = total / static_cast<double>(state.iterations());
  rates["seq_mux"] = static_cast<double>(state.iterations()) / total;
}

void BM_seq_into_cat(benchmark::State& state) {
  double total = 0;
  const std::string log = (work_dir() / "seq_cat.txt").string();
  for (auto _ : state) {
    std::string cmd = "sh -c '" + seq_command("| cat >/dev/null") + "' 2>" + log;
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("seq | cat failed");
      return;
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    total += seconds_after_marker(text);
  }
  state.counters["seq_s"] = total / static_cast<double>(state.iterations());
  rates["seq_cat"] = static_cast<double>(state.iterations()) / total;
}

void BM_mux_idle_jobs(benchmark::State& state) {
  auto mux = Mux::create(work_dir().string(), true);
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    auto r = Mux::spawn(*mux, {}, Mux::Background{}, ".", "exec sleep 600", "");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    ids.push_back(r->summary.id);
  }
  std::this_thread::sleep_for(1s);  // past the start-up of the shells
  for (auto _ : state) {
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_pct_of_core"] = 100.0 * (cpu_seconds() - c0) / wall;
  }
  for (auto id : ids) (void)Mux::signal_job(*mux, id, mox_sysmon::SysmonSignal::KILL);
}

BENCHMARK(BM_cat_to_devnull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_tmux_cat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_mux_cat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_seq_into_cat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_seq_into_mux)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_mux_idle_jobs)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (rates.contains("mux") && rates.contains("tmux"))
    std::printf("mux / tmux output rate: %.2fx (goal >= 1x)\n", rates["mux"] / rates["tmux"]);
  if (rates.contains("seq_mux") && rates.contains("seq_cat"))
    std::printf("seq into mux / seq into cat: %.2fx (goal >= 0.8x)\n", rates["seq_mux"] / rates["seq_cat"]);
  if (rates.contains("mux") && rates.contains("cat"))
    std::printf("mux / cat > /dev/null: %.2fx\n", rates["mux"] / rates["cat"]);
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
