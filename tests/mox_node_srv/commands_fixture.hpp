#pragma once
// A real `mox desktop --headless` in a temporary workspace, with a workspace daemon of the test's
// own attached through a tap that records what the daemon sends; words are executed through
// `mox panel exec` as a user's shell would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "reply_limit.hpp"
#include "child_start.hpp"
#include "desktop_tap.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "srv_common_fixture.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace commands_test {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;

inline bool have(const char* prog) {
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

class CommandsDesktop : public testing::Test {
 protected:
  void SetUp() override {
    mox_ = MOX_BINARY_DIR + "/bin/mox";
    if (!fs::exists(mox_)) GTEST_SKIP() << "mox is not built";
    root_ = fs::temp_directory_path() / ("mox-commands-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    before_start();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (root_ / "settings.cfg").c_str(), 1);
      ::setenv("MOX_NO_WORKSPACE_DAEMON", "1", 1);  // this test attaches its own daemon
      ::unsetenv("MOX_SOCK");
      ::execl(mox_.c_str(), "mox", "desktop", "--headless", "--root", root_.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_EQ(Child_start::wait_ready(pid_, [&] { return fs::exists(root_ / ".mox_sock"); }), "")
        << "the desktop did not start";
    std::getline(std::ifstream(root_ / ".mox_sock"), addr_);
    tap_.emplace(addr_);
    daemon_ = Workspace_daemon::start_workspace_daemon(Workspace_daemon::Start_options{
        .settings_path = (root_ / "settings.cfg").string(), .ui_addr = tap_->addr(), .root = root_.string()});
    ASSERT_TRUE(eventually([&] { return Workspace_daemon::is_daemon_seeded(*daemon_); }, srv_test::start_limit));
    auto c = Ipc::connect(addr_);
    ASSERT_TRUE(c);
    user_ = *c;
  }
  void TearDown() override {
    if (daemon_) Workspace_daemon::stop_workspace_daemon(*daemon_);
    daemon_.reset();
    tap_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }
  // Runs in the workspace made for the desktop before it starts, so that what it sets up (files,
  // this process's environment) is there for the desktop and the daemon alike.
  virtual void before_start() {}

  Panel_ipc::PanelIpcMessage call(const Panel_ipc::PanelIpcRequest& q) {
    auto r = Panel_ipc::call_sync(user_, q, Test_waits::reply_limit_ms);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  std::int64_t open(std::string tag, std::string body, Panel_ipc::PanelMode mode = Panel_ipc::PanelMode::Prose) {
    auto r = call(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "NOTEBOOK",
                                  Panel_ipc::PanelAccent::Neutral, mode, std::move(tag), std::move(body), false});
    return std::get<msg::Opened>(r).panel_id;
  }
  Panel_ipc::PanelSnapshot panel(std::int64_t id) { return std::get<msg::Panel>(call(req::Get_panel{id})).panel; }
  std::optional<Panel_ipc::PanelSnapshot> titled(std::string_view title) {
    for (auto& p : std::get<msg::Panels>(call(req::List_panels{})).panels)
      if (p.title == title) return p;
    return std::nullopt;
  }
  // `mox panel exec` as the user types it.
  void exec(std::int64_t panel_id, const std::string& cmd) {
    auto line = "'" + mox_.string() + "' panel exec --sock '" + addr_ + "' -p " + std::to_string(panel_id) + " '" + cmd +
                "' >/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  void caret_at(std::int64_t id, std::string_view needle) {
    auto body = panel(id).body;
    auto at = static_cast<std::int64_t>(body.find(needle));
    ASSERT_GE(at, 0);
    call(req::Select_span{id, at, at});
  }
  // The newest output the daemon sent for (panel, key), waited for until it holds what is wanted.
  std::optional<Panel_ipc::CellOutput> output_for(std::int64_t id, std::int64_t key,
                                                  const std::function<bool(const Panel_ipc::CellOutput&)>& want) {
    std::optional<Panel_ipc::CellOutput> got;
    eventually([&] {
      for (auto& u : tap_->of<req::Upsert_cell_output>())
        if (u.panel_id == id && u.key == key && want(u.output)) got = u.output;
      return got.has_value();
    });
    return got;
  }
  bool status_seen(std::string_view part) {
    return eventually([&] {
      for (auto& s : tap_->of<req::Set_status>())
        if (s.text.find(part) != std::string::npos) return true;
      return false;
    });
  }
  // The number of the newest job a "spawned … job #N" status line named; 0 when none did.
  std::int64_t spawned_job() {
    std::int64_t job = 0;
    for (auto& s : tap_->of<req::Set_status>())
      if (auto at = s.text.find("job #"); s.text.starts_with("spawned") && at != std::string::npos)
        job = std::stoll(s.text.substr(at + 5));
    return job;
  }

  fs::path mox_, root_;
  pid_t pid_ = -1;
  std::string addr_;
  std::optional<Desktop_tap::Tap> tap_;
  Workspace_daemon::Handle_ptr daemon_;
  Ipc::Conn user_;
};

using Mox_test::slurp;

class CommandsFiles : public CommandsDesktop {
 protected:
  void write(const fs::path& rel, std::string_view text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void trigger(const std::string& cmd, std::optional<std::int64_t> panel = std::nullopt) {
    call(req::Trigger_exec{panel, cmd});
  }
  std::optional<Panel_ipc::PanelSnapshot> wait_titled(std::string_view title) {
    std::optional<Panel_ipc::PanelSnapshot> p;
    eventually([&] { return (p = titled(title)).has_value(); });
    return p;
  }
  std::string titles() {
    std::string t;
    for (auto& p : std::get<msg::Panels>(call(req::List_panels{})).panels) t += "[" + p.title + "]";
    return t;
  }
  bool errors_hold(std::string_view text) {
    return eventually([&] {
      auto e = titled("+Errors");
      return e && e->body.find(text) != std::string::npos;
    });
  }
};

}  // namespace commands_test
