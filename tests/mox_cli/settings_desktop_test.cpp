// The workspace as a user drives it: `mox desktop --headless` with its own workspace daemon, a
// `mox-node serve` on loopback beside it where a test needs a second host, and the command line
// (`mox janet`, `mox panel exec`, `mox plumb`, `mox setting`) run from a shell in the workspace.
// What an action, a token, a setting or a word did is read back from the desktop: its panels, its
// appearance, the daemon's hosts and the settings file.
#include "reply_limit.hpp"
#include "headless_desktop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <format>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "../mox_node_srv/node_child.hpp"
#include "child_start.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Headless_desktop::eventually;
using Headless_desktop::slurp;
using Panel_ipc::PanelSnapshot;

// Loopback ports as the node tests find them.
using Mox_test::free_port;
using Mox_test::port_open;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A Janet string literal of the text.
std::string janet_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + "\"";
}

constexpr std::string_view node_token = "sd-tok";

class WorkspaceDesktop : public Headless_desktop::Fixture {
 protected:
  WorkspaceDesktop() : Fixture(fs::path(MOX_BINARY_DIR) / ("settings-desktop-" + std::to_string(::getpid()))) {}

  void SetUp() override {
    Fixture::SetUp();
    if (HasFatalFailure()) return;
    // The control marker is the daemon's: its control server runs once it is there.
    ASSERT_NO_FATAL_FAILURE(wait_started(".mox_ctl", "the workspace daemon did not start"));
    std::string addr;
    std::getline(std::ifstream(root_ / ".mox_sock"), addr);
    auto c = Ipc::connect(addr);
    ASSERT_TRUE(c) << addr;
    user_ = *c;
  }

  void TearDown() override {
    Fixture::TearDown();
    if (node_pid_ > 0) {
      ::kill(node_pid_, SIGTERM);
      ::waitpid(node_pid_, nullptr, 0);
    }
    fs::remove_all(node_root());
  }

  void ask_quit() override {
    // A second Quit discards what the first one warned about.
    for (int i = 0; i < 2; ++i) (void)Panel_ipc::call_sync(user_, req::Trigger_exec{std::nullopt, "Quit"}, Test_waits::reply_limit_ms);
    Ipc::conn_close(user_);
  }

  // A `mox` command run from a shell in the workspace; its standard output and error together.
  std::string mox(const std::string& args) {
    const std::string cmd = "cd " + root_.string() + " && env -u MOX_SOCK -u MOX_CTL_SOCK -u MOX_PROFILES_DIR HOME=" +
                            (root_ / "home").string() + " MOX_SETTINGS_FILE=" + (root_ / "settings.cfg").string() +
                            " " + MOX_BINARY_DIR + "/bin/mox " + args + " >" + (root_ / "out").string() + " 2>&1";
    (void)std::system(cmd.c_str());
    return slurp(root_ / "out");
  }
  std::string janet(const std::string& code) {
    std::ofstream(root_ / "script.janet") << code;
    return mox("janet run script.janet");
  }
  std::string action(const std::string& word, const std::string& arg) {
    return janet("(mox/workspace-action " + janet_string(word) + " " + janet_string(arg) + ")");
  }

  Panel_ipc::PanelIpcMessage call(const Panel_ipc::PanelIpcRequest& q) {
    auto r = Panel_ipc::call_sync(user_, q, Test_waits::reply_limit_ms);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  std::vector<PanelSnapshot> panels() { return std::get<msg::Panels>(call(req::List_panels{})).panels; }
  std::optional<PanelSnapshot> panel_where(const std::function<bool(const PanelSnapshot&)>& pred) {
    for (auto& p : panels())
      if (pred(p)) return p;
    return std::nullopt;
  }
  std::optional<PanelSnapshot> badged(std::string_view badge) {
    return panel_where([&](const PanelSnapshot& p) { return p.badge == badge; });
  }
  std::optional<PanelSnapshot> titled(std::string_view part) {
    return panel_where([&](const PanelSnapshot& p) { return has(p.title, part); });
  }
  // The panel, once it is there.
  PanelSnapshot await_badged(std::string_view badge) {
    std::optional<PanelSnapshot> p;
    EXPECT_TRUE(eventually([&] { return (p = badged(badge)).has_value(); })) << "no " << badge << " panel";
    return p.value_or(PanelSnapshot{});
  }
  std::string errors_text() {
    std::string all;
    for (auto& p : panels())
      if (has(p.title, "+Errors")) all += p.body;
    return all;
  }
  Panel_ipc::Appearance appearance() { return std::get<msg::Appearance>(call(req::Get_appearance{})).appearance; }
  std::string setting(const std::string& key) { return mox("setting get " + key); }
  std::string hosts() { return janet("(print (string/join (map |($ :alias) ((mox/hosts) :connected)) \" \"))"); }

  std::int64_t open_text_panel(std::string tag, std::string body) {
    auto r = call(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Custom{600}, "EDIT",
                                  Panel_ipc::PanelAccent::Cyan, Panel_ipc::PanelMode::Mono, std::move(tag),
                                  std::move(body), false});
    return std::get<msg::Opened>(r).panel_id;
  }
  std::string plumb_in(std::int64_t panel, const std::string& token) {
    return mox("plumb -p " + std::to_string(panel) + " '" + token + "'");
  }
  std::string exec_in(std::int64_t panel, const std::string& cmd) {
    return mox("panel exec -p " + std::to_string(panel) + " '" + cmd + "'");
  }

  // A `mox-node serve` on loopback serving a root of its own, with a settings file of its own.
  void start_node(bool unconfined = false) {
    fs::create_directories(node_root() / "home");
    std::ofstream(node_root() / "settings.cfg") << "theme=light\n";
    port_ = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string root = node_root().string();
    // Made before the fork: the child only execs.
    const std::string exe = MOX_BINARY_DIR + "/bin/mox-node";
    node_pid_ = ::fork();
    if (node_pid_ == 0) {
      ::unsetenv("MOX_NODE_TOKEN");
      ::setenv("HOME", (node_root() / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (node_root() / "settings.cfg").c_str(), 1);
      ::execl(exe.c_str(), "mox-node", "serve", "--listen", listen.c_str(), "--token",
              std::string(node_token).c_str(), "--root", root.c_str(), "--writable",
              unconfined ? "--unconfined" : nullptr, nullptr);
      ::_exit(127);
    }
    ASSERT_EQ(Child_start::wait_ready(node_pid_, [&] { return port_open(port_); }), "") << "mox-node did not listen";
  }
  std::string node_endpoint() const { return std::format("tcp://{}@127.0.0.1:{}", node_token, port_); }
  fs::path node_root() const { return root_.string() + "-node"; }
  bool box_connected() { return has(hosts(), "box"); }

  Ipc::Conn user_;
  int port_ = -1;
  pid_t node_pid_ = -1;
};

// Each of the 33 words a panel script may ask for, in the order of their table, with what it leaves
// behind on the desktop. The words whose effect is only a status line are named, not checked.
TEST_F(WorkspaceDesktop, EveryWorkspaceActionDoesWhatItNames) {
  start_node();
  if (HasFatalFailure()) return;
  std::ofstream(root_ / "notes.txt") << "notes\n";
  std::ofstream(root_ / "other.txt") << "other\n";
  std::ofstream(root_ / "third.txt") << "third\n";
  // The profiles live beside the settings file.
  const fs::path profile = root_ / "profiles/snap.dump";
  struct Row {
    std::string word, arg;
    std::function<bool()> done;
  };
  auto badge_is = [this](std::string badge) { return [this, badge] { return badged(badge).has_value(); }; };
  auto title_has = [this](std::string part) { return [this, part] { return titled(part).has_value(); }; };
  auto status_only = [] { return true; };
  const auto first = appearance();
  const bool to_light = first.theme != Panel_ipc::Theme::Light;
  const std::vector<Row> rows = {
      {"settings", "", badge_is("SETTINGS")},
      {"keys", "", badge_is("KEYS")},
      {"apps", "", badge_is("APPS")},
      {"learn", "", title_has("learn.mox")},
      {"lesson", "01", title_has("01_values_and_canvas.mox")},
      {"tutorial", "janet-js", title_has("janet_for_js_devs.mox")},
      {"errors", "", title_has("+Errors")},
      {"code-game", "platformer", title_has("platformer_2d.janet")},
      {"play-game", "breakout", badge_is("SHM 60FPS")},
      {"run-prog", "inspect", badge_is("INSPECT")},
      {"open-host-panel", "atop\tlocal", badge_is("ATOP")},
      {"open-host-panel", "mux\tlocal", badge_is("MUX")},
      {"open-path", "local\tnotes.txt", title_has("notes.txt")},
      {"open-spec", "@local:other.txt", title_has("other.txt")},
      {"plumb-path", "local\t.\tthird.txt", title_has("third.txt")},
      {"open-transfer", "", badge_is("TRANSFER")},
      {"connect", "box=" + node_endpoint(), [this] { return box_connected(); }},
      {"connect-alias", "box", title_has("@box")},
      {"upgrade-host", "box", [this] { return has(errors_text(), "UpgradeNode"); }},
      {"disconnect-host", "box", [this] { return !box_connected(); }},
      {"forget-host", "box", [this] { return !has(slurp(root_ / "settings.cfg"), "host=box"); }},
      {"refresh-hosts", "", status_only},
      {"mark-host", "1\tlocal", status_only},
      {"theme", to_light ? "LIGHT" : "Dark",
       [&] {
         return (appearance().theme == Panel_ipc::Theme::Light) == to_light &&
                setting("theme") == (to_light ? "light\n" : "dark\n");
       }},
      {"wrap", "off", [this] { return has(setting("ui/wrap-lines"), "false"); }},
      {"chord-hud", "on", [this] { return has(setting("ui/show-chord-hud"), "true"); }},
      {"font-size", "-", [&] { return appearance().font_delta == first.font_delta - 1; }},
      {"font-family", "mono\tIBM_Plex_Mono", [this] { return appearance().mono_family == "IBM_Plex_Mono"; }},
      {"reset-fonts", "", [this] { return appearance().font_delta == 0; }},
      {"rescan-fonts", "", status_only},
      {"default-agent", "pi", [this] { return setting("default_agent") == "pi\n"; }},
      {"dump-profile", "snap", [&] { return fs::exists(profile); }},
      {"load-profile", "snap", status_only},
      // Deleting asks first; the user's answer is the token plumbed right after the question (a
      // script's own call is no answer), sent again until the question has been asked.
      {"del-profile", "snap", [&] { return fs::exists(profile); }},
      {"del-profile", "snap",
       [&] {
         if (!fs::exists(profile)) return true;
         (void)mox("plumb '@del-profile:snap'");
         return !fs::exists(profile);
       }},
  };
  std::set<std::string> words;
  for (auto& r : rows) {
    words.insert(r.word);
    const std::string out = action(r.word, r.arg);
    EXPECT_FALSE(has(out, "error")) << r.word << ": " << out;
    EXPECT_TRUE(eventually(r.done)) << r.word << " " << r.arg;
  }
  EXPECT_EQ(words.size(), 33u);
}

// The words that open a directory on a host open it on a saved host that is not connected too,
// once they have connected it.
TEST_F(WorkspaceDesktop, DirectoryWordsOnASavedOfflineHostOpenTheirDirectoryOnceConnected) {
  // Home and /tmp lie outside the node's root.
  start_node(true);
  if (HasFatalFailure()) return;
  action("connect", "box=" + node_endpoint());
  ASSERT_TRUE(eventually([this] { return box_connected(); })) << errors_text();
  struct Row {
    std::string word, arg, title;
  };
  const std::vector<Row> rows = {
      {"open-host-panel", "home\tbox", "@box:~"},
      {"open-host-panel", "tmp\tbox", "@box:/tmp"},
      {"open-host-panel", "dir\tbox", "@box:./"},
      {"connect-alias", "box", "@box:./"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word + " " + r.arg);
    action("disconnect-host", "box");
    ASSERT_TRUE(eventually([this] { return !box_connected(); }));
    for (auto& p : panels())
      if (has(p.title, "@box")) call(req::Close_panel{p.panel_id});
    ASSERT_TRUE(eventually([this] { return !titled("@box").has_value(); }));
    action(r.word, r.arg);
    EXPECT_TRUE(eventually([this] { return box_connected(); })) << errors_text();
    EXPECT_TRUE(eventually([&] { return titled(r.title).has_value(); })) << [&] {
      std::string titles;
      for (auto& p : panels()) titles += p.title + "\n";
      return titles + errors_text();
    }();
  }
}

// The theme, the font size and the default agent switch the live desktop and are saved, through
// every way in: a token of +Settings, a script's settings request, and `mox setting set`.
TEST_F(WorkspaceDesktop, ThemeFontAndDefaultAgentSwitchTheLiveDesktop) {
  mox("panel exec Settings");
  const auto settings = await_badged("SETTINGS");
  const auto first = appearance();
  const bool was_light = first.theme == Panel_ipc::Theme::Light;
  const std::string other = was_light ? "dark" : "light", same = was_light ? "light" : "dark";
  const auto theme_is = [this](std::string_view name) {
    return eventually([&] {
      return appearance().theme == (name == "light" ? Panel_ipc::Theme::Light : Panel_ipc::Theme::Dark) &&
             setting("theme") == std::string(name) + "\n";
    });
  };

  plumb_in(settings.panel_id, "@theme:" + other);
  EXPECT_TRUE(theme_is(other)) << "a token of +Settings";
  plumb_in(settings.panel_id, "@size:+");
  EXPECT_TRUE(eventually([&] { return appearance().font_delta == first.font_delta + 1; })) << "a font size token";
  EXPECT_EQ(setting("font_delta"), std::to_string(first.font_delta + 1) + "\n");

  janet("(mox/setting-set :theme " + janet_string(same) + ")");
  EXPECT_TRUE(theme_is(same)) << "a script's settings request";
  janet("(mox/setting-set :default_agent \"claude\")");
  EXPECT_TRUE(eventually([&] {
    return has(std::get<msg::Panel>(call(req::Get_panel{settings.panel_id})).panel.body, "[x] @default-agent:claude");
  })) << "the default agent shows in the live +Settings";

  mox("setting set theme " + other);
  EXPECT_TRUE(theme_is(other)) << "mox setting set";
}

// A program a desktop runs on a node reads that machine's settings.
TEST_F(WorkspaceDesktop, ProgramsRunOnANodeReadItsSettings) {
  start_node();
  if (HasFatalFailure()) return;
  action("connect", "box=" + node_endpoint());
  ASSERT_TRUE(eventually([&] { return box_connected(); })) << errors_text();
  std::ofstream(node_root() / "probe.janet") << "(print \"node theme \" (mox/setting :theme \"none\"))\n";
  mox("panel exec 'Run @box probe.janet'");
  EXPECT_TRUE(eventually([&] { return has(errors_text(), "node theme light"); })) << errors_text();
}

// Without a desktop, `mox janet` runs beside a control server of its own that serves the settings
// file and the saved profiles as the desktop's daemon would.
TEST(JanetWithoutADesktop, ReadsAndWritesTheSettingsAndListsTheProfiles) {
  const fs::path root = fs::temp_directory_path() / ("mox-janet-alone-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  fs::create_directories(root / "profiles");
  std::ofstream(root / "settings.cfg") << "theme=light\n";
  for (auto name : {"two", "one"}) std::ofstream(root / "profiles" / (std::string(name) + ".dump")) << "# dump\n";
  const auto mox = [&](const std::string& args) {
    const std::string cmd = "cd " + root.string() + " && env -u MOX_SOCK -u MOX_CTL_SOCK -u MOX_PROFILES_DIR HOME=" +
                            (root / "home").string() + " MOX_SETTINGS_FILE=" + (root / "settings.cfg").string() +
                            " " + MOX_BINARY_DIR + "/bin/mox " + args + " >" + (root / "out").string() + " 2>&1";
    (void)std::system(cmd.c_str());
    return slurp(root / "out");
  };
  EXPECT_EQ(mox("janet eval '(print (mox/setting :theme))'"), "light\n");
  EXPECT_EQ(mox("janet eval '(print (mox/setting-set :app/size 5))'"), "5\n");
  EXPECT_EQ(mox("setting get app/size"), "5\n");
  EXPECT_EQ(mox("janet eval '(def p (mox/profiles)) (print (p :active) \" \" (string/join (p :saved) \",\") \" \" (p :dir))'"),
            "default one,two " + (root / "profiles").string() + "\n");
  fs::remove_all(root);
}

// +Settings is drawn again whenever what it shows changes: a connect started, done or failed, a
// disconnect, a font size or a user preference set by a script.
TEST_F(WorkspaceDesktop, TheSettingsPanelFollowsTheHostsAndTheSettings) {
  start_node();
  if (HasFatalFailure()) return;
  mox("panel exec Settings");
  const auto id = await_badged("SETTINGS").panel_id;
  const auto body = [&] { return std::get<msg::Panel>(call(req::Get_panel{id})).panel.body; };
  const auto shows = [&](std::string_view part) {
    if (eventually([&] { return has(body(), part); })) return true;
    ADD_FAILURE() << "+Settings does not show " << part << ":\n" << body();
    return false;
  };
  action("connect", "box=" + node_endpoint());
  EXPECT_TRUE(shows("* @box · CONNECTED")) << "connected";
  action("disconnect-host", "box");
  EXPECT_TRUE(shows("o @box · SAVED (offline)")) << "disconnected";
  // A listener that never answers keeps its connect going until it goes away.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  action("connect", std::format("slow=tcp://x@127.0.0.1:{}", ntohs(a.sin_port)));
  EXPECT_TRUE(shows("~ @slow · CONNECTING...")) << "connect started";
  ::close(silent);
  EXPECT_TRUE(eventually([&] { return has(errors_text(), "connect @slow"); })) << "the connect failed";
  // A host whose connect failed is not saved: it leaves the panel.
  EXPECT_TRUE(eventually([&] { return !has(body(), "@slow"); })) << "connect failed:\n" << body();
  janet("(mox/setting-set :font_delta 3)");
  EXPECT_TRUE(shows("prose 20px")) << "font size";
  janet("(mox/setting-set :app/colour \"red\")");
  EXPECT_TRUE(shows("app/colour")) << "user setting";
}

// Connect on +Settings without text or selection connects the host typed after its prompt.
TEST_F(WorkspaceDesktop, ConnectOnTheSettingsPanelTakesTheTypedHost) {
  start_node();
  if (HasFatalFailure()) return;
  mox("panel exec Settings");
  auto p = await_badged("SETTINGS");
  const std::string placeholder = ">>> ssh://user@host/project";
  const auto at = p.body.find(placeholder);
  ASSERT_NE(at, std::string::npos) << p.body;
  p.body.replace(at, placeholder.size(), ">>> box=" + node_endpoint());
  call(req::Set_body{p.panel_id, p.body, false, std::int64_t(at)});
  exec_in(p.panel_id, "Connect");
  EXPECT_TRUE(eventually([&] { return box_connected(); })) << errors_text();
}

// The tokens of +Apps, +Keys and the shipped lessons open what they name; a token that changes
// something works only in +Settings, and the body of a panel the system did not write hands the
// settings program nothing.
TEST_F(WorkspaceDesktop, TokensOfTheSystemsPanelsOpenWhatTheyName) {
  const auto user = open_text_panel("notes.txt  Put", "@inspect @dir:local @theme:light\n");
  const bool was_light = appearance().theme == Panel_ipc::Theme::Light;
  const std::string other = was_light ? "dark" : "light";
  mox("panel exec Apps");
  const auto apps = await_badged("APPS").panel_id;
  plumb_in(user, "@inspect");
  plumb_in(user, "@dir:local");
  plumb_in(user, "@theme:" + other);
  plumb_in(apps, "@theme:" + other);

  plumb_in(apps, "@inspect");
  await_badged("INSPECT");
  EXPECT_FALSE(panel_where([](const PanelSnapshot& q) { return q.mode == Panel_ipc::PanelMode::Dir; }))
      << "the user's @dir:local opened a tree";
  EXPECT_EQ(appearance().theme == Panel_ipc::Theme::Light, was_light) << "a theme token outside +Settings";
  plumb_in(apps, "@mux:local");
  await_badged("MUX");

  mox("panel exec Keys");
  const auto keys = await_badged("KEYS").panel_id;
  plumb_in(keys, "@git");
  await_badged("GIT");
  plumb_in(keys, "@keyring");
  await_badged("KEYRING");

  mox("panel exec 'Lesson 01'");
  std::optional<PanelSnapshot> lesson;
  ASSERT_TRUE(eventually([&] { return (lesson = titled("01_values_and_canvas.mox")).has_value(); }));
  plumb_in(lesson->panel_id, "@atop:local");
  await_badged("ATOP");
  plumb_in(lesson->panel_id, "@dir:local");
  EXPECT_TRUE(eventually([&] {
    return panel_where([](const PanelSnapshot& q) { return q.mode == Panel_ipc::PanelMode::Dir; }).has_value();
  })) << "a lesson's @dir:local";
}

// Get in +Apps makes the catalog anew; Run there runs the selected token; Transfer in a tree
// loads the copy app for it.
TEST_F(WorkspaceDesktop, GetAndRunInTheCatalogAndTransferInATree) {
  mox("panel exec Apps");
  const auto catalog = await_badged("APPS");
  call(req::Set_body{catalog.panel_id, "stale text", false, 0});
  exec_in(catalog.panel_id, "Get");
  std::optional<PanelSnapshot> apps;
  EXPECT_TRUE(eventually([&] {
    apps = badged("APPS");
    return apps && has(apps->body, "@inspect") && !has(apps->body, "stale text");
  })) << (apps ? apps->body : "no +Apps");
  ASSERT_TRUE(apps);
  const auto at = std::int64_t(apps->body.find("@inspect"));
  ASSERT_GE(at, 0) << apps->body;
  call(req::Select_span{apps->panel_id, at, at + 8});
  exec_in(apps->panel_id, "Run");
  await_badged("INSPECT");

  mox("panel exec Dir");
  std::optional<PanelSnapshot> tree;
  ASSERT_TRUE(eventually([&] {
    return (tree = panel_where([](const PanelSnapshot& q) { return q.mode == Panel_ipc::PanelMode::Dir; })).has_value();
  }));
  exec_in(tree->panel_id, "Transfer");
  await_badged("TRANSFER");
}

}  // namespace
