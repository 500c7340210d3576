#pragma once
// The user's workspace preferences in settings.cfg: theme, font offset, font families, default
// agent, saved hosts and free-form JSON preferences. Nothing is cached: every operation reads the
// file afresh, every change writes it whole and atomically. Each read-modify-write holds the file's
// lock ("settings.cfg.lock" beside it, flock) so that processes changing it at once lose no update.

#include "mox_node_srv/srv_common/json.hpp"
#include "mox_node_srv/srv_common/badge.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Workspace_cfg {

inline constexpr std::string_view default_mono_family = "IBM_Plex_Mono";
inline constexpr std::string_view default_prose_family = "IBM_Plex_Serif";
inline constexpr std::string_view default_sans_family = "IBM_Plex_Sans";
inline constexpr int font_delta_min = -5;
inline constexpr int font_delta_max = 20;
// A font size delta held to [font_delta_min, font_delta_max].
inline int clamp_delta(int64_t v) {
  return int(v < font_delta_min ? font_delta_min : v > font_delta_max ? font_delta_max : v);
}

struct SavedHost {
  std::string alias;
  std::string endpoint;
  bool operator==(const SavedHost&) const = default;
};

struct UserPref {
  std::string key;
  std::string value;  // canonical compact JSON text
  bool operator==(const UserPref&) const = default;
};

struct WorkspaceSettings {
  Srv_common::Theme theme = Srv_common::Theme::Dark;
  int font_delta = 0;
  std::string mono_family{default_mono_family};
  std::string prose_family{default_prose_family};
  std::string sans_family{default_sans_family};
  std::string default_agent = "auto";
  std::vector<SavedHost> saved_hosts;
  std::vector<UserPref> user_prefs;
  bool operator==(const WorkspaceSettings&) const = default;
};

using Path = std::optional<std::string>;

WorkspaceSettings defaults();
std::string default_path();

std::string normalize_default_agent(std::string_view text);
std::string normalize_setting_key(std::string_view text);
std::string sanitize_host_alias(std::string_view text);
std::string derive_host_alias(const std::vector<std::string>& taken, std::string_view endpoint);

WorkspaceSettings upsert_saved_host(WorkspaceSettings s, std::string_view alias, std::string_view endpoint);
WorkspaceSettings remove_saved_host(WorkspaceSettings s, std::string_view alias);

// The value text as JSON, or the text itself as a JSON string when it is not JSON. Bytes that are
// not UTF-8 become U+FFFD first, so that canonical text always reads back as itself.
Json::Value decode_json_or_string(std::string_view text);
std::string canonicalize_json_str(std::string_view text);
// Whether every string in the value (object keys included) is valid UTF-8.
bool is_utf8_value(const Json::Value& v);

WorkspaceSettings upsert_user_setting(WorkspaceSettings s, std::string_view key, std::string_view value);
WorkspaceSettings remove_user_setting(WorkspaceSettings s, std::string_view key);
std::optional<std::string> find_user_setting(const WorkspaceSettings& s, std::string_view key);

// Runs op holding the lock of the settings file at path, against other threads and processes. The
// lock is not re-entrant: op uses only *_unlocked forms.
void with_io_lock(const Path& path, const std::function<void()>& op);

WorkspaceSettings load_unlocked(const Path& path = std::nullopt);
// Writes the file whole; temporary files of writers that died before renaming theirs are removed.
std::expected<void, std::string> save_unlocked(const Path& path, const WorkspaceSettings& s);
// The whole file text as save writes it.
std::string render(const WorkspaceSettings& s);
// Parses file text (load_unlocked without the file).
WorkspaceSettings parse(std::string_view text);

WorkspaceSettings load(const Path& path = std::nullopt);
std::expected<void, std::string> save_res(const Path& path, const WorkspaceSettings& s);
void save(const Path& path, const WorkspaceSettings& s);
WorkspaceSettings update(const Path& path, const std::function<WorkspaceSettings(WorkspaceSettings)>& f);

}  // namespace Workspace_cfg
