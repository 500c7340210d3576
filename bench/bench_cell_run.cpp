// Middle-click `Run` on an `echo hi` sh cell until its output reaches the desktop: a real headless
// desktop, the workspace daemon with its commands (connected through a tap that sees the cell
// output the daemon sends), and the click as the desktop turns it into an exec event.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "../tests/mox_node_srv/desktop_tap.hpp"
#include "latency.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using bench_latency::ms_since;
using bench_latency::Steady;

constexpr int runs = 50;

// Starts a desktop in a fresh root, attaches a daemon through the tap, then triggers the cell one
// run at a time and times each until its output passes the tap.
void BM_run_echo_cell_to_output(benchmark::State& state) {
  const fs::path mox = MOX_BINARY_DIR "/bin/mox";
  auto root = fs::temp_directory_path() / ("mox-bench-cell-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  pid_t pid = ::fork();
  // The child gets its own home and settings below the root. If exec fails it exits with 127, and
  // the parent notices through the socket marker that never appears.
  if (pid == 0) {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
    ::setenv("MOX_NO_WORKSPACE_DAEMON", "1", 1);  // the benchmark attaches its own daemon
    ::execl(mox.c_str(), "mox", "desktop", "--headless", "--root", root.c_str(), nullptr);
    ::_exit(127);
  }
  // Polls every 5 ms for up to 30 s. The condition is evaluated once more at the end, so success
  // right at the deadline still counts.
  auto wait_for = [](auto pred) {
    auto deadline = Steady::now() + std::chrono::seconds(30);
    while (!pred() && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  };
  if (!wait_for([&] { return fs::exists(root / ".mox_sock"); })) {
    state.SkipWithError("the desktop did not start");
    return;
  }
  std::string addr;
  std::getline(std::ifstream(root / ".mox_sock"), addr);
  {
    Desktop_tap::Tap tap(addr);
    std::mutex lock;
    std::condition_variable seen_cv;
    std::int64_t last_run = 0;
    // The callback and the timing loop share last_run, so both touch it under the lock.
    tap.on_request([&](const Panel_ipc::PanelIpcRequest& q) {
      auto* u = std::get_if<req::Upsert_cell_output>(&q);
      if (!u || u->output.lines.empty() || u->output.lines.front() != "hi") return;
      std::lock_guard lk(lock);
      // Taking the maximum means a repeated output of an earlier run cannot move the count
      // backwards.
      last_run = std::max(last_run, u->output.exec_count);
      seen_cv.notify_all();
    });
    // The daemon is given the tap's address rather than the desktop's, which puts its requests in
    // view. The user's connection below goes straight to the desktop.
    auto daemon = Workspace_daemon::start_workspace_daemon(
        Workspace_daemon::Start_options{.settings_path = (root / "settings.cfg").string(), .ui_addr = tap.addr(), .root = root.string()});
    wait_for([&] { return Workspace_daemon::is_daemon_seeded(*daemon); });
    auto user = *Ipc::connect(addr);
    auto opened = Panel_ipc::call_sync(user, req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{},
                                                             "NOTEBOOK", Panel_ipc::PanelAccent::Neutral,
                                                             Panel_ipc::PanelMode::Prose, "bench.mox  Run",
                                                             "```sh\necho hi\n```\n", false},
                                       5000);
    auto id = std::get<msg::Opened>(*opened).panel_id;
    std::vector<double> ms;
    for (auto _ : state) {
      // Run n is finished when an execution count of at least n has been seen, so the numbering
      // starts at 1 and the next trigger waits for the previous output.
      for (std::int64_t n = 1; n <= runs; ++n) {
        auto t0 = Steady::now();
        (void)Panel_ipc::call_sync(user, req::Trigger_exec{id, "Run"}, 5000);
        // The output may arrive before this lock is taken. The predicate is tested before
        // sleeping, so that early notification is not lost.
        std::unique_lock lk(lock);
        if (!seen_cv.wait_for(lk, std::chrono::seconds(30), [&] { return last_run >= n; })) {
          state.SkipWithError("no output");
          break;
        }
        ms.push_back(ms_since(t0));
      }
    }
    bench_latency::report(state, ms);
    // The daemon is stopped while its desktop is still running; the connections close at the end
    // of this block, before the desktop is signalled.
    Workspace_daemon::stop_workspace_daemon(*daemon);
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  fs::remove_all(root);
}

BENCHMARK(BM_run_echo_cell_to_output)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
