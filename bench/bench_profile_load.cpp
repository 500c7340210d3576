// A profile Load of 50 panels into a desktop session served on its own thread: 10 columns of
// 5 panels, half of them clean file panels whose text is read back from their files, half
// unsaved texts kept in the dump. Baseline: a plain client opening the same 50 panels with the
// same texts (the files read with std::ifstream), which any loader must at least do. Goal: the
// Load's median below 1 s.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "mox_native/window_recorder.hpp"
#include "mox_node_srv/daemon/daemon_profiles.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_session/session_ipc.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "side_by_side.hpp"

namespace {

namespace Ipc = Mox_native_core::Ipc;
namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Pd = Workspace_cfg::Profile_dump;

constexpr int panels = 50;
constexpr int per_column = 5;

// Serves a session on its own thread. A synchronous call from the benchmark thread gets its reply
// only because pump keeps running pump_ipc. win is declared before st because st holds its ops and
// handle, so the window outlives the session state.
struct Desk {
  Mox_native::Recording_window win{1520, 900};
  Session_state::SessionState st;
  std::atomic<bool> stop{false};
  std::jthread pump;
  Desk() {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *mox_workspace::Layout::create(1520.0, 832.0);
    st.ipc_listener = Ipc::listen();
    // Started last: the thread uses st without a lock, so the window, layout and listener must
    // already be in place.
    pump = std::jthread([this] {
      while (!stop.load()) {
        Session_ipc::pump_ipc(st);
        // Yields instead of sleeping, so no sleep interval is added to each reply's time.
        std::this_thread::yield();
      }
    });
  }
  ~Desk() {
    stop = true;
    // The join must come before shutdown_runtime, or pump_ipc could still be using st. The
    // jthread's own stop request would not end the loop, which watches only the stop flag.
    pump.join();
    Session_state::shutdown_runtime(st);
  }
  Ipc::Conn connect() { return *Ipc::connect(st.ipc_listener->second); }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A failed call or a reply of another kind gives an empty list, so callers cannot tell it from a
// desktop without panels.
std::vector<Panel_ipc::PanelSnapshot> list(Ipc::Conn c) {
  auto r = Panel_ipc::call_sync(c, req::List_panels{}, 5000);
  auto* p = r ? std::get_if<msg::Panels>(&*r) : nullptr;
  return p ? p->panels : std::vector<Panel_ipc::PanelSnapshot>{};
}

void profile_load_50_panels(benchmark::State& state) {
  auto root = fs::temp_directory_path() / ("mox-bench-profile-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  Pd::ProfileDump prof;
  prof.name = "bench";
  for (int i = 0; i < panels; ++i) {
    Pd::DumpPanel p;
    // Panels are numbered down each column: i = 7 gives column 1, row 2.
    p.col = i / per_column;
    p.row = i % per_column;
    p.width = 600;
    p.badge = "EDIT";
    p.mode = Panel_ipc::PanelMode::Mono;
    auto name = "file" + std::to_string(i) + ".txt";
    std::string text;
    for (int l = 0; l < 200; ++l) text += "line " + std::to_string(l) + " of panel " + std::to_string(i) + "\n";
    p.tag = name + "  Put";
    // Even panels leave only a tag in the dump, so their text has to come from the file. Odd ones
    // carry it in the body and have no file.
    if (i % 2 == 0) {
      std::ofstream(root / name) << text;
    } else {
      p.dirty = true;
      p.body_included = true;
      p.body = text;
      p.caret = 10;
    }
    prof.panels.push_back(std::move(p));
  }
  const auto dump_path = (root / "bench.dump").string();
  if (!Pd::save(dump_path, prof)) {
    state.SkipWithError("cannot write the profile");
    return;
  }

  // Declared before ds and core so that it is destroyed after them, while they hold a connection
  // to it.
  Desk d;
  Daemon_core::DaemonState ds;
  ds.conn = d.connect();
  ds.root = root.string();
  ds.settings_path = (root / "settings.cfg").string();
  Daemon_core::DaemonCore core(ds);
  auto user = d.connect();

  auto load = [&](side_by_side::Stopwatch&) {
    Daemon_profiles::DaemonProfiles p(core, Daemon_profiles::default_hooks(core));
    bool done = false;
    p.load_desktop_profile([&] { done = true; }, dump_path);
    // Counts panels only if the callback ran before load_desktop_profile returned; otherwise the
    // result is 0.
    return done ? list(user).size() : 0u;
  };
  auto baseline = [&](side_by_side::Stopwatch&) {
    // Clears the desktop first, so the final count is this round's 50 and not added to panels
    // already there.
    for (auto& s : list(user)) (void)Panel_ipc::call_sync(user, req::Close_panel{s.panel_id}, 5000);
    std::int64_t last_col = -1;
    for (auto& p : prof.panels) {
      auto body = p.body_included ? p.body : slurp(root / Kesti_text::parse_tag_path(p.tag));
      // A change of column opens to the right and the rest stack: panels 0, 5 and 10 go Right, 1
      // to 4 Stack. This relies on prof.panels being in column order, and the initial -1 makes the
      // first panel start a column.
      auto place = p.col != last_col ? Panel_ipc::PanelPlace::Right : Panel_ipc::PanelPlace::Stack;
      last_col = p.col;
      (void)Panel_ipc::call_sync(user,
                                 req::Open_panel{place, mox_workspace::Layout::Custom{p.width}, p.badge, p.accent, p.mode,
                                                 p.tag, body, false},
                                 5000);
    }
    return list(user).size();
  };
  side_by_side::compare(state, 5, "load", load, "plain_opens", baseline);
  Ipc::conn_close(user);
  fs::remove_all(root);
}

BENCHMARK(profile_load_50_panels)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
