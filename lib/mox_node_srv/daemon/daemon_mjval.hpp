#pragma once
// The Janet values the workspace answers host operations with: keyed MJVAL writers, one encoder
// per kind of answer, the argument splitters, and a host-operation handler for a control server
// that runs without a workspace daemon (local host only).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/daemon/workspace_fonts.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_sysmon/report.hpp"
#include "mox_sysmon/signals.hpp"
#include "mox_workspace/canvas.hpp"

namespace Daemon_mjval {

// A key and the deferred writer of its one value.
struct Mjval {
  std::string key;
  std::function<void(std::string&)> write;
};
Mjval mj_s(std::string key, std::string value);
Mjval mj_b(std::string key, bool value);
Mjval mj_i(std::string key, long long value);
Mjval mj_i64(std::string key, std::int64_t value);
Mjval mj_f(std::string key, double value);

// The whole MJVAL encoding of true, for handlers that only acknowledge.
inline constexpr std::string_view mjval_true = "\x02";
inline constexpr int sysmon_max_procs = 128;
inline constexpr std::int64_t host_read_cap = 8'388'608;
inline constexpr int host_write_mode = 0644;
inline constexpr std::string_view msg_unknown_sub_op = "unknown host_op sub_op";

struct Host_entry {
  std::string alias, endpoint, root, badge;
  bool is_local = false;
  std::string transport, build_id, staged_id;
  int running_jobs = 0;
};
using Alias_endpoint = std::pair<std::string, std::string>;

std::string encode_sysmon_mjval(mox_sysmon::SysmonSortKey sort, std::string_view filter,
                                const mox_sysmon::SysmonReport& report);
std::string encode_mux_jobs_mjval(std::string_view host, std::string_view badge, bool is_remote,
                                  std::string_view daemon_build, std::string_view staged_build,
                                  const std::vector<Mux::MuxJobSummary>& jobs);
std::string encode_dir_entries_mjval(const std::vector<Srv_common::Dir_entry>& entries);
std::string encode_exec_mjval(int exit_code, std::string_view output);
std::string encode_read_mjval(std::string_view path, std::string_view content);
std::string encode_write_mjval(std::string_view path, std::int64_t bytes);
std::string encode_agents_mjval(std::string_view host, const std::vector<std::string>& agents);
std::string encode_ok_err_mjval(const std::expected<void, std::string>& outcome);
// Endpoints are written without a node's bearer token: scripts never see it.
std::string encode_hosts_mjval(std::string_view primary, Srv_common::Theme theme, const std::vector<Host_entry>& connected,
                               const std::vector<Alias_endpoint>& connecting,
                               const std::vector<Alias_endpoint>& saved_offline, std::string_view remote_hint,
                               const std::vector<std::string>& local_agents,
                               const std::vector<Workspace_cfg::FontFamily>& fonts);
std::string encode_profiles_mjval(std::string_view active, std::string_view dir, const std::vector<std::string>& saved);

// (job status text, target text) of a multiplexer job.
std::string job_status_text(const Mux::MuxJobSummary& j);
std::string job_target_text(const Mux::MuxJobSummary& j);
std::string_view font_role_word(Workspace_cfg::FontRole r);

std::optional<std::pair<std::string, std::string>> split_tab2(std::string_view text);
std::pair<std::string, std::string> split_nul2(std::string_view text);

// The image as a canvas with its caption (the panel-image layout); none when it cannot be decoded.
std::optional<mox_workspace::Canvas> build_image_canvas(std::optional<Srv_common::Theme> theme, std::optional<int> id,
                                                        std::optional<int> max_w, std::optional<int> max_h,
                                                        std::string_view caption, std::string_view bytes);
inline constexpr int emit_canvas_timeout_ms = 1500;
// Shows the canvas in the panel that started this program (MOX_SOCK, MOX_PANEL_ID, MOX_ANCHOR_ID),
// else prints its text form on standard output.
void emit_canvas_to_env_or_stdout(const mox_workspace::Canvas& canvas);

using Capture_fn = std::function<std::expected<mox_sysmon::SysmonSample, std::string>()>;
using Signal_fn = std::function<std::expected<void, std::string>(int pid, mox_sysmon::SysmonSignal sig)>;
// (profiles directory, saved names in order), or why they cannot be listed.
using Profiles_fn = std::function<std::expected<std::pair<std::string, std::vector<std::string>>, std::string>()>;

// The workspace settings handler of a control server the daemon does not run (a command-line
// tool's, a node's): it reads and writes the settings file and tells nobody of a change.
Janet_ctl::Settings_handler make_settings_handler(std::optional<std::string> path = std::nullopt);

Janet_ctl::Host_op_handler make_standalone_host_op_handler(std::optional<Capture_fn> capture,
                                                           std::optional<Signal_fn> signal, std::string root,
                                                           std::optional<Profiles_fn> profiles = std::nullopt);

}  // namespace Daemon_mjval
