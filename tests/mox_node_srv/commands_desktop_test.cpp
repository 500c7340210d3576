// The workspace commands end to end: a real `mox desktop --headless`, the workspace daemon with
// its commands connected to it through a tap that records what the daemon sends, and the words
// executed through `mox panel exec` as a user's shell would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "commands_fixture.hpp"
#include "mox_node_srv/daemon/host_files.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_workspace/output_text.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "srv_common_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;
using commands_test::CommandsDesktop;
using commands_test::CommandsFiles;
using commands_test::have;
using commands_test::slurp;

// The pid a cell writes into FILE once it runs; 0 when it never does.
int pid_written_to(const fs::path& file) {
  int pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return in >> pid && pid > 0;
  });
  return pid;
}

constexpr std::string_view notebook =
    "# cells\n"
    "```sh\necho sh-out\n```\n"
    "```python\nprint(6 * 7)\n```\n"
    "```ocaml\nprint_endline \"ocaml-out\";;\n```\n"
    "```janet\n(print \"janet-out\")\n```\n"
    "```sh\necho bad-out; echo bad-err >&2; exit 3\n```\n"
    "```sh\nprintf '@canvas 100 80 #102030ff\\nRECT 1 2 30 40 0 #ff0000ff #00ff00ff\\n@endcanvas\\n'\n```\n";

bool has_line(const Panel_ipc::CellOutput& o, std::string_view l) {
  return std::find(o.lines.begin(), o.lines.end(), l) != o.lines.end();
}

TEST_F(CommandsDesktop, RunShowsEachCellsOutputUnderItAndRunAllRunsThemAll) {
  if (!have("python3") || !have("ocaml")) GTEST_SKIP() << "python3 and ocaml are needed in the build root";
  auto id = open("notes.mox  Run  RunAll", std::string(notebook));

  struct Case {
    std::string_view caret_on;
    int key;
    std::string_view line;
    std::int64_t status;
  };
  for (auto c : {Case{"echo sh-out", 1, "sh-out", 0}, Case{"print(6", 2, "42", 0}, Case{"print_endline", 3, "ocaml-out", 0},
                 Case{"(print", 4, "janet-out", 0}, Case{"echo bad-out", 5, "bad-err", 1}}) {
    SCOPED_TRACE(c.caret_on);
    caret_at(id, c.caret_on);
    exec(id, "Run");
    // Output arrives while the job runs; the exit brings the final status.
    auto out = output_for(id, c.key, [&](auto& o) { return has_line(o, c.line) && (o.status != 0) == (c.status != 0); });
    EXPECT_TRUE(out) << "no output with " << c.line << " and status " << c.status;
  }
  EXPECT_TRUE(status_seen("cell [5] → exit 3")) << "the failing cell's exit status";
  // The toplevel's greeting is not the cell's output.
  auto ocaml = output_for(id, 3, [](auto& o) { return has_line(o, "ocaml-out"); });
  ASSERT_TRUE(ocaml);
  for (auto& l : ocaml->lines) EXPECT_EQ(l.find("OCaml version"), std::string::npos) << l;
  EXPECT_TRUE(status_seen("janet cell [4] → ok"));

  caret_at(id, "printf '@canvas");
  exec(id, "Run");
  auto canvas = output_for(id, 6, [](auto& o) { return !o.canvases.empty(); });
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->canvases.front().width, 100);

  // The cells' busy marks all come off again.
  ASSERT_TRUE(eventually([&] {
    auto busy = tap_->of<req::Set_busy>();
    return !busy.empty() && !busy.back().busy;
  }));

  tap_->clear();
  exec(id, "RunAll");
  for (int key = 1; key <= 5; ++key)
    EXPECT_TRUE(output_for(id, key, [](auto& o) { return o.exec_count > 6; })) << "cell " << key << " did not run";
  EXPECT_TRUE(status_seen("RunAll stopped at cell [5]: exit 3"));

  // What the desktop shows for the panel: one output per cell, the canvas among them.
  ASSERT_TRUE(eventually([&] {
    auto st = std::get<msg::Panel_stats>(call(req::Get_panel_stats{}));
    for (auto& s : st.stats)
      if (s.panel_id == id) return s.outputs_count == 6 && s.canvas_count >= 1;
    return false;
  }));
}

// A cell's inline output carries a job's newest 400 lines, the first of them a note of how many
// it no longer carries and which job wrote them; that job's log (what the desktop opens for
// "click to see all") shows everything the job still holds, and says how much of a larger output
// went. Job output shows as a terminal left it, in every script; the OCaml toplevel's answers to
// phrases that only printed are not the cell's output.
TEST_F(CommandsDesktop, ACellsWholeOutputIsInItsJobsLogAndShowsAsATerminalLeftIt) {
  std::string big;
  for (int i = 1; i <= 60000; ++i) big += std::to_string(i) + "\n";
  auto id = open("cells.mox  Run",
                 "```sh\nseq 1 500\n```\n"
                 "```sh\nseq 1 60000\n```\n"
                 "```sh\nprintf '\\033[31mcaf\xc3\xa9\\033[0m \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\\n 50%%\\r100%%\\n"
                 "\\033[1m\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\\033[m e\xcc\x81\\n'\n```\n"
                 "```ocaml\nprint_endline \"\xd1\x91\xd0\xb6\";;\nprint_string \"\xe6\x97\xa5\xe6\x9c\xac\";;\nlet x = 1;;\n```\n");
  struct Case {
    std::string_view caret_on;
    int key;
    std::size_t lines;
    std::int64_t earlier;
    std::string_view last;
  } cases[] = {{"seq 1 500", 1, 400, 101, "500"}, {"seq 1 60000", 2, 400, 60000 - 399, "60000"}};
  std::vector<std::int64_t> jobs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caret_on);
    caret_at(id, c.caret_on);
    exec(id, "Run");
    ASSERT_TRUE(status_seen(std::format("cell [{}] → exit 0", c.key)));
    auto out = output_for(id, c.key, [&](auto& o) { return o.lines.size() == c.lines && o.lines.back() == c.last; });
    ASSERT_TRUE(out);
    auto note = mox_workspace::parse_earlier_lines_note(out->lines.front());
    ASSERT_TRUE(note) << out->lines.front();
    EXPECT_EQ(note->lines, c.earlier);
    EXPECT_EQ(out->lines[1], std::to_string(c.earlier + 1));
    jobs.push_back(note->job_id);
  }

  exec(id, "Logs " + std::to_string(jobs[0]));
  std::optional<Panel_ipc::PanelSnapshot> log;
  ASSERT_TRUE(eventually([&] { return (log = titled("+Job:" + std::to_string(jobs[0]))).has_value(); }));
  EXPECT_NE(log->body.find("\n1\n2\n3\n"), std::string::npos) << log->body.substr(0, 300);
  EXPECT_TRUE(log->body.ends_with("\n499\n500\n"));
  EXPECT_EQ(log->body.find("not kept"), std::string::npos) << "the ring holds all 500 lines";

  // 60000 lines are more than the ring's 256 KiB: the log says how many bytes went before the
  // whole line it starts on.
  exec(id, "Logs " + std::to_string(jobs[1]));
  ASSERT_TRUE(eventually([&] { return (log = titled("+Job:" + std::to_string(jobs[1]))).has_value(); }));
  auto at = log->body.find("[mox] ");
  ASSERT_NE(at, std::string::npos) << log->body.substr(0, 400);
  auto lost = std::stoll(log->body.substr(at + 6));
  auto rest = log->body.substr(log->body.find('\n', at) + 1);
  EXPECT_EQ(log->body.substr(at, log->body.find('\n', at) - at),
            std::format("[mox] {} earlier byte(s) of output not kept", lost));
  EXPECT_EQ(static_cast<std::size_t>(lost) + rest.size(), big.size());
  EXPECT_TRUE(big.ends_with(rest));
  EXPECT_EQ(big[static_cast<std::size_t>(lost) - 1], '\n') << "the log starts on a whole line";
  EXPECT_LE(rest.size(), 262'144u);

  caret_at(id, "printf");
  exec(id, "Run");
  EXPECT_TRUE(output_for(id, 3, [](auto& o) {
    return o.lines == std::vector<std::string>{"caf\xc3\xa9 \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "100%",
                                               "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e e\xcc\x81"};
  })) << "colour codes and the redrawn progress line";
  // Output appended to a panel goes through the same cleaning.
  call(req::Trigger_exec{id, "!printf '\\033[32mgr\xc3\xbcn\\033[0m 1%%\\r\xd0\xb2\xd1\x81\xd1\x91\\n'"});
  EXPECT_TRUE(eventually([&] {
    auto e = titled("+Errors");
    return e && e->body.find("\n\xd0\xb2\xd1\x81\xd1\x91\n") != std::string::npos &&
           e->body.find("[exit 0]") != std::string::npos;
  }));
  EXPECT_EQ(titled("+Errors")->body.find('\x1b'), std::string::npos) << titled("+Errors")->body;

  if (!have("ocaml")) GTEST_SKIP() << "ocaml is needed in the build root";
  caret_at(id, "print_endline");
  exec(id, "Run");
  ASSERT_TRUE(status_seen("cell [4] → exit 0"));
  auto ocaml = output_for(id, 4, [](auto& o) { return has_line(o, "val x : int = 1"); });
  ASSERT_TRUE(ocaml);
  // The toplevel ends its run with a line feed of its own: that empty line is its output too.
  auto lines = ocaml->lines;
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  EXPECT_EQ(lines, (std::vector<std::string>{"\xd1\x91\xd0\xb6", "\xe6\x97\xa5\xe6\x9c\xac", "val x : int = 1"}));
}

// The strip is never panned past its end: a pan beyond it (Alt+Right pans by 380), a camera set far
// right or a column closed at the end leave the last column's right edge at the window's right
// edge, or the camera at 0 when the columns fit.
TEST_F(CommandsDesktop, TheCameraStopsWhereTheStripEnds) {
  namespace op = Panel_ipc::layout_op;
  auto state = [&] { return std::get<msg::Desktop_state>(call(req::Get_desktop_state{})).state; };
  auto settles_at = [&](double want) {
    return eventually([&] { return std::abs(state().camera_x - want) < 0.5; });
  };
  std::vector<std::int64_t> ids{open("caf\xc3\xa9.txt", "\xd0\x81\xd0\xb6 \xe6\x97\xa5\xe6\x9c\xac e\xcc\x81\n")};
  const double half = state().slots.at(0).width;
  ASSERT_GT(half, 0);
  struct Case {
    std::string_view what;
    int columns;
    Panel_ipc::LayoutOp move;
    double want;  // in half window widths
  } cases[] = {
      {"one column, Alt+Right", 1, op::Pan{380}, 0},
      {"one column, camera set far right", 1, op::Set_camera{5000}, 0},
      {"three columns, camera set far right", 3, op::Set_camera{5000}, 1},
      {"three columns, a pan past the end", 3, op::Pan{10000}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    while (std::ssize(ids) < c.columns) ids.push_back(open(std::format("{}.txt", ids.size()), "\xd0\x9f\n"));
    call(req::Layout_panel{c.move});
    EXPECT_TRUE(settles_at(c.want * half)) << state().camera_x;
  }
  // The column at the end closes: two columns fill the window, so the camera goes back to 0.
  call(req::Close_panel{ids.back()});
  EXPECT_TRUE(settles_at(0)) << state().camera_x;
}

// RunAll runs the cells one after another, each once the one before has ended, so that it can read
// what that one wrote; the first failure ends the run, and the panel stays busy until then.
TEST_F(CommandsDesktop, RunAllRunsTheCellsInTurnAndStopsAtTheFirstFailure) {
  auto id = open("steps.mox  RunAll",
                 "```sh\nsleep 0.5; echo written > step.txt\n```\n"
                 "```sh\ncat step.txt\n```\n"
                 "```janet\n(print \"janet-between\")\n```\n"
                 "```sh\necho failing; exit 3\n```\n"
                 "```sh\necho never > never.txt\n```\n");
  exec(id, "RunAll");
  EXPECT_TRUE(output_for(id, 2, [](auto& o) { return o.status == 0 && has_line(o, "written"); }))
      << "the second cell did not read what the first one wrote";
  EXPECT_TRUE(output_for(id, 3, [](auto& o) { return has_line(o, "janet-between"); }));
  ASSERT_TRUE(status_seen("RunAll stopped at cell [4]: exit 3")) << "the status does not name the failing cell";
  ASSERT_TRUE(eventually([&] {
    auto busy = tap_->of<req::Set_busy>();
    return !busy.empty() && busy.back().panel_id == id && !busy.back().busy;
  }));

  // The busy mark stays on from the first cell until the failing one has shown its output.
  std::optional<std::size_t> failed_at, first_idle;
  auto seen = tap_->requests();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (auto* u = std::get_if<req::Upsert_cell_output>(&seen[i]); u && u->panel_id == id && u->key == 4 && u->output.status != 0)
      failed_at = i;
    if (auto* b = std::get_if<req::Set_busy>(&seen[i]); b && b->panel_id == id && !b->busy && !first_idle) first_idle = i;
  }
  ASSERT_TRUE(failed_at && first_idle);
  EXPECT_GT(*first_idle, *failed_at) << "the panel stopped being busy before its last cell ended";
  for (auto& u : tap_->of<req::Upsert_cell_output>()) EXPECT_FALSE(u.panel_id == id && u.key == 5) << "cell 5 ran";
  EXPECT_FALSE(fs::exists(root_ / "never.txt"));
}

// Janet cells run inside the daemon, not as jobs: Stop must still end one that never finishes, and
// the daemon's own end must not wait for it forever.
TEST_F(CommandsDesktop, StopInterruptsAnEndlessJanetCellAndSoDoesTheDaemonsEnd) {
  // The cell marks that it has printed before it loops: a Stop that came while its VM still
  // started would end it before the print, and its output would rightly hold nothing.
  const auto printed = root_ / "printed";
  auto id = open("loop.mox  Run", "```janet\n(print \"looping\")\n(spit \"" + printed.string() +
                                      "\" \"\")\n(while true)\n```\n\n```janet\n(forever)\n```\n");
  auto busy_since = [&](std::size_t seen) {
    return eventually([&] {
      auto b = tap_->of<req::Set_busy>();
      return b.size() > seen && b.back().panel_id == id && b.back().busy;
    });
  };
  caret_at(id, "(print");
  exec(id, "Run");
  ASSERT_TRUE(busy_since(0));
  ASSERT_TRUE(eventually([&] { return fs::exists(printed); }, std::chrono::seconds(120))) << "the cell did not start";
  exec(id, "Stop");
  auto out = output_for(id, 1, [](auto& o) {
    return o.status != 0 && std::ranges::any_of(o.lines, [](auto& l) { return l.find("interrupted") != std::string::npos; });
  });
  EXPECT_TRUE(out) << "the endless cell was not interrupted";
  if (out) {
    EXPECT_TRUE(has_line(*out, "looping")) << "what the cell printed before it was stopped is lost";
  }
  EXPECT_TRUE(status_seen("interrupted 1 janet cell(s)"));

  const auto before = tap_->of<req::Set_busy>().size();
  caret_at(id, "(forever)");
  exec(id, "Run");
  ASSERT_TRUE(busy_since(before));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([d = std::move(daemon_), ended] {
    Workspace_daemon::stop_workspace_daemon(*d);
    ended->store(true);
  }).detach();
  EXPECT_TRUE(eventually([&] { return ended->load(); }, std::chrono::seconds(60)))
      << "the daemon's end waits for a cell that never finishes";
}

// Closing a panel ends what its cells run, however they resist: a shell cell that ignores SIGTERM
// is killed once the grace is over, and an endless Janet cell, which runs inside the daemon on a
// thread of its own, is interrupted; the cells its RunAll still had to run never start.
TEST_F(CommandsDesktop, ClosingAPanelEndsACellThatIgnoresTermAndInterruptsItsJanetCells) {
  auto sh = open("stubborn.mox  Run", "```sh\ntrap '' TERM\necho $$ > stubborn.pid\nwhile :; do sleep 0.1; done\n```\n");
  caret_at(sh, "trap");
  exec(sh, "Run");
  const int pid = pid_written_to(root_ / "stubborn.pid");
  ASSERT_GT(pid, 0) << "the shell cell did not start";
  const auto printed = root_ / "printed", second = root_ / "second";
  auto nb = open("endless.mox  RunAll", "```janet\n(spit \"" + printed.string() + "\" \"\")\n(while true)\n```\n\n"
                                        "```janet\n(spit \"" + second.string() + "\" \"\")\n```\n");
  exec(nb, "RunAll");
  ASSERT_TRUE(eventually([&] { return fs::exists(printed); }, std::chrono::seconds(120))) << "the Janet cell did not start";

  call(req::Close_panel{sh});
  call(req::Close_panel{nb});
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(60)))
      << "a cell that ignores SIGTERM outlived its panel";
  auto out = output_for(nb, 1, [](auto& o) {
    return o.status != 0 && std::ranges::any_of(o.lines, [](auto& l) { return l.find("interrupted") != std::string::npos; });
  });
  EXPECT_TRUE(out) << "the endless Janet cell was not interrupted when its panel closed";
  EXPECT_FALSE(fs::exists(second)) << "the RunAll of a closed panel went on";
}

TEST_F(CommandsDesktop, ClosingAPanelStopsItsJobsAndTakesItOutOfTheHostsMirror) {
  auto id = open("sleeper.mox  Run", "```sh\necho $$ > cell.pid\nexec sleep 300\n```\n");
  caret_at(id, "echo");
  exec(id, "Run");
  const int pid = pid_written_to(root_ / "cell.pid");
  ASSERT_GT(pid, 0) << "the cell did not start";
  ASSERT_TRUE(eventually([&] {
    auto s = Mux::get_session(*daemon_->mux);
    return std::ranges::any_of(s.panels, [](auto& p) { return p.tag.starts_with("sleeper.mox"); });
  })) << "the panel never reached the host's mirror";

  call(req::Close_panel{id});
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)))
      << "the cell's job outlived its panel";
  EXPECT_TRUE(eventually([&] {
    auto s = Mux::get_session(*daemon_->mux);
    return std::ranges::none_of(s.panels, [](auto& p) { return p.tag.starts_with("sleeper.mox"); });
  })) << "the closed panel stayed in the host's mirror";
}

TEST_F(CommandsDesktop, ShellFormsJobLogsAndUnknownWords) {
  auto id = open("list.txt", "pear\napple\nfig\n", Panel_ipc::PanelMode::Mono);
  call(req::Select_span{id, 0, 16});
  exec(id, "|sort");
  EXPECT_TRUE(eventually([&] { return panel(id).body == "apple\nfig\npear\n"; })) << panel(id).body;

  // A selection inside a line is replaced by exactly what the filter wrote: no line end added.
  auto line = open("line.txt", "line three with foo\n", Panel_ipc::PanelMode::Mono);
  call(req::Select_span{line, 5, 10});
  exec(line, "|tr a-z A-Z");
  EXPECT_TRUE(status_seen("→ 5 B (exit 0)"));
  EXPECT_TRUE(eventually([&] { return panel(line).body == "line THREE with foo\n"; })) << panel(line).body;

  fs::create_directories(root_ / "d");
  std::ofstream(root_ / "d" / "marker-file") << "x";
  exec(id, "!ls d");
  ASSERT_TRUE(eventually([&] {
    auto e = titled("+Errors");
    return e && e->body.find("$ ls d\n") != std::string::npos && e->body.find("marker-file") != std::string::npos &&
           e->body.find("[exit 0]") != std::string::npos;
  }));

  exec(id, "Bg echo from-bg");
  ASSERT_TRUE(status_seen("spawned local mux job #"));
  const std::int64_t job = spawned_job();
  ASSERT_GT(job, 0);
  ASSERT_TRUE(status_seen("background job #" + std::to_string(job) + " → exit 0"));
  exec(id, "Logs " + std::to_string(job));
  ASSERT_TRUE(eventually([&] {
    auto log = titled("+Job:" + std::to_string(job));
    return log && log->badge == "JOB LOG" && log->body.find("EXIT(0)") != std::string::npos &&
           log->body.find("from-bg") != std::string::npos;
  }));

  exec(id, "Settings");
  EXPECT_TRUE(eventually([&] {
    auto p = titled("+Settings");
    return p && p->badge == "SETTINGS";
  }));
}

}  // namespace

namespace {

TEST_F(CommandsFiles, PutWritesTheFileKeepingItsModeAndGetReloadsIt) {
  write("notes.md", "old\n");
  fs::permissions(root_ / "notes.md", fs::perms(0640));
  trigger("Open notes.md");
  auto p = wait_titled("notes.md");
  ASSERT_TRUE(p) << "Open did not show notes.md";
  EXPECT_EQ(p->body, "old\n");

  auto line = "'" + mox_.string() + "' panel update --sock '" + addr_ + "' " + std::to_string(p->panel_id) +
              " -b 'new text' >/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  ASSERT_TRUE(eventually([&] { return panel(p->panel_id).body == "new text"; }));
  exec(p->panel_id, "Put");
  ASSERT_TRUE(status_seen("Put → notes.md (8 B on local)"));
  EXPECT_EQ(slurp(root_ / "notes.md"), "new text");
  EXPECT_EQ(fs::status(root_ / "notes.md").permissions() & fs::perms::all, fs::perms(0640));
  auto saved = tap_->of<req::Mark_saved>();
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back(), (req::Mark_saved{p->panel_id, Panel_ipc::body_digest("new text")}));

  // A rest saves under that name and leaves the tag alone.
  exec(p->panel_id, "Put copy.md");
  ASSERT_TRUE(status_seen("Put → copy.md (8 B on local)"));
  EXPECT_EQ(slurp(root_ / "copy.md"), "new text");
  EXPECT_EQ(panel(p->panel_id).title, "notes.md");

  write("notes.md", "changed on disk\n");
  exec(p->panel_id, "Get");
  EXPECT_TRUE(eventually([&] { return panel(p->panel_id).body == "changed on disk\n"; })) << panel(p->panel_id).body;
  EXPECT_TRUE(status_seen("reloaded → notes.md"));

  // A file that became a directory comes back as its tree.
  fs::remove(root_ / "notes.md");
  fs::create_directories(root_ / "notes.md");
  write("notes.md/inner.txt", "x");
  exec(p->panel_id, "Get");
  EXPECT_TRUE(eventually([&] { return panel(p->panel_id).mode == Panel_ipc::PanelMode::Dir; }));

  // A save the host refuses becomes an entry of +Errors.
  auto q = open("locked/f.txt  Put", "body", Panel_ipc::PanelMode::Mono);
  write("locked", "a file where a directory should be");
  exec(q, "Put");
  EXPECT_TRUE(errors_hold("Put failed: ")) << "no error entry for a refused save";
}

// Get over unsaved changes asks once, as Del does: the same word again reloads, and another word in
// between makes it ask again. A tree shows a named pipe among the files, with its kind for a size.
TEST_F(CommandsFiles, GetOverUnsavedChangesAsksOnceAndATreeShowsNamedPipes) {
  const std::string dir = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", file = dir + "/caf\xc3\xa9.md";
  const std::string on_disk = "\xd0\xbd\xd0\xb0 \xe6\x97\xa5\xe6\x9c\xac e\xcc\x81\n";
  write(file, on_disk);
  trigger("Open " + file);
  auto p = wait_titled(file);
  ASSERT_TRUE(p) << titles();
  call(req::Set_body{p->panel_id, "edited \xd1\x91", true, 0});
  const std::string ask = "unsaved changes in " + file + " \u00b7 Get again to discard";
  auto asked = [&] {
    std::size_t n = 0;
    for (auto& s : tap_->of<req::Set_status>()) n += s.text == ask;
    return n;
  };
  exec(p->panel_id, "Get");
  ASSERT_TRUE(eventually([&] { return asked() == 1; }));
  exec(p->panel_id, "Keys");
  exec(p->panel_id, "Get");
  ASSERT_TRUE(eventually([&] { return asked() == 2; })) << "a word in between asks again";
  EXPECT_EQ(panel(p->panel_id).body, "edited \xd1\x91");
  exec(p->panel_id, "Get");
  EXPECT_TRUE(eventually([&] { return panel(p->panel_id).body == on_disk; })) << panel(p->panel_id).body;
  EXPECT_EQ(asked(), 2u);
  // A clean panel reloads at once.
  write(file, "again\n");
  exec(p->panel_id, "Get");
  EXPECT_TRUE(eventually([&] { return panel(p->panel_id).body == "again\n"; })) << panel(p->panel_id).body;

  ASSERT_EQ(::mkfifo((root_ / dir / "pipe").c_str(), 0600), 0);
  trigger("Open " + dir);
  std::string tree;
  EXPECT_TRUE(eventually([&] {
    for (auto& q : std::get<msg::Panels>(call(req::List_panels{})).panels)
      if (q.mode == Panel_ipc::PanelMode::Dir && q.body.find("caf\xc3\xa9.md") != std::string::npos) tree = q.body;
    return tree.find("    pipe") != std::string::npos;
  })) << tree;
  auto row = tree.substr(tree.find("    pipe"));
  row = row.substr(0, row.find('\n'));
  EXPECT_TRUE(row.ends_with("  fifo")) << row;
}

TEST_F(CommandsFiles, PutallSavesEveryDirtyFilePanelAndCounts) {
  std::vector<std::int64_t> ids;
  for (auto name : {"a.txt", "sub/b.txt", "c.txt"}) {
    auto id = open(std::string(name) + "  Put", "", Panel_ipc::PanelMode::Mono);
    call(req::Set_body{id, std::string("body of ") + name, true, 0});
    ids.push_back(id);
  }
  // Not candidates: a clean file panel and a dirty panel without a file name.
  write("clean.txt", "clean");
  auto clean = open("clean.txt  Put", "changed but clean", Panel_ipc::PanelMode::Mono);
  auto scratch = open("+Scratch", "", Panel_ipc::PanelMode::Mono);
  call(req::Set_body{scratch, "scratch", true, 0});
  ASSERT_TRUE(eventually([&] { return panel(ids.back()).dirty; }));

  trigger("Putall");
  ASSERT_TRUE(status_seen("Putall → 3 panel(s) saved"));
  EXPECT_EQ(slurp(root_ / "a.txt"), "body of a.txt");
  EXPECT_EQ(slurp(root_ / "sub" / "b.txt"), "body of sub/b.txt");
  EXPECT_EQ(slurp(root_ / "c.txt"), "body of c.txt");
  EXPECT_EQ(slurp(root_ / "clean.txt"), "clean");
  for (auto id : ids) EXPECT_TRUE(eventually([&] { return !panel(id).dirty; })) << "panel " << id << " is still dirty";
  (void)clean;

  tap_->clear();
  trigger("Putall");
  EXPECT_TRUE(status_seen("Putall → 0 panel(s) saved"));
}

TEST_F(CommandsFiles, OpenFindAndNewFollowTheCreateRule) {
  std::string c_src;
  for (int i = 1; i <= 20; ++i) c_src += "line " + std::to_string(i) + "\n";
  write("src/main.c", c_src);

  trigger("Open src/main.c:12");
  auto m = wait_titled("src/main.c");
  ASSERT_TRUE(m);
  auto at = static_cast<std::int64_t>(c_src.find("line 12"));
  EXPECT_TRUE(eventually([&] {
    for (auto& s : tap_->of<req::Select_span>())
      if (s.panel_id == m->panel_id && s.anchor == at) return true;
    return false;
  })) << "line 12 was not selected";

  // The focused panel is the context: names resolve beside its file.
  trigger("Open new.txt");
  auto n = wait_titled("src/new.txt");
  ASSERT_TRUE(n) << "Open did not create an editor for a missing file; panels: " << titles();
  EXPECT_EQ(n->body, "");

  trigger("Find missing.txt");
  EXPECT_TRUE(errors_hold("Open: not found: src/missing.txt"));
  trigger("Open gone/", m->panel_id);
  EXPECT_TRUE(errors_hold("Open: not found: src/gone")) << titles() << (titled("+Errors") ? titled("+Errors")->body : "");
  EXPECT_FALSE(titled("src/gone")) << "a name ending in / is never created";

  trigger("Find main.c", m->panel_id);
  EXPECT_TRUE(status_seen("plumb → src/main.c:1:1"));

  trigger("New", m->panel_id);
  trigger("New", m->panel_id);
  EXPECT_TRUE(wait_titled("src/untitled-1.mox")) << titles();
  EXPECT_TRUE(wait_titled("src/untitled-2.mox")) << titles();
  // Without a name Open shows the panel's directory as a tree.
  trigger("Open", m->panel_id);
  EXPECT_TRUE(status_seen("Open: browse tree"));
  EXPECT_TRUE(eventually([&] {
    for (auto& p : std::get<msg::Panels>(call(req::List_panels{})).panels)
      if (p.mode == Panel_ipc::PanelMode::Dir && p.body.find("main.c") != std::string::npos) return true;
    return false;
  }));

  trigger("NewStack other.c", m->panel_id);
  EXPECT_TRUE(wait_titled("src/other.c")) << titles();
}

// Edit runs a script on the panel in the desktop; a rest that is no script is a file name, opened
// by the workspace.
TEST_F(CommandsFiles, EditWithAScriptEditsInPlaceAndWithAFileNameOpensIt) {
  write("notes.md", "from disk\n");
  auto id = open("scratch.txt  Put", "aaa", Panel_ipc::PanelMode::Mono);
  exec(id, "Edit , s/a/b/g");
  EXPECT_TRUE(eventually([&] { return panel(id).body == "bbb"; })) << panel(id).body;
  exec(id, "Edit notes.md");
  auto n = wait_titled("notes.md");
  ASSERT_TRUE(n) << "Edit of a file name did not open it; panels: " << titles();
  EXPECT_EQ(n->body, "from disk\n");
  EXPECT_EQ(panel(id).body, "bbb");
}

// An address past the end of the text goes to the end; undo and redo mark the panel unsaved, also
// when they come back to the text on disk.
TEST_F(CommandsFiles, AnAddressPastTheEndGoesToTheEndAndUndoAndRedoMarkThePanelUnsaved) {
  write("five.txt", "1\n2\n3\n4\n5\n");
  trigger("Open five.txt");
  auto p = wait_titled("five.txt");
  ASSERT_TRUE(p);
  const auto id = p->panel_id;
  exec(id, "Edit 99999");
  EXPECT_TRUE(eventually([&] {
    auto s = panel(id);
    return s.sel_lo == 10 && s.sel_hi == 10;
  })) << "line 99999 is not the end of the text";
  exec(id, "Edit 3");
  EXPECT_TRUE(eventually([&] {
    auto s = panel(id);
    return s.sel_lo == 4 && s.sel_hi == 6;
  })) << "line 3 is not selected";
  EXPECT_FALSE(panel(id).dirty) << "an address alone changed the panel";

  call(req::Replace_span{id, 0, 0, "0\n"});
  ASSERT_TRUE(panel(id).dirty);
  exec(id, "Undo");
  ASSERT_TRUE(eventually([&] { return panel(id).body == "1\n2\n3\n4\n5\n"; }));
  EXPECT_TRUE(panel(id).dirty) << "undone to the text on disk, yet clean";

  exec(id, "Put");
  ASSERT_TRUE(eventually([&] { return !panel(id).dirty; }));
  exec(id, "Redo");
  ASSERT_TRUE(eventually([&] { return panel(id).body == "0\n1\n2\n3\n4\n5\n"; }));
  EXPECT_TRUE(panel(id).dirty) << "redone, yet clean";
}

// The tag names the panel's file by its first word, so a name with blanks is written quoted: a
// Put must save that file, not one named by the name's first word.
TEST_F(CommandsFiles, AFileWhoseNameHoldsBlanksIsSavedUnderItsWholeName) {
  write("my notes.md", "old\n");
  trigger("Open my notes.md");
  auto p = wait_titled("my notes.md");
  ASSERT_TRUE(p) << "Open did not show 'my notes.md'; panels: " << titles();
  EXPECT_TRUE(p->tag.starts_with("'my notes.md'  ")) << p->tag;
  call(req::Set_body{p->panel_id, "new text", true, 0});
  exec(p->panel_id, "Put");
  ASSERT_TRUE(status_seen("Put → my notes.md (8 B on local)"));
  EXPECT_EQ(slurp(root_ / "my notes.md"), "new text");
  EXPECT_FALSE(fs::exists(root_ / "my")) << "Put saved the name's first word";

  // A directory with blanks shows as a tree whose tag names all of it.
  write("two words/inner.txt", "x");
  trigger("Open two words/");
  EXPECT_TRUE(eventually([&] {
    for (auto& q : std::get<msg::Panels>(call(req::List_panels{})).panels)
      if (q.mode == Panel_ipc::PanelMode::Dir && q.tag.starts_with("'two words/'") &&
          q.body.find("inner.txt") != std::string::npos)
        return true;
    return false;
  })) << titles();
}

// A file that an editor cannot show is reported, not stood in for by a blank editor whose first
// Put would overwrite it.
TEST_F(CommandsFiles, OpenOfAFileTooBigOrSpecialToShowReportsItAndOpensNoEditor) {
  const std::string big(Daemon_core::probe_read_cap + 1, 'x');
  write("big.log", big);
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  for (std::string name : {"big.log", "pipe"}) {
    trigger("Open " + name);
    EXPECT_TRUE(errors_hold("Open: cannot open " + name + ": ")) << name << ": " << titles();
    EXPECT_FALSE(titled(name)) << "a blank editor stands in for " << name;
  }
  EXPECT_EQ(fs::file_size(root_ / "big.log"), big.size());
}

using CommandsPlumb = CommandsFiles;

TEST_F(CommandsPlumb, TokensOpenFilesAndDirectoriesAndTheRestIsLookedUp) {
  write("notes.md", "# notes\n");
  std::string c_src;
  for (int i = 1; i <= 20; ++i) c_src += "line " + std::to_string(i) + "\n";
  write("src/main.c", c_src);
  write("docs/a.txt", "a");

  call(req::Plumb{std::nullopt, " notes.md ", false});
  ASSERT_TRUE(wait_titled("notes.md")) << titles();

  call(req::Plumb{std::nullopt, "src/main.c:12", false});
  auto m = wait_titled("src/main.c");
  ASSERT_TRUE(m);
  auto at = static_cast<std::int64_t>(c_src.find("line 12"));
  EXPECT_TRUE(eventually([&] {
    for (auto& s : tap_->of<req::Select_span>())
      if (s.panel_id == m->panel_id && s.anchor == at) return true;
    return false;
  })) << "line 12 was not selected";

  call(req::Plumb{std::nullopt, "docs", false});
  EXPECT_TRUE(eventually([&] {
    for (auto& p : std::get<msg::Panels>(call(req::List_panels{})).panels)
      if (p.mode == Panel_ipc::PanelMode::Dir && p.tag.find("docs") != std::string::npos &&
          p.body.find("a.txt") != std::string::npos)
        return true;
    return false;
  })) << "the directory did not open as a tree";

  auto id = open("scratch.txt", "say hello world\nhello again\n", Panel_ipc::PanelMode::Mono);
  struct Case {
    std::string token;
    bool from_tag;
    std::string status;
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
  };
  for (auto& c : std::vector<Case>{
           {"hello", false, "Look → hello (line 1)", std::pair{4, 9}},
           {":2", true, "Look → :2 (line 2)", std::pair{16, 28}},
           {"missing-name.txt", false, "Look (no match): missing-name.txt", std::nullopt},
           {"#abc", false, "Look (no match): #abc", std::nullopt},
           {"@nohost:x.txt", false, "Look (no match): @nohost:x.txt", std::nullopt},
           // A right click looks a command line up; it never runs it.
           {"touch plumb-ran", false, "Look (no match): touch plumb-ran", std::nullopt},
           {"@KEYS", false, "opened +Keys — complete keyboard shortcuts & Tesk 9 Kesti mouse chords (F1)", std::nullopt},
       }) {
    SCOPED_TRACE(c.token);
    tap_->clear();
    call(req::Plumb{id, c.token, c.from_tag});
    ASSERT_TRUE(status_seen(c.status));
    auto spans = tap_->of<req::Select_span>();
    if (c.span) EXPECT_TRUE(!spans.empty() && spans.back() == (req::Select_span{id, c.span->first, c.span->second}));
    else EXPECT_TRUE(spans.empty());
  }
  EXPECT_FALSE(fs::exists(root_ / "plumb-ran"));

  // A blank token does nothing at all: the next token's status is the only one.
  tap_->clear();
  call(req::Plumb{id, "  \t ", false});
  call(req::Plumb{std::nullopt, "sentinel-token", false});
  ASSERT_TRUE(status_seen("Look (no match): sentinel-token"));
  EXPECT_EQ(tap_->of<req::Set_status>().size(), 1u);

  call(req::Plumb{id, "@Errors", false});
  EXPECT_TRUE(wait_titled("+Errors"));
  call(req::Plumb{std::nullopt, "@open:docs/a.txt", false});
  EXPECT_TRUE(wait_titled("docs/a.txt"));
}

TEST_F(CommandsPlumb, AJobNumberOpensItsLog) {
  auto id = open("work.txt", "", Panel_ipc::PanelMode::Mono);
  exec(id, "Bg echo plumbed-job");
  ASSERT_TRUE(status_seen("spawned local mux job #"));
  const std::int64_t job = spawned_job();
  ASSERT_TRUE(status_seen("background job #" + std::to_string(job) + " → exit 0"));
  call(req::Plumb{id, "#" + std::to_string(job), false});
  EXPECT_TRUE(eventually([&] {
    auto log = titled("+Job:" + std::to_string(job));
    return log && log->body.find("plumbed-job") != std::string::npos;
  }));

}

// An open +Mux table goes on counting a running job's ELAPSED, not only when jobs start or end.
TEST_F(CommandsFiles, TheMuxTableCountsTheElapsedTimeOfARunningJob) {
  auto id = open("\xd1\x80\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x82\xd0\xb0.txt", "x", Panel_ipc::PanelMode::Mono);
  exec(id, "Bg sleep 100");
  ASSERT_TRUE(status_seen("spawned local mux job #"));
  const std::int64_t job = spawned_job();
  ASSERT_GT(job, 0);
  exec(id, "Jobs");
  // The ELAPSED column of the job's row, in seconds.
  auto elapsed = [&]() -> std::optional<double> {
    auto mux = titled("+Mux");
    if (!mux) return std::nullopt;
    auto at = mux->body.find(std::format("\n#{} ", job));
    if (at == std::string::npos) return std::nullopt;
    std::istringstream row(mux->body.substr(at + 1, mux->body.find('\n', at + 1) - at - 1));
    std::string id_field, status, pid, secs;
    row >> id_field >> status >> pid >> secs;
    if (status != "RUNNING" || !secs.ends_with('s')) return std::nullopt;
    return std::stod(secs);
  };
  std::optional<double> first;
  ASSERT_TRUE(eventually([&] { return (first = elapsed()).has_value(); })) << (titled("+Mux") ? titled("+Mux")->body : "");
  EXPECT_TRUE(eventually([&] {
    auto now = elapsed();
    return now && *now >= *first + 1.0;
  })) << titled("+Mux")->body;
  exec(id, "Kill " + std::to_string(job));
  EXPECT_TRUE(status_seen("background job #" + std::to_string(job) + " → exit"));
}

TEST_F(CommandsFiles, KillAndStopSignalAJobByNumberOrThePanelsJobs) {
  auto id = open("work.txt", "x", Panel_ipc::PanelMode::Mono);
  exec(id, "Bg sleep 100");
  ASSERT_TRUE(status_seen("spawned local mux job #"));
  std::int64_t job = 0, pid = 0;
  for (auto& s : tap_->of<req::Set_status>())
    if (auto at = s.text.find("job #"); s.text.starts_with("spawned") && at != std::string::npos) {
      job = std::stoll(s.text.substr(at + 5));
      pid = std::stoll(s.text.substr(s.text.find("(pid ") + 5));
    }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the job is not running";
  exec(id, "Kill " + std::to_string(job));
  EXPECT_TRUE(status_seen("sent SIGKILL to local mux job #" + std::to_string(job)));
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; })) << "sleep 100 is still running";
  EXPECT_TRUE(status_seen("background job #" + std::to_string(job) + " → exit"));

  // A job that writes into the panel is the panel's: Stop without a number ends it.
  exec(id, "<sleep 100");
  ASSERT_TRUE(eventually([&] {
    for (auto& b : tap_->of<req::Set_busy>())
      if (b.panel_id == id && b.busy) return true;
    return false;
  }));
  exec(id, "Stop");
  EXPECT_TRUE(status_seen("sent SIGTERM to 1 job(s) in work.txt"));
  EXPECT_TRUE(status_seen("pipe job #"));

  exec(id, "Kill 99999");
  EXPECT_TRUE(errors_hold("signal error: "));
}

}  // namespace
