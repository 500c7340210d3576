#pragma once
// The words about +Settings, the theme, the default agent, user preferences, the fonts, and
// the sources of the system programs: what each does, chosen by the kind of the event's panel.

#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"

namespace Daemon_events::Settings_words {

using Daemon_apps::DaemonApps;
using Daemon_core::DaemonCore;

inline constexpr std::string_view panel_source_usage =
    "PanelSource: focus a system panel (+Agent, +Settings, Dir, +Mux, +Atop, +Game) or run `SysSource <name>`";
inline constexpr std::string_view set_pref_usage = "SetPref: usage `SetPref <key> <json-or-text>`";
inline constexpr std::string_view del_pref_usage = "DelPref: usage `DelPref <key>`";

bool is_settings_word(std::string_view word);
void run(DaemonCore& core, DaemonApps& apps, const Exec_frame& f);

}  // namespace Daemon_events::Settings_words
