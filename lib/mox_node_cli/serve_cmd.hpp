#pragma once
// `mox-node serve`: the self-check, and the node RPC servers over standard I/O and TCP.

#include <optional>
#include <string>
#include <string_view>

#include "mox_platform/cli.hpp"

namespace Mox_node_cli {

inline constexpr std::string_view self_check_blake3_empty =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
// A failed self-check ends with this status and no banner.
inline constexpr int exit_self_check_failed = 1;
inline constexpr int exit_bad_root = 2;

// Runs the three runtime probes; the message of the first that fails.
std::optional<std::string> run_self_check();
// The self-check as the command runs it: the banner and status 0, or the failing probe's message
// on standard error and exit_self_check_failed.
int self_check_action();
// The status of the self-check when the command line asks for it and nothing else ("--self-check",
// or "serve" or "server" and it); nothing for any other command line. The SSH bootstrap runs this
// check before every start of a cached node, so it is answered before the command tree is built.
std::optional<int> bare_self_check(int argc, const char* const* argv);

// The token line's form when standard output is not a terminal: the first four characters
// and an ellipsis.
std::string mask_token(std::string_view token);

int serve_action(const Cli::Args& args);
int mux_daemon_action(const Cli::Args& args);

}  // namespace Mox_node_cli
