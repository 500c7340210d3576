#pragma once
// The standard-input entry of `serve --stdio`: the link relayed to the session's persistent
// multiplexer daemon, or served in-process.

#include <optional>
#include <string>
#include <string_view>

#include "mox_native_core/ipc.hpp"

namespace Node_rpc {

inline constexpr int relay_welcome_wait_ms = 500;
inline constexpr int relay_recv_step_ms = 80;
inline constexpr int legacy_upgrade_answer_ms = 2'000;
inline constexpr double legacy_reconnect_window_s = 3.5;
inline constexpr int legacy_reconnect_recv_ms = 1'500;
inline constexpr int legacy_reconnect_pause_ms = 50;

struct Stdio_opts {
  std::string session = "default";
  bool ephemeral = false;
  std::optional<double> idle_timeout;
  bool confined = true;
  std::string root;
  bool writable = false;
};

// Serves one framed link on standard input and output; returns the exit status once the link
// has ended (1 when the daemon's directory is refused).
int run_stdio(const Stdio_opts& opts);

// Copies units between the framed descriptors and the daemon's connection without looking inside
// them; conn may be replaced by the reconnection after a legacy daemon's upgrade.
void relay_to_mux_daemon(int in_fd, int out_fd, Mox_native_core::Ipc::Conn& conn, const Stdio_opts& opts);

}  // namespace Node_rpc
