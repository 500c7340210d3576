#pragma once
// Filter, order and cut the process rows of a report, the same way for every display of them.

#include "mox_sysmon/report.hpp"
#include "mox_sysmon/signals.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace mox_sysmon {

struct ProcWindow {
  int total = 0;  // rows that passed the filter
  int start = 0;  // index of the first shown row among them
  std::vector<ProcRow> rows;
};

// Negative when a comes first, positive when b does, 0 when key and every tie-break are equal.
int compare_proc(SysmonSortKey key, const ProcRow& a, const ProcRow& b);

std::vector<ProcRow> filter_and_sort(std::optional<std::string_view> text, std::optional<int> pid,
                                     SysmonSortKey key, const SysmonReport& report);

// The first max(1, limit) matching rows.
std::vector<ProcRow> query_procs(std::optional<std::string_view> text, std::optional<int> pid,
                                 SysmonSortKey key, int limit, const SysmonReport& report);

// One page of matching rows; the offset is pulled back so that the last page is full.
ProcWindow query_proc_window(std::optional<std::string_view> text, std::optional<int> pid,
                             SysmonSortKey key, int offset, int limit, const SysmonReport& report);

}  // namespace mox_sysmon
