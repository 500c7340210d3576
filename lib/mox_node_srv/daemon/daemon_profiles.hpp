#pragma once
// Dump and Load: the running desktop saved as a profile, and a desktop rebuilt from one. Everything
// here runs on the daemon thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"

namespace Daemon_profiles {

using Daemon_core::DaemonCore;
using Daemon_core::Host_ptr;
namespace Pd = Workspace_cfg::Profile_dump;

inline constexpr std::string_view badge_settings = "SETTINGS";
inline constexpr std::string_view badge_mux = "MUX";
inline constexpr std::string_view badge_atop = "ATOP";
inline constexpr std::string_view badge_game = "SHM 60FPS";
inline constexpr std::string_view badge_agent = "AI AGENT";
inline constexpr std::string_view badge_tree = "TREE";
inline constexpr std::string_view settings_default_tag = "+Settings  Refresh  Dump  Load  Del | ";
inline constexpr double min_open_width = 60.0;
inline constexpr std::int64_t probe_cap = 8 * 1024 * 1024;

// A directory panel's mirror: what the tree shows and where.
struct Dir_view {
  std::string alias;
  std::string root;
  std::string filter;
  std::vector<std::string> expanded;
};

using Done = std::function<void()>;

// What Dump and Load call in components built beside this one (commands and apps, system Janet
// VMs, host files, node connections). Each default does what this build can do without them and
// says so where it cannot.
struct Profile_hooks {
  std::function<std::vector<Panel_ipc::PanelSnapshot>()> list_panels;
  // The content of the regular file at a host path; nothing for anything else.
  std::function<std::optional<std::string>(const Host_ptr&, const std::string& path)> read_regular_file;
  std::function<std::optional<std::int64_t>(const std::vector<Panel_ipc::PanelSnapshot>&)> find_settings_panel;
  // Redraws the open settings panel, then runs the completion.
  std::function<void(Done)> refresh_settings_panel;
  std::function<void(std::string vm, std::string script, std::string hook, std::vector<std::string> args, Done)> call_sys_vm;
  std::function<std::optional<Dir_view>(std::int64_t panel_id)> get_dir_mirror;
  std::function<void(std::int64_t panel_id, Dir_view)> set_dir_mirror;
  std::function<void()> clear_dir_mirrors;
  std::function<void(const Host_ptr&)> stop_host_janet_apps;
  std::function<void(const std::string& vm_name)> stop_named_vm;
  std::function<void(const Host_ptr&, const std::string& rel, const std::string& text)> reload_janet_app;
  std::function<void(std::int64_t panel_id)> attach_game_panel;
  std::function<void(const Host_ptr&, std::int64_t panel_id, const std::string& filter)> attach_atop_on;
  std::function<void()> sync_panels_now;
  std::function<std::expected<std::shared_ptr<Daemon_types::Node_link>, std::string>(const std::string& endpoint)>
      connect_endpoint;
  // A host mounted by Load: refresh its cached figures and agents, fetch its multiplexer session.
  std::function<void(const Host_ptr&)> after_host_mounted;
  std::function<std::string(std::string_view alias, std::string_view tag)> normalize_legacy_agent_tag;
  // A +Job log panel reopened with its dumped text, on a connected host: made to say what the
  // host's multiplexer knows of that job now; the completion runs once it does.
  std::function<void(const Host_ptr&, std::int64_t panel_id, std::string body, Done)> recheck_job_log;
};

Profile_hooks default_hooks(DaemonCore& core);

// "%S": the text in double quotes, with backslash escapes for quotes, backslashes and control bytes.
std::string quote_s(std::string_view text);

struct Load_run;

// Cheap to build for each call: what outlives a call (completions, deferred writes) holds the core
// and its own share of the hooks, never the component itself.
class DaemonProfiles {
 public:
  DaemonProfiles(DaemonCore& core, Profile_hooks hooks);

  void dump_desktop_profile(std::string_view target);
  // True when the profile was read and the restore has begun; the completion runs once it ends.
  bool load_desktop_profile(Done completion, std::string_view target);

  // The dump file a target names for Dump: an explicit path gets ".dump" when it lacks it.
  Pd::Target dump_target(std::string_view target) const;

 private:
  Pd::Target resolve(std::string_view target) const;
  void reopen_panel(const std::shared_ptr<Load_run>& run, const Pd::DumpPanel& p);

  DaemonCore& core_;
  std::shared_ptr<const Profile_hooks> hooks_;
};

// Writes the dump unless the path holds a file that is not a profile dump; the error text else.
std::optional<std::string> write_dump_checked(const std::string& path, const Pd::ProfileDump& d);

// Writes every dump still waiting for its settings panel, oldest first (the daemon's exit).
void write_pending_dumps(DaemonCore& core);

}  // namespace Daemon_profiles
