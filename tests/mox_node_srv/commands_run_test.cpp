// The words that run things, end to end on a real headless desktop: the cell runner's choice of
// cell, LiveRun, and named programs (built-in names, shipped apps, files found or missing, and
// command lines run as shell jobs in the panel's directory).
#include <gtest/gtest.h>

#include <algorithm>

#include "commands_fixture.hpp"

namespace {

using namespace commands_test;

using CommandsRun = CommandsFiles;

constexpr std::string_view two_cells =
    "# two cells\n"
    "```sh\necho first-cell\n```\n"
    "between\n"
    "```sh\necho second-cell\n```\n";

TEST_F(CommandsRun, RunNamesAProgramOrACommandLine) {
  if (!have("make")) GTEST_SKIP() << "make is needed in the build root";
  write("proj/Makefile", "all:\n\techo built-by-make\n");
  write("proj/notes.txt", "notes\n");
  trigger("Open proj/notes.txt");
  auto p = wait_titled("proj/notes.txt");
  ASSERT_TRUE(p) << titles();

  // No file of that name: the text is a command line, run in the panel's directory.
  exec(p->panel_id, "Run make -n");
  ASSERT_TRUE(status_seen("mux job #"));
  // Its output goes to the errors panel of that directory.
  EXPECT_TRUE(eventually([&] {
    auto e = titled("proj/+Errors");
    return e && e->body.find("$ make -n\necho built-by-make\n") != std::string::npos &&
           e->body.find("[exit 0]") != std::string::npos;
  })) << titles();

  // Built-in names open their panels; shipped apps are found beside the program and started.
  struct Case {
    std::string command;
    std::string title;
  };
  for (auto& c : std::vector<Case>{
           {"Run catalog", "+Apps"},
           {"Run @local keys", "+Keys"},
           {"Run breakout", "+Game"},
           {"Run git", "+Git"},
           {"GpgKeys", "+Keyring"},
           {"Inspect", "+Inspect"},
           {"Run atop3d", "+Atop_3d"},  // a 60 FPS program runs as a game, titled by its file
       }) {
    SCOPED_TRACE(c.command);
    exec(p->panel_id, c.command);
    EXPECT_TRUE(wait_titled(c.title)) << titles();
  }

  // A Janet file or notebook that is nowhere is an error, never a shell job.
  tap_->clear();
  exec(p->panel_id, "Run missing.janet");
  EXPECT_TRUE(errors_hold("Run: file not found: missing.janet"));
  exec(p->panel_id, "Run lost.mox");
  EXPECT_TRUE(errors_hold("Run: file not found: lost.mox"));
  for (auto& s : tap_->of<req::Set_status>()) EXPECT_EQ(s.text.find("mux job #"), std::string::npos) << s.text;

  // The multiplexer panel lists the jobs.
  exec(p->panel_id, "Jobs");
  EXPECT_TRUE(wait_titled("+Mux")) << titles();
}

// +Git outside a repository says so once, plainly; inside one it shows the branch, the changes
// and the commits.
TEST_F(CommandsRun, GitOutsideARepositorySaysSoOnce) {
  if (!have("git")) GTEST_SKIP() << "git is needed in the build root";
  const std::string commit = "cd '" + root_.string() +
                             "' && git init -q -b main && git add -- '\xe6\x97\xa5\xe6\x9c\xac.txt' && git -c user.email=t@t -c user.name=t "
                             "commit -qm '\xd0\x9f\xd0\xb5\xd1\x80\xd0\xb2\xd1\x8b\xd0\xb9 caf\xc3\xa9' >/dev/null 2>&1";
  // Only this file goes into the commit: the files the running workspace writes beside it may change
  // while git reads them.
  write("\xe6\x97\xa5\xe6\x9c\xac.txt", "x\n");
  struct Case {
    std::string_view what, shell;
    std::vector<std::string_view> shown, never;
  } cases[] = {
      {"no repository", "true", {"Not a Git repository: the workspace root is in no Git work tree.\n"}, {"fatal", "Branch:"}},
      {"a repository", commit, {"Branch:  main\n", "\xd0\x9f\xd0\xb5\xd1\x80\xd0\xb2\xd1\x8b\xd0\xb9 caf\xc3\xa9"},
       {"fatal", "Not a Git repository"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(std::string(c.shell).c_str()), 0);
    tap_->clear();
    trigger("+Git");
    std::optional<Panel_ipc::PanelSnapshot> git;
    ASSERT_TRUE(eventually([&] {
      git = titled("+Git");
      return git && std::ranges::all_of(c.shown, [&](auto t) { return git->body.find(t) != std::string::npos; });
    })) << (git ? git->body : titles());
    for (auto t : c.never) EXPECT_EQ(git->body.find(t), std::string::npos) << git->body;
  }
}

TEST_F(CommandsRun, RunOfANotebookFileOpensItAndRunsEveryCell) {
  write("book.mox", std::string(two_cells));
  trigger("Run book.mox");
  auto nb = wait_titled("book.mox");
  ASSERT_TRUE(nb) << titles();
  for (int key : {1, 2})
    EXPECT_TRUE(eventually([&] {
      for (auto& u : tap_->of<req::Upsert_cell_output>())
        if (u.panel_id == nb->panel_id && u.key == key && u.output.status == 0 && !u.output.lines.empty()) return true;
      return false;
    })) << "cell " << key << " did not run";
}

TEST_F(CommandsRun, TheCellRunnerTakesTheCaretsCellElseTheFirstAndLiveRunTakesAll) {
  auto id = open("cells.md", std::string(two_cells));
  // Every run of a panel's cell has a higher run number than the runs before it.
  auto last_run = [&] {
    std::int64_t n = 0;
    for (auto& u : tap_->of<req::Upsert_cell_output>())
      if (u.panel_id == id) n = std::max<std::int64_t>(n, u.output.exec_count);
    return n;
  };
  auto ran_since = [&](std::int64_t since, int key, std::string_view line) {
    for (auto& u : tap_->of<req::Upsert_cell_output>())
      if (u.panel_id == id && u.key == key && u.output.exec_count > since &&
          (line.empty() || std::ranges::find(u.output.lines, line) != u.output.lines.end()))
        return true;
    return false;
  };
  struct Case {
    std::string word, caret_on;
    std::vector<int> run, not_run;
  };
  for (auto& c : std::vector<Case>{
           {"Run", "echo second", {2}, {1}},
           {"Run", "between", {1}, {2}},  // outside every cell: the first
           {"LiveRun", "echo second", {2}, {1}},
           {"LiveRun", "between", {1, 2}, {}},  // outside every cell: all of them
       }) {
    SCOPED_TRACE(c.word + " on " + c.caret_on);
    auto since = last_run();
    caret_at(id, c.caret_on);
    exec(id, c.word);
    for (int k : c.run)
      EXPECT_TRUE(eventually([&] { return ran_since(since, k, k == 1 ? "first-cell" : "second-cell"); })) << "cell " << k;
    // The cells a word runs start together: by the time they are done, any other would have begun.
    ASSERT_TRUE(eventually([&] {
      auto b = tap_->of<req::Set_busy>();
      return !b.empty() && !b.back().busy;
    }));
    for (int k : c.not_run) EXPECT_FALSE(ran_since(since, k, "")) << "cell " << k;
  }

  // Without cells: a selected line runs as a command; nothing selected gives the hint.
  auto plain = open("plain.txt", "touch selected-ran\n", Panel_ipc::PanelMode::Mono);
  call(req::Select_span{plain, 0, 18});
  exec(plain, "Run");
  EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "selected-ran"); }));
  call(req::Select_span{plain, 0, 0});
  exec(plain, "Run");
  EXPECT_TRUE(status_seen("Run: add a ```janet / ```sh / ```python cell (or click +Cell)"));
}

TEST_F(CommandsRun, APlumbedRunTokenNeverRunsACommandLine) {
  write("book.mox", std::string(two_cells));
  write("readme.txt", "plain text\n");
  auto id = open("scratch.txt", "see touch plumb-ran here\n", Panel_ipc::PanelMode::Mono);

  // A program runs: the notebook opens and its cells run.
  call(req::Plumb{id, "@run:book.mox", false});
  auto nb = wait_titled("book.mox");
  ASSERT_TRUE(nb) << titles();
  EXPECT_TRUE(eventually([&] {
    for (auto& u : tap_->of<req::Upsert_cell_output>())
      if (u.panel_id == nb->panel_id && u.key == 2) return true;
    return false;
  }));
  // A file that is no program opens instead of running as a command.
  tap_->clear();
  call(req::Plumb{id, "@run:readme.txt", false});
  EXPECT_TRUE(wait_titled("readme.txt")) << titles();
  // A command line is looked up, never run.
  call(req::Plumb{id, "@run:touch plumb-ran", false});
  EXPECT_TRUE(status_seen("Look (no match): @run:touch plumb-ran"));
  EXPECT_FALSE(fs::exists(root_ / "plumb-ran"));
  // A started shell job would say so as "… mux job #N (pid P): `command`".
  for (auto& s : tap_->of<req::Set_status>()) EXPECT_EQ(s.text.find("): `"), std::string::npos) << s.text;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(CommandsRun, ALiveAppTakesPlumbedTokensAndStopsWithItsPanel) {
  write("catcher.janet", R"((mox/defstate st @{:got "-"})
(defn render [&opt s] (mox/panel-upsert "Catcher" :body (string "got=" (st :got) "\n")))
(defn on-plumb [token & more] (put st :got (string token "/" (first more))) (render))
)");
  auto before = thread_count();
  trigger("Run catcher.janet");
  auto p = wait_titled("Catcher");
  ASSERT_TRUE(p) << titles();
  EXPECT_GT(thread_count(), before) << "the app runs on a thread of its own";

  call(req::Plumb{p->panel_id, "some-token", false});
  EXPECT_TRUE(eventually([&] { return panel(p->panel_id).body == "got=some-token/body\n"; })) << panel(p->panel_id).body;
  call(req::Plumb{p->panel_id, "tag-token", true});
  EXPECT_TRUE(eventually([&] { return panel(p->panel_id).body == "got=tag-token/tag\n"; })) << panel(p->panel_id).body;

  // Closing the only panel the app serves stops it: its thread ends.
  call(req::Close_panel{p->panel_id});
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; })) << thread_count() << " threads, " << before << " before";
}

TEST_F(CommandsRun, KillEndsEveryProcessOfAJob) {
  auto id = open("work.txt", "x", Panel_ipc::PanelMode::Mono);
  struct Case {
    std::string command;
  };
  // A child that left the job's tree (its parent is gone) still holds the job's output: the job
  // ends only when it is gone too. The job itself is a shell that keeps starting children.
  for (auto& c : std::vector<Case>{{"(sleep 100 &); sleep 100"}, {"while :; do sleep 0.01; done"}}) {
    SCOPED_TRACE(c.command);
    tap_->clear();
    exec(id, "Bg " + c.command);
    ASSERT_TRUE(status_seen("spawned local mux job #"));
    const std::int64_t job = spawned_job();
    ASSERT_GT(job, 0);
    exec(id, "Kill " + std::to_string(job));
    EXPECT_TRUE(status_seen("sent SIGKILL to local mux job #" + std::to_string(job)));
    EXPECT_TRUE(status_seen("background job #" + std::to_string(job) + " → exit")) << "a process of the job lives on";
  }
}

}  // namespace
