// Opening a 5 MB file through the workspace daemon into a panel of a headless desktop, from the
// request until the desktop holds the body (goal: 100 ms). Baseline: the same body sent as one
// panel request by a bare panel IPC client, the part of the work no daemon can avoid; the daemon
// adds the probe, the file read, the host bookkeeping, the selection and the status line.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "latency.hpp"
#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_session/session_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using namespace std::chrono_literals;
constexpr std::size_t file_bytes = 5 * 1024 * 1024;

struct Desktop {
  fs::path root = fs::temp_directory_path() / "mox_bench_daemon_open";
  std::thread thread;
  std::string addr;
  Desktop() {
    fs::remove_all(root);
    fs::create_directories(root);
    setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
    thread = std::thread([this] {
      Session_run::Hooks hooks;
      hooks.workspace_daemon = false;  // the benchmark drives its own daemon core
      (void)Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt, root.string(),
                             true, std::nullopt, hooks);
    });
    while (!fs::exists(root / ".mox_sock")) std::this_thread::sleep_for(1ms);
    std::ifstream(root / ".mox_sock") >> addr;
  }
  ~Desktop() {
    if (auto c = Mox_native_core::Ipc::connect(addr))
      (void)Panel_ipc::call_sync(*c, req::Trigger_exec{std::nullopt, "Exit"}, 2000);
    thread.join();
    fs::remove_all(root);
  }
};

std::string text_of_size(std::size_t n) {
  std::string s;
  s.reserve(n + 80);
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
  s.resize(n);
  return s;
}

void close_panel(Mox_native_core::Ipc::Conn c, std::int64_t id) { (void)Panel_ipc::call_sync(c, req::Close_panel{id}, 5000); }

void BM_open_5mb_file_through_daemon_vs_bare_open_panel(benchmark::State& state) {
  Desktop d;
  const auto body = text_of_size(file_bytes);
  std::ofstream(d.root / "big.txt", std::ios::binary) << body;
  auto bare = Mox_native_core::Ipc::connect(d.addr);
  auto daemon_conn = Mox_native_core::Ipc::connect(d.addr);
  if (!bare || !daemon_conn) {
    state.SkipWithError("no headless desktop");
    return;
  }
  Daemon_core::DaemonState st;
  st.root = d.root.string();
  st.conn = *daemon_conn;
  st.settings_path = (d.root / "settings.cfg").string();
  Daemon_core::DaemonCore core(st);
  std::vector<double> daemon_ms, bare_ms;
  for (auto _ : state) {
    // Through the daemon: probe, read, open, select, status.
    auto t0 = bench_latency::Steady::now();
    Daemon_core::Open_file_args a;
    a.path = "big.txt";
    a.line = 40000;
    core.open_file_or_dir_on(core.local_ctx, std::move(a));
    daemon_ms.push_back(bench_latency::ms_since(t0));
    state.PauseTiming();
    for (auto& p : core.list_panels()) close_panel(*bare, p.panel_id);
    state.ResumeTiming();

    // The bare request with the same body.
    auto t1 = bench_latency::Steady::now();
    auto r = Panel_ipc::call_sync(*bare, req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{},
                                                         "FILE", Panel_ipc::PanelAccent::Neutral,
                                                         Panel_ipc::PanelMode::Mono, "big.txt  Put  Get  Del | ", body,
                                                         false},
                                  5000);
    bare_ms.push_back(bench_latency::ms_since(t1));
    state.PauseTiming();
    if (r)
      if (auto* o = std::get_if<msg::Opened>(&*r)) close_panel(*bare, o->panel_id);
    state.ResumeTiming();
  }
  bench_latency::report(state, daemon_ms, "daemon");
  bench_latency::report(state, bare_ms, "bare");
  std::sort(daemon_ms.begin(), daemon_ms.end());
  std::sort(bare_ms.begin(), bare_ms.end());
  state.counters["ratio_p50"] = daemon_ms[daemon_ms.size() / 2] / std::max(1e-9, bare_ms[bare_ms.size() / 2]);
  state.counters["goal_ms"] = 100;
  Mox_native_core::Ipc::conn_close(*bare);
}
BENCHMARK(BM_open_5mb_file_through_daemon_vs_bare_open_panel)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
