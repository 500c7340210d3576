#pragma once
// The daemon's side of +Settings: finding the panel and the two prompts a user types into it,
// asking the settings program to draw it, switching the colour theme, choosing the default
// agent and rescanning the fonts. Everything but the font discovery runs on the daemon thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

inline constexpr std::string_view settings_badge = "SETTINGS";
inline constexpr std::string_view settings_vm = "__settings";
inline constexpr std::string_view settings_program = "settings";
inline constexpr std::string_view settings_agent_marker = "agent>>>";

struct Agent_prompt {
  std::size_t pos = 0;  // of the marker
  std::size_t end = 0;  // of its line
  std::string value;
  friend bool operator==(const Agent_prompt&, const Agent_prompt&) = default;
};

std::optional<PanelSnapshot> find_settings_panel(DaemonApps& apps);
std::string extract_settings_prompt_draft(std::string_view body);
std::optional<Agent_prompt> find_settings_agent_prompt(std::string_view body);
std::string extract_settings_agent_draft(std::string_view body);

void refresh_settings_panel_impl(DaemonApps& apps, std::function<void()> done, bool reset_agent);
void refresh_settings_panel_if_open(DaemonApps& apps);
void ensure_settings_panel(DaemonApps& apps, std::function<void()> done = {});

void broadcast_theme_to_shm_vms(DaemonApps& apps, Srv_common::Theme theme);
void apply_theme_change(DaemonApps& apps, Srv_common::Theme theme, bool persist = true);
void apply_default_agent(DaemonApps& apps, std::string_view text, bool persist = true);
void start_font_catalog_scan(DaemonApps& apps,
                             std::function<void(const std::vector<Workspace_cfg::FontFamily>&)> done = {});

}  // namespace Daemon_apps
