#pragma once
// The workspace daemon's host operations: what Janet scripts ask of any connected host through the
// control server's Host_op request (list, read, write, run, signal, file-system verbs, directory
// trees, settings actions), answered as Janet values, and the hookup of the daemon to the control
// server and the desktop.
//
// The handler runs on control-server threads, never on the daemon thread. It reads daemon state
// only through the snapshot cells of the core (copies taken under snapshot_lock) and hands every
// change of live state to the daemon thread as a run event.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/settings_json.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_sysmon/sample.hpp"

namespace Daemon_apps {
class DaemonApps;
}
namespace Daemon_profiles {
class DaemonProfiles;
}

namespace Daemon_host_ops {

using Daemon_core::DaemonCore;
using Daemon_core::DaemonState;
using Daemon_core::Host_ptr;

inline constexpr std::string_view msg_not_connected_prefix = "host not connected: @";
inline constexpr std::string_view msg_host_offline = "host offline";
inline constexpr std::string_view msg_invalid_pid = "invalid PID";
inline constexpr std::string_view msg_invalid_signal = "invalid signal: ";
inline constexpr std::string_view msg_is_directory = "is a directory";
inline constexpr std::string_view msg_capture_failed = "capture failed";
inline constexpr std::string_view msg_unknown_vfs_op = "unknown vfs op (expected stat|mkdir|rm|rename)";
inline constexpr std::string_view msg_bad_rename = "vfs rename expects src\\0dst";
inline constexpr std::string_view msg_daemon_stopped = "workspace daemon stopped";
inline constexpr std::string_view msg_daemon_busy = "workspace daemon did not answer in time";
inline constexpr std::string_view remote_hint_file = ".mox_remote";
inline constexpr std::int64_t remote_hint_cap = 512;
inline constexpr std::int64_t host_read_cap = 8'388'608;
// How long an operation waits for the daemon thread to hand it a copy of live state.
inline constexpr int daemon_answer_wait_ms = 10'000;
// How long teardown waits for operations still running to notice their stop. A command on a node
// cannot be stopped from here and may run on; the desktop's exit does not wait for it.
inline constexpr int teardown_wait_ms = 10'000;

inline constexpr std::string_view no_ping_mode = "no-ping";
inline constexpr int panel_stats_timeout_ms = 3000;
// Live apps are listed after the control server's VMs with ids from here on.
inline constexpr int live_app_first_id = 1000;

inline constexpr std::string_view hello_client_name = "mox-workspace-suite";
inline constexpr std::string_view settings_rule_name = "sys-settings-actions";
inline constexpr std::string_view settings_rule_pattern =
    "^@(dir|home|tmp|apps|catalog|settings|inspect|chord-hud|errors|keys|help|learn|course|lesson|run|play|code|open|"
    "tracker|git|keyring|transfer|new|agent|mux|atop|upgrade|disconnect|connect|forget|theme|wrap|tutorial|size|"
    "fontsize|mono|prose|sans|rescan-fonts|reset-fonts|dump|load|del-profile|default-agent|set-agent|del-pref)(:.*)?$";
inline constexpr std::string_view settings_rule_app = ".mox/sys/settings.janet";
inline constexpr std::string_view settings_rule_action = "settings-action";
// The rule matches in every panel, as the settings program's own registration of it does; which
// panel may hand which token to the program is decided where the token is dispatched.
inline constexpr std::string_view settings_rule_origin = "";
inline constexpr std::int32_t settings_rule_priority = 10;

Janet_ctl::PlumbRule settings_actions_rule();

class DaemonHostOps {
 public:
  // Built on the daemon thread once the core, the action library and the profiles exist; sends no
  // request and installs nothing until register_ctl_and_hello.
  DaemonHostOps(DaemonState& state, DaemonCore& core, Daemon_apps::DaemonApps& apps,
                Daemon_profiles::DaemonProfiles& profiles);
  // Takes the handler out of service: operations still running are asked to stop and waited for
  // (at most teardown_wait_ms), later requests are answered that the daemon has stopped.
  ~DaemonHostOps();
  DaemonHostOps(const DaemonHostOps&) = delete;
  DaemonHostOps& operator=(const DaemonHostOps&) = delete;

  // The context of a host by alias (trimmed, lower-cased; empty is the primary), from the snapshot.
  Host_ptr lookup_snap_host(std::string_view alias);
  // One Host_op request; stop is asked when its answer is no longer awaited.
  Janet_ctl::Handler_result daemon_host_op_handler(std::uint8_t sub_op, const std::string& a, const std::string& b,
                                                   const std::string& c, std::stop_token stop = {});
  // Installs the callbacks and the settings-action rule in the control server, when there is one,
  // and greets the desktop with Subscribe in every case. Daemon thread.
  void register_ctl_and_hello();

  DaemonState& state;
  DaemonCore& core;
  Daemon_apps::DaemonApps& apps;
  Daemon_profiles::DaemonProfiles& profiles;

 private:
  // How the control server's callbacks reach the component: each call counts itself in while it
  // runs, so that teardown can wait for it.
  struct Gate {
    std::mutex lock;
    std::condition_variable idle;
    DaemonHostOps* ops = nullptr;
    int running = 0;
    std::stop_source stop;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::mutex sysmon_prev_lock_;
  std::unordered_map<std::string, mox_sysmon::SysmonSample> sysmon_prev_;

  Janet_ctl::Handler_result hosts();
  Janet_ctl::Handler_result profile_list();
  Janet_ctl::Handler_result mux_status(const std::string& host);
  Janet_ctl::Handler_result sysmon(const std::string& host, const std::string& sort, const std::string& filter);
  Janet_ctl::Handler_result signal(const std::string& host, const std::string& pid, const std::string& sig);
  Janet_ctl::Handler_result dir_sync(const std::string& panel, const std::string& host, const std::string& state);
  Janet_ctl::Handler_result exec(const std::string& host, const std::string& cmd, const std::string& cwd_input,
                                 std::stop_token stop);
  Janet_ctl::Handler_result read(const std::string& host, const std::string& path);
  Janet_ctl::Handler_result write(const std::string& host, const std::string& path, const std::string& data);
  Janet_ctl::Handler_result agents(const std::string& host, std::stop_token stop);
  Janet_ctl::Handler_result dir_panels();
  Janet_ctl::Handler_result introspect(const std::string& mode, std::stop_token stop);
  Janet_ctl::Handler_result vfs_verb(const std::string& verb, const std::string& host, const std::string& path);
  void on_settings_change(const Workspace_cfg::SettingsChange_t& change);
};

}  // namespace Daemon_host_ops
