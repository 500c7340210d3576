#pragma once
// Every setting by key and JSON value: the six core settings of the record and any number of user
// preferences, each operation one locked read-modify-write of settings.cfg.

#include "mox_node_srv/daemon/workspace_cfg.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Workspace_cfg {

enum class Core_key { Theme, Font_delta, Mono_family, Prose_family, Sans_family, Default_agent };

namespace SettingsChange {
struct Theme { std::string name; };
struct Font_delta { int value; };
struct Font_family { std::string role; std::string id; };
struct Default_agent { std::string agent; };
struct User { std::string key; };
}  // namespace SettingsChange
using SettingsChange_t = std::variant<SettingsChange::Theme, SettingsChange::Font_delta, SettingsChange::Font_family,
                                      SettingsChange::Default_agent, SettingsChange::User>;

struct Settings_error {
  std::string message;
};

// Values are refused rather than mangled: bytes that are not UTF-8 have no JSON form to keep.
inline constexpr std::string_view not_utf8_message = "setting value is not valid UTF-8";

std::optional<Core_key> canonical_core_key(std::string_view key);
Json::Value core_json_of_cfg(const WorkspaceSettings& s, Core_key k);
std::string json_to_string_coerced(const Json::Value& v);

std::optional<Json::Value> get_json_unlocked(const WorkspaceSettings& s, std::string_view key);
std::expected<std::pair<Json::Value, SettingsChange_t>, Settings_error> set_json_unlocked(
    const Path& path, WorkspaceSettings& s, std::string_view key, const Json::Value& value);
std::pair<bool, std::string> del_json_unlocked(const Path& path, WorkspaceSettings& s, std::string_view key);
std::vector<std::pair<std::string, Json::Value>> list_json_unlocked(const WorkspaceSettings& s, bool include_core,
                                                                    std::string_view prefix);

std::optional<Json::Value> get_json(const Path& path, std::string_view key);
std::expected<Json::Value, Settings_error> set_json(const Path& path, std::string_view key, const Json::Value& value);
bool del_json(const Path& path, std::string_view key);
std::vector<std::pair<std::string, Json::Value>> list_json(const Path& path, bool include_core = false,
                                                           std::string_view prefix = {});

}  // namespace Workspace_cfg
