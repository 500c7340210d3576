#pragma once
// The read-only +Job:N log panels: the text they show of one multiplexer job, and keeping what
// their header says true once the job has ended, or has gone with the multiplexer that ran it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

// The state a log names for a job its host's multiplexer no longer has.
inline constexpr std::string_view job_gone_state = "ENDED";
inline constexpr std::string_view job_gone_note = "its job ended with the multiplexer that ran it";

std::string job_state_text(const std::optional<std::int64_t>& exit_code);
// The log of a job: its header, then the output its multiplexer still holds, preceded by how many
// bytes it wrote before that when the multiplexer holds only its newest.
std::string job_log_body(const Mux::Job_output_tail& t, std::string_view host_label);

// What a log's header line names of its job.
struct Job_log_head {
  std::int64_t job_id = 0;
  std::string state;
  std::int64_t pid = 0;
  std::string command;
};
std::optional<Job_log_head> read_job_log_head(std::string_view body);
// The log with the state in its header replaced; the text unchanged when it has no such header.
std::string with_job_log_state(std::string_view body, std::string_view state);

// A job of the host ended: its open log, when it is that job's, says how.
void show_job_log_exit(DaemonApps& apps, const HostContext& ctx, std::int64_t job_id, std::int64_t exit_code);
// A log panel a profile brought back, with the text it was dumped with: the host's job N now when
// it is still the process the log names, else that text, marked ended and kept apart from a new
// job N. The completion runs on the daemon thread once the panel shows it.
void recheck_job_log(DaemonApps& apps, const Host_ptr& ctx, std::int64_t panel_id, std::string body,
                     std::function<void()> done);

// The host's job logs read again whole once it is connected again or reattached, given its
// multiplexer's session as the events from the host start after it: what its jobs printed while
// this desktop had no link to it would be missing from them otherwise, and what they print while
// the logs are read is neither lost nor shown twice.
void refill_job_logs(DaemonApps& apps, const Host_ptr& ctx, const Mux::MuxSession& session);
// Whether an output event's text goes on its job's log as it comes (daemon thread): not while a
// refill holds it for its read, nor when the read has it already.
bool take_job_log_output(DaemonCore& core, const std::string& alias, const Mux::Job_output& o);
// The refills of a host whose events can no longer be counted (its event backlog was cut).
void drop_job_log_refills(DaemonCore& core, const std::string& alias);

}  // namespace Daemon_apps
