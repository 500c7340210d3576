// The action library against a scripted desktop on a socket pair and a real local multiplexer:
// output and error panels, the host panel sync, cell runs and the job-id and host-target parsers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/daemon_events.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/remote_bridge.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "node_child.hpp"
#include "owner_only_link.hpp"
#include "scripted_desktop.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

using namespace Daemon_apps;
namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace fs = std::filesystem;
using Panel_ipc::PanelIpcMessage;
using Panel_ipc::PanelIpcRequest;
using Panel_ipc::PanelSnapshot;
using srv_test::eventually;

using Scripted::Scripted_desktop;

// As the core and the library are optionals, a test can drop them and build them again with
// another multiplexer or none.
struct Apps_fixture : testing::Test {
  fs::path root = fs::temp_directory_path() / ("mox-apps-" + std::to_string(::getpid()));
  Scripted_desktop desk;
  Mux::State_ptr mux;
  Daemon_core::DaemonState st;
  std::optional<Daemon_core::DaemonCore> core;
  std::optional<DaemonApps> apps;

  // Writability is fixed when the multiplexer is created, so a test that needs a read-only one has
  // to tear down and call this again with false.
  void make(bool writable = true) {
    fs::create_directories(root);
    mux = Mux::create(root.string(), writable);
    st.conn = desk.wire.daemon_end;
    st.root = root.string();
    st.mux = mux.get();
    core.emplace(st);
    apps.emplace(st, *core);
  }
  void SetUp() override { make(); }
  // This may run twice in one test, once by hand before a rebuild and once by the framework. The
  // library goes before the core it uses, and the core before the multiplexer that st points to.
  void TearDown() override {
    apps.reset();
    core.reset();
    mux.reset();
    fs::remove_all(root);
  }
  // Runs the daemon thread's internal events until the condition holds.
  bool drain_until(const std::function<bool()>& cond) {
    // Events that are not Run are taken off the queue and dropped. The condition is tested after
    // the queue is empty, so it sees the effects of everything queued until then.
    return eventually([&] {
      while (auto e = core->pop_int())
        if (auto* r = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) r->fn();
      return cond();
    });
  }
};

TEST_F(Apps_fixture, OutputPanelsOpenAppendAndStayClosedUnlessReopened) {
  auto& local = *core->local_ctx;
  // The two texts serve different cases: the first is the body of a newly opened panel, the second
  // is appended to one that is already open. The last argument asks for the busy mark.
  auto id = apps->append_or_open_output_panel(local, false, "src/+Errors", "first\n", "first\n", true);
  ASSERT_TRUE(id);
  auto opened = desk.of<req::Open_panel>().back();
  EXPECT_EQ(opened.badge, "ERRORS");
  EXPECT_EQ(opened.accent, Panel_ipc::PanelAccent::Orange);
  EXPECT_EQ(opened.mode, Panel_ipc::PanelMode::Mono);
  EXPECT_EQ(opened.tag, "src/+Errors  Ask  Clear  Del | ");
  EXPECT_TRUE(desk.of<req::Set_busy>().back().busy);

  // The panel is open now, so "more\n" is appended, the opening text "x" is ignored and the same
  // id comes back.
  EXPECT_EQ(apps->append_or_open_output_panel(local, false, "src/+Errors", "x", "more\n"), id);
  EXPECT_EQ(desk.titled("src/+Errors")->body, "first\nmore\n");
  auto appends = desk.of<req::Append_body>().size();
  EXPECT_EQ(apps->append_or_open_output_panel(local, false, "src/+Errors", "x", ""), id);
  EXPECT_EQ(desk.of<req::Append_body>().size(), appends) << "an empty append sends nothing";

  auto out = apps->append_or_open_output_panel(local, false, "build.log", "b", "b");
  EXPECT_EQ(desk.of<req::Open_panel>().back().badge, "OUTPUT");
  desk.close(*out);
  // Closing in the scripted desktop does not tell the daemon, so the record that a Closed_event
  // would leave is made by hand. Its key is the host and the panel title.
  core->closed_outputs.insert({"local", "build.log"});
  EXPECT_FALSE(apps->append_or_open_output_panel(local, false, "build.log", "c", "c")) << "closed by the user";
  EXPECT_TRUE(apps->append_or_open_output_panel(local, true, "build.log", "c", "c")) << "asked to reopen";
}

TEST_F(Apps_fixture, AClosedOutputPanelStaysClosedForJobOutputButNotForTheNextCommand) {
  Daemon_events::DaemonEvents events(st, *core, *apps);
  auto id = apps->append_or_open_output_panel(*core->local_ctx, true, "src/+Errors", "$ make\n", "$ make\n", false);
  ASSERT_TRUE(id);
  desk.close(*id);
  // Here the closing goes the real way: the event is handed to the daemon, which looks up the
  // panel by its id and records host and title.
  events.handle_event(msg::Closed_event{*id});
  EXPECT_TRUE(core->closed_outputs.contains({"local", "src/+Errors"}));
  // The job's output keeps arriving: it does not bring the panel back.
  events.apply_mux_event(core->local_ctx, Mux::Job_output{5, 1, Mux::Append{"src/+Errors", "$ make\n"}, "late\n", {}});
  // The job's Append target carries an opening text, "$ make\n", yet the recorded closing wins
  // over it.
  EXPECT_FALSE(desk.titled("src/+Errors"));
  // The next command typed in that directory does.
  apps->start_shell_job_on(core->local_ctx, "src", "true", "");
  // Starting the job opens the panel within the call; no output of the command is waited for.
  EXPECT_TRUE(desk.titled("src/+Errors"));
}

TEST_F(Apps_fixture, ErrorReportsSetTheStatusAndAddAnEntry) {
  // The arguments are the host, the source of the error, an optional detail and the status text.
  // The detail goes into the entry and the short text into the status line.
  core->report_error(std::nullopt, "exec ls", std::string("the long detail"), "exec error: short");
  EXPECT_EQ(desk.of<req::Set_status>().back().text, "exec error: short");
  auto errs = desk.titled("+Errors");
  ASSERT_TRUE(errs);
  // The searched text starts after the time in the entry's header, which changes from run to run.
  // The source closes the header, and a blank line ends the entry.
  EXPECT_NE(errs->body.find(" · exec ls] ──\nthe long detail\n\n"), std::string::npos) << errs->body;

  // A closed errors panel opens again for the next report, and the message is the entry without detail.
  desk.close(errs->panel_id);
  core->closed_outputs.insert({"local", "+Errors"});
  // This host is not mounted, and the report still lands in the plain +Errors panel.
  core->report_error(std::string("nosuchhost"), "Logs", std::nullopt, "Logs error: gone");
  errs = desk.titled("+Errors");
  ASSERT_TRUE(errs);
  EXPECT_NE(errs->body.find("Logs error: gone\n\n"), std::string::npos);

  // The core was built from st earlier and still sees this change, so the flag takes effect
  // without a rebuild.
  st.stop = true;
  auto before = desk.of<req::Set_status>().size();
  core->report_error(std::nullopt, "x", std::nullopt, "y");
  EXPECT_EQ(desk.of<req::Set_status>().size(), before) << "a stopping daemon reports nothing";
}

TEST_F(Apps_fixture, OpenErrorsPanelFocusesOrOpensAndJanetOutputGoesThere) {
  // The last argument names a host that is not mounted; the plain panel opens all the same.
  apps->open_errors_panel(true, "local", "@nosuchhost:x");
  auto errs = desk.titled("+Errors");
  ASSERT_TRUE(errs);
  EXPECT_EQ(desk.of<req::Set_status>().back().text,
            "opened +Errors — regular editable errors panel (`Ask` sends error to +Agent)");
  // The panel exists now, so the same call focuses it, and the status tells the two outcomes
  // apart.
  apps->open_errors_panel(true, "local", "");
  EXPECT_EQ(desk.of<req::Set_status>().back().text, "focused +Errors");
  EXPECT_EQ(desk.of<req::Focus_panel>().back().panel_id, errs->panel_id);

  // The lines from "@canvas" to "@endcanvas" are taken out of the text and sent as a cell output
  // of the panel; what is left, "hello", goes below the command line.
  apps->emit_janet_stdout_on(*core->local_ctx, "app.janet",
                             "hello\n@canvas 100 80 #102030ff\nRECT 1 2 30 40 0 #ff0000ff #00ff00ff\n@endcanvas\n");
  apps->emit_janet_stdout_on(*core->local_ctx, "quiet.janet", "  \n");
  // The two command lines must follow directly on "hello": neither the removed canvas nor the
  // blank output of the second program may leave an empty line.
  EXPECT_NE(desk.titled("+Errors")->body.find("$ janet app.janet\nhello\n$ janet quiet.janet\n"), std::string::npos)
      << desk.titled("+Errors")->body;
  auto outs = desk.of<req::Upsert_cell_output>();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].panel_id, errs->panel_id);
  EXPECT_EQ(outs[0].output.canvases.size(), 1u);
}

TEST_F(Apps_fixture, PanelSyncSkipsSettingsAndUnchangedListsAndCarriesMarkedOutputs) {
  PanelSnapshot a{.panel_id = 1, .title = "a.txt", .badge = "FILE", .tag = "a.txt", .body = "A"};
  PanelSnapshot s{.panel_id = 2, .title = "+Settings", .badge = "SETTINGS", .tag = "+Settings", .body = "S"};
  desk.add(a);
  desk.add(s);
  // The session's revision moves when panels are written to the mirror, so comparing it before and
  // after a sync shows whether anything was sent.
  auto rev = [&] { return Mux::get_session(*mux).rev; };
  apps->sync_panels_now();
  auto mirror = Mux::get_session(*mux).panels;
  ASSERT_EQ(mirror.size(), 1u) << "+Settings is never mirrored";
  EXPECT_EQ(mirror[0].title, "a.txt");
  auto r1 = rev();
  apps->sync_panels_now();
  EXPECT_EQ(rev(), r1) << "nothing changed, nothing sent";
  apps->sync_panels_now(true);
  EXPECT_GT(rev(), r1) << "forced for the primary host";

  // A changed output marks the panel: the next sync carries it although the list is unchanged.
  (void)core->rpc(req::Upsert_cell_output{1, 1, Panel_ipc::CellOutput{0, 1, {"out"}, {}}});
  EXPECT_FALSE(core->local_ctx->unsynced_outputs.empty());
  auto r2 = rev();
  apps->sync_panels_now();
  EXPECT_GT(rev(), r2);
  mirror = Mux::get_session(*mux).panels;
  ASSERT_EQ(mirror.size(), 1u);
  ASSERT_EQ(mirror[0].outputs.size(), 1u);
  EXPECT_EQ(mirror[0].outputs[0].second.lines, std::vector<std::string>{"out"});
  EXPECT_TRUE(core->local_ctx->unsynced_outputs.empty()) << "the mark is cleared once sent";

  // A mark taken at sync time whose counter moved on stays for the next sync.
  auto& ctx = *core->local_ctx;
  // The map holds a change counter for a panel id. With 7 stored, committing a sync that had taken
  // 6 leaves the mark, since the output changed after it was taken; committing 7 removes it.
  ctx.unsynced_outputs[1] = 7;
  apps->commit_synced_panels_ui(ctx, "d", {{1, 6}});
  EXPECT_EQ(ctx.unsynced_outputs.at(1), 7);
  apps->commit_synced_panels_ui(ctx, "d", {{1, 7}});
  EXPECT_TRUE(ctx.unsynced_outputs.empty());
}

TEST_F(Apps_fixture, TheLocalMirrorGetsItsPanelsBodiesWholeBesideARemoteHost) {
  auto box = core->mount_remote_host(nullptr, "box", "/srv", false, nullptr);
  ASSERT_TRUE(box->worker);
  // One mebibyte for a body. The large bodies differ only in a last letter, so a truncated body,
  // or one given to the wrong panel, fails the comparison.
  const std::string big(1 << 20, 'x');
  struct Case {
    std::int64_t id;
    std::string tag, body;
    bool local;
  };
  // Local and remote panels alternate, so bodies matched to panels by position in a list with the
  // remote ones left out would be off from the second local panel on.
  const std::vector<Case> cases = {
      {1, "a.txt", big, true},
      {2, "@box:b.txt", big + "b", false},
      {3, "c.txt", "c", true},
      {4, "@box:d.txt", "d", false},
      {5, "e.txt", big + "e", true},
  };
  for (auto& c : cases) desk.add({.panel_id = c.id, .title = c.tag, .badge = "FILE", .tag = c.tag, .body = c.body});
  apps->sync_panels_now();
  auto mirror = Mux::get_session(*mux).panels;
  for (auto& c : cases) {
    // The mirror is searched by tag because its order is not part of what is tested.
    auto it = std::ranges::find(mirror, c.tag, &Mux::MuxPersistedPanel::tag);
    if (!c.local) {
      EXPECT_EQ(it, mirror.end()) << c.tag << " belongs to the remote host";
      continue;
    }
    ASSERT_NE(it, mirror.end()) << c.tag;
    EXPECT_EQ(it->body, c.body) << c.tag;
  }
  EXPECT_FALSE(core->local_ctx->sync_failed);
  // The transfer to the remote host runs on its worker, so the test waits for it to finish before
  // the fixture is torn down.
  ASSERT_TRUE(eventually([&] { return !box->worker->panel_sync_busy.load(); }));
}

TEST_F(Apps_fixture, WithoutAMultiplexerASyncFailsWithoutListingPanels) {
  // The library and the core are rebuilt around a null multiplexer pointer. The fixture still owns
  // the multiplexer and frees it in TearDown.
  apps.reset();
  core.reset();
  st.mux = nullptr;
  core.emplace(st);
  apps.emplace(st, *core);
  desk.add({.panel_id = 1, .title = "a.txt", .badge = "FILE", .tag = "a.txt", .body = std::string(1 << 20, 'a')});
  // The sync is forced, so the missing list request cannot be put down to an unchanged list.
  apps->sync_panels_now(true);
  EXPECT_TRUE(core->local_ctx->sync_failed);
  EXPECT_TRUE(desk.of<req::List_panels>().empty()) << "no mirror takes the bodies, so none cross the socket";
}

TEST_F(Apps_fixture, QuickSyncsToABusyRemoteHostCoalesceIntoOneTransfer) {
  auto box = core->mount_remote_host(nullptr, "box", "/srv", false, nullptr);
  ASSERT_TRUE(box->worker);
  // The script copy queued by the mount is out of the way first: only syncs are counted below.
  ASSERT_TRUE(eventually([&] { return core->pop_int().has_value(); }));
  // Hold both of the worker's threads so that every sync below arrives while none has run. The gate
  // is shared with the held jobs: the second may wake only after this test has ended, and it opens
  // on every way out of the test, so that no job is left holding the worker.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // The flag is set under the lock and the waiters test it in their predicate, so a job that
    // begins to wait after the notification still sees the gate open.
    void let_go() {
      {
        std::lock_guard lk(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // A failed ASSERT returns from the test early, and this destructor then opens the gate. Opening
  // it a second time on the normal way out changes nothing.
  struct Open_at_exit {
    std::shared_ptr<Gate> g;
    ~Open_at_exit() { g->let_go(); }
  } open_at_exit{gate};
  // Two jobs for two threads: with one thread free, the first sync could start before the others
  // arrive, and more than one transfer would run.
  for (int i = 0; i < 2; ++i)
    Daemon_types::enqueue_host_lo(*box->worker, [gate] {
      std::unique_lock lk(gate->m);
      gate->cv.wait(lk, [&] { return gate->open; });
    });
  // Queued is not yet running. Waiting for the count of 2 proves that both threads are held before
  // the first sync is asked for.
  ASSERT_TRUE(eventually([&] { return box->worker->running.load() == 2; }));
  // The bodies run from "0" to "4", so no two syncs are alike and none can be dropped as
  // unchanged.
  for (int i = 0; i < 5; ++i) {
    PanelSnapshot p{.panel_id = 1, .title = "a.txt", .badge = "FILE", .tag = "@box:a.txt", .body = std::to_string(i)};
    apps->sync_host_panels(box, false, true, {p});
  }
  gate->let_go();
  ASSERT_TRUE(eventually([&] { return !box->worker->panel_sync_busy.load(); }));
  int outcomes = 0;
  // A finished transfer posts its outcome as an event, so the number of events is the number of
  // transfers. std::get throws if something other than a Run event was queued, which fails the
  // test.
  while (auto e = core->pop_int()) {
    ++outcomes;
    std::get<Daemon_core::InternalEvent::Run>(*e).fn();
  }
  EXPECT_EQ(outcomes, 1) << "the newest records went in one transfer";
  EXPECT_TRUE(box->sync_failed) << "a remote multiplexer is out of reach in this build";
  EXPECT_TRUE(box->last_sync_digest.empty()) << "a failed transfer leaves the digest for the next sync";
}

TEST_F(Apps_fixture, CellsRunAsJobsOrInTheDaemonWithOneRunNumberPerCall) {
  PanelSnapshot nb{.panel_id = 5, .title = "n.mox", .badge = "NOTEBOOK", .tag = "n.mox", .body = ""};
  desk.add(nb);
  auto ctx = core->local_ctx;
  mox_workspace::NotebookCell sh{1, "sh", 0, 2, "echo one"};
  // The same cell is run twice on purpose: the runs take numbers 1 and 2, since the count belongs
  // to the calls and not to the cell.
  apps->run_cell_on(ctx, false, 5, ".", sh);
  apps->run_cell_on(ctx, false, 5, ".", sh);
  mox_workspace::NotebookCell canvas{2, "canvas", 3, 5, "size 100 80"};
  apps->run_cell_on(ctx, false, 5, ".", canvas);
  auto outs = desk.of<req::Upsert_cell_output>();
  ASSERT_FALSE(outs.empty());
  // The key is the cell's own number, 2, while exec_count below is the run number.
  EXPECT_EQ(outs.back().key, 2);
  EXPECT_EQ(outs.back().output.exec_count, 3) << "a canvas cell after two job cells is run 3";
  EXPECT_EQ(outs.back().output.canvases.size(), 1u);
  EXPECT_EQ(desk.of<req::Set_status>().back().text, "client cell [2] → rendered <canvas> (#3)");
  auto jobs = Mux::get_session(*mux).jobs;
  // The canvas cell was rendered by the daemon itself and adds no job, so the two shell runs are
  // all there is.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].label, "cell[1]:sh");

  // A quiet Janet cell: outputs and busy marks, no status line.
  desk.clear_seen();
  mox_workspace::NotebookCell jn{3, "janet", 6, 8, "(+ 1 2)"};
  // The second argument makes the run quiet. The result comes back through the internal queue,
  // which is why the test drains before it looks.
  apps->run_cell_on(ctx, true, 5, ".", jn);
  ASSERT_TRUE(drain_until([&] { return !desk.of<req::Upsert_cell_output>().empty(); }));
  auto j = desk.of<req::Upsert_cell_output>().back();
  EXPECT_EQ(j.output.lines, std::vector<std::string>{"=> 3"});
  // The run number goes on from the three runs above, so Janet, canvas and job cells share one
  // count.
  EXPECT_EQ(j.output.exec_count, 4);
  auto busy = desk.of<req::Set_busy>();
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_TRUE(busy[0].busy);
  EXPECT_FALSE(busy[1].busy);
  EXPECT_TRUE(desk.of<req::Set_status>().empty());
}

TEST_F(Apps_fixture, ASpawnFailureLeavesAFailedOutputAnErrorEntryAndNoBusyMark) {
  // SetUp has already built a writable multiplexer, so the whole set is taken down and built
  // again.
  TearDown();
  make(false);  // a read-only multiplexer refuses every job
  PanelSnapshot nb{.panel_id = 5, .title = "n.mox", .badge = "NOTEBOOK", .tag = "n.mox", .body = ""};
  desk.add(nb);
  apps->run_cell_on(core->local_ctx, true, 5, ".", mox_workspace::NotebookCell{1, "py", 0, 2, "print(1)"});
  // Nothing is drained here: a local spawn is refused within the call, and its output, busy mark
  // and error entry are in place when it returns.
  auto out = desk.of<req::Upsert_cell_output>().back();
  EXPECT_EQ(out.output.status, 1);
  ASSERT_EQ(out.output.lines.size(), 1u);
  EXPECT_EQ(out.output.lines[0], "Mux error: " + std::string(Mux::msg_read_only));
  EXPECT_FALSE(desk.of<req::Set_busy>().back().busy);
  auto errs = desk.titled("+Errors");
  ASSERT_TRUE(errs) << "the error entry is written even when quiet";
  EXPECT_NE(errs->body.find("Mux spawn error: "), std::string::npos);

  // A shell job's failure is reported under its command.
  apps->start_shell_job_on(core->local_ctx, "src", "make", "");
  // The status names the short cause, and the entry goes to the errors panel of the directory the
  // command was started in, not to the root one.
  EXPECT_EQ(desk.of<req::Set_status>().back().text, "exec error: " + std::string(Mux::msg_read_only));
  EXPECT_TRUE(desk.titled("src/+Errors"));
}

TEST_F(Apps_fixture, AJanetCellOnAHostWithoutItsLinkFailsInItsOutputAsAJobDoes) {
  // Mounted without a link, the host has a worker but no node to call.
  auto box = core->mount_remote_host(nullptr, "box", "/srv", false, nullptr);
  PanelSnapshot nb{.panel_id = 5, .title = "n.mox", .badge = "NOTEBOOK", .tag = "@box:n.mox", .body = ""};
  desk.add(nb);
  apps->run_cell_on(box, true, 5, ".", mox_workspace::NotebookCell{1, "janet", 0, 2, "(+ 1 2)"});
  // The spawn goes to the host's worker and its failure comes back on the daemon thread.
  ASSERT_TRUE(drain_until([&] { return !desk.of<req::Upsert_cell_output>().empty(); }));
  auto out = desk.of<req::Upsert_cell_output>().back().output;
  EXPECT_EQ(out.status, 1);
  // The text comes from the layer that makes the remote call, not from a multiplexer, but it gets
  // the same "Mux error: " prefix and status 1 as a refused local job.
  EXPECT_EQ(out.lines, std::vector<std::string>{"Mux error: " + std::string(Mux_calls::msg_remote_unavailable)});
  EXPECT_FALSE(desk.of<req::Set_busy>().back().busy);
}

TEST_F(Apps_fixture, JobIdHints) {
  // The header line takes offsets 0 to 7 and the job line starts at 8, so a caret at 10 is on job
  // 12, at 2 on the header, and at 17, the length of the body, on no line with a job.
  PanelSnapshot muxp{.panel_id = 3, .title = "+Mux", .badge = "MUX", .tag = "+Mux", .body = "JOB CMD\n12 sleep\n"};
  PanelSnapshot log{.panel_id = 4, .title = "+Job:9", .badge = "JOB LOG", .tag = "+Job:9  Refresh"};
  struct Case {
    std::string first, second;
    std::optional<PanelSnapshot> panel;
    std::optional<std::int64_t> want;
  };
  // The caret is set in a copy, so the cases do not disturb one another.
  auto on_line = [&](std::int64_t caret) {
    auto p = muxp;
    p.caret = caret;
    return std::optional(p);
  };
  // The first argument may carry a prefix or trailing words but must not start with other letters,
  // as "x12" does. A second argument may be hexadecimal or have underscores. With both empty the
  // panel decides: a log by its title, the job list by the line at the caret.
  for (auto& c : std::vector<Case>{
           {"#12", "", std::nullopt, 12},
           {"#Job:12", "", std::nullopt, 12},
           {"+Job:12", "", std::nullopt, 12},
           {"12 more words", "", std::nullopt, 12},
           {"x12", "", std::nullopt, std::nullopt},
           {"", "0x1f", std::nullopt, 31},
           {"", "1_000", std::nullopt, 1000},
           {"", "", log, 9},
           {"", "", on_line(10), 12},
           {"", "", on_line(2), std::nullopt},
           {"", "", on_line(17), std::nullopt},  // beyond the last line
       }) {
    EXPECT_EQ(apps->parse_job_id_hint(c.first, c.second, c.panel), c.want) << c.first << "/" << c.second;
  }
}

TEST_F(Apps_fixture, HostAndTargetOfCommandTexts) {
  struct Case {
    std::string text;
    Host_and_target want;
  };
  for (auto& c : std::vector<Case>{
           {"", {std::nullopt, ""}},
           {"@box", {"box", ""}},
           {"@box prog.janet", {"box", "prog.janet"}},
           {"prog.janet @box", {"box", "prog.janet"}},
           {"prog.janet arg", {std::nullopt, "prog.janet arg"}},
           {"tracker@box", {"box", "tracker"}},
           {"ssh://u@h", {std::nullopt, "ssh://u@h"}},
           {"@local:notes.txt", {"local", "notes.txt"}},
       }) {
    EXPECT_EQ(apps->parse_host_and_target(c.text), c.want) << c.text;
  }
}

TEST(CommandsCells, JanetLinesAndJobCommands) {
  using R = Mox_native_core::JanetEvalResult;
  struct Case {
    R r;
    std::vector<std::string> want;
  };
  // The fields are success, printed output, error text and value. A value's first line gets "=> "
  // and later ones three spaces, so " 2]" ends up with four. A nil value adds no line, trailing
  // blank lines are dropped, and on failure the output comes before the error.
  for (auto& c : std::vector<Case>{
           {{true, "", "", "3"}, {"=> 3"}},
           {{true, "", "", "@[1\n 2]"}, {"=> @[1", "    2]"}},
           {{true, "printed\n\n", "", "nil"}, {"printed"}},
           {{false, "partial\n", "error: boom\n  in f\n", ""}, {"partial", "error: boom", "  in f"}},
       }) {
    EXPECT_EQ(janet_cell_lines(c.r).lines, c.want);
  }
  struct Cmd {
    std::string lang, cmd, in;
  };
  // The result is the command and what is written to its standard input. The OCaml toplevel
  // evaluates a phrase once it reads ";;", so that is added; the other languages get the cell text
  // unchanged. Both Python names share a command, and bash runs under sh.
  for (auto& c : std::vector<Cmd>{{"py", "python3 -u -", "x"},
                                  {"python", "python3 -u -", "x"},
                                  {"ml", "ocaml -noprompt -no-version", "x\n;;\n"},
                                  {"jdn", "mox janet eval --stdin", "x"},
                                  {"bash", "sh", "x"}}) {
    EXPECT_EQ(cell_command(c.lang, "x"), std::pair(c.cmd, c.in)) << c.lang;
  }
}

// A node link that never reaches a node: the calls made through it fail as a lost link would.
struct Unreachable_node_link final : Daemon_core::Node_link {
  std::string endpoint() const override { return "tcp://box:7000"; }
  bool connected() const override { return false; }
  std::int64_t conn_gen() const override { return 0; }
  std::string announced_root() const override { return ""; }
};

TEST_F(Apps_fixture, AFailedConnectShowsTheEndpointWithoutItsToken) {
  Daemon_events::DaemonEvents events(st, *core, *apps);
  struct Case {
    std::string endpoint, error, shown, first_line;
    std::string secret;
  };
  // The error of the first case starts with a blank line, so its first line with text is the one
  // for the status. The second repeats the token without the scheme, and it is still cut out. The
  // part before the "@" in an ssh address is a user name and stays visible.
  for (auto& c : std::vector<Case>{
           {"tcp://s3cr3t-t0ken@box:7000", "\n  dial failed\nwhile reaching tcp://s3cr3t-t0ken@box:7000\n",
            "tcp://box:7000", "dial failed", "s3cr3t-t0ken"},
           {"quic://tok@box:7001", "handshake: bad tok@box:7001", "quic://box:7001", "handshake: bad box:7001", "tok@"},
           {"ssh://me@box", "ssh: refused", "ssh://me@box", "ssh: refused", ""},
       }) {
    SCOPED_TRACE(c.endpoint);
    // Clearing the recorded requests makes the status checks below belong to this case alone.
    desk.clear_seen();
    // Two aliases are pending so that removing the failed one can be told from emptying the list.
    core->connecting_aliases = {"box", "other"};
    Daemon_core::InternalEvent_t e = Daemon_core::InternalEvent::Host_connect_failed{"box", c.endpoint, c.error};
    events.handle_internal_event(e);
    auto source = "connect @box (" + c.shown + ")";
    EXPECT_EQ(desk.of<req::Set_status>().back().text, source + " failed: " + c.first_line);
    auto errs = desk.titled("+Errors");
    ASSERT_TRUE(errs);
    EXPECT_NE(errs->body.find(source + " failed:\n"), std::string::npos) << errs->body;
    EXPECT_EQ(core->connecting_aliases, std::vector<std::string>{"other"});
    // An empty string is found at position 0 of any text, so the checks below would fail for a
    // case without a secret.
    if (c.secret.empty()) continue;
    EXPECT_EQ(errs->body.find(c.secret), std::string::npos) << errs->body;
    for (auto& s : desk.of<req::Set_status>()) EXPECT_EQ(s.text.find(c.secret), std::string::npos) << s.text;
  }
}

TEST_F(Apps_fixture, AConnectedHostIsMountedSavedAndAnnounced) {
  // The core reads the path through st when it saves, so setting it after construction is enough,
  // and the file lands in the test's directory.
  st.settings_path = (root / "settings.cfg").string();
  Daemon_events::DaemonEvents events(st, *core, *apps);
  core->connecting_aliases = {"box"};
  int refreshed = 0;
  apps->apps_panel_refresh_hook = [&] { ++refreshed; };
  bool completed = false;
  // The event carries the alias, the endpoint with its token, the link and a callback that is to
  // run once the host is mounted.
  Daemon_core::InternalEvent_t e = Daemon_core::InternalEvent::Host_connected{
      "box", "tcp://tok-1234@box:7000", std::make_shared<Unreachable_node_link>(), [&] { completed = true; }};
  events.handle_internal_event(e);
  auto ctx = core->get_host_opt("box");
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(core->connecting_aliases.empty());
  EXPECT_EQ(desk.of<req::Set_status>().back().text, "connected @box → " + ctx->label);
  EXPECT_EQ(refreshed, 1);
  EXPECT_TRUE(completed);
  // The settings are read back through the core, which shows what was saved and not just what was
  // held in memory.
  auto saved = core->load_settings().saved_hosts;
  EXPECT_EQ(saved, (std::vector<Workspace_cfg::SavedHost>{{"box", "tcp://box:7000"}}))
      << "the settings keep the endpoint; its token stays out of them";
  // The session lookup fails on an unreachable node: the cursor stays where it was.
  drain_until([&] { return true; });
  EXPECT_EQ(ctx->mux_rev, 0);
}

TEST_F(Apps_fixture, MuxEventsKeepTheJobCountAndReportByMode) {
  Daemon_events::DaemonEvents events(st, *core, *apps);
  auto& local = *core->local_ctx;
  // An exit without a summary before it leaves the count at 0.
  events.apply_mux_event(core->local_ctx, Mux::Job_exited{1, 7, Mux::Background{}, 2, "", {}});
  // The exit would take the count from 0 to -1 if it were not held at 0, and the next start would
  // then show no running job.
  EXPECT_EQ(local.mux_running_jobs, 0);
  EXPECT_EQ(desk.of<req::Set_status>().back().text, local.label + " mux background job #7 → exit 2");

  // A pipe job whose panel the desktop no longer shows changes nothing there and says nothing.
  desk.clear_seen();
  // No panel 4242 was ever added. The job exits with 0 and has output for the span, so the missing
  // panel is the one reason to stay silent.
  events.apply_mux_event(core->local_ctx, Mux::Job_exited{2, 8, Mux::Replace_span{4242, 0, 3}, 0, "out", {}});
  EXPECT_TRUE(desk.of<req::Set_status>().empty());
  EXPECT_TRUE(desk.of<req::Replace_span>().empty());

  // The summary's id matches the exit event below, which takes the count from 1 back to 0.
  Mux::MuxJobSummary sum;
  sum.id = 9;
  events.apply_mux_event(core->local_ctx, Mux::Job_started{3, sum});
  EXPECT_EQ(local.mux_running_jobs, 1);
  events.apply_mux_event(core->local_ctx, Mux::Job_exited{4, 9, Mux::Background{}, 0, "", {}});
  EXPECT_EQ(local.mux_running_jobs, 0);
}

// A node connected while the daemon runs over a link that only its owner's thread may use (the
// desktop's, which pumps the host's bridge; this test's thread here): every request the daemon
// makes of the node, its first desktop-bridge exchange and the later pumps included, is made
// there and never on a host worker.
TEST_F(Apps_fixture, AnOwnerOnlyLinkConnectedLaterIsUsedOnlyWhereItsBridgeIsPumped) {
  const std::string node_bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  // Declared before the node, the directory is destroyed after it, so the running process does not
  // lose its files.
  srv_test::Temp_dir dir;
  fs::create_directories(dir / "root");
  // The node's home and system directories are set inside the temporary one, which keeps it away
  // from the settings of whoever runs the test.
  Tcp_node node(node_bin, dir / "root", "apps-node-tok", {"MOX_HOME=" + dir / "home", "MOX_SYS_DIR=" + dir / "home/sys"});
  ASSERT_EQ(node.wait_listening(), "") << "mox-node did not listen";
  auto real = Node_client_link::connect(node.endpoint());
  ASSERT_TRUE(real) << real.error();

  // Requests are recorded with the thread that made them. The lock is needed because a request
  // made wrongly from a host worker would be recorded at the same time as one made here.
  struct Seen {
    std::mutex lock;
    std::vector<std::pair<std::uint8_t, std::thread::id>> calls;
    std::size_t count(Node_rpc::NodeOpcode op) {
      std::lock_guard lk(lock);
      return std::ranges::count(calls, static_cast<std::uint8_t>(op), &std::pair<std::uint8_t, std::thread::id>::first);
    }
  };
  // Shared with the link, which the core keeps until the fixture ends.
  auto seen = std::make_shared<Seen>();
  auto link = owner_only_link(**real, node.endpoint(), [seen](std::string_view q) {
    std::lock_guard lk(seen->lock);
    // The first byte of a request is its opcode, which is enough to tell the exchanges apart.
    seen->calls.emplace_back(static_cast<std::uint8_t>(q[0]), std::this_thread::get_id());
  });

  Daemon_events::DaemonEvents events(st, *core, *apps);
  Daemon_core::InternalEvent_t e = Daemon_core::InternalEvent::Host_connected{"box", node.endpoint(), link, {}};
  events.handle_internal_event(e);
  auto ctx = core->get_host_opt("box");
  ASSERT_TRUE(ctx);
  // std::get also checks that the host was mounted as a remote one, since it throws for another
  // transport. The bridge's loop is what this thread has to pump.
  auto loop = std::get<Daemon_types::Remote_transport>(ctx->transport).bridge->loop;
  ASSERT_TRUE(loop);
  // Each round first runs the queued events and then pumps the bridge once, both on this thread,
  // until at least n requests with the opcode have been seen.
  auto pumped_until = [&](Node_rpc::NodeOpcode op, std::size_t n) {
    return drain_until([&] {
      Node_rpc::Remote_bridge::pump(*loop);
      return seen->count(op) >= n;
    });
  };
  EXPECT_TRUE(pumped_until(Node_rpc::NodeOpcode::mux_exchange_ui_bridge, 1)) << "no first exchange";
  EXPECT_TRUE(pumped_until(Node_rpc::NodeOpcode::mux_daemon_info, 1)) << "the host's information was never asked for";
  // The exchanges made so far are counted first, so the check after the pump asks for a new one.
  auto before = seen->count(Node_rpc::NodeOpcode::mux_exchange_ui_bridge);
  events.pump_host_ui_bridge(ctx, true);
  EXPECT_TRUE(pumped_until(Node_rpc::NodeOpcode::mux_exchange_ui_bridge, before + 1)) << "the pump exchanged nothing";

  // Nothing more is asked of the link once the worker stops and its bridge is closed.
  Daemon_types::stop_host_worker_opt(ctx->worker);
  Node_rpc::Remote_bridge::close(*loop);
  std::lock_guard lk(seen->lock);
  // A request made on another thread fails here, and the message gives its opcode in hexadecimal.
  for (auto& [op, thread] : seen->calls) EXPECT_EQ(thread, std::this_thread::get_id()) << "request 0x" << std::hex << int(op);
}

}  // namespace
