#pragma once
// The `mox` command group: the shared commands plus `desktop`.

#include "mox_platform/cli.hpp"

namespace Mox_cli {

Cli::Command cmd_desktop();
Cli::Command mox_group();

// The whole of `mox`.
int run_mox(int argc, char** argv);

}  // namespace Mox_cli
