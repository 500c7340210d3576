#pragma once
// Panels drawn 60 times a second by a Janet program through a frame channel: the +Atop monitor,
// the +Game, the shipped games and user programs that define a game entry, on the local machine
// or on a connected node.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

inline constexpr std::string_view shm_badge = "SHM 60FPS";
inline constexpr std::string_view atop_badge = "ATOP";
inline constexpr std::string_view shm_entry = "run-shm-game";
inline constexpr std::string_view no_ctl_status = "Janet control server unavailable";

struct Shipped_game {
  std::vector<std::string_view> names;
  std::string_view file;  // under apps/
  std::string_view title, tag, label;
  Panel_ipc::PanelAccent accent;
};
const std::vector<Shipped_game>& shipped_games();
const Shipped_game* find_shipped_game(std::string_view lowered_name);

struct Game_source {
  std::vector<std::string_view> names;
  std::string_view file;  // under apps/; empty for the +Game script
  std::string_view description;
};
// The row of the source table for a lowered name; the last row answers every other name.
const Game_source& game_source_for(std::string_view lowered_name);

// The text a user program runs as when it defines no game entry.
std::string wrap_user_program(std::string_view source);
// "+" and the file's stem with its first letter in upper case ("+App" for an empty stem).
std::string user_program_title(std::string_view name);
// Lower-cased ASCII; whether the source offers the game entry.
bool defines_shm_game(std::string_view source);

// (panel id, theme, "0"): what a game's entry is started with.
std::vector<std::string> launch_args(const DaemonApps& apps, std::int64_t panel_id);

void start_atop_on(DaemonApps& apps, const Host_ptr& ctx, std::string_view filter);
void attach_atop_on(DaemonApps& apps, const Host_ptr& ctx, std::int64_t panel_id, std::string_view filter);
void start_game_panel(DaemonApps& apps, const Host_ptr& ctx);
void attach_game_panel(DaemonApps& apps, std::int64_t panel_id);
void play_bundled_game(DaemonApps& apps, std::optional<std::string> default_alias, std::string_view text);
void play_shm_code_on(DaemonApps& apps, const Host_ptr& ctx, std::string_view script, std::string_view title,
                      std::string_view tag_template, std::string_view label, Panel_ipc::PanelAccent accent,
                      std::string_view entry, std::string source);
void play_custom_janet_on(DaemonApps& apps, const Host_ptr& ctx, std::string_view name, std::string source);
void open_game_code(DaemonApps& apps, std::string_view text);

// A keyword for the game VM of a game panel (its words, "Clear" and "Reset").
void send_game_keyword(DaemonApps& apps, const PanelSnapshot& panel, std::string_view keyword);
// The same for a game panel of a remote host: the node's VM numbered by the desktop's panel id.
void send_remote_game_keyword(DaemonApps& apps, const Host_ptr& ctx, std::int64_t panel_id, std::string_view keyword);
// On the host's worker: asks the node's VM (a game's, a monitor's, an agent panel's) to stop, then
// stops it.
void stop_remote_vm(DaemonApps& apps, const Host_ptr& ctx, std::string vm);

}  // namespace Daemon_apps
