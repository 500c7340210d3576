// Directory trees and the +Mux table as a user meets them: a real `mox desktop --headless` with
// its own workspace daemon, whose tree and multiplexer panels are the built-in Janet programs,
// driven by `mox panel exec` and `mox plumb` as a user's shell would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <optional>
#include <sstream>

#include "reply_limit.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "child_start.hpp"
#include "srv_common_fixture.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;

using Mox_test::write_file;

// Wraps a string as one shell word. Inside single quotes the shell takes everything literally
// except the quote itself, so each one closes the string, adds an escaped quote and reopens it:
// it's becomes 'it'\''s'. An empty string becomes '', which still counts as an argument.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs one desktop process per test. A test calls start() first, wrapped in
// ASSERT_NO_FATAL_FAILURE, because a failed assertion inside it returns from start() alone.
// Commands then go out through the command-line program, while user_, a direct connection to the
// same desktop, reads the panels back to see their effect.
class TreePanels : public testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time apart, and
  // the first remove_all clears what an earlier process with the same id left. After a skip
  // TearDown still runs, but pid_ is then -1 and nothing is signalled.
  void SetUp() override {
    mox_ = MOX_BINARY_DIR + "/bin/mox";
    if (!fs::exists(mox_)) GTEST_SKIP() << "mox is not built";
    base_ = fs::temp_directory_path() / ("mox-trees-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "ws";
    fs::create_directories(root_);
    fs::create_directories(base_ / "home");
  }
  // Starts the desktop with its daemon on the workspace, with extra desktop options.
  // Without its daemon the desktop waits for one the test attaches.
  void start(const std::vector<std::string>& extra = {}, bool with_daemon = true) {
    pid_ = ::fork();
    // The environment is changed in the child after the fork, so the test process keeps its own
    // HOME and settings for later tests.
    if (pid_ == 0) {
      ::setenv("HOME", (base_ / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (base_ / "settings.cfg").c_str(), 1);
      if (with_daemon) ::unsetenv("MOX_NO_WORKSPACE_DAEMON");
      else ::setenv("MOX_NO_WORKSPACE_DAEMON", "1", 1);
      ::unsetenv("MOX_SOCK");
      std::vector<std::string> args{"mox", "desktop", "--headless", "--root", root_.string()};
      args.insert(args.end(), extra.begin(), extra.end());
      // argv points into the strings of args, so it is filled only after the last insertion: a
      // growing vector would move the strings and leave the pointers dangling.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(mox_.c_str(), argv.data());
      ::_exit(127);
    }
    // The socket files serve as the sign of readiness. Without a daemon .mox_ctl is not waited
    // for, and only the desktop's own .mox_sock counts.
    auto why = Child_start::wait_ready(pid_, [&] {
      return fs::exists(root_ / ".mox_sock") && (!with_daemon || fs::exists(root_ / ".mox_ctl"));
    });
    ASSERT_EQ(why, "") << "the desktop and its daemon did not start";
    // The first line of .mox_sock is the desktop's address; run() hands the same address to each
    // command as --sock.
    std::getline(std::ifstream(root_ / ".mox_sock"), addr_);
    auto c = Ipc::connect(addr_);
    ASSERT_TRUE(c);
    user_ = *c;
  }
  // Jobs go first, then a daemon running inside this process, while the desktop whose address it
  // was given is still up, and the desktop last.
  void TearDown() override {
    for (auto pid : jobs_) ::kill(pid, SIGKILL);
    if (daemon_) Workspace_daemon::stop_workspace_daemon(*daemon_);
    daemon_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting for the desktop to exit reaps it and keeps it from writing into the directories
      // while they are being removed.
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    fs::remove_all(base_);
  }

  // A failed call throws instead of returning an error, which gtest reports as a failure of the
  // running test. The std::get in panels() and panel() likewise throws if the reply is of another
  // kind.
  Panel_ipc::PanelIpcMessage call(const Panel_ipc::PanelIpcRequest& q) {
    auto r = Panel_ipc::call_sync(user_, q, Test_waits::reply_limit_ms);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  std::vector<Panel_ipc::PanelSnapshot> panels() { return std::get<msg::Panels>(call(req::List_panels{})).panels; }
  Panel_ipc::PanelSnapshot panel(std::int64_t id) { return std::get<msg::Panel>(call(req::Get_panel{id})).panel; }
  // Polls until a panel with this badge is listed and returns its snapshot from that moment, which
  // does not follow later changes. With several matches the last one listed wins; if none appears
  // the result is empty, so callers check it before use.
  std::optional<Panel_ipc::PanelSnapshot> with_badge(std::string_view badge) {
    std::optional<Panel_ipc::PanelSnapshot> got;
    eventually([&] {
      for (auto& p : panels())
        if (p.badge == badge) got = p;
      return got.has_value();
    });
    return got;
  }
  // Builds a line such as 'mox path' panel exec -p 7 'Filter lib' --sock 'address' >/dev/null for
  // exec(7, "Filter lib"). Callers quote their own arguments, since args is pasted in as it
  // stands. A non-zero exit status is a fatal failure, but it ends this helper and not the calling
  // test.
  void run(const std::string& args) {
    auto line = quote(mox_.string()) + " " + args + " --sock " + quote(addr_) + " >/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  // Without an id the command is sent with no -p option, so it is not tied to a panel.
  void exec(std::optional<std::int64_t> id, const std::string& cmd) {
    run("panel exec " + (id ? "-p " + std::to_string(*id) + " " : std::string()) + quote(cmd));
  }
  void plumb(std::int64_t id, const std::string& token) { run("plumb -p " + std::to_string(id) + " " + quote(token)); }
  // The body of the panel once it satisfies the condition (the last body seen otherwise).
  std::string body_when(std::int64_t id, const std::function<bool(const std::string&)>& want) {
    std::string body;
    eventually([&] {
      body = panel(id).body;
      return want(body);
    });
    // Running out of time is not reported here, so a caller that depends on the condition has to
    // test the returned body again.
    return body;
  }
  // Returns the body rather than a yes or no, so that the caller's EXPECT_EQ prints the actual
  // text when the two differ.
  std::string body_is(std::int64_t id, std::string_view expected) {
    return body_when(id, [&](const std::string& b) { return b == expected; });
  }
  // Gives the byte offset of the first match in the body as it is now. Any change to the rows
  // above makes it stale, so tests wait for a known body first and use the offset at once. A
  // missing line is a non-fatal failure and yields 0.
  std::int64_t offset_of(std::int64_t id, std::string_view line) {
    auto body = panel(id).body;
    auto at = body.find(line);
    EXPECT_NE(at, std::string::npos) << line << " in\n" << body;
    return at == std::string::npos ? 0 : static_cast<std::int64_t>(at);
  }

  fs::path mox_, base_, root_;
  // Stays -1 until start() forks; TearDown signals and waits only for a positive value.
  pid_t pid_ = -1;
  std::string addr_;
  Ipc::Conn user_;
  // Processes started by the desktop for a test, killed in TearDown in case the test failed before
  // ending them.
  std::vector<pid_t> jobs_;
  // Set only by a test that runs the daemon inside this process; otherwise null.
  Workspace_daemon::Handle_ptr daemon_;
};

// The steps build on each other: directories opened early on must still be open after the filters
// and after Up, so reordering them changes the expected bodies.
TEST_F(TreePanels, TreeOfARealDirectoryRendersFiltersExpandsOpensFilesAndMovesUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto proj = root_ / "proj";
  write_file(proj / "notes.md", "# notes\n");
  write_file(proj / "src/main.c", "int main(void) { return 0; }\n");
  write_file(proj / "src/lib/a.txt", std::string(2048, 'x'));
  // Holds a directory named src, so that the later "Filter src" would have a match here if it
  // searched inside node_modules.
  write_file(proj / "node_modules/src/x.js", "x\n");
  fs::create_directories(proj / "docs");

  exec(std::nullopt, "Dir proj");
  auto tree = with_badge("TREE");
  ASSERT_TRUE(tree) << "no tree panel opened";
  auto id = tree->panel_id;
  EXPECT_EQ(tree->mode, Panel_ipc::PanelMode::Dir);
  EXPECT_EQ(tree->title, "proj/");
  EXPECT_EQ(tree->tag, "proj/  Up  Mox  Get  New  Del | Filter ");
  const std::string top =
      "../\n"
      "[+] docs/\n"
      "[+] node_modules/\n"
      "[+] src/\n"
      "    notes.md                      8 B";
  EXPECT_EQ(body_is(id, top), top);

  // A click on a directory's marker expands it in place; an empty directory says so.
  plumb(id, "@tree_toggle:" + std::to_string(offset_of(id, "[+] src/")));
  // Directories come before files, and each level is indented by two more columns. The sizes are
  // those of the files written above: main.c is 29 bytes with its newline.
  const std::string src_open =
      "../\n"
      "[+] docs/\n"
      "[+] node_modules/\n"
      "[-] src/\n"
      "  [+] lib/\n"
      "      main.c                      29 B\n"
      "    notes.md                      8 B";
  EXPECT_EQ(body_is(id, src_open), src_open);
  plumb(id, "@tree_toggle:" + std::to_string(offset_of(id, "[+] docs/")));
  EXPECT_NE(body_when(id, [](auto& b) { return b.find("[-] docs/\n      (empty)\n") != std::string::npos; })
                .find("[-] docs/\n      (empty)\n"),
            std::string::npos);

  // A filter searches below the root, but not inside a noisy directory the user has not opened.
  exec(id, "Filter lib");
  // a.txt does not contain "lib" itself but is shown beneath the matching directory, and src/ is
  // shown as the way to it. docs/, main.c and notes.md drop out.
  const std::string filtered =
      "../\n"
      "[-] src/\n"
      "  [-] lib/\n"
      "        a.txt                     2.0 KB";
  EXPECT_EQ(body_is(id, filtered), filtered);
  EXPECT_EQ(panel(id).tag, "proj/  Up  Mox  Get  New  Del | Filter lib");
  exec(id, "Filter src");
  auto by_src = body_when(id, [](auto& b) { return b.find("[-] src/") != std::string::npos && b.find("lib") != std::string::npos; });
  EXPECT_EQ(by_src.find("node_modules"), std::string::npos) << by_src;
  // Filter with the tag's own filter again clears it.
  exec(id, "Filter");
  // notes.md matches neither filter, so the return of its row shows that the filter is gone. The
  // wait also makes sure the row is there for the offset taken below.
  body_when(id, [](auto& b) { return b.find("notes.md") != std::string::npos; });
  EXPECT_EQ(panel(id).tag, "proj/  Up  Mox  Get  New  Del | Filter ");

  // A click on a file row opens the file.
  plumb(id, "@tree_toggle:" + std::to_string(offset_of(id, "notes.md")));
  // The panel is looked up by title and the lambda is called on the spot, leaving an empty result
  // if the file never opens.
  auto file = [&]() -> std::optional<Panel_ipc::PanelSnapshot> {
    std::optional<Panel_ipc::PanelSnapshot> got;
    eventually([&] {
      for (auto& p : panels())
        if (p.title == "proj/notes.md") got = p;
      return got.has_value();
    });
    return got;
  }();
  ASSERT_TRUE(file) << "plumbing the file row opened no panel";
  EXPECT_EQ(file->body, "# notes\n");

  // Up re-roots the same panel at the parent (the workspace root) with the old root expanded
  // and focused.
  exec(id, "Up");
  EXPECT_TRUE(eventually([&] { return panel(id).title == "./"; })) << panel(id).title;
  auto up = body_when(id, [](auto& b) { return b.find("[-] proj/\n") != std::string::npos; });
  // docs/ and src/ are still open one level deeper and node_modules/ is still closed: the
  // expansion state was carried over to the new root.
  EXPECT_NE(up.find("[-] proj/\n  [-] docs/\n        (empty)\n  [+] node_modules/\n  [-] src/\n"), std::string::npos)
      << up;
  // Caret and body come from one snapshot, so the offset fits the text. "[-] proj/\n" is 10 bytes
  // long, which is the length compared.
  auto snap = panel(id);
  EXPECT_EQ(snap.body.substr(static_cast<std::size_t>(snap.caret), 10), "[-] proj/\n");
}

TEST_F(TreePanels, CdAndTheRootWordsReRootTheSamePanelAndANameOnTheCaretRowToggles) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_file(root_ / "proj/src/lib/a.txt", "a\n");
  exec(std::nullopt, "Dir proj");
  auto tree = with_badge("TREE");
  ASSERT_TRUE(tree);
  auto id = tree->panel_id;
  body_when(id, [](auto& b) { return b.find("[+] src/") != std::string::npos; });
  // The caret on the row "[+] src/" and nothing selected: plumbing its name toggles that row.
  auto at = offset_of(id, "[+] src/");
  // A span whose start and end are equal selects nothing and just places the caret.
  call(req::Select_span{id, at, at});
  plumb(id, "src");
  EXPECT_NE(body_when(id, [](auto& b) { return b.find("[-] src/\n  [+] lib/") != std::string::npos; })
                .find("[-] src/\n  [+] lib/"),
            std::string::npos);
  struct Case {
    std::string cmd, title;
  };
  // The cases run in order on one panel, each starting from the root the previous one left: "Cd
  // src" is relative to proj/, and "Cd" without a name goes back to the workspace. Titles are
  // relative inside the workspace and absolute outside it.
  for (auto& c : std::vector<Case>{
           {"Cd src", "proj/src/"},
           {"Cd", "./"},
           {"Tmp", "/tmp/"},
           {"Root", "/"},
           {"Workspace", "./"},
       }) {
    exec(id, c.cmd);
    EXPECT_TRUE(eventually([&] { return panel(id).title == c.title; })) << c.cmd << " gave " << panel(id).title;
  }
  EXPECT_EQ(with_badge("TREE")->panel_id, id);
  // Matching ids alone would not reveal an extra tree, since with_badge returns a single panel;
  // hence the count.
  std::size_t trees = 0;
  for (auto& p : panels()) trees += p.badge == "TREE";
  EXPECT_EQ(trees, 1u) << "every word re-rooted the one tree";
}

TEST_F(TreePanels, APutShowsTheSavedFileInTheOpenTreesOfItsHost) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_file(root_ / "proj/a.txt", "a\n");
  exec(std::nullopt, "Dir proj");
  auto tree = with_badge("TREE");
  ASSERT_TRUE(tree);
  auto id = tree->panel_id;
  // The tree must have listed the directory before the new file exists, or the row could come from
  // the first listing instead of a refresh.
  body_when(id, [](auto& b) { return b.find("a.txt") != std::string::npos; });
  // A large editor on the same host: the look for open trees must not need its body.
  auto opened = call(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "FILE",
                                     Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Mono,
                                     "proj/new.txt  Put  Get  Del | ", std::string(1 << 20, 'x'), false});
  auto file = std::get<msg::Opened>(opened).panel_id;
  EXPECT_EQ(panel(id).body.find("new.txt"), std::string::npos) << "the tree listed the file before it was saved";

  // Put is given no name: the path to save to stands at the start of the editor's tag,
  // proj/new.txt.
  exec(file, "Put");
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "proj/new.txt"); }));
  // No command is sent to the tree after the Put, so the new row has to appear without the user
  // asking for it.
  auto shown = body_when(id, [](auto& b) { return b.find("new.txt") != std::string::npos; });
  EXPECT_NE(shown.find("new.txt"), std::string::npos) << "the tree was not refreshed after the save:\n" << shown;
}

TEST_F(TreePanels, ExpandAllStopsAtItsCapAndSkipsNoisyDirectories) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Makes d000 to d199, each with a subdirectory: 400 directories that could be opened, well above
  // the cap of 96 checked below.
  for (int i = 0; i < 200; ++i) fs::create_directories(root_ / std::format("d{:03}", i) / "inner");
  fs::create_directories(root_ / ".git" / "objects");
  exec(std::nullopt, "Dir");
  auto tree = with_badge("TREE");
  ASSERT_TRUE(tree);
  exec(tree->panel_id, "ExpandAll");
  // Counts the markers of open directories; searching on from at + 1 moves past the marker just
  // found.
  auto count_open = [](const std::string& b) {
    std::size_t n = 0;
    for (auto at = b.find("[-] "); at != std::string::npos; at = b.find("[-] ", at + 1)) ++n;
    return n;
  };
  // The wait ends at the first body with any open directory, so that body must already show the
  // full expansion.
  auto body = body_when(tree->panel_id, [&](auto& b) { return count_open(b) > 0; });
  EXPECT_EQ(count_open(body), 96u);
  EXPECT_NE(body.find("[+] .git/"), std::string::npos);
  exec(tree->panel_id, "CollapseAll");
  EXPECT_EQ(count_open(body_when(tree->panel_id, [&](auto& b) { return count_open(b) == 0; })), 0u);
}

TEST_F(TreePanels, MuxPanelListsARunningJob) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The sleep is long enough for the job to be still running when the table and its process are
  // checked.
  exec(std::nullopt, "Bg sleep 100");
  exec(std::nullopt, "+Mux");
  auto mux = with_badge("MUX");
  ASSERT_TRUE(mux) << "no +Mux panel opened";
  EXPECT_EQ(mux->title, "+Mux");
  EXPECT_EQ(mux->tag, "+Mux  Refresh  Logs  Stop  Del | ");
  auto body = body_when(mux->panel_id, [](auto& b) { return b.find("sleep 100") != std::string::npos; });
  std::istringstream lines(body);
  std::string line, job;
  while (std::getline(lines, line))
    if (line.find("sleep 100") != std::string::npos) job = line;
  ASSERT_FALSE(job.empty()) << body;
  EXPECT_TRUE(body.starts_with("[Multiplexer · ")) << body;
  EXPECT_NE(body.find(" 1 running / 1 total"), std::string::npos) << body;
  EXPECT_NE(body.find("#JOB    STATUS      PID          ELAPSED      OUTPUT  TARGET      COMMAND\n"), std::string::npos);
  EXPECT_TRUE(job.starts_with("#1      RUNNING     ")) << job;
  // The PID column starts at byte 20, after 8 bytes for the job number and 12 for the status. stoi
  // stops at the padding that follows the digits.
  auto pid = std::stoi(job.substr(20, 8));
  jobs_.push_back(pid);
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the listed pid is not the running job";
  // Kill from the table's tag ends the job, and its end reaches the open table.
  exec(mux->panel_id, "Kill 1");
  // An ended job stays in the table, so the total remains 1 while the running count falls to 0.
  auto ended = body_when(mux->panel_id, [](auto& b) { return b.find(" 0 running / 1 total") != std::string::npos; });
  EXPECT_NE(ended.find("#1      EXIT("), std::string::npos) << [&] {
    std::string out;
    for (auto& p : panels()) out += p.badge + " [" + p.tag + "]\n" + p.body + "\n--\n";
    return out;
  }();
  // Signal 0 still succeeds for a process that has ended but has not been reaped by its parent, so
  // the check is repeated.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the job's process is still there";
}

TEST_F(TreePanels, AProfileBringsATreeBackWithItsOpenDirectoriesAndFilter) {
  write_file(root_ / "proj/src/main.c", "int x;\n");
  write_file(root_ / "proj/src/lib/a.txt", "a\n");
  write_file(root_ / "proj/notes.md", "n\n");
  namespace Dump = Workspace_cfg::Profile_dump;
  Dump::ProfileDump dump;
  // Builds a saved tree rooted at proj with src and src/lib open. Its tag has fewer words than a
  // live tree's, so the tag check at the end shows that the words are renewed while the filter
  // text is kept.
  auto tree = [](std::string filter) {
    Dump::DumpPanel p;
    p.badge = "TREE";
    p.mode = Panel_ipc::PanelMode::Dir;
    p.tag = "proj/  Up  Get | Filter " + filter;
    p.caret = 4;
    p.kind = Dump::Kind::Dir{"proj", filter, {"src", "src/lib"}};
    return p;
  };
  dump.panels = {tree(""), tree("a.t")};
  // Puts the filtered tree in another column than the first.
  dump.panels[1].col = 1;
  auto file = (base_ / "trees.dump").string();
  ASSERT_TRUE(Dump::save(file, dump));
  // The daemon that loads a start-up profile, attached as the desktop would start it.
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  daemon_ = Workspace_daemon::start_workspace_daemon(Workspace_daemon::Start_options{
      .settings_path = (base_ / "settings.cfg").string(), .startup_profile = file, .ui_addr = addr_, .root = root_.string()});
  const std::string open =
      "../\n"
      "[-] src/\n"
      "  [-] lib/\n"
      "        a.txt                     2 B\n"
      "      main.c                      7 B\n"
      "    notes.md                      2 B";
  // The filter "a.t" matches only a.txt; main.c and notes.md disappear, and the directories
  // leading to the match remain.
  const std::string filtered =
      "../\n"
      "[-] src/\n"
      "  [-] lib/\n"
      "        a.txt                     2 B";
  std::vector<Panel_ipc::PanelSnapshot> trees;
  auto restored = eventually([&] {
    // Each attempt starts from an empty list; otherwise panels from earlier attempts would add up
    // and the size would pass 2.
    trees.clear();
    for (auto& p : panels())
      if (p.badge == "TREE") trees.push_back(p);
    // The two trees may be listed in either order, but they must differ, so that one unfiltered
    // and one filtered tree are required.
    return trees.size() == 2 && (trees[0].body == open || trees[0].body == filtered) &&
           (trees[1].body == open || trees[1].body == filtered) && trees[0].body != trees[1].body;
  });
  ASSERT_TRUE(restored) << [&] {
    std::string out;
    for (auto& p : panels()) out += p.badge + " [" + p.tag + "]\n" + p.body + "\n--\n";
    return out;
  }();
  for (auto& t : trees) {
    EXPECT_EQ(t.mode, Panel_ipc::PanelMode::Dir);
    EXPECT_EQ(t.tag, t.body == open ? "proj/  Up  Mox  Get  New  Del | Filter "
                                    : "proj/  Up  Mox  Get  New  Del | Filter a.t");
    // Both bodies begin with "../\n", 4 bytes, so the saved caret sits at the start of the src/
    // row in either tree.
    EXPECT_EQ(t.caret, 4);
  }
}

}  // namespace
