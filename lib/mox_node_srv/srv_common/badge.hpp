#pragma once
// Panel badges (the kind of a panel as its header shows it) and the colour theme by name.

#include <cstdint>
#include <string>
#include <string_view>

#include "mox_proto/panel_ipc/enums.hpp"

namespace Srv_common {

enum class Badge_kind : std::uint8_t {
  Editor,
  Notebook,
  Live,
  Janet,
  Diagram,
  Tree,
  Output,
  Errors,
  Ai_agent,
  Settings,
  Mux,
  Atop,
  Keys,
  Apps,
  Game,
  Tracker,
  Janet_ui,
  Shm_client,
  Coach,
  Other,
};

struct Badge {
  Badge_kind kind = Badge_kind::Editor;
  std::string other;  // the trimmed, upper-cased text of an Other badge; empty for the rest
  friend bool operator==(const Badge&, const Badge&) = default;
};

Badge of_badge(std::string_view text);
std::string to_badge(const Badge& b);
bool supports_live(const Badge& b);
bool allows_default_wrap(Panel_ipc::PanelMode mode, std::string_view badge_text);

// The theme type the desktop's palettes, the settings and the panel IPC share.
using Theme = Panel_ipc::Theme;

Theme parse_hollin_theme(std::string_view text);
// MOX_THEME when set and not blank, else Dark.
Theme default_hollin_theme();
std::string_view theme_name(Theme t);

}  // namespace Srv_common
