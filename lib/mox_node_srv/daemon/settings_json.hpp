#pragma once
// Every setting by key and JSON value: the six core settings of the record and any number of user
// preferences, each operation one locked read-modify-write of settings.cfg.

#include "mox_node_srv/daemon/workspace_cfg.hpp"

#include <cstddef>
#include <expected>
#include <functional>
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

// The MJVAL side of the control server's Settings_op, given by the server that installs the handler
// (its JSON writer honours the keyword-keys flag for object member names).
struct Mjval_json_codec {
  std::function<void(bool keyword_keys, std::string& buf, const Json::Value& v)> write_json_mjval;
  std::function<std::optional<std::pair<Json::Value, std::size_t>>(std::string_view b, std::size_t pos)> rd_mjval_to_json;
};

struct Settings_op_request {
  int mode = 0;
  std::string key;
  std::string value;  // MJVAL bytes (set)
  bool keyword_keys = false;
};

inline constexpr std::string_view msg_unknown_settings_mode = "unknown Settings_op mode";
inline constexpr std::string_view msg_invalid_set_value = "mox/setting-set: invalid Janet value (must be JSON-serializable)";
inline constexpr std::string_view msg_set_prefix = "mox/setting-set: ";

using Settings_change_fn = std::function<void(const SettingsChange_t&)>;

// One Settings_op under the settings lock; the change callback runs after the lock is released.
std::expected<std::string, std::string> handle_ctl_settings(const Path& path, const Settings_change_fn& on_change,
                                                            const Mjval_json_codec& codec,
                                                            const Settings_op_request& r);

}  // namespace Workspace_cfg
