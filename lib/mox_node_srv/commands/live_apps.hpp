#pragma once
// Live Janet apps: the per-host table of running app programs, keyed by the app file's clamped
// relative path, their start and stop, hot reloads into the running VM and how a reload is
// reported. A local app is a Janet session of this process; a remote app is a VM of the node's own
// Janet service named "app:" + key, whose replies may carry a "@META" line.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/daemon/janet_app.hpp"
#include "mox_node_srv/daemon/remote_janet.hpp"


namespace Daemon_apps {

using Daemon_types::Janet_app;
using Daemon_types::RemoteJanetApp;
using App_ptr = std::shared_ptr<Janet_app>;

inline constexpr int hook_bit_render = 1;
inline constexpr int hook_bit_on_exec = 2;
inline constexpr int hook_bit_on_plumb = 4;
inline constexpr int hook_bit_on_tick = 8;
inline constexpr int hook_bit_on_reload = 16;

inline constexpr std::string_view remote_vm_prefix = "app:";
inline constexpr std::string_view meta_prefix = "@META\t";
inline constexpr std::string_view stdout_prefix = "@STDOUT\n";
inline constexpr std::string_view msg_remote_janet_unavailable = Remote_janet::msg_unavailable;
inline constexpr double remote_ui_boost_s = 2.5;

std::string digest_of_str(std::string_view text);
// The table key of an app file path.
std::string app_key_of(std::string_view path);
std::string remote_vm_name(std::string_view key);
// Applies a leading "@META" line to the app and returns the rest of the reply.
std::string parse_remote_vm_meta(RemoteJanetApp& app, std::string_view reply);

// (status, reply text) of a remote app VM, or the transport's error.
using Remote_reply = std::expected<std::pair<int, std::string>, std::string>;

App_ptr ensure_janet_app(DaemonApps& apps, const Host_ptr& ctx, std::string_view path);
bool stop_janet_app(DaemonApps& apps, const Host_ptr& ctx, std::string_view path, bool silent = false);
void stop_remote_janet(DaemonApps& apps, const Host_ptr& ctx, bool silent, std::string_view key, RemoteJanetApp& app);
void stop_host_janet_apps(DaemonApps& apps, const Host_ptr& ctx, bool silent = false);
// Does nothing on the local host; the callback runs on the daemon thread.
void call_remote_app_vm(DaemonApps& apps, const Host_ptr& ctx, std::string_view key, std::string_view hook,
                        std::vector<std::string> args, bool inline_call, std::function<void(Remote_reply)> done,
                        bool low_priority = false);
void boost_remote_ui(HostContext& ctx);

struct Reload_options {
  std::function<void(const App_ptr&)> on_ok;
  std::optional<std::string> source_name;
  bool quiet = false;
  bool transactional = true;
};
void reload_janet_app(DaemonApps& apps, const Host_ptr& ctx, std::string_view path, std::string source,
                      Reload_options opts = {});
void report_janet_reload(DaemonApps& apps, const HostContext& ctx, std::string_view display_path, bool transactional,
                         bool quiet, bool ok, std::string_view printed, std::string_view value, std::string_view error,
                         const std::vector<std::string>& titles);

// Starts a Janet source of a host as a live panel app.
void run_janet_source_smart_on(DaemonApps& apps, const Host_ptr& ctx, std::string_view name, std::string source);

}  // namespace Daemon_apps
