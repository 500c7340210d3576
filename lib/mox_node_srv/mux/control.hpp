#pragma once
// Job control and panel session calls: signalling a job or a panel's jobs with every process
// they started, the session a reattaching desktop reads, and the sync of its panel list.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mox_node_srv/mux/state.hpp"
#include "mox_sysmon/signals.hpp"

namespace Mux {

bool has_running_jobs(MuxState& t);
MuxSession get_session(MuxState& t);

struct Sync_answer {
  std::int64_t rev = 0;
  bool full_sync_needed = false;
};
Sync_answer sync_panels_with_delta(MuxState& t, const std::optional<std::vector<std::int64_t>>& ids, bool seed,
                                   bool merge_outputs, const std::vector<MuxPersistedPanel>& panels);
std::int64_t sync_panels(MuxState& t, bool seed, bool merge_outputs, const std::vector<MuxPersistedPanel>& panels);
// Ends the panel's jobs (end_panel_jobs) and drops its record.
std::int64_t close_panel(MuxState& t, std::int64_t panel_id);
void reset_session(MuxState& t);

struct Proc_link {
  int pid = 0;
  int ppid = 0;
};
// Descendants of pid in the snapshot, deepest level first, each level in snapshot order.
std::vector<int> collect_children(int pid, const std::vector<Proc_link>& snapshot);
// The start time of a process in clock ticks since boot, as /proc/PID/stat gives it.
std::optional<std::uint64_t> process_start_time(int pid);

struct Seen_process {
  int pid = 0;
  std::optional<std::uint64_t> start_time;
};
// Sends sig to each process, in order, that is still the one seen: a process whose start time is
// unknown or has changed (the pid was reused) is skipped. Results are ignored.
void signal_if_unchanged(const std::vector<Seen_process>& procs, mox_sysmon::SysmonSignal sig);

// Signals pid's process group when pid leads one of its own, every descendant (deepest first),
// then pid itself, whose result is the answer. A
// descendant is signalled only while it is still the process the snapshot saw, so a pid reused
// in between is left alone.
std::expected<void, mox_sysmon::SignalError> signal_process_tree_best_effort(std::int64_t pid,
                                                                             mox_sysmon::SysmonSignal sig);
std::expected<void, std::string> signal_job(MuxState& t, std::int64_t id, mox_sysmon::SysmonSignal sig);
int signal_panel_jobs(MuxState& t, std::int64_t panel_id, mox_sysmon::SysmonSignal sig);

// How every process the multiplexer ends is ended, with all it started: SIGTERM now, SIGKILL to
// whatever of it is still there after Srv_common::end_grace (child_end.hpp), so that a program
// that ignores SIGTERM still goes. Returns at once: the grace runs on one of the multiplexer's
// threads, which its close joins.
void end_process_trees(MuxState& t, const std::vector<std::int64_t>& pids);
std::expected<void, std::string> end_job(MuxState& t, std::int64_t id);
// The running jobs that write to the panel; how many.
int end_panel_jobs(MuxState& t, std::int64_t panel_id);

}  // namespace Mux
