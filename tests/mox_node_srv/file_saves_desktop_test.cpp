// Saving files as users meet it: a real `mox desktop --headless` whose workspace daemon connects a
// real `mox-node serve`, words run through `mox panel exec`, and the files changed beside it by
// other programs, as a shell or another editor would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <format>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "node_desktop_fixture.hpp"

namespace {

using namespace node_desktop;

// The last of the "tick N" lines of a job log, each checked to follow the one before it: none
// missing, none twice.
int ticks_in_order(const std::string& body) {
  int last = 0;
  std::istringstream lines(body);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("tick ")) {
      const int n = std::stoi(l.substr(5));
      EXPECT_EQ(n, last + 1) << "after tick " << last << ":\n" << body;
      last = n;
    }
  return last;
}

class FileSaves : public Node_desktop {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Node_desktop::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_desktop());
    ASSERT_NO_FATAL_FAILURE(connect_box());
  }
  fs::path local_root() const { return desktop_->dir.path(); }
  Panel_ipc::PanelSnapshot panel(std::int64_t id) { return std::get<msg::Panel>(call(req::Get_panel{id})).panel; }
  // Opens the file with the Open word and gives its panel once it shows the file's text.
  std::optional<std::int64_t> open(const std::string& path, const std::string& title, const std::string& text) {
    exec(std::nullopt, "Open " + path);
    std::optional<std::int64_t> id;
    eventually([&] {
      auto p = titled(title);
      if (p && p->body == text) id = p->panel_id;
      return id.has_value();
    });
    return id;
  }
  // The user's edit: the panel's body replaced, dirty.
  void edit(std::int64_t id, const std::string& body) { call(req::Set_body{id, body, true, 0}); }
  // A `mox` command as a user's shell in the workspace gives it: its exit status and output.
  std::pair<int, std::string> run_mox(const std::string& args) {
    const fs::path out = dir_ / "mox.out";
    auto line = std::format("cd '{}' && '{}' {} --sock '{}' >'{}' 2>&1", local_root().string(), mox_.string(), args,
                            desktop_->addr, out.string());
    const int st = std::system(line.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out)};
  }
  std::string mox(const std::string& args) {
    auto [status, out] = run_mox(args);
    EXPECT_EQ(status, 0) << args << ": " << out;
    return out;
  }
  // A Janet program in the workspace opens a panel with the file's text: the panel's id.
  std::int64_t open_by_program(const std::string& name) {
    const fs::path script = dir_ / "open.janet", out = dir_ / "janet.out";
    std::ofstream(script) << std::format(
        "(print (mox/panel-open :title \"{0}\" :badge \"FILE\" :mode :mono :tag \"{0}  Put  Del | \" "
        ":body (string (slurp \"{0}\")) :track false))\n",
        name);
    auto line = std::format("cd '{}' && env MOX_SOCK='{}' '{}' janet run '{}' >'{}' 2>&1", local_root().string(),
                            desktop_->addr, mox_.string(), script.string(), out.string());
    EXPECT_EQ(std::system(line.c_str()), 0) << slurp(out);
    try {
      return std::stoll(slurp(out));
    } catch (const std::exception&) {
      ADD_FAILURE() << "the program opened no panel: " << slurp(out);
      return -1;
    }
  }
  bool file_becomes(const fs::path& p, const std::string& text) {
    return eventually([&] { return slurp(p) == text; });
  }
};

struct Where {
  std::string name;
  std::string spec;   // what Open is given
  std::string title;  // the panel's title, as messages name the file
};

// Another program appends to the file while it is open: the first Put says so and writes nothing,
// the second writes the panel's text. After that save, the next Put writes at once.
TEST_F(FileSaves, PutDoesNotSilentlyOverwriteAChangeMadeOnDisk) {
  for (const Where& w : {Where{"local", "@local:draft.txt", "draft.txt"}, Where{"node", "@box:hello.txt", "@box:hello.txt"}}) {
    SCOPED_TRACE(w.name);
    const fs::path file = w.name == "local" ? local_root() / "draft.txt" : node_root() / "hello.txt";
    std::ofstream(file, std::ios::binary) << "first\n";
    auto id = open(w.spec, w.title, "first\n");
    ASSERT_TRUE(id) << titles() << statuses();

    std::ofstream(file, std::ios::app) << "x\n";  // echo x >> file
    edit(*id, "edited\n");
    exec(*id, "Put");
    const std::string warning = w.title + " changed on disk since it was read; Put again to overwrite";
    ASSERT_TRUE(status_seen([&](auto& s) { return s == warning; })) << statuses();
    EXPECT_EQ(slurp(file), "first\nx\n") << "the other program's line is gone";

    exec(*id, "Put");
    EXPECT_TRUE(file_becomes(file, "edited\n")) << slurp(file);

    edit(*id, "again\n");
    exec(*id, "Put");
    EXPECT_TRUE(file_becomes(file, "again\n")) << slurp(file) << statuses();
  }
}

// Get takes the file as it now is: the Put after it writes without a warning.
TEST_F(FileSaves, GetAfterAChangeOnDiskReloadsItAndPutThenWrites) {
  for (const Where& w : {Where{"local", "@local:notes.txt", "notes.txt"}, Where{"node", "@box:hello.txt", "@box:hello.txt"}}) {
    SCOPED_TRACE(w.name);
    const fs::path file = w.name == "local" ? local_root() / "notes.txt" : node_root() / "hello.txt";
    std::ofstream(file, std::ios::binary) << "one\n";
    auto id = open(w.spec, w.title, "one\n");
    ASSERT_TRUE(id) << titles() << statuses();
    std::ofstream(file, std::ios::app) << "two\n";
    exec(*id, "Get");
    ASSERT_TRUE(eventually([&] { return panel(*id).body == "one\ntwo\n"; })) << panel(*id).body;
    edit(*id, "one\ntwo\nthree\n");
    exec(*id, "Put");
    EXPECT_TRUE(file_becomes(file, "one\ntwo\nthree\n")) << slurp(file) << statuses();
  }
}

// A program that replaces the body of a file's panel leaves it unsaved unless the new body is the
// file's text, however the panel came to be, so that Del asks before the text is lost; a panel of
// no file stays clean.
TEST_F(FileSaves, ABodyAProgramReplacesInAFilePanelIsUnsaved) {
  std::ofstream(local_root() / "opened.txt", std::ios::binary) << "first\n";
  std::ofstream(local_root() / "given.txt", std::ios::binary) << "given\n";
  std::ofstream(local_root() / "program.txt", std::ios::binary) << "program\n";
  auto opened = open("@local:opened.txt", "opened.txt", "first\n");
  ASSERT_TRUE(opened) << titles() << statuses();
  const auto given = std::stoll(mox("panel open -m mono -t given.txt -f given.txt"));
  const auto by_program = open_by_program("program.txt");
  const auto scratch = open_local("scratch");
  struct Case {
    const char* how;
    std::int64_t id;
    std::string text;  // the file's
    bool bound;
  };
  for (const Case& c : {Case{"Open", *opened, "first\n", true}, Case{"panel open --file", given, "given\n", true},
                        Case{"a program", by_program, "program\n", true}, Case{"no file", scratch, "local only\n", false}}) {
    SCOPED_TRACE(c.how);
    ASSERT_FALSE(panel(c.id).dirty);
    mox(std::format("panel update {} -b 'replaced by a program'", c.id));
    EXPECT_EQ(panel(c.id).dirty, c.bound);
    EXPECT_EQ(run_mox(std::format("panel exec -p {} Del", c.id)).first, c.bound ? 1 : 0) << "Del only warns";
    EXPECT_EQ(std::ranges::any_of(panels(), [&](auto& p) { return p.panel_id == c.id; }), c.bound)
        << "Del over the replaced text";
    if (!c.bound) continue;
    std::ofstream(dir_ / "text", std::ios::binary) << c.text;
    mox(std::format("panel update {} -f '{}'", c.id, dir_ / "text"));
    EXPECT_FALSE(panel(c.id).dirty) << "the file's own text again";
  }
}

// A panel opened from the command line or by a program with a file's text warns of a change made on
// disk since, as a plumbed one does.
TEST_F(FileSaves, APanelOpenedFromTheCommandLineOrAProgramWarnsOfAChangeOnDisk) {
  for (const std::string how : {"cli", "program"}) {
    SCOPED_TRACE(how);
    const std::string name = how + ".txt";
    const fs::path file = local_root() / name;
    std::ofstream(file, std::ios::binary) << "one\n";
    const auto id = how == "cli" ? std::stoll(mox("panel open -m mono -t " + name + " -f " + name)) : open_by_program(name);
    std::ofstream(file, std::ios::app) << "two\n";
    tap_->clear();
    exec(id, "Put");
    ASSERT_TRUE(status_seen([&](auto& s) { return s.contains("changed on disk since it was read"); })) << statuses();
    EXPECT_EQ(slurp(file), "one\ntwo\n") << "the other program's line is gone";
    exec(id, "Put");
    EXPECT_TRUE(file_becomes(file, "one\n")) << slurp(file) << statuses();
  }
}

// Put on a file of a node that was disconnected connects it again and then saves, once.
TEST_F(FileSaves, PutOnAFileOfADisconnectedNodeSavesOnceTheLinkIsBack) {
  const fs::path file = node_root() / "hello.txt";
  auto id = open("@box:hello.txt", "@box:hello.txt", "hello from the node\n");
  ASSERT_TRUE(id) << titles() << statuses();
  exec(std::nullopt, "Disconnect box");
  ASSERT_TRUE(status_seen([](auto& s) { return s == "disconnected @box (saved in +Settings)"; })) << statuses();
  edit(*id, "saved over a new link\n");
  tap_->clear();
  exec(*id, "Put");
  ASSERT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @box → "); })) << statuses();
  EXPECT_TRUE(file_becomes(file, "saved over a new link\n")) << slurp(file) << statuses();
  EXPECT_TRUE(eventually([&] { return !panel(*id).dirty; })) << "the panel is saved";
}

// A job's log open while its node was away is read again once the link is back: what the job printed
// meanwhile is in it, in order, with nothing missing. The job prints while the test lets it, so that
// nothing is printed while the link comes back.
TEST_F(FileSaves, AJobLogFillsWhatTheJobPrintedWhileItsNodeWasAway) {
  const fs::path go = node_root() / "go", paused = node_root() / "paused";
  std::ofstream(go) << "";
  const auto job = spawn("i=0; while :; do if [ -e go ]; then rm -f paused; i=$((i+1)); echo tick $i; "
                         "else touch paused; fi; sleep 0.05; done", false);
  ASSERT_GT(job, 0);
  const auto tree = panel_with("hello.txt");
  ASSERT_TRUE(tree);
  exec(tree->panel_id, std::format("Logs {}", job));
  const std::string head = std::format("[Mux Job #{}", job);
  auto log = log_with(head, "tick 3\n");
  ASSERT_TRUE(log) << titles() << statuses();

  exec(std::nullopt, "Disconnect box");
  ASSERT_TRUE(status_seen([](auto& s) { return s == "disconnected @box (saved in +Settings)"; })) << statuses();
  // The job prints on while the desktop has no link to its node.
  auto printed = [&](const std::string& text) {
    return eventually([&] {
      auto r = Node_rpc::mux_read_job_output(client(), job, 1 << 20);
      return r && r->text.contains(text);
    });
  };
  ASSERT_TRUE(printed("tick 20\n"));
  fs::remove(go);
  ASSERT_TRUE(eventually([&] { return fs::exists(paused); }));
  tap_->clear();
  exec(std::nullopt, "Connect box=" + node_->endpoint());
  ASSERT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @box → "); })) << statuses();
  ASSERT_TRUE(log_with(head, "tick 20\n")) << panel_with(head)->body;
  std::ofstream(go) << "";
  log = log_with(head, "tick 30\n");
  ASSERT_TRUE(log) << panel_with(head)->body;

  EXPECT_GE(ticks_in_order(log->body), 30);
}

// The node as the desktop's primary host, as `mox desktop --connect` opens it: a desktop that starts
// over reattaches the node's session and has its panels back from it.
class ReattachedNode : public Node_desktop {
 protected:
  void start_on_node() {
    desktop_.emplace();
    ASSERT_TRUE(desktop_->start()) << "the desktop did not start";
    tap_.emplace(desktop_->addr);
    auto l = Node_client_link::connect(node_->endpoint());
    ASSERT_TRUE(l) << l.error();
    daemon_ = Workspace_daemon::start_workspace_daemon(Workspace_daemon::Start_options{
        .settings_path = (desktop_->dir / "settings.cfg"), .ui_addr = tap_->addr(), .root = desktop_->dir.path(),
        .primary_remote = *l});
    ASSERT_TRUE(eventually([&] { return Workspace_daemon::is_daemon_seeded(*daemon_); }, srv_test::start_limit));
    auto c = Ipc::connect(desktop_->addr);
    ASSERT_TRUE(c);
    user_ = *c;
  }
  // The desktop and its workspace end, and another starts over the same node.
  void restart() {
    Workspace_daemon::stop_workspace_daemon(*daemon_);
    daemon_.reset();
    tap_.reset();
    desktop_.reset();
    ASSERT_NO_FATAL_FAILURE(start_on_node());
  }
};

// A job prints on while the desktop that shows its log ends and another reattaches the node: the log
// the new desktop shows has every line the job printed, each once, in order.
TEST_F(ReattachedNode, AJobLogAcrossADesktopRestartHasEveryLineOnce) {
  ASSERT_NO_FATAL_FAILURE(start_on_node());
  const auto job = spawn("i=0; while :; do i=$((i+1)); echo tick $i; sleep 0.02; done", false);
  ASSERT_GT(job, 0);
  exec(std::nullopt, std::format("Logs {}", job));
  const std::string head = std::format("[Mux Job #{}", job);
  ASSERT_TRUE(log_with(head, "tick 3\n")) << titles() << statuses();
  // The node's mirror holds the log panel: a new desktop gets it back from there.
  ASSERT_TRUE(eventually([&] {
    auto s = Node_rpc::mux_get_session(client());
    return s && std::ranges::any_of(s->panels, [&](auto& p) { return p.title == std::format("+Job:{}", job); });
  }));

  ASSERT_NO_FATAL_FAILURE(restart());
  auto printed = Node_rpc::mux_read_job_output(client(), job, 1 << 20);
  ASSERT_TRUE(printed);
  const int then = int(std::ranges::count(printed->text, '\n'));
  auto log = log_with(head, std::format("tick {}\n", then + 40));
  ASSERT_TRUE(log) << titles() << statuses() << (panel_with(head) ? panel_with(head)->body : "no log");

  EXPECT_GE(ticks_in_order(log->body), then + 40);
}

}  // namespace
