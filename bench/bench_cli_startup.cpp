// Start-up of the command line: scripts and Janet apps run `mox panel …` and `mox janet eval`
// many times, so every command that draws nothing must start as fast as `mox-node`, which has no
// desktop. Each command runs as a whole process, alternated with its baseline. Beside the times,
// each side's page faults are reported: on a virtual machine every first touch of a page costs
// tens of microseconds, so they explain much of a difference.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "side_by_side.hpp"

extern char** environ;

namespace {

const std::string bin_dir = MOX_BINARY_DIR "/bin/";
constexpr int rounds = 200;
// The Debian interpreter of the build root, the reference for Janet's own start-up.
constexpr const char* janet_program = "/usr/bin/janet";

const std::vector<std::string> node_version = {bin_dir + "mox-node", "version"};
const std::vector<std::string> janet_eval = {bin_dir + "mox", "janet", "eval", "(+ 1 2)"};

// Page faults of every run, by command line.
std::map<std::string, std::vector<double>> g_faults;

std::string joined(const std::vector<std::string>& args) {
  std::string k;
  for (const auto& a : args) k += (k.empty() ? "" : " ") + a;
  return k;
}

struct Ran {
  int status = -1;
  std::string out;
  bool operator==(const Ran&) const = default;
};

// Runs the program with its standard output read back and its standard error discarded.
Ran run(const std::vector<std::string>& args) {
  Ran r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    g_faults[joined(args)].push_back(double(ru.ru_minflt + ru.ru_majflt));
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(fds[0]);
  return r;
}

// The version lines differ only in the program's name.
Ran without_name(Ran r) {
  r.out = r.out.substr(r.out.find(' ') + 1);
  return r;
}

// A command whose output cannot equal the baseline's is checked against its own first run, and
// the baseline for being the version line.
auto same_as_first(std::vector<std::string> args) {
  return [args, first = std::optional<Ran>()](side_by_side::Stopwatch&) mutable {
    Ran r = run(args);
    if (!first) first = r;
    return r == *first;
  };
}

auto node_version_ok() {
  return [](side_by_side::Stopwatch&) {
    Ran r = run(node_version);
    return r.status == 0 && !r.out.empty();
  };
}

// The median page faults of two command lines, as counters of the benchmark.
void report_faults(benchmark::State& state, const std::string& a_name, const std::vector<std::string>& a,
                   const std::string& b_name, const std::vector<std::string>& b) {
  state.counters[a_name + "_faults"] = side_by_side::median(g_faults[joined(a)]);
  state.counters[b_name + "_faults"] = side_by_side::median(g_faults[joined(b)]);
}

void BM_mox_version_vs_mox_node_version(benchmark::State& state) {
  side_by_side::compare(
      state, rounds, "mox", [](side_by_side::Stopwatch&) { return without_name(run({bin_dir + "mox", "version"})); }, "mox_node",
      [](side_by_side::Stopwatch&) { return without_name(run(node_version)); });
  report_faults(state, "mox", {bin_dir + "mox", "version"}, "mox_node", node_version);
}

void BM_mox_panel_list_vs_mox_node_version(benchmark::State& state) {
  // No desktop is running for this benchmark: the command starts, finds none and says so.
  setenv("MOX_SOCK", "/nonexistent/mox.sock", 1);
  side_by_side::compare(state, rounds, "mox_panel_list", same_as_first({bin_dir + "mox", "panel", "list"}),
                        "mox_node", node_version_ok());
  report_faults(state, "mox_panel_list", {bin_dir + "mox", "panel", "list"}, "mox_node", node_version);
}

void BM_mox_janet_eval_vs_mox_node_version(benchmark::State& state) {
  side_by_side::compare(
      state, rounds, "mox_janet_eval",
      [](side_by_side::Stopwatch&) {
        Ran r = run(janet_eval);
        return r.status == 0 && r.out == "3\n";
      },
      "mox_node", node_version_ok());
  report_faults(state, "mox_janet_eval", janet_eval, "mox_node", node_version);
}

// For reference: the Janet interpreter itself evaluating the same expression.
void BM_mox_janet_eval_vs_janet_e(benchmark::State& state) {
  if (access(janet_program, X_OK) != 0) {
    state.SkipWithMessage(std::string("no Janet program at ") + janet_program + ": the reference line is skipped");
    return;
  }
  side_by_side::compare(
      state, rounds, "mox_janet_eval", [](side_by_side::Stopwatch&) { return run({bin_dir + "mox", "janet", "eval", "(+ 1 2)"}).out; }, "janet_e",
      [](side_by_side::Stopwatch&) { return run({janet_program, "-e", "(print (+ 1 2))"}).out; });
}

}  // namespace

BENCHMARK(BM_mox_version_vs_mox_node_version)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mox_panel_list_vs_mox_node_version)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mox_janet_eval_vs_mox_node_version)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mox_janet_eval_vs_janet_e)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
