// Saving panels through the workspace daemon's file words into a headless desktop's workspace:
// Put of a 10 MB body until the file is written and the panel marked saved (goal: 50 ms), and
// Putall of 100 small dirty panels (goal: 200 ms). Baseline: the same bytes written to the same
// files by a plain std::ofstream, the part of the work no daemon can avoid.
//
// Each Put is followed by its steps taken one at a time on the same body, so that the total can be
// judged apart from the disk's own sync: the desktop's snapshot until its first byte reaches the
// daemon (snapshot), the rest of the reply until the frame is whole (transfer), its decoding
// (decode), the digest (hash), the bytes written to the temporary file (write), its sync and
// rename (sync), and the desktop's answer to Mark_saved (mark). "rest" is what the word costs
// beyond the steps but the hash, which it takes beside its write; "put_minus_sync" the total less
// the sync measured after it. Steps are reported by their minimum and median.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "latency.hpp"
#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/file_words.hpp"
#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_node_srv/srv_common/atomic_file.hpp"
#include "mox_session/session_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using namespace std::chrono_literals;
constexpr std::size_t big_bytes = 10 * 1024 * 1024;
constexpr int small_panels = 100;

struct Desktop {
  fs::path root = fs::temp_directory_path() / "mox_bench_file_words";
  std::thread thread;
  std::string addr;
  Desktop() {
    fs::remove_all(root);
    fs::create_directories(root);
    setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
    thread = std::thread([this] {
      Session_run::Hooks hooks;
      hooks.workspace_daemon = false;  // the benchmark's own core is the only one acting
      (void)Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt, root.string(),
                             true, std::nullopt, hooks);
    });
    while (!fs::exists(root / ".mox_sock")) std::this_thread::sleep_for(1ms);
    std::ifstream(root / ".mox_sock") >> addr;
  }
  ~Desktop() {
    if (auto c = Mox_native_core::Ipc::connect(addr))
      for (int i = 0; i < 2; ++i) (void)Panel_ipc::call_sync(*c, req::Trigger_exec{std::nullopt, "Exit"}, 2000);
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

std::int64_t open_panel(Mox_native_core::Ipc::Conn c, const std::string& name, const std::string& body) {
  auto r = Panel_ipc::call_sync(c, req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "FILE",
                                                   Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Mono,
                                                   name + "  Put  Get  Del | ", body, false},
                                30000);
  if (!r) return 0;
  auto* o = std::get_if<msg::Opened>(&*r);
  return o ? o->panel_id : 0;
}

void write_plain(const fs::path& p, const std::string& body) { std::ofstream(p, std::ios::binary) << body; }

struct Daemon {
  Daemon_core::DaemonState st;
  std::unique_ptr<Daemon_core::DaemonCore> core;
  std::unique_ptr<Daemon_apps::DaemonApps> apps;
  Daemon(const Desktop& d, Mox_native_core::Ipc::Conn conn) {
    st.root = d.root.string();
    st.conn = conn;
    st.settings_path = (d.root / "settings.cfg").string();
    core = std::make_unique<Daemon_core::DaemonCore>(st);
    apps = std::make_unique<Daemon_apps::DaemonApps>(st, *core);
  }
  // On the local host every step of the word runs on the calling thread, so the call returns
  // with the file written and the panel marked saved.
  void word(std::optional<std::int64_t> panel, std::string w) {
    Daemon_events::Exec_frame f;
    if (panel) f.panel = core->get_panel(*panel);
    f.context = core->context_of_snapshot(f.panel);
    f.word = w;
    f.exec_text = std::move(w);
    Daemon_events::File_words::run(*core, *apps, f);
  }
};

// Sets NAME_min_ms beside the percentiles of bench_latency::report.
void report_with_min(benchmark::State& state, const std::vector<double>& ms, const std::string& name) {
  if (ms.empty()) return;
  bench_latency::report(state, ms, name);
  state.counters[name + "_min_ms"] = *std::ranges::min_element(ms);
}

// The steps of one save of the panel's body, taken one at a time; milliseconds by step.
using Steps = std::map<std::string, double>;

Steps save_steps(Mox_native_core::Ipc::Conn& conn, std::int64_t id, const fs::path& file) {
  Steps out;
  auto t = bench_latency::Steady::now();
  auto lap = [&](const char* name) {
    out[name] = bench_latency::ms_since(t);
    t = bench_latency::Steady::now();
  };
  if (!Mox_native_core::Ipc::send(conn, Panel_ipc::encode_req(req::Get_panel{id}))) return {};
  pollfd p{mox_ipc_conn_fd(conn.raw()), POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return {};
  lap("snapshot");
  auto got = Mox_native_core::Ipc::recv(conn, 30000);
  auto* frame = std::get_if<Mox_native_core::Ipc::Message>(&got);
  if (!frame) return {};
  lap("transfer");
  auto m = Panel_ipc::decode_msg(frame->bytes);
  auto* panel = m ? std::get_if<msg::Panel>(&*m) : nullptr;
  if (!panel) return {};
  lap("decode");
  auto digest = Panel_ipc::body_digest(panel->panel.body);
  lap("hash");
  auto f = Srv_common::Atomic_file::create(file.string(), 0644);
  if (!f || !f->write(panel->panel.body)) return {};
  lap("write");
  if (!f->commit()) return {};
  lap("sync");
  (void)Panel_ipc::call_sync(conn, req::Mark_saved{id, digest}, 30000);
  lap("mark");
  return out;
}

void BM_put_10mb_body_vs_plain_write(benchmark::State& state) {
  Desktop d;
  auto user = Mox_native_core::Ipc::connect(d.addr);
  auto conn = Mox_native_core::Ipc::connect(d.addr);
  if (!user || !conn) {
    state.SkipWithError("no headless desktop");
    return;
  }
  Daemon daemon(d, *conn);
  const auto body = text_of_size(big_bytes);
  auto id = open_panel(*user, "big.txt", body);
  std::vector<double> put_ms, plain_ms, minus_sync_ms, rest_ms;
  std::map<std::string, std::vector<double>> step_ms;
  for (auto _ : state) {
    auto t0 = bench_latency::Steady::now();
    daemon.word(id, "Put");
    put_ms.push_back(bench_latency::ms_since(t0));
    auto t1 = bench_latency::Steady::now();
    write_plain(d.root / "plain.txt", body);
    plain_ms.push_back(bench_latency::ms_since(t1));
    state.PauseTiming();
    auto steps = save_steps(*user, id, d.root / "steps.txt");
    state.ResumeTiming();
    if (steps.empty()) {
      state.SkipWithError("a step of the save failed");
      break;
    }
    double sum = -steps["hash"];
    for (auto& [name, ms] : steps) {
      step_ms[name].push_back(ms);
      sum += ms;
    }
    minus_sync_ms.push_back(put_ms.back() - steps["sync"]);
    rest_ms.push_back(put_ms.back() - sum);
  }
  report_with_min(state, put_ms, "put");
  report_with_min(state, plain_ms, "plain");
  report_with_min(state, minus_sync_ms, "put_minus_sync");
  report_with_min(state, rest_ms, "rest");
  for (auto& [name, ms] : step_ms) {
    std::ranges::sort(ms);
    state.counters[name + "_min_ms"] = ms.front();
    state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  }
  state.counters["goal_ms"] = 50;
  Mox_native_core::Ipc::conn_close(*user);
}
BENCHMARK(BM_put_10mb_body_vs_plain_write)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_putall_100_dirty_panels_vs_plain_writes(benchmark::State& state) {
  Desktop d;
  auto user = Mox_native_core::Ipc::connect(d.addr);
  auto conn = Mox_native_core::Ipc::connect(d.addr);
  if (!user || !conn) {
    state.SkipWithError("no headless desktop");
    return;
  }
  Daemon daemon(d, *conn);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < small_panels; ++i) ids.push_back(open_panel(*user, "f" + std::to_string(i) + ".txt", ""));
  std::vector<double> putall_ms, plain_ms;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto text = "round " + std::to_string(++round) + "\n";
    for (auto id : ids) (void)Panel_ipc::call_sync(*user, req::Set_body{id, text, true, 0}, 5000);
    state.ResumeTiming();
    auto t0 = bench_latency::Steady::now();
    daemon.word(std::nullopt, "Putall");
    putall_ms.push_back(bench_latency::ms_since(t0));
    auto t1 = bench_latency::Steady::now();
    for (int i = 0; i < small_panels; ++i) write_plain(d.root / ("plain" + std::to_string(i) + ".txt"), text);
    plain_ms.push_back(bench_latency::ms_since(t1));
  }
  bench_latency::report(state, putall_ms, "putall");
  bench_latency::report(state, plain_ms, "plain");
  state.counters["goal_ms"] = 200;
  Mox_native_core::Ipc::conn_close(*user);
}
BENCHMARK(BM_putall_100_dirty_panels_vs_plain_writes)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
