#pragma once
// plumb, env, setting and `apps --open`: small clients of the desktop's socket and of the settings file.

#include "mox_node_srv/facade/workspace_cfg.hpp"
#include "mox_platform/cli.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace Mox_node_cli {

// The scheme of a token that must never be plumbed ("sh", "javascript", …), if it has one.
std::optional<std::string> blocked_plumb_scheme(std::string_view token);

// A JSON string without the flag is its raw text; everything else is compact JSON.
std::string format_setting_val(bool json, const Mox_node_srv::Json::Value& v);

// Keys whose values are secrets: `setting list` shows them masked; `get` of the key shows them.
bool is_secret_setting_key(std::string_view key);

// The export lines of `env`, every value single-quoted so that eval of the output never runs
// anything inside a value.
std::string env_lines(std::optional<std::string_view> shim_dir, std::optional<std::string_view> sock,
                      std::optional<std::string_view> remote);

int plumb_action(const Cli::Args& a);
int env_action(const Cli::Args& a);
int setting_get_action(const Cli::Args& a);
int setting_set_action(const Cli::Args& a);
int setting_del_action(const Cli::Args& a);
int setting_list_action(const Cli::Args& a);
int apps_open_action(const Cli::Args& a);

}  // namespace Mox_node_cli
