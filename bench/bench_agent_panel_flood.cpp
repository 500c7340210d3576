// Streamed agent text into an `+Agent` panel at 100 KB/s for 60 s: a real headless desktop with
// its own workspace daemon, and a stand-in claude command line on PATH that answers the turn with
// recorded-format stream-json text deltas paced to the rate. Reported:
// - the desktop's frame time: each pass of its frame loop from waking to its next sleep (IPC,
//   daemon pump, tick, drawing and present, input), and the drawing with present alone, p50/p99/max
//   (goal: p99 <= 8 ms);
// - whether the daemon keeps up: the agent's text bytes written against the bytes the panel's body
//   gained, sampled every 250 ms; the backlog (written minus shown) at its worst, on average over the
//   first and the last 10 s (a backlog that grows shows as the last above the first), and the time
//   from the agent's last byte until the panel holds it all.
// Baseline in the same run: the same desktop and daemon idle for 10 s with the agent panel open.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "latency.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using namespace std::chrono_literals;
using bench_latency::Steady;

constexpr int rate_bytes_per_s = 100 * 1000;
constexpr int flood_seconds = 60;
constexpr auto sample_every = 250ms;

// Text deltas of about a hundred bytes, the way models stream, paced against the wall clock so the
// rate holds whatever the pipe does; the running total goes to a file the benchmark reads.
constexpr const char* flood_agent = R"PY(#!/usr/bin/env python3
import json, os, sys, time

log = os.environ["FAKE_AGENT_DIR"]
rate = int(os.environ["FLOOD_RATE"])
seconds = float(os.environ["FLOOD_SECONDS"])
SID = "flood-1"

def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")

WORDS = "the quick brown fox jumps over the lazy dog while streaming tokens arrive steadily".split()

def chunk(n):
    line = " ".join(WORDS[(n + i) % len(WORDS)] for i in range(14))
    return line[:77] + " %05d\n" % (n % 100000) if n % 3 == 0 else line[:99] + " "

for line in sys.stdin:
    if not line.strip():
        continue
    out({"type": "system", "subtype": "init", "session_id": SID, "model": "flood-model"})
    out({"type": "stream_event", "session_id": SID,
         "event": {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}})
    sys.stdout.flush()
    written, n, t0 = 0, 0, time.monotonic()
    last_log = 0.0
    while True:
        now = time.monotonic() - t0
        if now >= seconds:
            break
        target = min(rate * now, rate * seconds)
        while written < target:
            text = chunk(n)
            n += 1
            written += len(text.encode())
            out({"type": "stream_event", "session_id": SID,
                 "event": {"type": "content_block_delta", "index": 0,
                           "delta": {"type": "text_delta", "text": text}}})
        sys.stdout.flush()
        if now - last_log >= 0.1:
            with open(os.path.join(log, "written.tmp"), "w") as f:
                f.write("%d\n" % written)
            os.replace(os.path.join(log, "written.tmp"), os.path.join(log, "written"))
            last_log = now
        time.sleep(0.005)
    with open(os.path.join(log, "written.tmp"), "w") as f:
        f.write("%d done\n" % written)
    os.replace(os.path.join(log, "written.tmp"), os.path.join(log, "written"))
    out({"type": "result", "subtype": "success", "is_error": False, "session_id": SID, "result": "",
         "usage": {"input_tokens": 10, "output_tokens": 5}})
    sys.stdout.flush()
)PY";

// The desktop's passes, as its clock sees them: a pass runs from the end of one sleep to the start
// of the next. Only the frame loop sleeps through the clock.
struct Frame_log {
  std::mutex m;
  std::vector<std::pair<Steady::time_point, double>> passes, renders;
  std::optional<Steady::time_point> woke;
  void add(std::vector<std::pair<Steady::time_point, double>>& to, Steady::time_point t0) {
    std::lock_guard lock(m);
    to.emplace_back(t0, bench_latency::ms_since(t0));
  }
  // Samples taken from `from` on.
  std::vector<double> since(const std::vector<std::pair<Steady::time_point, double>>& of, Steady::time_point from,
                            Steady::time_point to) {
    std::lock_guard lock(m);
    std::vector<double> out;
    for (auto& [t, ms] : of)
      if (t >= from && t < to) out.push_back(ms);
    return out;
  }
};
Frame_log g_frames;

Fiber::Task<void> timed_sleep(const Session_run::Clock* inner, std::chrono::milliseconds d) {
  if (g_frames.woke) g_frames.add(g_frames.passes, *g_frames.woke);
  co_await inner->sleep(d);
  g_frames.woke = Steady::now();
}

void timed_render(Session_state::SessionState& st, int w, int h, const Session_theme::FontScale& fs,
                  const Session_theme::Palette& pal, int busy) {
  auto t0 = Steady::now();
  Session_render::render_frame(st, w, h, fs, pal, busy);
  g_frames.add(g_frames.renders, t0);
}

struct Desktop {
  fs::path root = fs::temp_directory_path() / ("mox_bench_agent_flood_" + std::to_string(::getpid()));
  std::thread thread;
  Mox_native_core::Ipc::Conn user{};
  bool up = false;
  Session_run::Clock system = Session_run::Clock::system();
  Session_run::Clock clock{[this](std::chrono::milliseconds d) { return timed_sleep(&system, d); }, system.yield};

  Desktop() {
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    {
      std::ofstream(root / "bin/claude") << flood_agent;
    }
    fs::permissions(root / "bin/claude", fs::perms::owner_all, fs::perm_options::add);
    // The daemon runs in this process and starts the agent from its environment.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
    setenv("PATH", ((root / "bin").string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    setenv("FAKE_AGENT_DIR", root.c_str(), 1);
    setenv("FLOOD_RATE", std::to_string(rate_bytes_per_s).c_str(), 1);
    setenv("FLOOD_SECONDS", std::to_string(flood_seconds).c_str(), 1);
    for (const char* v : {"MOX_NO_ACP", "MOX_HOME", "MOX_SYS_DIR", "MOX_SOCK", "MOX_NO_WORKSPACE_DAEMON"}) unsetenv(v);
    thread = std::thread([this] {
      Session_run::Hooks hooks;  // the desktop as `mox desktop --headless` runs it, daemon included
      hooks.render = timed_render;
      (void)Session_run::run(clock, std::nullopt, std::nullopt, std::nullopt, root.string(), true, std::nullopt, hooks);
    });
    auto deadline = Steady::now() + 60s;
    while (!fs::exists(root / ".mox_sock") && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
    std::string addr;
    std::ifstream(root / ".mox_sock") >> addr;
    if (auto c = Mox_native_core::Ipc::connect(addr)) {
      user = *c;
      up = true;
    }
  }
  ~Desktop() {
    if (up) {
      (void)Panel_ipc::call_sync(user, req::Trigger_exec{std::nullopt, "Exit"}, 5000);
      Mox_native_core::Ipc::conn_close(user);
    }
    thread.join();
    fs::remove_all(root);
  }
  std::optional<Panel_ipc::PanelIpcMessage> call(const Panel_ipc::PanelIpcRequest& q) {
    auto r = Panel_ipc::call_sync(user, q, 10000);
    if (!r) return std::nullopt;
    return *r;
  }
  std::optional<Panel_ipc::PanelSnapshot> with_badge(std::string_view badge) {
    auto r = call(req::List_panels{});
    if (!r) return std::nullopt;
    for (auto& p : std::get<msg::Panels>(*r).panels)
      if (p.badge == badge) return p;
    return std::nullopt;
  }
  std::optional<std::int64_t> body_bytes(std::int64_t id) {
    auto r = call(req::Get_panel_stats{});
    if (!r) return std::nullopt;
    if (auto* s = std::get_if<msg::Panel_stats>(&*r))
      for (auto& p : s->stats)
        if (p.panel_id == id) return p.body_bytes;
    return std::nullopt;
  }
  // The agent's running total, and whether it has finished.
  std::pair<std::int64_t, bool> written() {
    std::ifstream in(root / "written");
    std::int64_t n = 0;
    std::string done;
    in >> n >> done;
    return {n, done == "done"};
  }
  template <class F>
  bool wait_for(F&& f, std::chrono::seconds limit) {
    auto deadline = Steady::now() + limit;
    while (Steady::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

void report_frames(benchmark::State& state, Steady::time_point from, Steady::time_point to, const std::string& p) {
  auto passes = g_frames.since(g_frames.passes, from, to);
  auto renders = g_frames.since(g_frames.renders, from, to);
  bench_latency::report(state, passes, p + "frame");
  bench_latency::report(state, renders, p + "render");
  state.counters[p + "passes"] = double(passes.size());
  state.counters[p + "renders"] = double(renders.size());
}

void BM_agent_panel_100kbps(benchmark::State& state) {
  Desktop d;
  if (!d.up) return state.SkipWithError("the desktop did not start");
  (void)d.call(req::Trigger_exec{std::nullopt, "+Agent"});
  std::optional<Panel_ipc::PanelSnapshot> panel;
  if (!d.wait_for([&] { return (panel = d.with_badge("AI AGENT")) && panel->body.ends_with(">>> "); }, 60s))
    return state.SkipWithError("no agent panel with its prompt");
  const std::int64_t id = panel->panel_id;

  for (auto _ : state) {
    // Baseline: the same desktop, the panel open and nothing streaming.
    std::this_thread::sleep_for(2s);
    auto idle0 = Steady::now();
    std::this_thread::sleep_for(10s);
    report_frames(state, idle0, Steady::now(), "idle_");

    auto body = d.with_badge("AI AGENT")->body + "flood";
    (void)d.call(req::Set_body{id, body, false, static_cast<std::int64_t>(body.size())});
    auto base = d.body_bytes(id).value_or(0);
    (void)d.call(req::Trigger_exec{id, "Send"});
    if (!d.wait_for([&] { return d.written().first > 0; }, 60s)) return state.SkipWithError("the agent never wrote");
    auto t0 = Steady::now();
    struct Sample {
      double s;
      std::int64_t written, shown;
    };
    std::vector<Sample> samples;
    bool done = false;
    while (!done) {
      std::this_thread::sleep_for(sample_every);
      auto [w, fin] = d.written();
      auto shown = d.body_bytes(id).value_or(base) - base;
      samples.push_back({bench_latency::ms_since(t0) / 1000.0, w, shown});
      done = fin || Steady::now() - t0 > std::chrono::seconds(flood_seconds + 60);
    }
    auto t_end = Steady::now();
    report_frames(state, t0, t_end, "");
    const auto total = d.written().first;
    // The panel also gains the turn's header and closing prompt, a few bytes beyond the text.
    bool caught_up = d.wait_for([&] { return d.body_bytes(id).value_or(0) - base >= total; }, 120s);
    state.counters["drain_ms"] = caught_up ? bench_latency::ms_since(t_end) : -1;

    double worst = 0, first = 0, last = 0;
    int nf = 0, nl = 0;
    for (auto& s : samples) {
      const double backlog = double(s.written - s.shown);
      worst = std::max(worst, backlog);
      if (s.s <= 10) first += backlog, ++nf;
      if (s.s >= flood_seconds - 10) last += backlog, ++nl;
    }
    state.counters["written_kB"] = double(total) / 1000.0;
    state.counters["rate_kBps"] = double(total) / 1000.0 / (std::chrono::duration<double>(t_end - t0).count());
    state.counters["backlog_max_kB"] = worst / 1000.0;
    state.counters["backlog_first10s_kB"] = nf ? first / nf / 1000.0 : 0;
    state.counters["backlog_last10s_kB"] = nl ? last / nl / 1000.0 : 0;
    state.counters["goal_p99_ms"] = 8;
    for (std::size_t i = 0; i < samples.size(); i += std::size_t(std::chrono::seconds(10) / sample_every))
      std::printf("t=%5.1fs written=%8lld shown=%8lld backlog=%7lld\n", samples[i].s,
                  static_cast<long long>(samples[i].written), static_cast<long long>(samples[i].shown),
                  static_cast<long long>(samples[i].written - samples[i].shown));
  }
}
BENCHMARK(BM_agent_panel_100kbps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
