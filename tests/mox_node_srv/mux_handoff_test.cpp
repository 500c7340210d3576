// The in-place upgrade: the hand-off file's contents and refusals, the pause and its failure
// paths, and a real execv of this binary that carries two live jobs across.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_node_srv/mux/handoff.hpp"
#include "mox_node_srv/mux/mirror.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mux_fixture.hpp"

// Most tests here encode a live state, write the bytes to a temporary directory and restore them
// into a second state in the same process, so both can be compared side by side; others call the
// decoder alone on cut or altered bytes. The last three work as a chain: the parent test spawns
// this binary as Phase1, which execs into Phase2, and the phases leave text files that the parent
// checks. The parent builds the child's environment from environ.
extern char** environ;

namespace {

using namespace Mux;
using mux_test::eventually;
namespace req = Panel_ipc::req;

using mux_test::lines_oldest_first;

class MuxHandoff : public mux_test::Mux_fixture {
 protected:
  // write_handoff_file refuses a state without this flag, as FailedWritesResumeTheJobs shows.
  MuxHandoff() { mux->hot_exec = true; }
  std::string file() const { return tmp.path() + "/state.handoff"; }
  std::string bytes() {
    return locked([&] { return handoff_bytes_locked(*mux); });
  }
  // Goes through a real file, as an upgrade does. The restored state takes over the descriptor
  // numbers named in the bytes, so a test with a running job must see that the old state doesn't
  // own the same ones.
  std::expected<State_ptr, Mux_error> restore_bytes(std::string_view b) {
    EXPECT_TRUE(Srv_common::write_file_atomic(file(), b));
    return restore_handoff_file(true, tmp.path(), true, file());
  }
  // Copies the ring's text while the lock is held, since the view points into a buffer that a
  // running job's reader may still change. Nullopt means the job is unknown, which differs from a
  // job with no output.
  std::optional<std::string> output_of(MuxState& t, std::int64_t id) {
    return with_lock(t, [&]() -> std::optional<std::string> {
      auto j = find_job_locked(t, id);
      if (!j) return std::nullopt;
      return std::string(j->raw_ring.view());
    });
  }
};

TEST_F(MuxHandoff, ExitedJobsPanelsAndCountersSurvive) {
  // The canvas directives don't count as output lines: the checks below expect just "one" and
  // "two", plus one canvas.
  auto s = run("printf 'one\\n@canvas 100 80 #102030ff\\n@endcanvas\\ntwo\\n'; exit 5");
  ASSERT_EQ(wait_exit(s.summary.id), 5);
  locked([&] {
    apply_ui_req_locked(*mux, true, req::Open_panel{PanelPlace::Right, mox_workspace::Layout::Half{}, "", PanelAccent::Neutral,
                                                    PanelMode::Mono, "/big.txt", std::string(300'000, 'b'), true});
    apply_ui_req_locked(*mux, true, req::Append_body{1000, "tail", false});
    // Both counters are set below their lowest allowed values, and restoring must raise them: 5
    // becomes 1000 and 0 becomes 1.
    mux->next_panel_id = 5;
    mux->next_job_id = 0;
    return 0;
  });
  auto b = bytes();
  auto r = restore_bytes(b);
  ASSERT_TRUE(r) << r.error().message;
  MuxState& t = **r;
  EXPECT_EQ(t.next_panel_id, 1000);
  EXPECT_EQ(t.next_job_id, 1);
  EXPECT_TRUE(t.has_session);
  ASSERT_EQ(t.panels.size(), 1u);
  EXPECT_TRUE(t.panels[0].body.ends_with("tail")) << "pending appended text is flushed into the file";
  EXPECT_TRUE(t.panels[0].body_truncated);
  auto j = find_job_locked(t, s.summary.id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->exit_code, 5);
  EXPECT_FALSE(j->stdout_fd);
  EXPECT_FALSE(j->stdin_fd);
  EXPECT_EQ(lines_oldest_first(*j), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(j->canvases.size(), 1u);
  // A delta reader keeps its offsets: the stream goes on where it stood.
  auto before = read_job_delta(*mux, s.summary.id, 0);
  // The old state is still there, so the same read from offset 0 can be made on both. Reading
  // again from the old next offset must give nothing, or a follower would see text twice.
  auto after = read_job_delta(t, s.summary.id, 0);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->next, before->next);
  EXPECT_EQ(after->text, before->text);
  EXPECT_EQ(read_job_delta(t, s.summary.id, before->next)->text, "");
}

// A follower that asked by offset before the hand-off asks the new process with the same offset.
TEST_F(MuxHandoff, OutputOffsetsSurvivePastTheRing) {
  auto s = run("head -c 300000 /dev/zero | tr '\\0' x; echo; echo end");
  ASSERT_EQ(wait_exit(s.summary.id), 0);
  // 300,000 x's, the newline of the bare echo, and the four bytes of "end\n" make 300,005. Offsets
  // count all output ever produced, not just what is still held.
  const std::int64_t total = 300'000 + 1 + 4;
  auto before = read_job_output(*mux, s.summary.id, 256);
  ASSERT_TRUE(before && before->span);
  ASSERT_EQ(before->span->end, total);
  auto r = restore_bytes(bytes());
  ASSERT_TRUE(r) << r.error().message;
  // Offset 300,001 is where "end\n" starts. An offset counted from the start of the retained text
  // would miss it.
  auto after = read_job_output(**r, s.summary.id, 256, total - 4);
  ASSERT_TRUE(after && after->span);
  EXPECT_EQ(after->text, "end\n");
  EXPECT_EQ(after->span->start, total - 4);
  EXPECT_EQ(after->span->end, total);
}

// A real process that is not this one's child: started through one that ends at once.
pid_t start_stranger() {
  // The middle process forks the sleeper, sends its PID through the pipe and exits, so the sleeper
  // is left with another parent. A result of -1 means failure, and the caller must check it before
  // passing it to kill.
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t mid = ::fork();
  if (mid == 0) {
    const pid_t g = ::fork();
    if (g == 0) {
      ::execl("/bin/sleep", "sleep", "300", nullptr);
      ::_exit(127);
    }
    (void)!::write(p[1], &g, sizeof g);
    ::_exit(0);
  }
  pid_t g = -1;
  if (::read(p[0], &g, sizeof g) != sizeof g) g = -1;
  ::waitpid(mid, nullptr, 0);
  ::close(p[0]);
  ::close(p[1]);
  return g;
}

// The state letter follows the process name, which stands in parentheses and may itself contain
// blanks or parentheses. Searching for the last ')' copes with that: in "4242 (sleep) S 1" the
// letter is two places after it. '?' means the entry couldn't be read, as when the process is
// gone.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A hand-off file naming a running job whose PID is some other process (a stale file after the
// PID was reused, or a forged one): the job is restored as lost, and stopping it signals nobody.
TEST_F(MuxHandoff, ARestoredJobWhosePidIsAnotherProcessIsLostAndNeverSignalled) {
  const pid_t stranger = start_stranger();
  // This must stop the test on failure: the kill at the end would otherwise get -1, which
  // addresses every process the user may signal.
  ASSERT_GT(stranger, 1);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  locked([&] {
    // The job is built by hand because spawn would give it a PID of its own child.
    auto j = std::make_shared<MuxJob>();
    j->id = 41;
    j->pid = stranger;
    j->command = "sleep 300";
    j->cwd = ".";
    j->mode = Background{};
    j->started_at = Srv_common::wall_now();
    // The job gets a duplicate, so the test can still close out[0] itself at the end.
    j->stdout_fd = Unique_fd(::dup(out[0]));
    mux->jobs.insert(mux->jobs.begin(), j);
    return 0;
  });
  auto b = bytes();
  // The restored state is to own the pipe end the file names, not this one.
  locked([&] {
    (void)mux->jobs.front()->stdout_fd->release();
    // The descriptor was released first, so dropping the job leaves it open for the restored
    // state. Closing it here would make the job look lost for want of a pipe, not for its foreign
    // PID.
    mux->jobs.erase(mux->jobs.begin());
    return 0;
  });
  auto r = restore_bytes(b);
  ASSERT_TRUE(r) << r.error().message;
  MuxState& t = **r;
  auto j = with_lock(t, [&] { return find_job_locked(t, 41); });
  ASSERT_TRUE(j);
  EXPECT_EQ(j->exit_code, lost_pipe_exit_code);
  EXPECT_EQ(lines_oldest_first(*j), std::vector<std::string>{std::string(foreign_pid_marker)});
  EXPECT_FALSE(signal_job(t, 41, mox_sysmon::SysmonSignal::KILL));
  // Two checks are needed: a killed process shows as 'Z' until its parent collects it, and as '?'
  // afterwards.
  EXPECT_NE(state_of(stranger), 'Z');
  EXPECT_NE(state_of(stranger), '?') << "the stranger was killed";
  ::kill(stranger, SIGKILL);
  ::close(out[0]);
  ::close(out[1]);
}

TEST_F(MuxHandoff, EventWindowAndRefusedFiles) {
  struct Case {
    std::size_t events;
    std::int64_t rev;
    std::size_t kept;
    std::int64_t first;
  };
  // At most 512 events are kept, and the first revision is rev - kept + 1, but at least 1. So 700
  // - 512 + 1 = 189; with no events, 40 + 1 = 41, the next one to come; and 2 - 3 + 1 = 0 is
  // raised to 1.
  for (const Case c : {Case{600, 700, 512, 700 - 511}, Case{0, 40, 0, 41}, Case{3, 2, 3, 1}}) {
    locked([&] {
      mux->events.clear();
      for (std::size_t i = 0; i < c.events; ++i)
        mux->events.push_front(Job_output{static_cast<std::int64_t>(i + 1), 1, Background{}, "x", std::nullopt});
      // The count is held apart from the list, so it has to be set again after filling the list
      // directly.
      mux->event_count = mux->events.size();
      mux->rev = c.rev;
      return 0;
    });
    auto d = decode_handoff(bytes());
    ASSERT_TRUE(d) << c.events;
    EXPECT_EQ(d->events.size(), c.kept) << c.events;
    EXPECT_EQ(d->first_event_rev, c.first) << c.events;
    if (c.kept > 0) {
      EXPECT_EQ(ev_rev(d->events.front()), static_cast<std::int64_t>(c.events)) << "newest first";
    }
  }

  auto s = run("printf 'x\\n'");
  wait_exit(s.summary.id);
  auto good = bytes();
  // Finds the job entry by its command text, so the cases below can damage it without knowing the
  // offsets of the layout.
  auto job_at = good.find(std::string("printf"));
  ASSERT_NE(job_at, std::string::npos);
  struct Refusal {
    const char* what;
    std::string data;
    std::string_view message;
  };
  const Refusal refusals[] = {
      {"short", "MOXMUX", msg_bad_magic},
      {"wrong magic", "MOXMUXH2" + good.substr(8), msg_bad_magic},
      {"ends inside a job entry", good.substr(0, job_at + 3), msg_corrupt},
      {"bad output mode", [&] {
         auto d = good;
         // The mode byte follows the three strings of the first job entry.
         auto cwd_end = good.find(".", job_at) + 1;
         // 9 is not a known output mode; the file keeps its length and its other bytes, so only
         // the check of the mode can refuse it.
         d[cwd_end] = 9;
         return d;
       }(),
       msg_corrupt},
  };
  for (const auto& r : refusals) {
    auto got = restore_bytes(r.data);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().message, r.message) << r.what;
  }
  auto missing = restore_handoff_file(true, tmp.path(), true, tmp.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, std::string(msg_missing_file) + tmp.path() + "/none");
}

TEST_F(MuxHandoff, EveryCutOfAFileIsRefusedWithAReason) {
  // The script leaves a canvas and an unfinished last line, and a panel is added below, so the
  // cuts fall in many kinds of field.
  auto s = run("printf 'a\\n@canvas 100 80 #102030ff\\n@endcanvas\\nb'");
  wait_exit(s.summary.id);
  locked([&] {
    apply_ui_req_locked(*mux, true, req::Open_panel{PanelPlace::Right, mox_workspace::Layout::Half{}, "x", PanelAccent::Neutral,
                                                    PanelMode::Mono, "/p.txt", "body", false});
    return 0;
  });
  auto good = bytes();
  // Searches from the end because the extensions come last, and the same bytes could also occur
  // earlier, inside stored text.
  auto ext = good.rfind(handoff_ext_magic);
  auto ends = good.rfind(handoff_ends_magic);
  ASSERT_NE(ext, std::string::npos);
  ASSERT_NE(ends, std::string::npos);
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto d = decode_handoff(std::string_view(good).substr(0, n));
    // Cut exactly before an extension, the file is whole in an older form.
    if (n == ext || n == ends) {
      EXPECT_TRUE(d) << n;
      continue;
    }
    ASSERT_FALSE(d) << "a file cut at " << n << " of " << good.size() << " was accepted";
    // A cut within the magic can't be told from a foreign file, so it gets the bad-magic message;
    // from the full magic onward the file is recognised and counts as corrupt.
    EXPECT_EQ(d.error().message, n < handoff_magic.size() ? msg_bad_magic : msg_corrupt) << n;
  }
  EXPECT_TRUE(decode_handoff(good));
}

TEST_F(MuxHandoff, RunningJobWithoutItsPipeIsRecordedAsLost) {
  Spawn_options o;
  o.keep_stdin = true;
  auto s = run("read x", Background{}, o);
  ASSERT_TRUE(job(s.summary.id));
  // The numbers written name descriptors this process does not have.
  std::string b = locked([&] {
    // The real descriptors are set aside while the bytes are made and put back before the lock is
    // let go, so the job itself carries on. The false numbers must be released before the
    // reassignment, or Unique_fd would try to close descriptors it doesn't own.
    auto j = find_job_locked(*mux, s.summary.id);
    auto in = std::move(j->stdin_fd);
    auto out = std::move(j->stdout_fd);
    j->stdin_fd = Unique_fd(1'000'001);
    j->stdout_fd = Unique_fd(1'000'002);
    auto bytes = handoff_bytes_locked(*mux);
    (void)j->stdin_fd->release();
    (void)j->stdout_fd->release();
    j->stdin_fd = std::move(in);
    j->stdout_fd = std::move(out);
    return bytes;
  });
  auto r = restore_bytes(b);
  ASSERT_TRUE(r) << r.error().message;
  auto j = find_job_locked(**r, s.summary.id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->exit_code, lost_pipe_exit_code);
  EXPECT_TRUE(j->ended_at);
  EXPECT_FALSE(j->stdin_fd);
  EXPECT_EQ(lines_oldest_first(*j).back(), lost_pipe_marker);
  // The original job is still waiting in read x; this newline lets it finish.
  ASSERT_TRUE(write_stdin(*mux, s.summary.id, "\n", true));
}

TEST_F(MuxHandoff, FailedWritesResumeTheJobs) {
  Spawn_options o;
  o.keep_stdin = true;
  auto s = run("printf 'half-'; read x; printf 'done %s\\n' \"$x\"", Background{}, o);
  auto j = job(s.summary.id);
  // "half-" is five bytes, so once they are in, the job stands in the middle of a line, with its
  // read pending, during each failed attempt below.
  ASSERT_TRUE(eventually([&] { return locked([&] { return j->out_bytes >= 5; }); }));

  mux->hot_exec = false;
  auto no = write_handoff_file(*mux, file());
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message, msg_no_hot_exec);
  mux->hot_exec = true;

  ASSERT_TRUE(Srv_common::write_file_atomic(tmp.path() + "/blocker", "a file, not a directory"));
  // The parent of this path is a regular file, so the write fails whatever the user's permissions
  // are.
  auto bad = write_handoff_file(*mux, tmp.path() + "/blocker/h");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with(msg_write_failed)) << bad.error().message;
  EXPECT_FALSE(mux->handoff.load());

  // A thread that never lets go: the pause gives up and resumes everything.
  mux->active_writers.fetch_add(1);
  // The raised count looks like a writer that never finishes, so the pause runs into its time
  // limit. It is lowered straight after, or later hand-offs would time out as well.
  auto stuck = write_handoff_file(*mux, file());
  mux->active_writers.fetch_sub(1);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, msg_pause_timeout);
  EXPECT_FALSE(mux->handoff.load());

  ASSERT_TRUE(write_stdin(*mux, s.summary.id, "ok\n", true));
  ASSERT_EQ(wait_exit(s.summary.id), 0);
  // The text from before and after the three failures joins into one line, so no output was lost
  // or repeated.
  EXPECT_EQ(output_of(*mux, s.summary.id), "half-done ok\n");
}

TEST_F(MuxHandoff, DaemonInfoCountsJobsAndSessionPanels) {
  auto s = run("true");
  wait_exit(s.summary.id);
  locked([&] {
    mux->panels.push_back(MuxPersistedPanel{});
    return 0;
  });
  auto d = daemon_info(*mux);
  EXPECT_EQ(d.total_jobs, 1);
  EXPECT_EQ(d.running_jobs, 0);
  // The panel pushed above isn't counted until has_session is set, since without a session there
  // is nothing persisted to report.
  EXPECT_EQ(d.persisted_panels, 0);
  EXPECT_TRUE(d.can_hot_exec);
  EXPECT_EQ(d.pid, ::getpid());
  locked([&] { return mux->has_session = true; });
  EXPECT_EQ(daemon_info(*mux).persisted_panels, 1);
}

// The hand-off for real: a child process of this binary starts two jobs, writes the file and
// execs itself into the second phase, which restores and lets the jobs finish.
constexpr const char* phase_env = "MOX_TEST_HANDOFF_DIR";

// For a pipe the link text holds its inode, so equal text means the same pipe and not merely the
// same number. A job without a descriptor passes -1, which has no entry and gives "gone".
std::string fd_link(int fd) {
  std::error_code ec;
  auto l = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "gone" : l.string();
}

std::string pipe_links(MuxState& t) {
  return with_lock(t, [&] {
    std::string out;
    for (const auto& j : t.jobs)
      out += std::format("{} {} {}\n", j->id, fd_link(j->stdin_fd ? j->stdin_fd->get() : -1),
                         fd_link(j->stdout_fd ? j->stdout_fd->get() : -1));
    return out;
  });
}

// The temporary stream is closed at the end of the statement. That matters in Phase1: execv would
// discard text still in a buffer.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(MuxHandoffExec, Phase1) {
  const char* dir = std::getenv(phase_env);
  if (!dir) GTEST_SKIP() << "runs only as the child of MuxHandoffExec.TwoLiveJobsCrossAnExec";
  auto t = create(dir, true, true);
  Spawn_options o;
  o.keep_stdin = true;
  auto a = spawn(*t, o, Background{}, ".", "printf 'half-'; read x; printf 'line\\n'; exit 3", "");
  auto b = spawn(*t, o, Background{}, ".",
                 "printf '@canvas 100 80 #102030ff\\n'; read x; "
                 "printf 'RECT 1 2 30 40 0 #ff0000ff #00ff00ff\\n@endcanvas\\ndone\\n'; exit 4",
                 "");
  ASSERT_TRUE(a && b);
  // Waits for "half-" (5 bytes) and the whole @canvas line (24 characters and a newline, 25
  // bytes). The hand-off then falls inside a line of the first job and inside an open canvas of
  // the second.
  ASSERT_TRUE(eventually([&] {
    return with_lock(*t, [&] {
      return find_job_locked(*t, a->summary.id)->out_bytes >= 5 && find_job_locked(*t, b->summary.id)->out_bytes >= 25;
    });
  }));
  std::string hf = std::string(dir) + "/h.handoff";
  auto w = write_handoff_file(*t, hf);
  ASSERT_TRUE(w) << w.error().message;
  // Taken before the exec, so the parent can compare it with what Phase2 finds. Job order and ids
  // are part of the text and have to survive too.
  write_text(std::string(dir) + "/before.txt", pipe_links(*t));
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MuxHandoffExec.Phase2";
  // execv keeps the PID and the environment, so the jobs remain this process's children and Phase2
  // finds the directory variable set.
  char* argv[] = {self.data(), filter.data(), nullptr};
  ::execv(self.c_str(), argv);
  // Reached only when execv returns, which it does only on failure.
  FAIL() << "execv failed";
}

TEST(MuxHandoffExec, Phase2) {
  const char* dir = std::getenv(phase_env);
  if (!dir) GTEST_SKIP() << "runs only after MuxHandoffExec.Phase1 has exec'd";
  auto r = restore_handoff_file(true, dir, true, std::string(dir) + "/h.handoff");
  ASSERT_TRUE(r) << r.error().message;
  MuxState& t = **r;
  write_text(std::string(dir) + "/after.txt", pipe_links(t));
  std::string result;
  // Jobs are stored newest first, so walking backwards puts job 1 ahead of job 2 in the result.
  // The copied pointers keep the loop independent of changes to the list.
  for (const auto& j : std::vector<Job_ptr>(t.jobs.rbegin(), t.jobs.rend())) {
    ASSERT_TRUE(write_stdin(t, j->id, "go\n", true));
    std::optional<std::int64_t> code;
    ASSERT_TRUE(eventually([&] {
      // The exit code alone isn't enough: the reader must have stopped too, or the last lines
      // might not be in yet.
      code = with_lock(t, [&] { return j->reader_active ? std::nullopt : j->exit_code; });
      return code.has_value();
    }));
    std::string lines;
    with_lock(t, [&] {
      for (const auto& l : lines_oldest_first(*j)) lines += l + ";";
      lines += std::format(" canvases={}", j->canvases.size());
      return 0;
    });
    result += std::format("{} exit={} {}\n", j->id, *code, lines);
  }
  write_text(std::string(dir) + "/result.txt", result);
}

TEST(MuxHandoffExec, TwoLiveJobsCrossAnExec) {
  if (std::getenv(phase_env)) GTEST_SKIP() << "the child phases run this binary again";
  srv_test::Temp_dir tmp;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MuxHandoffExec.Phase1";
  std::vector<std::string> env_text{std::string(phase_env) + "=" + tmp.path(), "HOME=" + tmp.path(), "MOX_MUX_DIR=" + tmp.path()};
  std::vector<char*> envp;
  // Inherited HOME and MOX_SOCK are left out, so the child uses the temporary HOME added below and
  // can't reach a socket from the caller's environment.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("HOME=") && !std::string_view(*e).starts_with("MOX_SOCK=")) envp.push_back(*e);
  // These pointers refer to the strings in env_text, which must stay unchanged until posix_spawn
  // has been called.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exec keeps the PID, so this one status covers both phases. A skipped phase also exits with
  // 0, which is why the files are needed as proof that they ran.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child phases failed, status " << status;
  auto before = Srv_common::read_file_full(tmp.path() + "/before.txt");
  auto after = Srv_common::read_file_full(tmp.path() + "/after.txt");
  auto result = Srv_common::read_file_full(tmp.path() + "/result.txt");
  ASSERT_TRUE(before && after && result);
  EXPECT_EQ(*after, *before) << "the restored jobs hold the same pipes";
  // Equal texts alone would also pass if every pipe were missing on both sides.
  EXPECT_EQ(before->find("gone"), std::string::npos) << *before;
  // "half-" from before the exec and "line" from after it form one line, and the rectangle sent
  // afterwards still lands in the canvas opened before. Each job keeps its own exit code.
  EXPECT_EQ(*result,
            "1 exit=3 half-line; canvases=0\n"
            "2 exit=4 done; canvases=1\n");
}

}  // namespace
