#pragma once
// The copy-job host operations: starting a copy between two connected hosts from a JSON request,
// listing, cancelling and clearing the jobs, and the announcement of a finished job on the
// daemon thread. Answers are MJVAL bytes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/vfs/file_transfer.hpp"

namespace Host_copy_ops {

using Daemon_core::DaemonCore;

struct Host_copy_request {
  std::string src_host = "local";
  std::vector<std::string> src_paths;
  std::string dst_host = "local";
  std::string dst_path = ".";
  bool overwrite = true;
  bool preserve_mode = true;
  std::vector<std::string> exclude;
  bool operator==(const Host_copy_request&) const = default;
};

inline constexpr std::string_view msg_invalid_json = "host-copy: invalid JSON request";
inline constexpr std::string_view msg_not_object = "host-copy: expected JSON object";
inline constexpr std::string_view msg_no_sources = "host-copy: no source paths selected";

std::expected<Host_copy_request, std::string> parse_host_copy_request(std::string_view json);

// The host of an alias (trimmed, any case) as the last host snapshot has it; an empty alias is
// the primary host. A leading "@" is not stripped.
Daemon_core::Host_ptr lookup_snap_host(DaemonCore& core, std::string_view alias);

// {ok true, job-id N}, or a status table with the error.
std::string host_copy_start(DaemonCore& core, std::string_view request_json);
// verb "cancel" (job id in b), "clear", anything else lists.
std::string host_copy_jobs(DaemonCore& core, std::string_view verb, std::string_view b);

// On the daemon thread, once a job has ended: refreshes the destination's open trees and tells
// the user (status line or error list).
void announce_copy_outcome(DaemonCore& core, std::int64_t job_id, const std::string& dst_alias,
                           const std::string& dst_path, const File_transfer::Result<File_transfer::CopyProgress>& r);
// "Transfer #%d complete: ..." or "Transfer #%d cancelled"; nothing for any other ending.
std::optional<std::string> copy_status_line(std::int64_t job_id, const std::string& dst_alias, const std::string& dst_path,
                                            const File_transfer::CopyProgress& p);

}  // namespace Host_copy_ops
