#pragma once
// The `panel` subcommands: act on panels of the running desktop.

#include "mox_proto/panel_ipc/enums.hpp"
#include "mox_platform/cli.hpp"

#include <string_view>

namespace Mox_node_cli {

Panel_ipc::PanelMode parse_panel_mode(std::string_view word);
Panel_ipc::PanelAccent parse_panel_accent(std::string_view word);
Panel_ipc::PanelPlace parse_panel_place(std::string_view word);
Panel_ipc::TrackWidth parse_panel_width(std::string_view word);
std::string_view mode_label(Panel_ipc::PanelMode mode);

// Seconds between canvas frames: 1 / min(fps, 120) when the text is a number above 0.1, else 0.05.
double canvas_frame_delay(std::optional<std::string_view> fps);

int panel_sock_action(const Cli::Args& a);
int panel_list_action(const Cli::Args& a);
int panel_get_action(const Cli::Args& a);
int panel_open_action(const Cli::Args& a);
int panel_update_action(const Cli::Args& a);
int panel_exec_action(const Cli::Args& a);
int panel_close_action(const Cli::Args& a);
int panel_canvas_action(const Cli::Args& a);
int panel_image_action(const Cli::Args& a);
int panel_watch_action(const Cli::Args& a);

}  // namespace Mox_node_cli
