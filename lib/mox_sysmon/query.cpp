/*
 * Every query here runs the same two stages: filter the report's rows and stable-sort them as
 * pointers, then copy out the range asked for. The pointers refer to the caller's report, so it
 * must stay alive and unmodified until the query returns, while the returned rows are independent
 * copies. Ordering falls through from the chosen key to a secondary value and at last to the pid,
 * so equal loads do not make rows swap places between samples.
 */
#include "mox_sysmon/query.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace mox_sysmon {
namespace {


using mox_workspace::trim;

// Folds ASCII letters alone and ignores the locale, so bytes of multi-byte UTF-8 characters pass
// unchanged and compare exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  // Without this return a longer needle would still fail the loop condition; it just ends early.
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Both filters must hold when both are given. Text that is blank after trimming matches every row,
// like no text at all.
bool passes(const ProcRow& r, std::optional<std::string_view> text, std::optional<int> pid) {
  if (pid && r.pid != *pid) return false;
  if (!text) return true;
  std::string_view t = trim(*text);
  if (t.empty()) return true;
  // The pid is compared whole: "12" finds pid 12 but not 123, unless "12" also occurs in that
  // row's name, command line or user.
  return contains_ci(r.name, t) || contains_ci(r.cmdline, t) || contains_ci(r.user, t) ||
         t == std::to_string(r.pid);
}

// Larger first; a value that is not a number ties with another such and comes after every number.
int desc(double a, double b) {
  // A plain comparison would make NaN equal to every number, which breaks the strict weak ordering
  // that the sort requires.
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a > b ? -1 : (a < b ? 1 : 0);
}

template <typename T>
int desc_int(T a, T b) {
  return a > b ? -1 : (a < b ? 1 : 0);
}

}  // namespace

int compare_proc(SysmonSortKey key, const ProcRow& a, const ProcRow& b) {
  int c = 0;
  switch (key) {
    case SysmonSortKey::cpu:
      c = desc(a.cpu_pct, b.cpu_pct);
      if (c == 0) c = desc(a.cpu_time_sec, b.cpu_time_sec);
      break;
    case SysmonSortKey::mem:
      c = desc_int(a.rss_bytes, b.rss_bytes);
      if (c == 0) c = desc_int(a.vsize_bytes, b.vsize_bytes);
      break;
    case SysmonSortKey::disk:
      c = desc(a.disk_bps, b.disk_bps);
      // Summed in unsigned arithmetic: hostile lifetime totals must not overflow a signed add.
      if (c == 0)
        c = desc_int(static_cast<uint64_t>(a.disk_read_bytes) + static_cast<uint64_t>(a.disk_write_bytes),
                     static_cast<uint64_t>(b.disk_read_bytes) + static_cast<uint64_t>(b.disk_write_bytes));
      break;
    case SysmonSortKey::net:
      c = desc(a.net_bps, b.net_bps);
      if (c == 0) c = desc_int(a.net_sockets, b.net_sockets);
      break;
    // Leaves c at 0, so the pid comparison below decides and this key sorts ascending, unlike the
    // others.
    case SysmonSortKey::pid: break;
  }
  if (c != 0) return c;
  return a.pid < b.pid ? -1 : (a.pid > b.pid ? 1 : 0);
}

namespace {

// The rows that pass, in order, as pointers into the report: a monitor asks for a few rows of
// a thousand processes at every sample, and only those few are copied.
std::vector<const ProcRow*> passing_in_order(std::optional<std::string_view> text, std::optional<int> pid,
                                             SysmonSortKey key, const SysmonReport& report) {
  std::vector<const ProcRow*> rows;
  rows.reserve(report.procs.size());
  for (const auto& r : report.procs)
    if (passes(r, text, pid)) rows.push_back(&r);
  // The comparator must be strict, hence < 0; rows that compare equal keep the report's order.
  std::stable_sort(rows.begin(), rows.end(),
                   [key](const ProcRow* a, const ProcRow* b) { return compare_proc(key, *a, *b) < 0; });
  return rows;
}

std::vector<ProcRow> copies(std::vector<const ProcRow*>::const_iterator from,
                            std::vector<const ProcRow*>::const_iterator to) {
  std::vector<ProcRow> out;
  out.reserve(static_cast<size_t>(to - from));
  for (; from != to; ++from) out.push_back(**from);
  return out;
}

}  // namespace

std::vector<ProcRow> filter_and_sort(std::optional<std::string_view> text, std::optional<int> pid,
                                     SysmonSortKey key, const SysmonReport& report) {
  auto rows = passing_in_order(text, pid, key, report);
  return copies(rows.begin(), rows.end());
}

std::vector<ProcRow> query_procs(std::optional<std::string_view> text, std::optional<int> pid,
                                 SysmonSortKey key, int limit, const SysmonReport& report) {
  auto rows = passing_in_order(text, pid, key, report);
  // A limit of 0 or -5 still yields one row if any matched.
  size_t n = std::min(rows.size(), static_cast<size_t>(std::max(1, limit)));
  return copies(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
}

ProcWindow query_proc_window(std::optional<std::string_view> text, std::optional<int> pid,
                             SysmonSortKey key, int offset, int limit, const SysmonReport& report) {
  int lim = std::max(1, limit);
  auto all = passing_in_order(text, pid, key, report);
  ProcWindow w;
  w.total = static_cast<int>(all.size());
  // With 10 matches, a limit of 4 and an offset of 8, start becomes min(8, 6) = 6 and rows 6 to 9
  // are shown. A negative offset, or fewer matches than the limit, gives 0.
  w.start = std::max(0, std::min(offset, std::max(0, w.total - lim)));
  int end = w.start + std::min(lim, w.total - w.start);  // no start + lim: lim may be INT_MAX
  w.rows = copies(all.begin() + w.start, all.begin() + end);
  return w;
}

}  // namespace mox_sysmon
