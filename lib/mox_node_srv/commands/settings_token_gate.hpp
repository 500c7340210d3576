#pragma once
// Which panels may hand an @action token to the settings program. A token is a click on text, and
// the text of a panel may come from anywhere (a file a cloned repository brought): only the
// panels this system wrote itself are taken at their word, and only +Settings for the tokens that
// change something.

#include <optional>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

enum class Token_reach {
  // Opens a panel or runs a program the desktop ships: from +Settings and every system panel.
  Opens,
  // Changes the theme, fonts, preferences, hosts, profiles or the default agent: from +Settings.
  Changes,
};

// By the token's word ("@theme:light" → theme); a word the settings program does not know
// counts as a change.
Token_reach reach_of_settings_token(std::string_view token);

// Whether the panel is one this system wrote: +Settings, +Apps, +Keys, or a shipped document
// (lessons, the course hub, the tutorial) that is the copy the program ships.
bool is_system_written(DaemonApps& apps, const PanelSnapshot& panel);

// A token from a tag bar, or plumbed by a program with no panel, is the user's own; one from the
// body of a panel passes by the panel and the token's reach.
bool settings_token_admitted(DaemonApps& apps, const std::optional<PanelSnapshot>& origin, bool from_tag,
                             std::string_view token);

}  // namespace Daemon_apps
