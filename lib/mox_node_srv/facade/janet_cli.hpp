#pragma once
// The Janet commands of the command line.

#include "mox_node_srv/janet/janet_cli.hpp"

namespace Mox_node_srv {

namespace Janet_cli {
using ::Janet_cli::eval_code;
using ::Janet_cli::format_source;
using ::Janet_cli::run_file;
using ::Janet_cli::run_repl;
using ::Janet_cli::version;
using ::Janet_cli::watch_file;
}  // namespace Janet_cli

}  // namespace Mox_node_srv
