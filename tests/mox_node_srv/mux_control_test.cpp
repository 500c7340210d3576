// Job control on real process trees, the session a desktop reads and the sync of its panel list,
// and many jobs started and stopped at once from several threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "mux_fixture.hpp"

using namespace Mux;
using mox_sysmon::SysmonSignal;
using mux_test::eventually;

namespace {

class MuxControl : public mux_test::Mux_fixture {};

MuxPersistedPanel titled_panel(std::int64_t id, std::string title, std::string body = "") {
  MuxPersistedPanel p;
  p.id = id;
  p.title = std::move(title);
  p.body = std::move(body);
  p.caret = static_cast<std::int64_t>(p.body.size());
  return p;
}

std::vector<std::int64_t> ids_of(const std::vector<MuxPersistedPanel>& ps) {
  std::vector<std::int64_t> v;
  for (const auto& p : ps) v.push_back(p.id);
  return v;
}

// (pid, ppid) of every process, as `ps` reports them.
std::vector<Proc_link> ps_tree() {
  std::vector<Proc_link> out;
  FILE* f = ::popen("ps -e -o pid=,ppid=", "r");
  if (!f) return out;
  int pid = 0, ppid = 0;
  while (std::fscanf(f, "%d %d", &pid, &ppid) == 2) out.push_back({pid, ppid});
  ::pclose(f);
  return out;
}

bool alive(int pid) {
  // A zombie still answers kill(0); its state letter tells it apart.
  const std::string stat = srv_test::slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

TEST(MuxControlTree, ChildrenAreCollectedDeepestLevelFirst) {
  // 10 -> 11 -> 13 -> 14, 10 -> 12; 1 and 20 are unrelated; 11 lists twice as a parent.
  std::vector<Proc_link> snap{{1, 0}, {14, 13}, {11, 10}, {12, 10}, {20, 1}, {13, 11}, {10, 1}};
  EXPECT_EQ(collect_children(10, snap), (std::vector<int>{14, 13, 11, 12}));
  EXPECT_EQ(collect_children(20, snap), std::vector<int>{});
  // A cycle in a stale snapshot ends.
  EXPECT_EQ(collect_children(30, {{31, 30}, {32, 31}, {31, 32}}), (std::vector<int>{32, 31}));
  EXPECT_TRUE(process_start_time(::getpid()));
  EXPECT_FALSE(process_start_time(0));
}

TEST(MuxControlTree, AReusedPidIsNeverSignalled) {
  // A process seen with another start time stands for a pid that was reused since the snapshot.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "99", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  auto started = process_start_time(child);
  ASSERT_TRUE(started);
  signal_if_unchanged({{child, *started + 1}, {child, std::nullopt}}, SysmonSignal::TERM);
  signal_if_unchanged({{child, *started}}, SysmonSignal::KILL);
  // The first fatal signal a process receives is the one it dies of.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(MuxControl, SignallingAJobReachesItsWholeTree) {
  auto s = run("sh -c 'sleep 99 & sleep 99'");
  int shell = static_cast<int>(s.summary.pid);
  std::vector<int> tree;
  ASSERT_TRUE(eventually([&] {
    tree = collect_children(shell, ps_tree());
    return tree.size() >= 2;  // both sleeps, and the inner shell unless it became the last one
  }));
  ASSERT_TRUE(signal_job(*mux, s.summary.id, SysmonSignal::TERM));
  EXPECT_EQ(wait_exit(s.summary.id), 128 + SIGTERM);
  for (int pid : tree) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;

  EXPECT_EQ(signal_job(*mux, s.summary.id, SysmonSignal::TERM).error(),
            std::format("job #{} already exited (143)", s.summary.id));
  EXPECT_EQ(signal_job(*mux, 999, SysmonSignal::TERM).error(), "no such mux job #999");

  auto k = run("exec sleep 99");
  ASSERT_TRUE(signal_job(*mux, k.summary.id, SysmonSignal::KILL));
  EXPECT_EQ(wait_exit(k.summary.id), 137);
}

TEST_F(MuxControl, PanelSignalsCountTheJobsWritingToIt) {
  sync_panels(*mux, true, false, {titled_panel(5, "out")});
  auto cell = run("exec sleep 99", Cell{5, 1, 1});
  auto append = run("exec sleep 99", Append{"out", ""});
  auto other = run("exec sleep 99", Cell{6, 1, 1});
  auto done = run("true", Cell{5, 2, 1});
  ASSERT_EQ(wait_exit(done.summary.id), 0);
  EXPECT_EQ(signal_panel_jobs(*mux, 5, SysmonSignal::KILL), 2);
  EXPECT_EQ(wait_exit(cell.summary.id), 137);
  EXPECT_EQ(wait_exit(append.summary.id), 137);
  EXPECT_TRUE(has_running_jobs(*mux));
  EXPECT_EQ(signal_panel_jobs(*mux, 6, SysmonSignal::KILL), 1);
  EXPECT_EQ(wait_exit(other.summary.id), 137);
  EXPECT_FALSE(has_running_jobs(*mux));
  EXPECT_EQ(signal_panel_jobs(*mux, 77, SysmonSignal::KILL), 0);
}

TEST_F(MuxControl, SessionSync) {
  // A full sync seeds the session and keeps multiplexer ids clear of desktop ids.
  auto r1 = sync_panels_with_delta(*mux, std::nullopt, false, false, {titled_panel(3, "a"), titled_panel(5, "b")});
  EXPECT_FALSE(r1.full_sync_needed);
  EXPECT_GE(mux->next_panel_id, 6);
  auto s = get_session(*mux);
  EXPECT_TRUE(s.has_session);
  EXPECT_EQ(s.rev, r1.rev);
  EXPECT_EQ(ids_of(s.panels), (std::vector<std::int64_t>{3, 5}));

  // An empty list never wipes a live mirror.
  auto r2 = sync_panels_with_delta(*mux, std::nullopt, true, false, {});
  EXPECT_EQ(r2.rev, r1.rev);
  EXPECT_EQ(get_session(*mux).panels.size(), 2u);

  // Delta form: known ids, nothing changed, the mirror follows the order of the ids.
  auto r3 = sync_panels_with_delta(*mux, std::vector<std::int64_t>{5, 3}, false, false, {});
  EXPECT_EQ(r3.rev, r1.rev + 1);
  EXPECT_EQ(ids_of(get_session(*mux).panels), (std::vector<std::int64_t>{5, 3}));

  // An id known to neither side: the caller must send everything; nothing changes.
  auto before = get_session(*mux);
  auto next_id = mux->next_panel_id;
  auto r4 = sync_panels_with_delta(*mux, std::vector<std::int64_t>{5, 42}, false, false, {titled_panel(5, "b2")});
  EXPECT_TRUE(r4.full_sync_needed);
  EXPECT_EQ(r4.rev, r3.rev);
  EXPECT_EQ(get_session(*mux), before);
  EXPECT_EQ(mux->next_panel_id, next_id);
}

TEST_F(MuxControl, SyncKeepsOutputTheDesktopHasNotSeen) {
  sync_panels(*mux, true, false, {titled_panel(3, "log", "old")});
  auto writer = run("echo new; exec sleep 99", Append{"log", ""});
  ASSERT_TRUE(eventually([&] { return get_session(*mux).panels[0].body == "oldnew\n"; }));
  // A busy output panel the desktop does not list survives and follows the desktop's panels.
  auto busy_out = run("echo x; exec sleep 99", Append{"side/+Errors", ""});
  ASSERT_TRUE(eventually([&] { return get_session(*mux).panels.size() == 2; }));

  // The desktop's copy is shorter while a job still writes to the title.
  MuxPersistedPanel stale = titled_panel(3, "log", "old");
  stale.outputs = {{1, CellOutput{0, 1, {"mine"}, {}}}};
  {
    std::lock_guard lock(mux->state_lock);
    mux->panels[0].outputs = {{1, CellOutput{0, 1, {"theirs"}, {}}}, {2, CellOutput{0, 2, {"kept"}, {}}}};
  }
  sync_panels(*mux, false, true, {stale, titled_panel(4, "fresh")});
  auto s = get_session(*mux);
  ASSERT_EQ(s.panels.size(), 3u);
  EXPECT_EQ(s.panels[0].body, "oldnew\n");
  EXPECT_EQ(s.panels[0].caret, 7);
  EXPECT_TRUE(s.panels[0].busy);
  ASSERT_EQ(s.panels[0].outputs.size(), 2u);
  EXPECT_EQ(s.panels[0].outputs[0].second.lines, std::vector<std::string>{"mine"});
  EXPECT_EQ(s.panels[0].outputs[1].first, 2);
  EXPECT_EQ(s.panels[1].id, 4);
  EXPECT_EQ(s.panels[2].title, "side/+Errors");

  EXPECT_TRUE(signal_job(*mux, writer.summary.id, SysmonSignal::KILL));
  EXPECT_TRUE(signal_job(*mux, busy_out.summary.id, SysmonSignal::KILL));
  wait_exit(writer.summary.id);
  wait_exit(busy_out.summary.id);
}

TEST_F(MuxControl, ClosingAndResetting) {
  sync_panels(*mux, true, false, {titled_panel(3, "a"), titled_panel(4, "b")});
  auto rev = close_panel(*mux, 3);
  EXPECT_EQ(close_panel(*mux, 99), rev + 1);
  EXPECT_EQ(ids_of(get_session(*mux).panels), std::vector<std::int64_t>{4});

  auto done = run("true");
  ASSERT_EQ(wait_exit(done.summary.id), 0);
  auto live = run("exec sleep 99");
  auto before = get_session(*mux).rev;
  reset_session(*mux);
  auto s = get_session(*mux);
  EXPECT_FALSE(s.has_session);
  EXPECT_TRUE(s.panels.empty());
  ASSERT_EQ(s.jobs.size(), 1u);
  EXPECT_EQ(s.jobs[0].id, live.summary.id);
  EXPECT_GT(s.rev, before);
  EXPECT_TRUE(signal_job(*mux, live.summary.id, SysmonSignal::KILL));
  wait_exit(live.summary.id);
}

TEST(MuxConcurrency, ManyJobsFromManyThreadsLoseNoEventAndLeaveNoThread) {
  srv_test::Temp_dir tmp;
  srv_test::Env_guard env;
  env.set("HOME", tmp.path()).set("MOX_SOCK", std::nullopt);
  std::size_t threads_before = thread_count();
  std::set<std::int64_t> started, exited;
  {
    auto mux = create(tmp.path(), true);
    std::atomic<int> failures{0};
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
          int n = w < 2 ? 7 : 6;  // 50 in all
          std::vector<std::int64_t> mine;
          for (int i = 0; i < n; ++i) {
            auto r = spawn(*mux, {}, Background{}, ".", "exec sleep 99", "");
            if (!r) {
              ++failures;
              continue;
            }
            mine.push_back(r->summary.id);
          }
          for (auto id : mine)
            if (!signal_job(*mux, id, SysmonSignal::TERM)) ++failures;
        });
      }
    }
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(eventually([&] { return !has_running_jobs(*mux); }));
    ASSERT_TRUE(eventually([&] { return mux->active_readers.load() == 0; }));
    auto polled = poll_events(*mux, 0);
    EXPECT_FALSE(polled.reset);
    std::int64_t last = 0;
    for (const auto& e : polled.events) {
      EXPECT_GT(ev_rev(e), last);
      last = ev_rev(e);
      if (auto s = std::get_if<Job_started>(&e)) started.insert(s->summary.id);
      if (auto x = std::get_if<Job_exited>(&e)) {
        exited.insert(x->job_id);
        EXPECT_EQ(x->exit_code, 128 + SIGTERM);
      }
    }
    EXPECT_EQ(last, polled.rev);
  }
  EXPECT_EQ(started.size(), 50u);
  EXPECT_EQ(exited, started);
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(MuxShutdown, TerminatesRunningJobsAndJoinsEveryThread) {
  // `wait $!` passes the child's status on: a bare `wait` answers 0 when the tree's deepest member
  // dies first, and the shell could then exit cleanly before its own signal arrives.
  srv_test::Temp_dir tmp;
  srv_test::Env_guard env;
  env.set("HOME", tmp.path()).set("MOX_SOCK", std::nullopt);
  std::size_t threads_before = thread_count();
  std::vector<int> pids;
  {
    auto mux = create(tmp.path(), true);
    for (int i = 0; i < 3; ++i) {
      auto r = spawn(*mux, {.keep_stdin = true}, Background{}, ".", "sleep 99 & wait $!", "");
      ASSERT_TRUE(r);
      pids.push_back(static_cast<int>(r->summary.pid));
    }
    ASSERT_TRUE(write_stdin(*mux, 1, std::string(1 << 20, 'x'), false));  // a writer that stays blocked
    request_shutdown(*mux);
    request_shutdown(*mux);
    EXPECT_TRUE(is_shutdown_requested(*mux));
    ASSERT_TRUE(eventually([&] { return !has_running_jobs(*mux); }));
    for (auto id : {1, 2, 3}) {
      auto out = read_job_output(*mux, id, 256);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->summary.exit_code, 128 + SIGTERM);
    }
  }
  for (int pid : pids) EXPECT_FALSE(alive(pid));
  EXPECT_EQ(thread_count(), threads_before);
}
