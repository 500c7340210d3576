// Filtering, ordering and windows over the process rows of a report.

#include "mox_sysmon/query.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace mox_sysmon;

namespace {

// Arguments left out give an empty command line and the user "root", so a filter text in these
// tests can only hit the field a row sets on purpose.
ProcRow row(int pid, std::string name, std::string cmdline = "", std::string user = "root") {
  ProcRow r;
  r.pid = pid;
  r.name = std::move(name);
  r.cmdline = std::move(cmdline);
  r.user = std::move(user);
  return r;
}

// Keeps the order of the rows, so one comparison checks both which rows passed and how they were
// sorted.
std::vector<int> pids(const std::vector<ProcRow>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.pid);
  return out;
}

// "SSH" finds pid 7 by name, 8 by command line and 9 by user, without regard to case. "42" finds
// pid 42 by its number and pid 10 by its name "a42b".
TEST(ProcQuery, TextAndPidFilters) {
  SysmonReport rep;
  rep.procs = {row(42, "bash"), row(7, "sshd", "/usr/sbin/sshd -D"), row(8, "x", "OpenSSH agent"),
               row(9, "y", "", "ssh-user"), row(10, "a42b"), row(11, "four4")};
  struct Case {
    std::optional<std::string_view> text;
    std::optional<int> pid;
    std::vector<int> want;
  } cases[] = {
      {std::nullopt, std::nullopt, {7, 8, 9, 10, 11, 42}},
      {" \t\n", std::nullopt, {7, 8, 9, 10, 11, 42}},
      {"SSH", std::nullopt, {7, 8, 9}},
      {"42", std::nullopt, {10, 42}},
      {" 4 ", std::nullopt, {10, 11}},  // "4" is not pid 42: the whole text must equal the pid
      {"ssh", 8, {8}},
      {"ssh", 42, {}},
      {std::nullopt, 11, {11}},
  };
  // Text and pid must both hold: "ssh" with pid 42 leaves nothing, as the bash row fails the text.
  for (const auto& c : cases) EXPECT_EQ(pids(filter_and_sort(c.text, c.pid, SysmonSortKey::pid, rep)), c.want);
}

TEST(ProcQuery, OrderByKeyWithTieBreaks) {
  SysmonReport rep;
  ProcRow a = row(5, "a"), b = row(3, "b"), c = row(4, "c"), d = row(2, "d");
  a.cpu_time_sec = 10;
  b.cpu_time_sec = 20;
  c.cpu_time_sec = 20;
  d.cpu_pct = std::nan("");
  // Equal resident memory falls back to virtual size, so b (60) comes before a (50).
  a.rss_bytes = b.rss_bytes = 100;
  a.vsize_bytes = 50;
  b.vsize_bytes = 60;
  c.rss_bytes = 200;
  // A current rate outranks lifetime bytes: a leads with 1 B/s, then c with 9 bytes, b with 5 and
  // d with none.
  a.disk_bps = 1;
  b.disk_read_bytes = 5;
  c.disk_write_bytes = 9;
  // Traffic comes first, then the socket count, then the smaller pid: c, a, and the tied d (2) and
  // b (3).
  a.net_sockets = 2;
  c.net_bps = 0.5;
  rep.procs = {a, b, c, d};
  struct Case {
    SysmonSortKey key;
    std::vector<int> want;
  } cases[] = {
      // 0 % each: more lifetime processor time first, equal there the smaller pid; NaN last.
      {SysmonSortKey::cpu, {3, 4, 5, 2}},
      {SysmonSortKey::mem, {4, 3, 5, 2}},
      {SysmonSortKey::disk, {5, 4, 3, 2}},
      {SysmonSortKey::net, {4, 5, 2, 3}},
      {SysmonSortKey::pid, {2, 3, 4, 5}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pids(filter_and_sort(std::nullopt, std::nullopt, c.key, rep)), c.want) << sort_key_name(c.key);
  // A row must compare equal to itself, or a sort using this comparison has no valid order.
  EXPECT_EQ(compare_proc(SysmonSortKey::pid, a, a), 0);
}

SysmonReport numbered(int n) {
  SysmonReport rep;
  for (int i = 0; i < n; ++i) rep.procs.push_back(row(1000 + i, "p"));
  return rep;
}

// A limit of 0 is raised to 1, and one above the row count returns what there is. With no match
// the result stays empty even so.
TEST(ProcQuery, FirstRows) {
  auto rep = numbered(10);
  EXPECT_EQ(query_procs(std::nullopt, std::nullopt, SysmonSortKey::pid, 0, rep).size(), 1u);
  EXPECT_EQ(query_procs(std::nullopt, std::nullopt, SysmonSortKey::pid, 500, rep).size(), 10u);
  EXPECT_TRUE(query_procs("nothing", std::nullopt, SysmonSortKey::pid, 0, rep).empty());
}

// The start is pulled back so that the last window is full: offset 95 with limit 20 of 100 rows
// starts at 80. A negative offset becomes 0 and a limit of 0 becomes 1. The largest int as limit
// must not overflow when it is combined with the offset.
TEST(ProcQuery, Windows) {
  struct Case {
    int n, offset, limit;
    int start;
    size_t rows;
  } cases[] = {{100, 95, 20, 80, 20}, {100, -5, 20, 0, 20}, {7, 3, 20, 0, 7},
               {0, 4, 20, 0, 0},      {100, 10, 0, 10, 1},  {100, 30, 20, 30, 20}, {100, 5, 2147483647, 0, 100}};
  for (const auto& c : cases) {
    auto w = query_proc_window(std::nullopt, std::nullopt, SysmonSortKey::pid, c.offset, c.limit, numbered(c.n));
    EXPECT_EQ(w.total, c.n);
    EXPECT_EQ(w.start, c.start) << c.n << " " << c.offset;
    ASSERT_EQ(w.rows.size(), c.rows);
    if (!w.rows.empty()) {
      // Pids run from 1000 in row order, so the first pid proves that the rows really begin at the
      // reported start.
      EXPECT_EQ(w.rows[0].pid, 1000 + c.start);
    }
  }
}

}  // namespace
