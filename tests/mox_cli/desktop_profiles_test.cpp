// Profiles as a user reaches them: `mox desktop --headless` runs with its own workspace daemon,
// the `Dump` and `Load` words are executed in it, and new desktops start from a saved profile
// with `--load`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "reply_limit.hpp"
#include "child_start.hpp"
#include "headless_desktop.hpp"
#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Pd = Workspace_cfg::Profile_dump;
using Headless_desktop::eventually;
using Headless_desktop::slurp;
using Panel_ipc::PanelSnapshot;

// One `mox desktop --headless` of the workspace at a time, started in the workspace directory
// with the test's options; its settings, and so its profiles, live in the workspace too.
class Desktop_profiles : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(MOX_BINARY_DIR + "/bin/mox")) GTEST_SKIP() << "mox is not built";
    root_ = fs::temp_directory_path() / ("mox-desktop-profiles-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    quit();
    fs::remove_all(root_);
  }

  // Starts the desktop and waits until it and its daemon are up.
  void start(std::vector<std::string> options = {}) {
    quit();
    fs::remove(root_ / ".mox_sock");
    fs::remove(root_ / ".mox_ctl");
    // Made before the fork: the child only execs.
    const std::string exe = MOX_BINARY_DIR + "/bin/mox";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (root_ / "settings.cfg").c_str(), 1);
      ::unsetenv("MOX_SOCK");
      ::unsetenv("MOX_NO_WORKSPACE_DAEMON");
      ::unsetenv("MOX_PROFILES_DIR");
      if (::chdir(root_.c_str()) != 0) ::_exit(126);
      std::vector<std::string> args{"mox", "desktop", "--headless", "--root", root_.string()};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    // The control marker is the daemon's: written once the desktop's own marker is there.
    ASSERT_EQ(Child_start::wait_ready(pid_, [&] { return fs::exists(root_ / ".mox_sock") && fs::exists(root_ / ".mox_ctl"); }),
              "")
        << "the desktop or its daemon did not start";
    std::string addr;
    std::getline(std::ifstream(root_ / ".mox_sock"), addr);
    auto c = Ipc::connect(addr);
    ASSERT_TRUE(c) << addr;
    user_ = *c;
  }

  void quit() {
    if (pid_ <= 0) return;
    // A second Quit discards what the first one warned about.
    for (int i = 0; i < 2; ++i) (void)Panel_ipc::call_sync(user_, req::Trigger_exec{std::nullopt, "Quit"}, Test_waits::reply_limit_ms);
    Ipc::conn_close(user_);
    int st = 0;
    // Its way out (jobs, links and programs ended) is waited for while it is on it.
    if (auto why = Child_start::wait_ready(pid_, [&] { return ::waitpid(pid_, &st, WNOHANG) != 0; }); !why.empty()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      ADD_FAILURE() << "the desktop did not quit: it " << why;
    }
    pid_ = -1;
  }

  Panel_ipc::PanelIpcMessage call(const Panel_ipc::PanelIpcRequest& q) {
    auto r = Panel_ipc::call_sync(user_, q, Test_waits::reply_limit_ms);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  std::vector<PanelSnapshot> panels() { return std::get<msg::Panels>(call(req::List_panels{})).panels; }
  // The panels a user opened, without the errors panel the daemon keeps.
  std::vector<PanelSnapshot> user_panels() {
    std::vector<PanelSnapshot> out;
    for (auto& p : panels())
      if (p.title != "+Errors") out.push_back(p);
    return out;
  }
  std::string errors_text() {
    for (auto& p : panels())
      if (p.title == "+Errors") return p.body;
    return {};
  }
  std::int64_t open(Panel_ipc::PanelPlace place, std::string tag, std::string body) {
    auto r = call(req::Open_panel{place, mox_workspace::Layout::Custom{600}, "EDIT", Panel_ipc::PanelAccent::Cyan,
                                  Panel_ipc::PanelMode::Mono, std::move(tag), std::move(body), false});
    return std::get<msg::Opened>(r).panel_id;
  }
  // A dump the store reads back whole: the daemon writes it at once or, with +Settings open,
  // after the panel's redraw.
  bool dump_written(const fs::path& p) {
    return eventually([&] { return fs::exists(p) && Pd::load(std::nullopt, p.string()).has_value(); });
  }
  void write(const fs::path& rel, std::string_view text) { std::ofstream(root_ / rel, std::ios::binary) << text; }

  // A file panel, a dirty untitled panel stacked under it and a second column.
  void open_work_panels() {
    write("notes.txt", "saved text\n");
    open(Panel_ipc::PanelPlace::Right, "notes.txt  Put", "saved text\n");
    auto scratch = open(Panel_ipc::PanelPlace::Stack, "", "scratch words");
    open(Panel_ipc::PanelPlace::Right, "todo.txt  Put", "nothing on disk\n");
    call(req::Set_body{scratch, "scratch words, edited", true, 5});
  }

  struct Seen {
    std::string tag, body;
    bool dirty;
    std::int64_t col, row;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  std::vector<Seen> layout() {
    auto state = std::get<msg::Desktop_state>(call(req::Get_desktop_state{})).state;
    std::vector<Seen> out;
    for (auto& p : user_panels())
      for (auto& s : state.slots)
        if (s.panel_id == p.panel_id) out.push_back({p.tag, p.body, p.dirty, s.col, s.row});
    return out;
  }
  // The panels of open_work_panels as a load gives them back: the clean file panel with what
  // its file holds now, the dirty one with its own text, each in its column and row.
  std::vector<Seen> work_panels_after_load(const std::vector<Seen>& before) {
    auto want = before;
    for (auto& w : want)
      if (w.tag == "notes.txt  Put") w.body = slurp(root_ / "notes.txt");
    return want;
  }
  bool panels_are(const std::vector<Seen>& want) {
    return eventually([&] { return layout() == want; });
  }

  fs::path root_;
  pid_t pid_ = -1;
  Ipc::Conn user_;
};

TEST_F(Desktop_profiles, DumpAndLoadWordsSaveAndRebuildTheDesktop) {
  start();
  open_work_panels();
  auto before = layout();
  ASSERT_EQ(before.size(), 3u);

  call(req::Trigger_exec{std::nullopt, "Dump work"});
  ASSERT_TRUE(dump_written(root_ / "profiles/work.dump"));
  auto text = slurp(root_ / "profiles/work.dump");
  EXPECT_NE(text.find("scratch words, edited"), std::string::npos);
  EXPECT_EQ(text.find("saved text"), std::string::npos) << "a clean file panel is read back from its file";

  for (auto& p : panels()) call(req::Close_panel{p.panel_id});
  write("notes.txt", "changed on disk\n");
  call(req::Trigger_exec{std::nullopt, "Load work"});
  EXPECT_TRUE(panels_are(work_panels_after_load(before)));

  // A name no profile has: the reader's error, and the desktop as it was.
  call(req::Trigger_exec{std::nullopt, "Load nosuch"});
  auto missing = "Load error: profile dump not found: " + (root_ / "profiles/nosuch.dump").string();
  EXPECT_TRUE(eventually([&] { return errors_text().find(missing) != std::string::npos; })) << errors_text();
  EXPECT_EQ(layout(), work_panels_after_load(before));

  // An empty target is the last one: "work" again.
  fs::remove(root_ / "profiles/work.dump");
  call(req::Trigger_exec{std::nullopt, "Dump"});
  EXPECT_TRUE(dump_written(root_ / "profiles/work.dump"));
}

// With +Settings open a dump waits for the panel's redraw, which lists it, and the panel's own
// @dump: and @load: actions reach the same component.
TEST_F(Desktop_profiles, SettingsPanelListsADumpAndItsActionsDumpAndLoad) {
  start();
  open_work_panels();
  auto before = layout();
  call(req::Trigger_exec{std::nullopt, "Settings"});
  std::optional<PanelSnapshot> settings;
  ASSERT_TRUE(eventually([&] {
    for (auto& p : panels())
      if (p.badge == "SETTINGS" && p.body.find("Saved profiles") != std::string::npos) settings = p;
    return settings.has_value();
  })) << "the settings panel did not draw";

  call(req::Trigger_exec{settings->panel_id, "Dump shown"});
  ASSERT_TRUE(dump_written(root_ / "profiles/shown.dump"));
  EXPECT_TRUE(eventually([&] {
    auto s = std::get<msg::Panel>(call(req::Get_panel{settings->panel_id})).panel;
    return s.body.find("@load:shown") != std::string::npos;
  })) << "the redrawn panel lists the new profile";

  call(req::Plumb{settings->panel_id, "@dump:acted", false});
  ASSERT_TRUE(dump_written(root_ / "profiles/acted.dump"));

  for (auto& p : user_panels())
    if (p.badge != "SETTINGS") call(req::Close_panel{p.panel_id});
  call(req::Plumb{settings->panel_id, "@load:acted", false});
  auto want = work_panels_after_load(before);
  EXPECT_TRUE(eventually([&] {
    std::vector<Seen> got;
    for (auto& s : layout())
      if (s.tag.find("+Settings") == std::string::npos) got.push_back(s);
    return got == want;
  }));
}

// This machine's jobs end with the desktop. A log open while its job ends says how it ended; the
// next desktop, loading the profile, shows the logs of the jobs that ended with the last one as
// ended, with their output, and a new job of the same number is not theirs.
TEST_F(Desktop_profiles, JobLogsSayWhatBecameOfTheirJobs) {
  start();
  const auto titled = [&](std::string_view title) {
    std::optional<PanelSnapshot> found;
    for (auto& p : panels())
      if (p.title == title) found = p;
    return found;
  };
  const auto shows = [&](std::string_view title, std::string_view part) {
    return eventually([&] {
      auto p = titled(title);
      return p && p->body.find(part) != std::string::npos;
    });
  };
  const auto head = [&](std::string_view title) {
    auto p = titled(title);
    return p ? p->body.substr(0, p->body.find('\n')) : std::string();
  };
  // A word sent as soon as the desktop is up reaches its daemon.
  call(req::Trigger_exec{std::nullopt, "Mux"});
  ASSERT_TRUE(eventually([&] { return titled("+Mux").has_value(); })) << "the daemon took no word";
  // Job 1 ends while its log is open; job 2 runs until the desktop stops it.
  call(req::Trigger_exec{std::nullopt, "Bg sh -c 'echo first words; while [ ! -e go ]; do sleep 0.05; done; echo last words'"});
  call(req::Trigger_exec{std::nullopt, "Bg sh -c 'echo second job; while [ ! -e never ]; do sleep 0.05; done'"});
  call(req::Trigger_exec{std::nullopt, "Logs 1"});
  ASSERT_TRUE(shows("+Job:1", "first words")) << head("+Job:1");
  EXPECT_NE(head("+Job:1").find(" · RUNNING · "), std::string::npos) << head("+Job:1");
  write("go", "");
  EXPECT_TRUE(shows("+Job:1", "last words"));
  EXPECT_TRUE(eventually([&] { return head("+Job:1").find(" · EXIT(0) · ") != std::string::npos; })) << head("+Job:1");
  call(req::Trigger_exec{std::nullopt, "Logs 2"});
  ASSERT_TRUE(shows("+Job:2", "second job"));
  ASSERT_TRUE(shows("+Mux", "1 running / 2 total"));

  call(req::Trigger_exec{std::nullopt, "Dump work"});
  ASSERT_TRUE(dump_written(root_ / "profiles/work.dump"));
  quit();
  start({"--load", "work"});
  EXPECT_TRUE(shows("+Mux", "0 running / 0 total")) << "the jobs ended with the last desktop";
  ASSERT_TRUE(shows("+Job:2", "second job"));
  EXPECT_TRUE(eventually([&] { return head("+Job:2").find(" · ENDED · ") != std::string::npos; })) << head("+Job:2");
  EXPECT_NE(head("+Job:1").find(" · EXIT(0) · "), std::string::npos) << head("+Job:1");
  EXPECT_TRUE(shows("+Job:1", "last words"));

  // This desktop's first job is job 1 too: its output, its end and a Stop in the old log are
  // not the old log's.
  call(req::Trigger_exec{std::nullopt, "Bg sh -c 'echo fresh output; while [ ! -e fresh.go ]; do sleep 0.05; done'"});
  ASSERT_TRUE(shows("+Mux", "1 running / 1 total"));
  call(req::Trigger_exec{titled("+Job:1")->panel_id, "Refresh"});
  call(req::Trigger_exec{titled("+Job:1")->panel_id, "Stop"});
  // Words are handled in turn: once +Keys is open the two before it were.
  call(req::Trigger_exec{std::nullopt, "Keys"});
  ASSERT_TRUE(eventually([&] { return titled("+Keys").has_value(); }));
  write("fresh.go", "");
  EXPECT_TRUE(shows("+Mux", "0 running / 1 total"));
  auto old_log = titled("+Job:1");
  ASSERT_TRUE(old_log);
  EXPECT_EQ(old_log->body.find("fresh output"), std::string::npos) << old_log->body;
  EXPECT_NE(old_log->body.find("first words"), std::string::npos) << old_log->body;
  // Asked for by number, the log is of the job that has that number now, which the Stop spared.
  call(req::Trigger_exec{std::nullopt, "Logs 1"});
  EXPECT_TRUE(shows("+Job:1", "fresh output"));
  EXPECT_NE(head("+Job:1").find(" · EXIT(0) · "), std::string::npos) << head("+Job:1");
}

TEST_F(Desktop_profiles, StartUpLoadsANamedProfileOrADumpFile) {
  start();
  open_work_panels();
  auto before = layout();
  call(req::Trigger_exec{std::nullopt, "Dump work"});
  call(req::Trigger_exec{std::nullopt, "Dump saved/kesti.dump"});
  ASSERT_TRUE(dump_written(root_ / "profiles/work.dump"));
  ASSERT_TRUE(dump_written(root_ / "saved/kesti.dump"));
  quit();
  write("notes.txt", "changed on disk\n");

  for (auto& option : {std::string("work"), std::string("saved/kesti.dump")}) {
    SCOPED_TRACE(option);
    start({"--load", option});
    EXPECT_TRUE(panels_are(work_panels_after_load(before)));
    quit();
  }

  // A profile that is not there: reported, and the desktop runs on without panels.
  start({"-l", "missing"});
  auto reported = "Load error: profile not found: " + (root_ / "profiles/missing.dump").string();
  EXPECT_TRUE(eventually([&] { return errors_text().find(reported) != std::string::npos; })) << errors_text();
  EXPECT_TRUE(user_panels().empty());
  open(Panel_ipc::PanelPlace::Right, "after.txt", "still running\n");
  EXPECT_EQ(user_panels().size(), 1u);
}

}  // namespace
