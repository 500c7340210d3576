#pragma once
// Desktop profiles as ".dump" text files: the record, how names and targets map to files, and the
// line format (writer and reader). No state and no lock: every call works on its arguments and the
// file system only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_proto/panel_ipc/enums.hpp"

namespace Workspace_cfg::Profile_dump {

inline constexpr std::string_view header_line = "# MOX Desktop Profile Dump v1";
inline constexpr std::string_view header_prefix = "# MOX Desktop Profile Dump";
inline constexpr std::string_view extension = ".dump";
inline constexpr std::string_view default_name = "default";
inline constexpr double default_width = 680.0;
inline constexpr double default_height = 780.0;
inline constexpr std::size_t panel_columns = 19;
inline constexpr std::string_view msg_not_valid = "not a valid MOX desktop profile dump";
inline constexpr std::string_view msg_not_found = "profile dump not found: ";
inline constexpr std::string_view msg_unreadable = "cannot read profile dump: ";

namespace Kind {
struct Editor {
  bool operator==(const Editor&) const = default;
};
struct Game {
  bool operator==(const Game&) const = default;
};
struct Mux {
  bool operator==(const Mux&) const = default;
};
struct Settings {
  bool operator==(const Settings&) const = default;
};
struct Agent {
  bool operator==(const Agent&) const = default;
};
struct Atop {
  std::string filter;
  bool operator==(const Atop&) const = default;
};
struct Dir {
  std::string root;
  std::string filter;
  std::vector<std::string> expanded;
  bool operator==(const Dir&) const = default;
};
}  // namespace Kind
using DumpPanelKind = std::variant<Kind::Editor, Kind::Game, Kind::Mux, Kind::Settings, Kind::Agent, Kind::Atop, Kind::Dir>;

struct DumpPanel {
  std::int64_t col = 0;
  std::int64_t row = 0;
  double width = default_width;
  double height = default_height;
  bool focused = false;
  bool live = false;
  std::string host = "local";
  std::string badge;
  Panel_ipc::PanelAccent accent = Panel_ipc::PanelAccent::Neutral;
  Panel_ipc::PanelMode mode = Panel_ipc::PanelMode::Prose;
  std::string tag;
  std::int64_t caret = 0;
  bool dirty = false;
  bool body_included = false;
  std::string body;
  DumpPanelKind kind = Kind::Editor{};
  bool operator==(const DumpPanel&) const = default;
};

struct ProfileDump {
  std::string name{default_name};
  Srv_common::Theme theme = Srv_common::Theme::Dark;
  std::int64_t font_delta = 0;
  std::string mono_family{default_mono_family};
  std::string prose_family{default_prose_family};
  std::string sans_family{default_sans_family};
  std::string default_agent = "auto";
  std::string sys_tag;
  double camera_x = 0.0;
  std::string primary_host = "local";
  std::vector<SavedHost> hosts;
  std::vector<UserPref> prefs;
  std::vector<std::pair<std::string, std::string>> janet_apps;  // (host alias, source path)
  std::vector<DumpPanel> panels;
  bool operator==(const ProfileDump&) const = default;
};

std::string profiles_dir(const Path& settings_path = std::nullopt);
std::string sanitize_profile_name(std::string_view text);
bool is_explicit_dump_path(std::string_view text);

struct Target {
  std::string name;
  std::string path;
};
Target resolve_target(const Path& settings_path, std::string_view base_dir, std::string_view default_name,
                      std::string_view target);

std::vector<std::pair<std::string, std::string>> list_profiles(const Path& settings_path = std::nullopt);
bool delete_profile(const Path& settings_path, std::string_view name);

std::string escape_field(std::string_view text);
std::string unescape_field(std::string_view text);

std::string_view accent_to_str(Panel_ipc::PanelAccent a);
Panel_ipc::PanelAccent accent_of_str(std::string_view s);
std::string_view mode_to_str(Panel_ipc::PanelMode m);
Panel_ipc::PanelMode mode_of_str(std::string_view s);
std::string_view kind_word(const DumpPanelKind& k);

// What leaves the settings file (profile dumps, a program's environment, scripts) carries an
// endpoint without its bearer token, so the token stays in the owner-only settings file.
using Node_rpc::endpoint_without_token;

std::string encode(const ProfileDump& p);
std::expected<ProfileDump, std::string> decode(const std::optional<std::string>& name, std::string_view text);
// Whether text reads as a profile dump that carries the header line (a file Dump may replace).
bool is_headed_dump(std::string_view text);
std::expected<void, std::string> save(const std::string& path, const ProfileDump& p);
std::expected<ProfileDump, std::string> load(const std::optional<std::string>& name, const std::string& path);

}  // namespace Workspace_cfg::Profile_dump
