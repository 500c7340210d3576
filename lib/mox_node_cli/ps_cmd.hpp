#pragma once
// `ps`: two snapshots of the local machine a short interval apart, printed as the +Atop page.

#include "mox_platform/cli.hpp"

#include <optional>
#include <string_view>

namespace Mox_node_cli {

inline constexpr double ps_default_interval = 0.08;

// The interval text as seconds: 0.01 to 60 inclusive, else the default.
double ps_interval(std::optional<std::string_view> text);
// --color wins, then --plain/--no-color, then whether standard output is a terminal.
bool ps_colour(bool color, bool plain, bool stdout_is_tty);

int ps_action(const Cli::Args& args);

}  // namespace Mox_node_cli
