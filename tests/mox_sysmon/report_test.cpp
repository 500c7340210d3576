// Reports from two samples: intervals, rates, clamps, matching of older entries, and the text page
// of two fixed samples against its golden text.

#include "mox_sysmon/report.hpp"
#include "mox_sysmon/text_report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include "sysmon_fixture.hpp"
#include "test_paths.hpp"

using namespace mox_sysmon;

namespace {

// One second in nanoseconds, the unit of the monotonic clock and of the processor times in a
// sample.
constexpr int64_t S = 1000000000;

using sysmon_test::fixture;

smon_proc_t proc(int pid, std::string name, int64_t user_ns, int64_t sys_ns = 0) {
  smon_proc_t p;
  p.pid = pid;
  p.state = 'S';
  p.name = std::move(name);
  p.cpu_user_ns = user_ns;
  p.cpu_sys_ns = sys_ns;
  return p;
}

// With no older sample the interval is the uptime, but at least 1 s. With one it is the difference
// of the monotonic clocks: 2,000,000 ns gives 0.002 s. A difference of zero or less gives 1 s, and
// a tiny one is raised to 0.0001 s, so no rate is divided by zero or blown up.
TEST(ComputeReport, Interval) {
  struct Case {
    bool have_older;
    int64_t older_mono, newer_mono;
    double uptime, want;
  } cases[] = {
      {false, 0, 0, 0.5, 1.0},          {false, 0, 0, 250.0, 250.0},
      {true, 5 * S, 5 * S, 9, 1.0},     {true, 6 * S, 5 * S, 9, 1.0},
      {true, 0, 2000000, 9, 0.002},     {true, 0, 50000, 9, 0.0001},
  };
  for (const auto& c : cases) {
    SysmonSample a, b;
    a.mono_ns = c.older_mono;
    b.mono_ns = c.newer_mono;
    b.uptime_sec = c.uptime;
    auto r = compute_report(c.have_older ? std::optional(a) : std::nullopt, b);
    EXPECT_DOUBLE_EQ(r.dt_sec, c.want) << c.older_mono << " " << c.newer_mono;
  }
}

// The uptime of 0.5 s is raised to 1 s, so 4096 bytes read become 4096 B/s. Busy time, operations
// and the process's disk rate stay 0 here, although their counters are not zero.
TEST(ComputeReport, WithoutOlderSampleRatesAreSinceBoot) {
  SysmonSample b;
  b.uptime_sec = 0.5;
  b.ncpu = 2;
  b.disks = {{"sda", 3, 4096, 0, 0, 100}};
  // 1.5 s of user and 1 s of system time make 2.5 s in the 1 s interval.
  smon_proc_t p = proc(10, "p", 3 * S / 2, S);
  p.disk_read_bytes = 1 << 20;
  b.procs = {p};
  auto r = compute_report(std::nullopt, b);
  ASSERT_EQ(r.disks.size(), 1u);
  EXPECT_DOUBLE_EQ(r.disks[0].read_bps, 4096);
  EXPECT_DOUBLE_EQ(r.disks[0].busy_pct, 0);
  EXPECT_DOUBLE_EQ(r.disks[0].read_ops_per_sec, 0);
  EXPECT_DOUBLE_EQ(r.procs[0].disk_read_bps, 0);
  EXPECT_DOUBLE_EQ(r.procs[0].cpu_pct, 200);  // 250 % of lifetime, capped at 100 × ncpu
  EXPECT_DOUBLE_EQ(r.ctxt_per_sec, 0);
}

TEST(ComputeReport, ProcessorUsage) {
  SysmonSample a, b;
  a.mono_ns = 0;
  b.mono_ns = S;
  a.agg_cpu = {10, 10, 10, 10, 10, 10, 10};
  // No counter moved between the samples, so the sum of the differences is 0. That must read as
  // fully idle instead of dividing by zero.
  b.agg_cpu = a.agg_cpu;
  // Core 0 gains 30 user, 10 nice and 60 idle ticks, so 40 of 100 are busy. Core 1 gains only 40
  // idle ticks once its falling user counter is taken as 0. Core 5 has 1 busy tick of 4 since
  // boot, which is 25 %.
  a.cores = {{0, {0, 0, 0, 100, 0, 0, 0}}, {1, {50, 0, 0, 100, 0, 0, 0}}};
  // Core 0 went busy; core 1's user counter went down (counts 0); core 5 is new (since boot).
  b.cores = {{0, {30, 10, 0, 160, 0, 0, 0}}, {1, {20, 0, 0, 140, 0, 0, 0}}, {5, {1, 0, 0, 3, 0, 0, 0}}};
  auto r = compute_report(a, b);
  EXPECT_DOUBLE_EQ(r.cpu.idle_pct, 100);
  EXPECT_DOUBLE_EQ(r.cpu.busy_pct, 0);
  EXPECT_DOUBLE_EQ(r.cpu.user_pct, 0);
  ASSERT_EQ(r.per_cpu.size(), 3u);
  // The first member of the pair is the core's own number, not its place in the list.
  EXPECT_EQ(r.per_cpu[2].first, 5);
  EXPECT_DOUBLE_EQ(r.per_cpu[0].second.user_pct, 40);  // user and nice together
  EXPECT_DOUBLE_EQ(r.per_cpu[0].second.busy_pct, 40);
  EXPECT_DOUBLE_EQ(r.per_cpu[1].second.user_pct, 0);
  EXPECT_DOUBLE_EQ(r.per_cpu[1].second.idle_pct, 100);
  EXPECT_DOUBLE_EQ(r.per_cpu[2].second.busy_pct, 25);
}

// Used memory is total minus available, never below 0: 1000 - 250 = 750, or 75 %. Swap works the
// same way: 300 of 400 is 75 %. A total of zero or less gives 0 % instead of a division by zero.
TEST(ComputeReport, Memory) {
  struct Case {
    int64_t total, available, swap_total, swap_free;
    int64_t used;
    double used_pct, swap_pct;
  } cases[] = {
      {1000, 250, 400, 100, 750, 75, 75},
      {1000, 5000, 0, 7, 0, 0, 0},  // more available than total; no swap
      {0, 0, -5, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SysmonSample b;
    b.mem_total = c.total;
    b.mem_available = c.available;
    b.swap_total = c.swap_total;
    b.swap_free = c.swap_free;
    smon_proc_t p = proc(2, "p", 0);
    p.rss_bytes = 100;
    b.procs = {p};
    auto r = compute_report(std::nullopt, b);
    EXPECT_EQ(r.mem.used, c.used);
    EXPECT_DOUBLE_EQ(r.mem.used_pct, c.used_pct);
    EXPECT_DOUBLE_EQ(r.mem.swap_pct, c.swap_pct);
    EXPECT_GE(r.mem.swap_free, 0);
    // The process holds 100 bytes, so with a total of 1000 it has 10 %.
    EXPECT_DOUBLE_EQ(r.procs[0].mem_pct, c.total > 0 ? 100.0 * 100 / c.total : 0);
  }
}

TEST(ComputeReport, DisksAndInterfaces) {
  SysmonSample a, b;
  a.mono_ns = 0;
  b.mono_ns = S;
  a.disks = {{"sda", 0, 0, 0, 0, 0}, {"sdb", 0, 100, 0, 0, 0}, {"sdc", 0, 0, 0, 0, 0}};
  b.disks = {{"sda", 0, 0, 0, 0, 1500}, {"sdb", 0, 50, 0, 0, 0}, {"sdc", 0, 0, 0, 0, 0}, {"new", 9, 9999, 9, 9999, 9}};
  // The two samples list the interfaces in opposite order, so they have to be matched by name and
  // not by position.
  a.nets = {{"lo", true, 0, 0, 0, 0, 0, 0}, {"eth0", false, 0, 0, 0, 0, 0, 0}};
  b.nets = {{"eth0", false, 1000000, 10, 1, 0, 0, 2}, {"lo", true, 10000000, 0, 0, 0, 0, 0}};
  auto r = compute_report(a, b);
  ASSERT_EQ(r.disks.size(), 4u);
  // All idle: the sample's order stays; sda busy 1.5 s in 1 s is clamped.
  EXPECT_EQ(r.disks[0].name, "sda");
  EXPECT_DOUBLE_EQ(r.disks[0].busy_pct, 100);
  EXPECT_DOUBLE_EQ(r.disks[1].read_bps, 0);  // counter went down
  EXPECT_EQ(r.disks[3].name, "new");
  EXPECT_DOUBLE_EQ(r.disks[3].read_bps, 0);  // new device while an older sample exists
  // Only the rate of a new device is held at 0; its lifetime counter is still passed on. New cores
  // and new processes differ: they are counted from their start.
  EXPECT_EQ(r.disks[3].read_bytes, 9999);
  ASSERT_EQ(r.nets.size(), 2u);
  // The newer sample has eth0 first, so the report has put the interface with more traffic ahead.
  EXPECT_EQ(r.nets[0].name, "lo");
  EXPECT_DOUBLE_EQ(r.net_rx_bps, 1000000);  // loopback left out of the totals
  EXPECT_DOUBLE_EQ(r.net_pps, 10);
  // Errors and drops of both directions are added: 1 + 2 in one second.
  EXPECT_DOUBLE_EQ(r.nets[1].err_per_sec, 3);

  b.nets = {{"lo", true, 10000000, 0, 0, 0, 0, 0}};
  EXPECT_DOUBLE_EQ(compute_report(a, b).net_rx_bps, 10000000);  // alone, loopback counts
}

// The interval is 1 s on 4 processors, so a process can reach at most 400 %. Pid 10 used 3.5 s and
// shows 350 %; pid 20 used 6 s and is capped. Pid 30 has another name than before, so its old
// entry must not serve as the base.
TEST(ComputeReport, ProcessesMatchedByPidAndName) {
  SysmonSample a, b;
  a.mono_ns = 0;
  b.mono_ns = S;
  a.ncpu = b.ncpu = 4;
  smon_proc_t reused = proc(30, "old", 0);
  smon_proc_t reused_new = proc(30, "new", S / 2);
  reused_new.disk_read_bytes = 2048;
  smon_proc_t stopped = proc(40, "stopped", 0);
  stopped.state = 'T';
  smon_proc_t idle = proc(41, "idle", 0);
  idle.state = 'I';
  a.procs = {proc(10, "four", 0), proc(20, "six", 0), reused, proc(50, "shrunk", 5 * S)};
  b.procs = {proc(10, "four", 3 * S, S / 2), proc(20, "six", 6 * S), reused_new, proc(50, "shrunk", S), stopped, idle};
  auto r = compute_report(a, b);
  ASSERT_EQ(r.procs.size(), 6u);
  EXPECT_DOUBLE_EQ(r.procs[0].cpu_pct, 350);
  EXPECT_DOUBLE_EQ(r.procs[1].cpu_pct, 400);
  EXPECT_DOUBLE_EQ(r.procs[2].cpu_pct, 50);  // recycled pid: its whole life counts
  EXPECT_DOUBLE_EQ(r.procs[2].disk_read_bps, 2048);
  // The processor time fell from 5 s to 1 s under the same name, so the difference counts as 0
  // while the lifetime value still shows 1 s.
  EXPECT_DOUBLE_EQ(r.procs[3].cpu_pct, 0);
  EXPECT_DOUBLE_EQ(r.procs[3].cpu_time_sec, 1);
  EXPECT_EQ(r.counts.total, 6);
  EXPECT_EQ(r.counts.sleeping, 5);  // "T" counts only in the total, "I" as sleeping
  EXPECT_DOUBLE_EQ(r.sys_cpu_sec, 0.5);
  // The sum takes the uncapped seconds: pid 20 adds its full 6 s although its own row stops at 400
  // %.
  EXPECT_DOUBLE_EQ(r.user_cpu_sec, 3 + 6 + 0.5);
}

// A kernel worker's name changes behind the first dash with the queue it serves, so only the part
// before it has to agree. This holds just for processes with no virtual memory, the mark of a
// kernel thread. When the match holds, only the new 0.1 s counts and gives 10 %; without it all
// 2.1 s count and give 210 %.
TEST(ComputeReport, AKernelWorkerKeepsItsRateWhenItTakesAnotherQueue) {
  struct Case {
    const char* older;
    const char* newer;
    int64_t vsize;
    double cpu_pct;  // 2 s of life before, 2.1 s after a 1 s interval
  };
  const Case cases[] = {
      {"kworker/0:1-events", "kworker/0:1-mm_percpu_wq", 0, 10},
      {"kworker/u16:3-flush-8:0", "kworker/u16:3", 0, 10},
      {"kworker/0:1-events", "kworker/0:2-events", 0, 210},  // another worker
      {"kworker/0:1-a", "kworker/0:1-b", 4096, 210},         // a user program named so
  };
  for (const auto& c : cases) {
    SysmonSample a, b;
    a.mono_ns = 0;
    b.mono_ns = S;
    a.ncpu = b.ncpu = 4;
    smon_proc_t before = proc(7, c.older, 2 * S), after = proc(7, c.newer, 2 * S + S / 10);
    before.vsize_bytes = after.vsize_bytes = c.vsize;
    a.procs = {before};
    b.procs = {after};
    auto r = compute_report(a, b);
    ASSERT_EQ(r.procs.size(), 1u);
    // A tenth of a second has no exact binary form, hence the tolerance.
    EXPECT_NEAR(r.procs[0].cpu_pct, c.cpu_pct, 1e-9) << c.older << " -> " << c.newer;
  }
}

// Names, users and command lines can be chosen by whoever starts a process, and a terminal would
// obey escape sequences in them. Control bytes become spaces; C1 controls and bytes that are not
// UTF-8 become question marks.
TEST(ComputeReport, TextFromTheObservedMachineIsMadeSafe) {
  SysmonSample b;
  b.hostname = "h\x1b]0;x\x07";
  smon_proc_t p = proc(2, "n\x1b[2J", 0);
  // The literal is split because a hex escape takes every hex digit that follows and would swallow
  // the "31".
  p.cmdline = "c\xc2\x9b" "31m\xff";
  p.user = "u\r";
  b.procs = {p};
  b.disks = {{"d\x1b", 0, 0, 0, 0, 0}};
  b.nets = {{"e\x7f", false, 0, 0, 0, 0, 0, 0}};
  auto r = compute_report(std::nullopt, b);
  EXPECT_EQ(r.hostname, "h ]0;x ");
  EXPECT_EQ(r.procs[0].name, "n [2J");
  EXPECT_EQ(r.procs[0].cmdline, "c?31m?");
  EXPECT_EQ(r.procs[0].user, "u ");
  EXPECT_EQ(r.disks[0].name, "d ");
  EXPECT_EQ(r.nets[0].name, "e ");
}

// Builds the report afresh for each test, as GoogleTest makes a new fixture object every time.
class Golden_page : public ::testing::Test {
 protected:
  SysmonReport report;
  void SetUp() override {
    // The page prints local wall time, so the golden text only matches in a fixed zone. tzset
    // makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    auto a = decode_raw_sample(fixture("older.smon"));
    auto b = decode_raw_sample(fixture("newer.smon"));
    // Must come before b is dereferenced. A fatal failure in SetUp also keeps the test body from
    // running on an empty report.
    ASSERT_TRUE(a && b);
    report = compute_report(a, *b);
  }
};

// Colour is off unless asked for, so a page made with default options must hold no escape byte at
// all.
TEST_F(Golden_page, PlainPageSortedByCpu) {
  std::string page = render_atop_text(SysmonSortKey::cpu, 20, report);
  EXPECT_EQ(page, fixture("report_cpu.txt"));
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
}

TEST_F(Golden_page, ColourPageFilteredScrolledAndSortedByMemory) {
  Atop_text_options o;
  o.color = true;
  // The blanks around the name are trimmed before matching.
  o.filter = " alice ";
  o.offset = 1;
  o.max_cpus = 2;
  o.max_disks = 1;
  o.max_nets = 1;
  std::string page = render_atop_text(SysmonSortKey::mem, 2, report, o);
  EXPECT_EQ(page, fixture("report_mem_alice_color.txt"));
  // Every escape sequence on the page is one of ours: a colour select or the reset.
  for (size_t i = page.find('\x1b'); i != std::string::npos; i = page.find('\x1b', i + 1)) {
    size_t m = page.find('m', i);
    ASSERT_NE(m, std::string::npos);
    // Takes the bytes after the escape up to and including the closing "m", such as "[0m".
    std::string seq = page.substr(i + 1, m - i);
    EXPECT_TRUE(seq == "[0m" || seq == "[1;36m" || seq == "[1;97m" || seq == "[90m" || seq == "[32m" ||
                seq == "[33m" || seq == "[1;31m" || seq == "[48;5;235;97;1m")
        << seq;
  }
  // The coloured title is 110 bytes once its escape sequences are removed.
  std::string first = page.substr(0, page.find('\n'));
  // The two sequences take 16 and 4 bytes, so the raw line is 130 bytes long.
  EXPECT_EQ(first.size() - std::string("\x1b[48;5;235;97;1m\x1b[0m").size(), 110u);
}

}  // namespace
