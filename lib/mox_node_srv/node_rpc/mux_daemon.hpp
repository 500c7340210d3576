#pragma once
// The persistent multiplexer daemon of a node: its address file, how a link finds or starts it,
// its supervisor and the in-place hand-off to a new executable.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mox_native_core/ipc.hpp"

namespace Node_rpc {

inline constexpr double mux_default_idle_timeout_s = 86'400.0;
inline constexpr double handoff_marker_fresh_s = 15.0;
// How long a daemon on its way is waited for before the link is served in-process.
inline constexpr double mux_start_bound_s = 60.0;
inline constexpr int mux_connect_retry_ms = 12;
inline constexpr int mux_accept_poll_ms = 8;
inline constexpr int handoff_client_wait_step_ms = 6;
inline constexpr double handoff_client_wait_s = 0.6;
// How long a stopped daemon waits for its jobs to end, so that its record says how they did.
inline constexpr int stop_wait_step_ms = 10;
inline constexpr double stop_wait_s = 5.0;
inline constexpr std::int64_t addr_file_cap = 256;
inline constexpr int exit_daemon_failed = 2;

inline constexpr std::string_view msg_unsafe_mux_dir =
    "mox-node: refusing multiplexer directory %s: it must be owned by you and not accessible to others (mode 0700)";

// Creates the directory (0700) and proves it writable with a probe file.
bool dir_is_writable(const std::string& dir);
// The directory is the user's own and closed to others: what an address file may live in, since
// whoever can write there could point links at a socket of their own.
bool dir_is_private(const std::string& dir);

// The address file of the daemon for the combination, or the refusal when the only directory
// left is not private.
std::expected<std::string, std::string> mux_addr_file_for(std::string_view session, bool confined, std::string_view root,
                                                          bool writable);
bool is_fresh_handoff_marker(const std::string& path);

struct Daemon_opts {
  std::string addr_file;
  std::optional<std::string> handoff_file;
  bool confined = true;
  std::string root;
  bool writable = false;
  double idle_timeout_s = mux_default_idle_timeout_s;
};
// Returns when the daemon ends normally; exits with status 2 when its socket cannot be made or a
// hand-off's execv fails; does not return after a successful execv.
void run_mux_daemon(const Daemon_opts& opts);

// Reaches the daemon of the combination, starting it when none answers. Starting happens under an
// exclusive lock beside the address file, so links that start at once share one daemon.
std::expected<std::optional<Mox_native_core::Ipc::Conn>, std::string> connect_or_spawn_mux_daemon(
    bool confined, std::string_view session, std::string_view root, bool writable, std::optional<double> idle_timeout);

}  // namespace Node_rpc
