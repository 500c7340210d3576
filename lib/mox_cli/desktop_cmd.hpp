#pragma once
// `mox desktop`: opens the workspace's desktop window (or an offscreen one) and waits for it to end.

#include "mox_platform/cli.hpp"

#include <string>
#include <string_view>

namespace Mox_cli {

enum class UpgradePolicy { Ask, Always, Never };

UpgradePolicy parse_upgrade_policy(std::string_view text);
// A relative path to an existing profile file becomes absolute; anything else passes trimmed.
std::string normalize_load_arg(std::string_view text);

int desktop_action(const Cli::Args& a);

}  // namespace Mox_cli
