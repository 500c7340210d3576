// +Settings under a real `mox desktop --headless` with the workspace daemon attached through a
// tap: the body the built-in settings program draws, its drafts, the @action tokens it hands to
// the daemon, the settings words, and the sources of the system programs with their reload.
//
// The daemon's host operations (hosts, profiles, workspace actions) are answered by a stand-in
// installed on its control server: it serves fixed data through the real encoders and records
// the actions, so that what is checked here is the settings program and the daemon's routing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

#include "reply_limit.hpp"
#include "child_start.hpp"
#include "desktop_tap.hpp"
#include "mox_node_srv/commands/app_hooks.hpp"
#include "mox_node_srv/commands/daemon_events.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/plumb_rules.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;

// Plain calls of the three body parsers, with no desktop or daemon. The second case has the most
// to trace: its first three lines take 10, 2 and 15 characters, so the agent line starts at offset
// 27. Its 20 characters, the trailing blank included, end at 47. The end is exclusive and leaves
// out the newline, while the value itself comes back trimmed.
TEST(CommandsSettings, DraftsAndPromptsOfABody) {
  struct Case {
    std::string_view name, body, host_draft;
    std::optional<Daemon_apps::Agent_prompt> agent;
  };
  const std::vector<Case> cases = {
      {"empty body", "", "", std::nullopt},
      {"the last host prompt wins", ">>> first\nx\n>>>   second  \nagent>>>  pi:sonnet \n", "second",
       Daemon_apps::Agent_prompt{27, 47, "pi:sonnet"}},
      {"a prompt inside a line is none", "say >>> no\n", "", std::nullopt},
      {"the first agent marker wins, up to the end", "agent>>> a\nagent>>> b", "",
       Daemon_apps::Agent_prompt{0, 10, "a"}},
      {"a bare prompt at the end", "x\n>>> ", "", std::nullopt},
  };
  // The draft parser has to agree with the prompt finder, so its expected value is derived from
  // the same case: the found value, or an empty string when there is no prompt. A host prompt with
  // nothing after it gives an empty draft as well, so callers can't tell that from a missing one.
  for (auto& c : cases) {
    EXPECT_EQ(Daemon_apps::extract_settings_prompt_draft(c.body), c.host_draft) << c.name;
    EXPECT_EQ(Daemon_apps::find_settings_agent_prompt(c.body), c.agent) << c.name;
    EXPECT_EQ(Daemon_apps::extract_settings_agent_draft(c.body), c.agent ? c.agent->value : "") << c.name;
  }
}

// The fixed parts of the body, as the settings program draws them for the fixture below.
constexpr std::string_view hosts_head =
    "[Hosts & Multihost Workspace]\nRight-click (B3) any @action token below. Panels inherit the focused panel's "
    "host;\nedit any tag to @host:path (or @local:path) and click Put to transfer files across hosts.\n\n";
// The local host gets neither @upgrade nor @disconnect; a connected remote host has both, as the
// test with remote hosts shows.
constexpr std::string_view local_actions =
    "    actions:  @dir:local   @home:local   @tmp:local   @new:local   @agent:local   @mux:local   @atop:local\n";
constexpr std::string_view add_host =
    "\n  Add host (`[alias=]ssh://user@host/path`, `quic://[token@]host:port`, or `tcp://host:port`, then B2 "
    "`Connect` or Ctrl+Enter):\n>>> ssh://user@host/project\n\n";
// "None detected" holds because the fixture's local_agents_ starts empty. A test that fills that
// list gets another "Active default" line and can't compare against this block.
constexpr std::string_view agent_block =
    "[Default AI Agent (`+Agent`)]\n  Active default:  auto (none detected on local PATH)\n  Presets:  [x] "
    "@default-agent:auto  [ ] @default-agent:pi  [ ] @default-agent:claude  [ ] @default-agent:agy  [ ] "
    "@default-agent:gemini\n            [ ] @default-agent:codex  [ ] @default-agent:opencode  [ ] "
    "@default-agent:aider  [ ] @default-agent:ollama  [ ] @default-agent:llm  [ ] @default-agent:mox-local\n  "
    "Custom agent / model (`acp:agy acp`, `pi:sonnet:high`, `my-agent --flag`, `cmd:...` — B2 `SetAgent`, B3 "
    "@set-agent, or Ctrl+Enter):\n  agent>>> auto\n\n";
constexpr std::string_view no_prefs =
    "[Panel & User Settings (`mox/setting` / `mox/defprefs`)]\n  (none stored yet — call `(mox/setting-set :app/key "
    "val)` or `(mox/defprefs st \"app\" @{...})` in Janet,\n   or run `SetPref <key> <json-or-text>` in any tag "
    "bar)\n\n";
constexpr std::string_view profiles_block =
    "[Desktop Profiles & Layout Dump (`mox desktop -l <profile|file.dump>`)]\n  Active profile:  default    "
    "actions:  @dump:default   @load:default\n  Saved profiles:  (none yet — right-click "
    "@dump:default or run `Dump <name>` / `Dump kesti.dump`)\n\n";
// The marks follow what the fixture serves: the host listing reports the dark theme, and a
// settings file without a font delta gives prose 17 and mono 14. The blank after @size:22 is part
// of the drawn text, and since whole bodies are compared, trimming it here would break the match.
constexpr std::string_view appearance_block =
    "[Appearance, Line Wrap, Introspection, Keybindings & Font Scale]\n"
    "  Theme:       [x] @theme:dark  (Hollin g100)     [ ] @theme:light  (Hollin g10)\n"
    "  Line Wrap:   [x] @wrap:on     (wrap long lines)     [ ] @wrap:off     (horizontal scroll · Alt+Z per panel)\n"
    "  Chord HUD:   [ ] @chord-hud:on (status bar hints)   [x] @chord-hud:off (clean status bar · default)\n"
    "  Introspect:  @inspect            (Live Janet VMs, Per-Panel Memory & Connected Host Latency)\n"
    "  Keybindings: @keys               (All Keyboard Shortcuts & Tesk 9 Kesti Mouse Chords · F1 / Alt+?)\n"
    "  App Catalog: @apps               (All Shipped Games, Monitors, Tools & Workspace Programs · Alt+A)\n"
    "  Course Hub:  @learn              (Zero-to-3D Programming Course: Foundations -> Quenty -> 3D Portal -> "
    "Tracker)\n"
    "  Projects:    @play:platformer  (@code:platformer)   @play:portal  (@code:portal)   @tracker  "
    "(@code:tracker)   @tutorial:janet-js\n"
    "  Font Scale:  prose 17px · mono 14px    step:  @size:-   @size:+   @size:reset\n"
    "  Presets:     [ ] @size:14  [ ] @size:15  [ ] @size:16  [x] @size:17  [ ] @size:18  [ ] @size:20  [ ] "
    "@size:22 \n"
    "  Catalog:     @rescan-fonts   @reset-fonts\n";
// These are the two families that host_op serves. Both have the Mono role, which is why the prose
// and sans sections are drawn with a count of 0 and no rows.
constexpr std::string_view fonts_block =
    "[Monospace / Code Typefaces (2 available — right-click @mono:<name> to apply)]\n"
    "  [x] IBM Plex Mono                     @mono:IBM_Plex_Mono\n"
    "  [ ] Fira Code                         @mono:Fira_Code\n\n"
    "[Prose / Notebook Typefaces (0 available — right-click @prose:<name> to apply)]\n\n"
    "[UI / Sans Typefaces (0 available — right-click @sans:<name> to apply)]\n\n";

struct Action {
  std::string action, arg, origin;
  friend bool operator==(const Action&, const Action&) = default;
};

// The daemon's own components, with one seam: the exec word "TestHook" runs what the test queued,
// on the daemon thread, against the action library.
struct Own_components {
  // Guards pending alone, which the test thread fills and the daemon thread empties. The core,
  // apps and events members are reached only from the component callbacks below, so they are used
  // without it.
  std::mutex lock;
  std::vector<std::function<void(Daemon_apps::DaemonApps&)>> pending;
  Daemon_core::DaemonCore* core = nullptr;
  // Declared before events because events is built over *apps: members are destroyed in reverse
  // order, so events goes first.
  std::unique_ptr<Daemon_apps::DaemonApps> apps;
  std::unique_ptr<Daemon_events::DaemonEvents> events;
  Daemon_events::DaemonEvents& over(Daemon_core::DaemonCore& c) {
    // The core exists only once the daemon runs, so the components are built at the first callback
    // that brings one, and again if a different core turns up. The old events object is dropped
    // before apps is replaced, since it was constructed with a reference to the old one.
    if (core != &c) {
      events.reset();
      apps = std::make_unique<Daemon_apps::DaemonApps>(c.state, c);
      events = std::make_unique<Daemon_events::DaemonEvents>(c.state, c, *apps);
      core = &c;
    }
    return *events;
  }
  // Every callback captures the shared pointer by value, so the components stay alive as long as
  // the daemon keeps a callback, even if the fixture lets go of its own pointer first.
  static Workspace_daemon::Components make(const std::shared_ptr<Own_components>& own) {
    Workspace_daemon::Components c;
    c.handle_event = [own](Daemon_core::DaemonCore& core, const Panel_ipc::PanelIpcMessage& m) {
      auto& ev = own->over(core);
      // Just this one word is held back. Any other message, and any other exec word, goes on to
      // the daemon's real event handler, so the routing under test is the real one.
      if (auto* e = std::get_if<msg::Exec_event>(&m); e && e->cmd == "TestHook") {
        std::vector<std::function<void(Daemon_apps::DaemonApps&)>> todo;
        {
          std::lock_guard lk(own->lock);
          // The whole queue is taken under the lock and run after it is released, so a test can
          // queue more work while a function is running. One TestHook may therefore run several
          // queued functions, and a later one may find the queue empty, which does no harm.
          todo.swap(own->pending);
        }
        for (auto& f : todo) f(*own->apps);
        return;
      }
      ev.handle_event(m);
    };
    c.handle_internal_event = [own](Daemon_core::DaemonCore& core, Daemon_core::InternalEvent_t& e) {
      own->over(core).handle_internal_event(e);
    };
    c.poll_janet_apps_tick = [own](Daemon_core::DaemonCore& core, double now) {
      // Called for its side effect: a tick can arrive before any event, and own->apps is null
      // until over() has built it. The disk watch below needs the same call for the same reason.
      own->over(core);
      Daemon_apps::poll_janet_apps_tick(*own->apps, now);
    };
    c.poll_janet_disk_watch = [own](Daemon_core::DaemonCore& core) {
      own->over(core);
      Daemon_apps::poll_janet_disk_watch(*own->apps);
    };
    c.host_tick = [own](Daemon_core::DaemonCore& core, double now, const std::function<void()>& drain) {
      own->over(core).host_tick(now, drain);
    };
    return c;
  }
};

class SettingsDesktop : public testing::Test {
 protected:
  void SetUp() override {
    mox_ = MOX_BINARY_DIR + "/bin/mox";
    if (!fs::exists(mox_)) GTEST_SKIP() << "mox is not built";
    // The test's name and the process id keep runs beside each other apart. A process id can come
    // round again after a run that was cut short, hence the remove_all before the directories are
    // made.
    root_ = fs::path(MOX_BINARY_DIR) / "test-artifacts" / "commands_settings" /
            (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // The daemon runs in this process and these tests edit system scripts: a home of its own
    // keeps its copies apart from the one other tests running beside them read.
    env_.set("MOX_HOME", (root_ / "mox-home").string()).set("MOX_SYS_DIR", std::nullopt);
    settings_ = (root_ / "settings.cfg").string();
    // The fork comes before this fixture starts its tap and daemon, so the child copies neither.
    // The variables set in the child stay there; the ones set through env_ above are already in
    // place and are inherited.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", settings_.c_str(), 1);
      ::setenv("MOX_NO_WORKSPACE_DAEMON", "1", 1);  // this test attaches its own daemon
      ::unsetenv("MOX_SOCK");
      ::execl(mox_.c_str(), "mox", "desktop", "--headless", "--root", root_.c_str(), nullptr);
      ::_exit(127);
    }
    // The socket file serves as the sign that the desktop is up, and its first line is the address
    // to connect to. The wait is given the child's pid and returns a message, which is empty on
    // success.
    ASSERT_EQ(Child_start::wait_ready(pid_, [&] { return fs::exists(root_ / ".mox_sock"); }), "")
        << "the desktop did not start";
    std::getline(std::ifstream(root_ / ".mox_sock"), addr_);
    tap_.emplace(addr_);
    // The daemon is given the tap's address rather than addr_. With addr_ it would work just as
    // well on screen, but tap_->of() would stay empty and the checks on statuses and triggers
    // would fail.
    daemon_ = Workspace_daemon::start_workspace_daemon(Workspace_daemon::Start_options{
        .settings_path = settings_, .ui_addr = tap_->addr(), .root = root_.string(),
        .components = Own_components::make(own_)});
    ASSERT_TRUE(eventually([&] { return Workspace_daemon::is_daemon_seeded(*daemon_); }, srv_test::start_limit));
    // Later code dereferences ctl without a test of its own, here and in inbox_of and the rule
    // tests, so a null one has to stop the test at this point.
    ASSERT_TRUE(daemon_->ctl) << "the control server did not start";
    // Installed before any test opens +Settings, so the program's first drawing already comes from
    // the fixed data. The handler captures this fixture by pointer, which is why TearDown has to
    // stop the daemon while the fixture is still whole.
    daemon_->ctl->set_host_op_handler(
        [this](std::uint8_t op, const std::string& a, const std::string& b, const std::string& c)
            -> Janet_ctl::Handler_result { return host_op(op, a, b, c); });
    auto conn = Ipc::connect(addr_);
    ASSERT_TRUE(conn);
    user_ = *conn;
  }
  void TearDown() override {
    // The order matters: the daemon goes first because its handler uses this fixture and its
    // connection runs through the tap, then the tap, then the desktop both were connected to. The
    // workspace is deleted last, once nothing started here is still using it.
    if (daemon_) Workspace_daemon::stop_workspace_daemon(*daemon_);
    daemon_.reset();
    tap_.reset();
    // SetUp can return before the fork, leaving pid_ at -1, and TearDown runs even so. Passing -1
    // to kill would signal every process this user may signal, so the check must stay.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    fs::remove_all(root_);
  }

  // Stands in for three host operations: 1 lists hosts, fonts and agents, 2 lists profiles, and 8
  // carries a workspace action. Any other number is answered with an error, so a program that
  // starts to use a new operation shows up here rather than getting made-up data.
  Janet_ctl::Handler_result host_op(std::uint8_t op, const std::string& a, const std::string& b, const std::string& c) {
    using namespace Daemon_mjval;
    switch (op) {
      case 1: {
        std::vector<Alias_endpoint> saved;
        // Read from the settings file at each request, not cached, so a test changes the saved
        // hosts with Workspace_cfg::update and then asks for a redraw.
        for (auto& h : Workspace_cfg::load(settings_).saved_hosts) saved.emplace_back(h.alias, h.endpoint);
        Workspace_cfg::FontFamily plex{"IBM_Plex_Mono", "IBM Plex Mono", Workspace_cfg::FontRole::Mono};
        Workspace_cfg::FontFamily fira{"Fira_Code", "Fira Code", Workspace_cfg::FontRole::Mono};
        std::vector<Host_entry> connected{
            Host_entry{"local", root_.string(), root_.string(), "local", true, "local", "", "", 0}};
        // Held to the end of the case because the encoder below also reads primary_, connecting_,
        // hint_ and local_agents_, which a test may be changing from its own thread.
        std::lock_guard lk(lock_);
        connected.insert(connected.end(), extra_connected_.begin(), extra_connected_.end());
        // The theme is fixed at dark whatever the file or the daemon's state says, so a body drawn
        // from this listing can't be used to check a theme change.
        return encode_hosts_mjval(primary_, Srv_common::Theme::Dark, connected, connecting_, saved, hint_,
                                  local_agents_, {plex, fira});
      }
      case 2: return encode_profiles_mjval("default", (root_ / "profiles").string(), {});
      case 8: {
        std::lock_guard lk(lock_);
        // The action is recorded and answered with true, but not carried out. After @theme:light,
        // for example, neither the file nor the desktop has changed; what is checked is that the
        // right request arrived.
        actions_.push_back({a, b, c});
        return std::string(mjval_true);
      }
      default: return std::unexpected(std::string("not in this fixture"));
    }
  }
  std::vector<Action> actions() {
    // Returns a copy taken under the lock, so callers can loop over it or take back() while the
    // daemon goes on adding to the original.
    std::lock_guard lk(lock_);
    return actions_;
  }

  // Throws on failure because gtest's ASSERT macros can't be used in a function that returns a
  // value; gtest reports the exception as a failure of the running test. A reply of an unexpected
  // kind fails in the same way, through the std::get in the callers.
  Panel_ipc::PanelIpcMessage call(const Panel_ipc::PanelIpcRequest& q) {
    auto r = Panel_ipc::call_sync(user_, q, Test_waits::reply_limit_ms);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  std::vector<Panel_ipc::PanelSnapshot> panels() { return std::get<msg::Panels>(call(req::List_panels{})).panels; }
  std::optional<Panel_ipc::PanelSnapshot> with_badge(std::string_view badge) {
    for (auto& p : panels())
      if (p.badge == badge) return p;
    return std::nullopt;
  }
  std::optional<Panel_ipc::PanelSnapshot> titled(std::string_view title) {
    for (auto& p : panels())
      if (p.title == title) return p;
    return std::nullopt;
  }
  void exec(std::optional<std::int64_t> panel_id, const std::string& cmd) {
    // Goes through the real command line client and the shell. The word is put in single quotes,
    // so JSON with double quotes and blanks passes unchanged, but a cmd that holds a single quote
    // would break the line. With a panel id of 3 and the word Send, the tail reads -p 3 'Send'.
    auto line = "'" + mox_.string() + "' panel exec --sock '" + addr_ + "' " +
                (panel_id ? "-p " + std::to_string(*panel_id) + " " : "") + "'" + cmd + "' >/dev/null";
    // A failure here ends exec() but not the test that called it, which then runs on and usually
    // fails at its next wait.
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  void plumb(std::optional<std::int64_t> panel_id, const std::string& token) {
    (void)call(req::Plumb{panel_id, token, false});
  }
  bool saw_status(std::string_view text) {
    // Searches the statuses recorded since the tap started, so a text seen once stays seen. To
    // wait for the same text a second time, compare status_count instead, as the test of the
    // sources does.
    for (auto& s : tap_->of<req::Set_status>())
      if (s.text == text) return true;
    return false;
  }
  std::size_t status_count(std::string_view text) {
    std::size_t n = 0;
    for (auto& s : tap_->of<req::Set_status>()) n += s.text == text;
    return n;
  }
  // The settings panel once its body is the wanted text; the last body seen otherwise.
  std::string settings_body_when(const std::function<bool(const std::string&)>& done) {
    // This text comes back when no panel with the badge ever appeared, so a failed comparison
    // tells a missing panel from a wrong body. The result of the wait is not returned: callers
    // have to check the text themselves.
    std::string last = "(no settings panel)";
    eventually([&] {
      auto p = with_badge("SETTINGS");
      if (p) last = p->body;
      return p && done(p->body);
    });
    return last;
  }
  std::int64_t open_settings() {
    exec(std::nullopt, "+Settings");
    std::optional<Panel_ipc::PanelSnapshot> p;
    // Having the badge is not enough, as the panel exists before the program has drawn into it.
    eventually([&] { return (p = with_badge("SETTINGS")) && !p->body.empty(); });
    // The program tells the daemon the panel's host last: after that it is done.
    eventually([&] {
      // Many tests note actions().size() and then wait for it to grow. Without this wait a late
      // mark-host could be the entry that makes it grow, and would be compared with the action the
      // test expected.
      for (auto& a : actions())
        if (a.action == "mark-host") return true;
      return false;
    });
    // Gives 0 when no panel came up, which is why tests that go on to use the id first assert that
    // it is greater than 0.
    return p ? p->panel_id : 0;
  }

  srv_test::Env_guard env_;
  fs::path mox_, root_;
  std::string settings_;
  pid_t pid_ = -1;
  std::string addr_;
  std::optional<Desktop_tap::Tap> tap_;
  Workspace_daemon::Handle_ptr daemon_;
  Ipc::Conn user_;
  std::mutex lock_;
  std::vector<Action> actions_;
  std::shared_ptr<Own_components> own_ = std::make_shared<Own_components>();
  // What the stand-in's host listing adds, guarded by lock_.
  std::string primary_ = "local", hint_;
  std::vector<Daemon_mjval::Host_entry> extra_connected_;
  std::vector<Daemon_mjval::Alias_endpoint> connecting_;
  std::vector<std::string> local_agents_;

  // Runs f on the daemon thread and waits until it has run.
  void on_daemon(std::function<void(Daemon_apps::DaemonApps&)> f) {
    // Shared with the queued function rather than kept on the stack: if the wait below gives up,
    // the function may still run later and has to find a valid flag to set.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
      // The function is queued before TestHook is sent. The other way round, the hook could find
      // an empty queue and nothing would run it.
      std::lock_guard lk(own_->lock);
      own_->pending.push_back([f = std::move(f), ran](Daemon_apps::DaemonApps& a) {
        f(a);
        ran->store(true);
      });
    }
    exec(std::nullopt, "TestHook");
    ASSERT_TRUE(eventually([&] { return ran->load(); }));
  }
  std::int64_t open_panel(std::string badge, std::string tag) {
    auto r = call(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, std::move(badge),
                                  Panel_ipc::PanelAccent::Cyan, Panel_ipc::PanelMode::Mono, std::move(tag), "", false});
    return std::get<msg::Opened>(r).panel_id;
  }
  int inbox_of(std::string_view vm) {
    // Gives -1 for a VM that doesn't exist, so an expected 0 says two things at once: the VM is
    // there, and no message is waiting for it.
    for (auto& v : Janet_ctl::snapshot_introspect(*daemon_->ctl).vms)
      if (v.name == vm) return v.inbox_len;
    return -1;
  }
};

TEST_F(SettingsDesktop, TheBodyIsExactForNoneOneAndTwoSavedHostsAndNeverShowsAToken) {
  const std::string local_line = std::format("  * local · ACTIVE · primary · {} · 0 running jobs\n", root_.string());
  // Joins the parts in the order they are drawn. The saved hosts sit between the local host's
  // actions and the form for adding one; the other sections are the same in each case.
  auto body_with = [&](std::string_view saved) {
    return std::string(hosts_head) + local_line + std::string(local_actions) + std::string(saved) +
           std::string(add_host) + std::string(agent_block) + std::string(no_prefs) + std::string(profiles_block) +
           std::string(appearance_block) + std::string(fonts_block);
  };
  struct Case {
    std::string name;
    std::vector<Workspace_cfg::SavedHost> hosts;
    std::string saved_lines;
  };
  const std::vector<Case> cases = {
      {"no saved host", {}, ""},
      {"one saved host keeps its ssh user",
       {{"box", "ssh://me@box.example/proj"}},
       "  o @box · SAVED (offline) · ssh://me@box.example/proj\n    actions:  @connect:box   @forget:box\n"},
      {"two saved hosts, the node's token cut out",
       {{"box", "ssh://me@box.example/proj"}, {"fast", "quic://s3cr3t-t0ken@127.0.0.1:4433"}},
       "  o @box · SAVED (offline) · ssh://me@box.example/proj\n    actions:  @connect:box   @forget:box\n"
       "  o @fast · SAVED (offline) · quic://127.0.0.1:4433\n    actions:  @connect:fast   @forget:fast\n"},
  };
  std::optional<std::int64_t> id;
  for (auto& c : cases) {
    (void)Workspace_cfg::update(settings_, [&](Workspace_cfg::WorkspaceSettings s) {
      s.saved_hosts = c.hosts;
      return s;
    });
    // The first case opens the panel and the later ones redraw that same panel, so this also
    // checks that a redraw replaces the old host lines rather than adding to them.
    if (!id) id = open_settings();
    else exec(*id, "Refresh");
    auto want = body_with(c.saved_lines);
    auto got = settings_body_when([&](const std::string& b) { return b == want; });
    EXPECT_EQ(got, want) << c.name;
    // Looks at the last body seen, so the token is searched for even when the exact comparison
    // above has failed.
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos) << c.name;
  }
  auto p = with_badge("SETTINGS");
  ASSERT_TRUE(p);
  // The expected text has 38 characters while up to 40 are compared, so the check also fails if
  // anything follows the bar in the tag.
  EXPECT_EQ(p->tag.substr(0, 40), "+Settings  Refresh  Dump  Load  Del | ");
  // A second +Settings reuses the panel, and a typed draft survives the re-render.
  auto drafted = p->body;
  // The 27 characters are the prompt with its blank (4) and the placeholder address (23). The
  // newline stays, and the search below relies on it to find the typed address as a complete line.
  drafted.replace(drafted.find(">>> ssh://user@host/project"), 27, ">>> tcp://10.1.2.3:7000");
  (void)call(req::Set_body{p->panel_id, drafted, false, 0});
  exec(std::nullopt, "+Settings");
  auto kept = settings_body_when([&](const std::string& b) { return b.find(">>> tcp://10.1.2.3:7000\n") != std::string::npos; });
  EXPECT_NE(kept.find(">>> tcp://10.1.2.3:7000\n"), std::string::npos);
  std::size_t n = 0;
  // Counted by hand because with_badge returns the first match and would hide a second settings
  // panel.
  for (auto& q : panels()) n += q.badge == "SETTINGS";
  EXPECT_EQ(n, 1u);
}

TEST_F(SettingsDesktop, TokensOfThePanelBecomeWorkspaceActionsAndNowhereElse) {
  auto id = open_settings();
  ASSERT_GT(id, 0);
  auto origin = std::to_string(id);
  struct Case {
    std::string token;
    Action want;
  };
  // Shows how a token becomes an action. The part after the colon is trimmed, as in "@mono:
  // Fira_Code ". For @git a host is appended with @, giving git@box, and without one the name
  // stands alone. The colon itself counts: @connect sends the draft from the host prompt, while
  // @connect: asks for an alias with an empty name.
  const std::vector<Case> cases = {
      {"@theme:light", {"theme", "light", origin}},
      {"@dir:box", {"open-host-panel", "dir\tbox", origin}},
      {"@mono: Fira_Code ", {"font-family", "mono\tFira_Code", origin}},
      {"@git:box", {"run-prog", "git@box", origin}},
      {"@git", {"run-prog", "git", origin}},
      {"@tracker", {"play-game", "tracker", origin}},
      {"@connect", {"connect", "ssh://user@host/project", origin}},  // the draft as the body shows it
      {"@connect:", {"connect-alias", "", origin}},
      {"@set-agent", {"default-agent", "auto", origin}},
      {"@size:+", {"font-size", "+", origin}},
      {"@rescan-fonts", {"rescan-fonts", "", origin}},
  };
  for (auto& c : cases) {
    // Taken before the token is sent, since the action may arrive before plumb() returns. The loop
    // waits for each action before sending the next token, so back() belongs to the token just
    // sent.
    auto before = actions().size();
    plumb(id, c.token);
    ASSERT_TRUE(eventually([&] { return actions().size() > before; })) << c.token << " reached no action";
    EXPECT_EQ(actions().back(), c.want) << c.token;
  }
  // The same token in the body of a file panel is looked up there, not run.
  auto opened = call(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "FILE",
                                     Panel_ipc::PanelAccent::Cyan, Panel_ipc::PanelMode::Mono, "notes.md  Put | ",
                                     "see @theme:light here\n", false});
  auto file_id = std::get<msg::Opened>(opened).panel_id;
  auto before = actions().size();
  plumb(file_id, "@theme:light");
  EXPECT_TRUE(eventually([&] { return saw_status("Look → @theme:light (line 1)"); }));
  // That nothing was recorded means something only after the look status has been seen: by then
  // the daemon has dealt with the token.
  EXPECT_EQ(actions().size(), before);
  // The font words go the same way as their tokens, from the tag bar of any panel.
  for (auto& [panel, word, want] : std::vector<std::tuple<std::int64_t, std::string, Action>>{
           {id, "RescanFonts", {"rescan-fonts", "", origin}},
           {file_id, "ResetFonts", {"reset-fonts", "", std::to_string(file_id)}}}) {
    before = actions().size();
    // The origin follows the panel the word was run in, so ResetFonts from the file panel carries
    // file_id and not the settings panel's id.
    exec(panel, word);
    ASSERT_TRUE(eventually([&] { return actions().size() > before; })) << word;
    EXPECT_EQ(actions().back(), want) << word;
  }
}

TEST_F(SettingsDesktop, PreferencesAreStoredShownAndDeleted) {
  auto id = open_settings();
  ASSERT_GT(id, 0);
  // Two things are normalised on the way in: the colon before the key is dropped, and the JSON is
  // written back without blanks, so {"b": [1, 2]} is shown as {"b":[1,2]}.
  exec(id, "SetPref :ui/answer {\"b\": [1, 2]}");
  EXPECT_TRUE(eventually([&] { return saw_status("saved setting ui/answer = {\"b\":[1,2]}"); }));
  // pad(n) is max(2, n) blanks: the key in 26 columns, the value in 46.
  const std::string line = "  ui/answer" + std::string(26 - 9, ' ') + "= {\"b\":[1,2]}" + std::string(46 - 11, ' ') +
                           "@del-pref:ui/answer\n";
  auto shown = settings_body_when([&](const std::string& b) { return b.find(line) != std::string::npos; });
  EXPECT_NE(shown.find(line), std::string::npos) << shown;
  // With its quotes this value takes 45 characters. It is drawn as the opening quote, 40 of the
  // x's and three dots, 44 in total, which leaves the 2 blanks the search below expects before the
  // delete token.
  exec(id, "SetPref ui/long \"" + std::string(43, 'x') + "\"");
  auto cut = settings_body_when([&](const std::string& b) { return b.find("  ui/long ") != std::string::npos; });
  EXPECT_NE(cut.find("= \"" + std::string(40, 'x') + "...  "), std::string::npos) << cut;
  exec(id, "SetPref ui/novalue");
  EXPECT_TRUE(eventually([&] { return saw_status("SetPref: usage `SetPref <key> <json-or-text>`"); }));

  plumb(id, "@del-pref:ui/answer");
  EXPECT_TRUE(eventually([&] { return saw_status("deleted setting ui/answer"); }));
  auto gone = settings_body_when([&](const std::string& b) { return b.find("ui/answer") == std::string::npos; });
  EXPECT_EQ(gone.find("ui/answer"), std::string::npos);
  // The file is checked as well as the panel, because a redraw without the line doesn't show that
  // the setting was removed from disk.
  EXPECT_FALSE(Workspace_cfg::find_user_setting(Workspace_cfg::load(settings_), "ui/answer"));
  exec(id, "DelPref ui/long");
  EXPECT_TRUE(eventually([&] { return saw_status("deleted setting ui/long"); }));
  // An empty list also shows that the SetPref without a value, which was answered with its usage,
  // stored nothing.
  EXPECT_TRUE(Workspace_cfg::load(settings_).user_prefs.empty());
}

TEST_F(SettingsDesktop, TheDefaultAgentIsStoredAndTheAgentPromptDrivesSend) {
  auto id = open_settings();
  ASSERT_GT(id, 0);
  exec(id, "SetAgent claude");
  EXPECT_TRUE(eventually([&] { return saw_status("default AI agent → claude"); }));
  EXPECT_EQ(Workspace_cfg::load(settings_).default_agent, "claude");
  auto body = settings_body_when([](const std::string& b) { return b.find("[x] @default-agent:claude") != std::string::npos; });
  EXPECT_NE(body.find("  Active default:  claude (none detected on local PATH)\n"), std::string::npos) << body;
  // The agent prompt was cleared by the change: it shows the stored default again.
  EXPECT_NE(body.find("  agent>>> claude\n"), std::string::npos);

  // Send with the caret just after the agent's name picks the agent line; one further, the host line.
  auto value_end = body.find("  agent>>> claude\n") + std::string_view("  agent>>> claude").size();
  (void)call(req::Set_body{id, body, false, static_cast<std::int64_t>(value_end)});
  auto before = actions().size();
  exec(id, "Send");
  ASSERT_TRUE(eventually([&] { return actions().size() > before; }));
  // The caret stands at the end of the prompt, the exclusive offset find_settings_agent_prompt
  // reports, and that position still counts as inside it.
  EXPECT_EQ(actions().back(), (Action{"default-agent", "claude", std::to_string(id)}));
  (void)call(req::Set_body{id, body, false, static_cast<std::int64_t>(value_end + 1)});
  before = actions().size();
  exec(id, "Send");
  ASSERT_TRUE(eventually([&] { return actions().size() > before; }));
  // One character on, the caret is past the newline and on the empty line below. Outside the agent
  // prompt Send falls back to the host prompt, whose text here is the placeholder address.
  EXPECT_EQ(actions().back(), (Action{"connect", "ssh://user@host/project", std::to_string(id)}));
}

TEST_F(SettingsDesktop, SourcesAreWrittenPristineAndAPutReloadsTheRunningProgram) {
  exec(std::nullopt, "SysSource foo");
  EXPECT_TRUE(eventually([&] {
    return saw_status("SysSource: choose one of agent, agent_providers, agent_attachments, agent_models, agent_media, "
                      "agent_deck, agent_runner, settings, dir, mux, atop, game");
  }));
  auto id = open_settings();
  ASSERT_GT(id, 0);
  exec(id, "PanelSource");
  EXPECT_TRUE(eventually([&] { return saw_status("opened Janet settings system panel → .mox/sys/settings.janet"); }));
  const auto file = root_ / ".mox/sys/settings.janet";
  std::string builtin;
  // The text built into the program is the reference: the file written to the workspace has to
  // equal it byte for byte, which is why the file is read in binary mode.
  for (auto& s : Sys_scripts::script_table())
    if (s.name == "settings") builtin = s.text;
  std::ifstream in(file, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, builtin);
  EXPECT_TRUE(Sys_scripts::is_pristine_file(root_.string(), "settings", written));
  std::optional<Panel_ipc::PanelSnapshot> source;
  // The tag alone is not enough to pick the panel; its body must already be the full source, since
  // the edit below is sent back to this panel's id.
  ASSERT_TRUE(eventually([&] {
    for (auto& p : panels())
      if (p.tag.find("settings.janet") != std::string::npos && p.body == builtin) source = p;
    return source.has_value();
  }));
  // A workspace copy exists by now, but it is identical to the built-in text, so the notice about
  // using one must not have been given.
  EXPECT_EQ(status_count("using workspace copy of settings.janet"), 0u);

  auto edited = builtin;
  auto at = edited.find("[Hosts & Multihost Workspace]");
  ASSERT_NE(at, std::string::npos);
  // The 29 characters are the whole heading with its brackets. The heading is the first line of
  // the drawn body, so the starts_with check below shows that the running program took the new
  // source.
  edited.replace(at, 29, "[Hosts (edited)]");
  (void)call(req::Set_body{source->panel_id, edited, true, 0});
  exec(source->panel_id, "Put");
  EXPECT_TRUE(eventually([&] {
    return saw_status("Put → .mox/sys/settings.janet (hot-reloaded +Settings [1 VM] & synced remotes)");
  }));
  EXPECT_FALSE(Sys_scripts::is_pristine_file(root_.string(), "settings", edited));
  auto body = settings_body_when([](const std::string& b) { return b.starts_with("[Hosts (edited)]\n"); });
  EXPECT_TRUE(body.starts_with("[Hosts (edited)]\n")) << body.substr(0, 80);

  // The edited copy is what runs from now on, and that is said once, here and in +Errors.
  exec(std::nullopt, "SettingsChanged");
  exec(std::nullopt, "SettingsChanged");
  EXPECT_TRUE(eventually([&] { return saw_status("using workspace copy of settings.janet"); }));
  EXPECT_TRUE(eventually([&] {
    auto e = titled("+Errors");
    return e && e->body.find("using workspace copy of settings.janet") != std::string::npos;
  }));
  exec(std::nullopt, "SettingsChanged");
  exec(std::nullopt, "SysSource foo");  // a later status, so the refreshes above are done
  ASSERT_TRUE(eventually([&] { return status_count(
                                           "SysSource: choose one of agent, agent_providers, agent_attachments, "
                                           "agent_models, agent_media, agent_deck, agent_runner, settings, dir, mux, "
                                           "atop, game") == 2; }));
  // Three refreshes have run on the edited copy by now, so a count of 1 shows that the notice is
  // not repeated with each of them.
  EXPECT_EQ(status_count("using workspace copy of settings.janet"), 1u);

  // A module that no VM runs by itself: its Put reloads nothing, yet it counts as edited now.
  exec(std::nullopt, "SysSource Agent_Models.janet");
  EXPECT_TRUE(eventually([&] { return saw_status("opened Janet agent_models system panel → .mox/sys/agent_models.janet"); }));
  std::optional<Panel_ipc::PanelSnapshot> models;
  ASSERT_TRUE(eventually([&] {
    for (auto& p : panels())
      if (p.tag.find("agent_models.janet") != std::string::npos) models = p;
    return models.has_value();
  }));
  const std::string mine = "(def local-models [])\n";
  (void)call(req::Set_body{models->panel_id, mine, true, 0});
  exec(models->panel_id, "Put");
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(root_ / ".mox/sys/agent_models.janet", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {}) == mine;
  }));
  // Its record of the text the system wrote is gone, not merely outdated.
  EXPECT_TRUE(eventually([&] {
    for (auto& [name, digest] : Sys_scripts::load_pristine_map(root_.string()))
      if (name == "agent_models") return false;
    return true;
  }));
  // The workspace copy takes precedence over the built-in text when the module is loaded.
  EXPECT_EQ(Sys_scripts::load(std::nullopt, root_.string(), "agent_models"), mine);
}

TEST_F(SettingsDesktop, AThemeChangeReachesTheDesktopAndTheRunningMonitorsAndGamesOnly) {
  // The VMs made below carry these panels' ids in their names, as in __atop_<id>. That is how a
  // broadcast can be matched to an open panel; the id 99999 stands for a panel that is not there.
  // Their program defines nothing that handles a message, so what they are sent can be read off as
  // the length of their inbox.
  auto atop = open_panel("ATOP", "+Atop  Del | ");
  auto game = open_panel("SHM 60FPS", "+Game  Del | ");
  for (auto name : {std::format("__atop_{}", atop), std::format("__game_{}", game), std::string("__atop_99999")})
    (void)Janet_ctl::ensure_system_vm(*daemon_->ctl, name, "idle.janet", "(def idle true)\n");
  auto file_theme = [&] { return Workspace_cfg::load(settings_).theme; };

  on_daemon([](Daemon_apps::DaemonApps& a) { Daemon_apps::apply_theme_change(a, Srv_common::Theme::Light, false); });
  EXPECT_TRUE(eventually([&] { return saw_status("Hollin theme → light"); }));
  auto triggers = tap_->of<req::Trigger_exec>();
  EXPECT_NE(std::ranges::find(triggers, req::Trigger_exec{std::nullopt, "Theme light"}), triggers.end());
  // The desktop answers its new palette with a ThemeChanged of its own, which broadcasts again.
  EXPECT_TRUE(eventually([&] { return inbox_of(std::format("__atop_{}", atop)) >= 1; }));
  EXPECT_TRUE(eventually([&] { return inbox_of(std::format("__game_{}", game)) >= 1; }));
  // Checked after both other VMs have their message, so the broadcast has already gone out when
  // this inbox is found empty.
  EXPECT_EQ(inbox_of("__atop_99999"), 0) << "a monitor without its panel got the theme";

  on_daemon([](Daemon_apps::DaemonApps& a) { Daemon_apps::apply_theme_change(a, Srv_common::Theme::Dark, true); });
  EXPECT_TRUE(eventually([&] { return saw_status("Hollin theme → dark"); }));
  triggers = tap_->of<req::Trigger_exec>();
  EXPECT_NE(std::ranges::find(triggers, req::Trigger_exec{std::nullopt, "Theme dark"}), triggers.end());
  EXPECT_EQ(file_theme(), Srv_common::Theme::Dark);
  EXPECT_EQ(inbox_of("__atop_99999"), 0);

  // A theme changed elsewhere is adopted and passed on, and nothing is written.
  ASSERT_TRUE(eventually([&] { return saw_status("Hollin theme → dark"); }));
  // Earlier theme changes have left messages in this inbox, so the next one is recognised by
  // growth over this count, not by a fixed number.
  auto seen = inbox_of(std::format("__game_{}", game));
  exec(std::nullopt, "ThemeChanged day");
  EXPECT_TRUE(eventually([&] { return inbox_of(std::format("__game_{}", game)) > seen; }));
  EXPECT_EQ(file_theme(), Srv_common::Theme::Dark);
  // The word "day" is taken as the light theme. The running daemon and the file now differ, which
  // is the point: the daemon follows the desktop's notice in memory and leaves the stored choice
  // dark.
  EXPECT_EQ(daemon_->state->theme.load(), Srv_common::Theme::Light);
}

TEST_F(SettingsDesktop, ANewDefaultAgentRetagsIdleAgentPanelsOnly) {
  auto idle = open_panel("AI AGENT", "+Agent:auto  Send  Stop  Del | ");
  auto busy = open_panel("AI AGENT", "+Agent#2:auto  Send  Stop  Del | ");
  // busy_panels belongs to the daemon core, so the mark is set on the daemon's thread, and in the
  // same function as the change so that nothing can clear it in between. The blanks around claude
  // check that the name is trimmed.
  on_daemon([busy](Daemon_apps::DaemonApps& a) {
    a.core.busy_panels[busy] = true;
    Daemon_apps::apply_default_agent(a, "  claude ");
  });
  EXPECT_TRUE(eventually([&] { return saw_status("default AI agent → claude"); }));
  EXPECT_EQ(Workspace_cfg::load(settings_).default_agent, "claude");
  auto tag_of = [&](std::int64_t id) {
    for (auto& p : panels())
      if (p.panel_id == id) return p.tag;
    return std::string();
  };
  // Only the name after the colon is exchanged; the words of the tag bar stay. The busy panel
  // keeps its old name, and is looked at once the idle one has changed.
  EXPECT_TRUE(eventually([&] { return tag_of(idle) == "+Agent:claude  Send  Stop  Del | "; })) << tag_of(idle);
  EXPECT_EQ(tag_of(busy), "+Agent#2:auto  Send  Stop  Del | ");
  // "Default" is another way to write auto. The false makes the change hold for the running daemon
  // without saving it, so the file still says claude below.
  on_daemon([](Daemon_apps::DaemonApps& a) { Daemon_apps::apply_default_agent(a, "Default", false); });
  EXPECT_TRUE(eventually([&] { return saw_status("default AI agent → auto"); }));
  EXPECT_EQ(Workspace_cfg::load(settings_).default_agent, "claude") << "a change that is not to persist was saved";
}

TEST_F(SettingsDesktop, PlumbRulesReachTheirAppOrPanel) {
  auto& ctl = *daemon_->ctl;
  // An app rule whose program is a workspace file: opened as a live app, then given the token
  // with the rule's name, the origin and the captures.
  std::ofstream(root_ / "notes_app.janet")
      << "(defn on-plumb [token source rule action title id captures]\n"
         "  (mox/status (string/format \"app got %s %s %s %s [%s]\" token source rule id captures)))\n";
  // The three rules cover different routes. The first matches by pattern and names a program that
  // exists, the second matches by prefix and names a panel title, and the third names a program
  // file that was never written.
  Janet_ctl::register_rule(ctl, {"tickets", "", "^T-([0-9]+)$", 5, "notes_app.janet", "", "open", ""});
  Janet_ctl::register_rule(ctl, {"notes", "note:", "", 1, "", "+Notes", "", ""});
  Janet_ctl::register_rule(ctl, {"lost", "lost:", "", 1, "missing_app.janet", "", "", ""});
  auto origin = open_panel("FILE", "todo.md  Put | ");

  plumb(origin, "T-42");
  // For T-42 the pattern captures 42. The app prints what it was given: the token, "body" as the
  // source, the rule's name, the origin panel's id and the captures.
  EXPECT_TRUE(eventually([&] { return saw_status(std::format("app got T-42 body tickets {} [42]", origin)); }));
  plumb(origin, "T-43");  // the running app takes the next one without a reload
  EXPECT_TRUE(eventually([&] { return saw_status(std::format("app got T-43 body tickets {} [43]", origin)); }));

  plumb(origin, "note:buy milk");
  std::optional<Panel_ipc::PanelSnapshot> notes;
  ASSERT_TRUE(eventually([&] { return (notes = titled("+Notes")).has_value(); }));
  EXPECT_EQ(notes->badge, "PANEL");
  EXPECT_EQ(notes->body, "note:buy milk\n");
  EXPECT_EQ(notes->tag.substr(0, 21), "+Notes  Clear  Del | ");
  plumb(origin, "note:again");  // the panel is there now: it is shown, not opened twice
  plumb(origin, "lost:x");
  // This status comes from a token sent after note:again, so waiting for it gives a wrongly opened
  // second panel time to appear before the count below.
  EXPECT_TRUE(eventually([&] { return saw_status("plumb rule app not found: missing_app.janet"); }));
  std::size_t n = 0;
  for (auto& p : panels()) n += p.title == "+Notes";
  EXPECT_EQ(n, 1u);
  // Showing the existing panel leaves its body as it was: the second note is not added to it.
  EXPECT_EQ(titled("+Notes")->body, "note:buy milk\n");
}

TEST_F(SettingsDesktop, RemoteAndConnectingHostsTheHintAgentsAndASmallAndALargeFont) {
  {
    std::lock_guard lk(lock_);
    // With box as the primary, the word "primary" has to move from the local host's line to this
    // one. The two remote entries differ on purpose: box has a transport and a build to show,
    // quiet has neither, and their 1 and 2 jobs check "job" against "jobs".
    primary_ = "box";
    extra_connected_ = {{"box", "tcp://t0psecret@10.9.8.7:7000", "/srv/w", "box", false, "tcp", "b1d", "", 1},
                        {"quiet", "ssh://quiet.example", "/", "quiet", false, "", "", "", 2}};
    connecting_ = {{"slow", "quic://k3y@192.0.2.1:4433"}};
    local_agents_ = {"claude", "pi"};
  }
  (void)Workspace_cfg::update(settings_, [](Workspace_cfg::WorkspaceSettings s) {
    s.font_delta = -10;  // stored as the smallest delta the file keeps, -5
    return s;
  });
  open_settings();
  auto body = settings_body_when([](const std::string& b) { return b.find("@box") != std::string::npos; });
  for (std::string_view line : {
           std::string_view("  * local · ACTIVE · "),
           std::string_view("  * @box · CONNECTED · primary · TCP · tcp://10.9.8.7:7000 · build b1d · 1 running job\n"
                            "    actions:  @dir:box   @home:box   @tmp:box   @new:box   @agent:box   @mux:box   "
                            "@atop:box   @upgrade:box   @disconnect:box\n"),
           std::string_view("  * @quiet · CONNECTED · ssh://quiet.example · 2 running jobs\n"),
           std::string_view("  ~ @slow · CONNECTING... · quic://192.0.2.1:4433\n"),
           std::string_view(">>> ssh://user@host/project\n\n"),
           std::string_view("  Active default:  auto (→ claude · detected on local: claude, pi)\n"),
           std::string_view("  Font Scale:  prose 12px · mono 10px    step:"),
           std::string_view("  Presets:     [ ] @size:14  [ ] @size:15  [ ] @size:16  [ ] @size:17  [ ] @size:18  [ ] "
                            "@size:20  [ ] @size:22 \n"),
       })
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n--- in ---\n" << body;
  // The local line would continue with the workspace path, which starts with a slash, while box's
  // line continues with its transport. The search can therefore match only a local host wrongly
  // marked as primary.
  EXPECT_EQ(body.find(" · primary · /"), std::string::npos) << "the local host is not the primary one here";
  for (auto secret : {"t0psecret", "k3y"}) EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  // The placeholder is no draft: a hint known later takes its place.
  {
    std::lock_guard lk(lock_);
    hint_ = "ssh://me@hint.example/w";
  }
  exec(std::nullopt, "SettingsChanged");
  body = settings_body_when([](const std::string& b) { return b.find("hint.example") != std::string::npos; });
  EXPECT_NE(body.find(">>> ssh://me@hint.example/w\n\n"), std::string::npos) << "the placeholder was kept as a draft";
  // A larger font shows the sizes the desktop draws with: mono grows by four fifths of the delta.
  (void)Workspace_cfg::update(settings_, [](Workspace_cfg::WorkspaceSettings s) {
    // Prose becomes 17 + 3 = 20. Four fifths of 3 is 2.4, of which mono gets 2, hence 14 + 2 = 16.
    s.font_delta = 3;
    return s;
  });
  exec(std::nullopt, "SettingsChanged");
  constexpr std::string_view large = "  Font Scale:  prose 20px · mono 16px    step:";
  body = settings_body_when([&](const std::string& b) { return b.find(large) != std::string::npos; });
  EXPECT_NE(body.find(large), std::string::npos) << body;
}

}  // namespace

// A question is answered by the user's next word, whatever the desktop says of itself in between
// (a settings file it saw change, its new palette): those notices come at any moment.
TEST_F(SettingsDesktop, TheDesktopsOwnNoticesDoNotComeBetweenAQuestionAndItsAnswer) {
  // Both start as false, so a function that did not run can't pass for a question asked or an
  // answer accepted.
  bool asked = false, confirmed = false;
  on_daemon([&](Daemon_apps::DaemonApps& a) {
    // The hook catches TestHook before the daemon's own event handling, so the request has to be
    // counted here by hand to stand for a word from the user.
    a.core.count_user_request();
    // The first call with a token returns false and puts the question. It returns true when the
    // same token comes with the next counted request, so a notice that was counted as a request
    // would use up the question.
    asked = !a.core.confirmed_twice("@del-profile:snap", "delete snap?");
  });
  exec(std::nullopt, "SettingsChanged");
  exec(std::nullopt, "ThemeChanged day");
  on_daemon([&](Daemon_apps::DaemonApps& a) {
    a.core.count_user_request();
    confirmed = a.core.confirmed_twice("@del-profile:snap", "delete snap?");
  });
  EXPECT_TRUE(asked);
  EXPECT_TRUE(confirmed) << "a notice took the place of the answer";
}
