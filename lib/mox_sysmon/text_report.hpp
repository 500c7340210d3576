#pragma once
// The fixed-layout text page of a report, as the ps commands print it.

#include "mox_sysmon/report.hpp"
#include "mox_sysmon/signals.hpp"

#include <optional>
#include <string>

namespace mox_sysmon {

struct Atop_text_options {
  bool color = false;  // ANSI colour sequences
  int max_cpus = 4;    // processor cells on the per-processor line
  int max_disks = 3;   // device lines under the disk total
  int max_nets = 3;    // interface lines under the network total
  std::optional<std::string> filter;
  std::optional<int> pid;
  int offset = 0;  // index of the first process row to show
};

// The whole page; nothing is printed. At least one process row is shown when any matches.
std::string render_atop_text(SysmonSortKey sort, int limit, const SysmonReport& report,
                             const Atop_text_options& options = {});

}  // namespace mox_sysmon
