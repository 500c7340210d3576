#pragma once
// The standard-input entry of `serve --stdio`.

#include <optional>
#include <string>
#include <string_view>

namespace Node_rpc {

inline constexpr std::string_view msg_mux_daemon_unavailable =
    "mox-node: the persistent multiplexer daemon is not available in this build (use --ephemeral)";

// Serves one framed link on standard input and output and returns the exit status. Only the
// in-process form exists so far; attaching to a persistent daemon reports that it is missing.
int run_stdio(std::string_view session, bool ephemeral, std::optional<double> idle_timeout, bool confined,
              const std::string& root, bool writable);

}  // namespace Node_rpc
