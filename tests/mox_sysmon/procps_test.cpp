// The local capture against procps on the same machine at the same moment, for processes this
// test starts. CPU times and resident sizes move while the tools run, hence the tolerances.

#include "mox_sysmon/query.hpp"
#include "mox_sysmon/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace mox_sysmon;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

  // Ends the process and gives the processor seconds it used over its whole life.
  double kill_and_reap() {
    rusage ru{};
    kill(pid_, SIGKILL);
    wait4(pid_, nullptr, 0, &ru);
    pid_ = -1;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }

 private:
  pid_t pid_ = -1;
};

struct Ps_row {
  int pid = 0, ppid = 0;
  char state = 0;
  long rss_kib = 0;
  long cpu_sec = 0;
  std::string user, args;
};

std::map<int, Ps_row> ps_rows(const std::vector<int>& pids) {
  std::string list;
  for (int p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  std::istringstream in(run("ps -o pid=,ppid=,state=,rss=,cputimes=,user:32=,args= -p " + list));
  std::map<int, Ps_row> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    Ps_row r;
    ls >> r.pid >> r.ppid >> r.state >> r.rss_kib >> r.cpu_sec >> r.user;
    std::getline(ls >> std::ws, r.args);
    rows[r.pid] = r;
  }
  return rows;
}

// The first line of one of the process's /proc files ("" once it is gone).
std::string proc_file(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

// The first line of a file ("" when it cannot be read).
std::string proc_file_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter of the process (0 once it is gone).
char proc_state(int pid) {
  const std::string stat = proc_file(pid, "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Whether the process is past its start, so that its resident size no longer moves: the sleeper
// waits in its sleep call, and the shell has spent a quarter second looping (its start costs a
// few milliseconds). On a loaded machine a child may still be loading well after it was spawned.
bool settled(int pid, bool sleeper) {
  if (sleeper) {
    std::istringstream call(proc_file(pid, "syscall"));
    long nr = -1;
    call >> nr;
    return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
  }
  const std::string stat = proc_file(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0;
  for (int i = 3; i <= 14 && in >> field; ++i)
    if (i == 14) utime = std::stol(field);
  return utime >= sysconf(_SC_CLK_TCK) / 4;
}

const smon_proc_t* find(const SysmonSample& s, int pid) {
  for (const auto& p : s.procs)
    if (p.pid == pid) return &p;
  return nullptr;
}

TEST(AgainstProcps, ProcessesStartedByTheTest) {
  Child sleeper({"sleep", "300"});
  Child busy({"sh", "-c", "while :; do :; done"});
  ASSERT_GT(sleeper.pid(), 0);
  ASSERT_GT(busy.pid(), 0);
  bool ready = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !ready && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    ready = settled(sleeper.pid(), true) && settled(busy.pid(), false);
  ASSERT_TRUE(ready) << "the children did not get past their start";
  // The loop is stopped before the tools look: a running one gains CPU time between the capture
  // and ps by as much as the machine's load lets it, a stopped one reads the same to both.
  ASSERT_EQ(kill(busy.pid(), SIGSTOP), 0);
  bool stopped = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !stopped && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    stopped = proc_state(busy.pid()) == 'T';
  ASSERT_TRUE(stopped) << "the loop did not stop";

  auto sample = capture_local();
  auto ps = ps_rows({sleeper.pid(), busy.pid()});
  ASSERT_TRUE(sample);
  ASSERT_EQ(ps.size(), 2u);
  for (int pid : {sleeper.pid(), busy.pid()}) {
    const smon_proc_t* p = find(*sample, pid);
    ASSERT_NE(p, nullptr) << pid;
    const Ps_row& r = ps[pid];
    EXPECT_EQ(p->ppid, r.ppid);
    EXPECT_EQ(p->ppid, getpid());
    EXPECT_EQ(p->cmdline, r.args);
    EXPECT_EQ(p->user, r.user);
    EXPECT_NEAR(static_cast<double>(p->rss_bytes) / 1024, static_cast<double>(r.rss_kib), 256);
    // ps prints whole seconds, truncated, and ran a moment after the capture.
    double cpu = static_cast<double>(p->cpu_user_ns + p->cpu_sys_ns) / 1e9;
    EXPECT_LE(cpu, static_cast<double>(r.cpu_sec) + 1.0) << p->cmdline;
    EXPECT_GE(cpu, static_cast<double>(r.cpu_sec) - 1.0) << p->cmdline;
  }
  EXPECT_EQ(find(*sample, sleeper.pid())->state, 'S');
  EXPECT_EQ(ps[sleeper.pid()].state, 'S');
  EXPECT_EQ(find(*sample, sleeper.pid())->name, "sleep");
  EXPECT_EQ(find(*sample, busy.pid())->state, ps[busy.pid()].state);
}

TEST(AgainstProcps, ReportOfTwoSamplesSeesTheBusyLoop) {
  Child sleeper({"sleep", "300"});
  Child busy({"sh", "-c", "while :; do :; done"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto a = capture_local();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto b = capture_local();
  // The kernel's own account of the loop, a moment after the second capture.
  int busy_pid = busy.pid();
  double lifetime = busy.kill_and_reap();
  ASSERT_TRUE(a && b);
  auto r = compute_report(*a, *b);
  // At least the pause between the captures; a loaded machine stretches the first capture too.
  EXPECT_GE(r.dt_sec, 0.69);
  EXPECT_LT(r.dt_sec, 5.0);
  auto rows = query_procs("while", busy_pid, SysmonSortKey::cpu, 1, r);
  ASSERT_EQ(rows.size(), 1u);
  // Not more than the kernel counted (give or take a clock tick); less only by what the loop ran
  // between its reading in the second capture and the kill, which a loaded machine stretches.
  EXPECT_LE(rows[0].cpu_time_sec, lifetime + 0.02);
  EXPECT_NEAR(rows[0].cpu_time_sec, lifetime, 0.5);
  // However loaded the machine, a loop that never sleeps uses more than a sleeper's nothing.
  EXPECT_GT(rows[0].cpu_pct, 1);
  EXPECT_LE(rows[0].cpu_pct, 100.0 * r.ncpu);
  auto quiet = query_procs(std::nullopt, sleeper.pid(), SysmonSortKey::cpu, 1, r);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_LT(quiet[0].cpu_pct, 1);
  EXPECT_EQ(r.counts.total, static_cast<int>(b->procs.size()));
}

// The three load averages as the kernel gives them; they change every five seconds.
std::string load_averages() {
  std::istringstream in(proc_file_line("/proc/loadavg"));
  std::string l1, l5, l15;
  in >> l1 >> l5 >> l15;
  return l1 + " " + l5 + " " + l15;
}

// What `free -b` says of memory and swap.
struct Free_figures {
  int64_t mem_total = 0, available = 0, swap_total = 0, swap_free = 0;
};

Free_figures free_figures() {
  std::istringstream out(run("free -b"));
  std::string line, label;
  std::getline(out, line);  // headings
  Free_figures f;
  int64_t used = 0, free_b = 0, shared = 0, cache = 0, swap_used = 0;
  out >> label >> f.mem_total >> used >> free_b >> shared >> cache >> f.available;
  out >> label >> f.swap_total >> swap_used >> f.swap_free;
  return f;
}

// Whether the value lies between the two readings taken around it, give or take the tolerance.
bool between(int64_t v, int64_t a, int64_t b, double tolerance) {
  return static_cast<double>(v) >= static_cast<double>(std::min(a, b)) - tolerance &&
         static_cast<double>(v) <= static_cast<double>(std::max(a, b)) + tolerance;
}

TEST(AgainstProcps, MachineTotals) {
  // Taken again when the kernel's update of the load averages fell between the capture and the
  // reading to compare it with: under load the update moves them by more than the tolerances.
  // Memory is read by `free` on both sides of the capture: beside other builds a link takes or
  // gives back gigabytes in the moment between two readings.
  decltype(capture_local()) s;
  std::string load_before, load_after;
  Free_figures free_before, free_after;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    load_before = load_averages();
    free_before = free_figures();
    s = capture_local();
    free_after = free_figures();
    load_after = load_averages();
  } while (load_before != load_after && std::chrono::steady_clock::now() < until);
  std::istringstream loadavg(load_after);
  long nproc = std::stol(run("nproc"));
  long online = std::stol(run("getconf _NPROCESSORS_ONLN"));
  ASSERT_TRUE(s);

  EXPECT_EQ(s->mem_total, free_after.mem_total);
  EXPECT_EQ(s->swap_total, free_after.swap_total);
  const double slack = 0.02 * static_cast<double>(free_after.mem_total);
  EXPECT_TRUE(between(s->mem_available, free_before.available, free_after.available, slack))
      << s->mem_available << " available, free said " << free_before.available << " before and "
      << free_after.available << " after";
  EXPECT_TRUE(between(s->swap_free, free_before.swap_free, free_after.swap_free,
                      0.02 * static_cast<double>(free_after.swap_total) + 1))
      << s->swap_free << " swap free, free said " << free_before.swap_free << " before and " << free_after.swap_free
      << " after";

  double l1 = 0, l5 = 0, l15 = 0;
  loadavg >> l1 >> l5 >> l15;
  EXPECT_NEAR(s->load1, l1, 0.5);
  EXPECT_NEAR(s->load5, l5, 0.2);
  EXPECT_NEAR(s->load15, l15, 0.1);

  // nproc counts the processors this process may run on; the capture counts those online.
  EXPECT_EQ(s->ncpu, online);
  EXPECT_GE(s->ncpu, nproc);
  EXPECT_EQ(static_cast<long>(s->cores.size()), std::min(online, 64L));
  EXPECT_GT(s->uptime_sec, 0);
  EXPECT_GT(s->mono_ns, 0);
}

}  // namespace
