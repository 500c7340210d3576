// The statically linked node bundle against the dynamic build of the same tree: every SSH connect
// runs the remote node's self-check before it serves, so the bundle must start about as fast as
// the build it stands in for (goal: at most 1.2 times its median). Each command runs as a whole
// process, alternated with the other side; the sizes of both files are reported beside.
//
// The bundle is the one scripts/build-portable-node.sh leaves in build/portable-linux-x86_64, or
// the file MOX_PORTABLE_NODE names.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "side_by_side.hpp"

extern char** environ;

namespace {

constexpr int rounds = 200;
const std::string dynamic_node = MOX_BINARY_DIR "/bin/mox-node";

std::string bundle_path() {
  if (const char* p = std::getenv("MOX_PORTABLE_NODE"); p && *p) return p;
  return MOX_SOURCE_DIR "/build/portable-linux-x86_64/mox-node-linux-x86_64";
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
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(fds[0]);
  return r;
}

void compare_start(benchmark::State& state, const std::vector<std::string>& args) {
  const std::string bundle = bundle_path();
  if (access(bundle.c_str(), X_OK) != 0) {
    state.SkipWithMessage("no portable node bundle at " + bundle + " (bash scripts/build-portable-node.sh)");
    return;
  }
  auto with = [&](const std::string& program) {
    std::vector<std::string> v{program};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  side_by_side::compare(
      state, rounds, "bundle", [cmd = with(bundle)](side_by_side::Stopwatch&) { return run(cmd); }, "dynamic",
      [cmd = with(dynamic_node)](side_by_side::Stopwatch&) { return run(cmd); });
  state.counters["bundle_MiB"] = double(std::filesystem::file_size(bundle)) / (1 << 20);
  state.counters["dynamic_MiB"] = double(std::filesystem::file_size(dynamic_node)) / (1 << 20);
}

void BM_bundle_vs_dynamic_version(benchmark::State& state) { compare_start(state, {"version"}); }

void BM_bundle_vs_dynamic_self_check(benchmark::State& state) { compare_start(state, {"serve", "--self-check"}); }

}  // namespace

BENCHMARK(BM_bundle_vs_dynamic_version)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bundle_vs_dynamic_self_check)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
