#pragma once
// The in-place upgrade: pausing the job threads, the MOXMUXH1 hand-off file that carries the whole
// state and the inherited pipe numbers to the next executable, restoring from it, and the daemon
// status callers read first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mox_node_srv/mux/state.hpp"

namespace Mux {

inline constexpr int handoff_pause_ms = 1'500;
inline constexpr int handoff_poll_ms = 5;
inline constexpr std::size_t handoff_events_kept = 512;
// After the events: each job's stream ring and end offset and the panels whose body is only a
// tail, so that stream offsets and the truncation mark keep their meaning in the new process.
inline constexpr std::string_view handoff_ext_magic = "MOXMUXX1";
// After that, for each job: where its output ring ends in the whole output, so that a reader
// following the output by offset goes on at the same place in the new process; and the inherited
// descriptor of its hang-up line.
inline constexpr std::string_view handoff_ends_magic = "MOXMUXX2";
inline constexpr std::string_view lost_pipe_marker = "[mox] output pipe lost across the upgrade";
inline constexpr std::int64_t lost_pipe_exit_code = -1;
inline constexpr std::string_view foreign_pid_marker = "[mox] the job's process is not this multiplexer's child";

inline constexpr std::string_view msg_no_hot_exec = "in-place execv handoff is only supported on POSIX mux-daemon";
inline constexpr std::string_view msg_pause_timeout = "timed out pausing active job reader/writer threads";
inline constexpr std::string_view msg_write_failed = "failed writing handoff file: ";
inline constexpr std::string_view msg_missing_file = "missing handoff file: ";
inline constexpr std::string_view msg_bad_magic = "invalid handoff file magic";
inline constexpr std::string_view msg_corrupt = "corrupt handoff state payload";

struct Mux_error {
  std::string message;
  friend bool operator==(const Mux_error&, const Mux_error&) = default;
};

MuxDaemonInfo daemon_info(MuxState& t);

// Leaves the state paused (handoff set) on success; resumed on every error after the pause.
std::expected<void, Mux_error> write_handoff_file(MuxState& t, const std::string& path);
std::expected<State_ptr, Mux_error> restore_handoff_file(bool hot_exec, std::string root, bool writable,
                                                         const std::string& path);
void resume_after_failed_handoff(MuxState& t);
std::optional<Unique_fd> adopt_inherited_fd(int n);
// A restored job's PID names its process only when that process is this multiplexer's child (an
// in-place upgrade keeps the children) and started no later than the job: a stale or forged
// hand-off file naming another process would have a later stop of the job signal that process.
bool is_own_job_process(const MuxJob& j);

// The file's bytes for the state as it stands; the caller holds the state lock.
std::string handoff_bytes_locked(MuxState& t);
// One job entry with its descriptor numbers as written; nothing is adopted here.
struct Job_entry {
  Job_ptr job;
  std::int64_t stdin_fd = -1;
  std::int64_t stdout_fd = -1;
  std::int64_t hangup_fd = -1;
};
Rd<Job_entry> rd_job_entry(std::string_view b, std::size_t off);

// A hand-off file decoded without touching any descriptor: what the restore installs.
struct Handoff_contents {
  bool has_session = false;
  std::int64_t rev = 0;
  std::int64_t next_job_id = first_job_id;
  std::int64_t next_panel_id = first_panel_id;
  std::vector<MuxPersistedPanel> panels;
  std::vector<Job_entry> jobs;
  std::int64_t first_event_rev = 1;
  std::deque<MuxEvent> events;
};
std::expected<Handoff_contents, Mux_error> decode_handoff(std::string_view b);

}  // namespace Mux
