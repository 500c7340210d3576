// Live Janet apps under a headless desktop and its workspace daemon. First: a file edited on disk
// until the panel holds what the reloaded app drew (goal: 600 ms, the 0.5 s watch interval plus
// under 100 ms of work). Second: the CPU that ten apps ticking at once take, as a share of one core
// above the same desktop and daemon with no app (goal: under 5 %).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <format>
#include <fstream>
#include <thread>

#include "latency.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_session/session_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using namespace std::chrono_literals;

struct Desktop {
  fs::path root = fs::temp_directory_path() / "mox_bench_live_apps";
  std::thread thread;
  std::string addr;
  Workspace_daemon::Handle_ptr daemon;
  Mox_native_core::Ipc::Conn user{};
  Desktop() {
    fs::remove_all(root);
    fs::create_directories(root);
    setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
    thread = std::thread([this] {
      Session_run::Hooks hooks;
      hooks.workspace_daemon = false;  // the benchmark attaches its own daemon
      (void)Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt, root.string(),
                             true, std::nullopt, hooks);
    });
    while (!fs::exists(root / ".mox_sock")) std::this_thread::sleep_for(1ms);
    std::ifstream(root / ".mox_sock") >> addr;
    daemon = Workspace_daemon::start_workspace_daemon(Workspace_daemon::Start_options{
        .settings_path = (root / "settings.cfg").string(), .ui_addr = addr, .root = root.string()});
    while (!Workspace_daemon::is_daemon_seeded(*daemon)) std::this_thread::sleep_for(1ms);
    if (auto c = Mox_native_core::Ipc::connect(addr)) user = *c;
  }
  ~Desktop() {
    Workspace_daemon::stop_workspace_daemon(*daemon);
    daemon.reset();
    (void)Panel_ipc::call_sync(user, req::Trigger_exec{std::nullopt, "Exit"}, 2000);
    Mox_native_core::Ipc::conn_close(user);
    thread.join();
    fs::remove_all(root);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root / (name + ".tmp")) << text;
    fs::rename(root / (name + ".tmp"), root / name);
  }
  void run(const std::string& name) {
    (void)Panel_ipc::call_sync(user, req::Trigger_exec{std::nullopt, "Run " + name}, 5000);
  }
  std::optional<Panel_ipc::PanelSnapshot> titled(std::string_view title) {
    auto r = Panel_ipc::call_sync(user, req::List_panels{}, 5000);
    if (!r) return std::nullopt;
    for (auto& p : std::get<msg::Panels>(*r).panels)
      if (p.title == title) return p;
    return std::nullopt;
  }
  bool wait_body(std::string_view title, std::string_view part, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto p = titled(title); p && p->body.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

std::string drawing_app(int label) {
  return std::format(R"((mox/defstate st @{{:n 0}})
(defn on-exec [w r s] nil)
(defn render [&opt s]
  (mox/panel-upsert "Bench"
    :body (string "label={0}\n")
    :canvas (mox/ui/render (mox/ui/card (mox/ui/text "reloaded {0}")
                                        (mox/ui/button "Go {0}" :on-click (fn [] (++ (st :n))))))))
)",
                     label);
}

void BM_edit_on_disk_to_reloaded_canvas(benchmark::State& state) {
  Desktop d;
  d.write("bench.janet", drawing_app(0));
  d.run("bench.janet");
  if (!d.wait_body("Bench", "label=0\n")) {
    state.SkipWithError("the app did not draw");
    return;
  }
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    ++n;
    auto t0 = bench_latency::Steady::now();
    d.write("bench.janet", drawing_app(n));
    if (!d.wait_body("Bench", std::format("label={}\n", n))) {
      state.SkipWithError("no reload");
      return;
    }
    ms.push_back(bench_latency::ms_since(t0));
  }
  bench_latency::report(state, ms);
  state.counters["goal_ms"] = 600;
}
BENCHMARK(BM_edit_on_disk_to_reloaded_canvas)->Iterations(12)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Share of one core the whole process (desktop, daemon, VMs) takes over the window.
double core_share(std::chrono::milliseconds window) {
  auto c0 = cpu_seconds();
  auto t0 = bench_latency::Steady::now();
  std::this_thread::sleep_for(window);
  return (cpu_seconds() - c0) / (bench_latency::ms_since(t0) / 1000.0) * 100.0;
}

void BM_ten_apps_ticking_core_share(benchmark::State& state) {
  Desktop d;
  constexpr int apps = 10;
  for (auto _ : state) {
    state.PauseTiming();
    // Both windows start a second after the last start-up work (the desktop's, then the apps').
    std::this_thread::sleep_for(1000ms);
    auto idle = core_share(3000ms);
    for (int i = 0; i < apps; ++i) {
      auto name = std::format("tick{}.janet", i);
      // The panel shows that the app ticks; it is written once every 100 ticks only.
      d.write(name, std::format("(mox/defstate st @{{:ticks 0}})\n"
                                "(defn on-tick [s] (++ (st :ticks))\n"
                                "  (when (= 0 (% (st :ticks) 100)) (mox/panel-upsert \"T{0}\" :body \"ticking\")))\n",
                                i));
      d.run(name);
    }
    std::this_thread::sleep_for(1000ms);
    auto ticking = core_share(3000ms);
    for (int i = 0; i < apps; ++i)
      if (!d.wait_body(std::format("T{}", i), "ticking")) {
        state.SkipWithError("an app does not tick");
        return;
      }
    state.ResumeTiming();
    state.counters["idle_core_pct"] = idle;
    state.counters["ticking_core_pct"] = ticking;
    state.counters["apps_core_pct"] = ticking - idle;
    state.counters["goal_pct"] = 5;
  }
}
BENCHMARK(BM_ten_apps_ticking_core_share)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
