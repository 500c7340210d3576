#pragma once
// The client half of an in-place upgrade of a node's multiplexer daemon: ask it to replace its
// executable, then redial until the new process answers and put that link in the same client.

#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/node_rpc/calls.hpp"

namespace Node_rpc {

inline constexpr double hot_upgrade_reconnect_window_s = 5.0;
inline constexpr int hot_upgrade_first_pause_ms = 15;
inline constexpr int hot_upgrade_retry_pause_ms = 25;

inline constexpr std::string_view msg_not_hot_upgradable =
    "remote mox-node is not running as a POSIX hot-upgradable mux-daemon";
inline constexpr std::string_view msg_no_staged_bundle =
    "no staged mox-node bundle found for remote OS/arch (pass --node-bin or ?target_exe)";
inline constexpr std::string_view msg_bad_hot_upgrade_reply = "bad mux_hot_upgrade reply";
inline constexpr std::string_view msg_lost_triggering = "connection lost triggering hot-upgrade";
inline constexpr std::string_view msg_no_redialer = "hot-upgrade triggered, but client has no reconnect dialer";
inline constexpr std::string_view msg_reconnect_timeout = "timed out reconnecting after mux hot-upgrade: ";
inline constexpr std::string_view msg_waiting_handoff = "waiting for execv handoff";
inline constexpr std::string_view msg_handoff_not_taken = "the daemon did not hand over: the old process (pid ";

// One exchange on the live link with the fast time-out and the client's push handler; the raw
// reply, or the lost-link text.
Call_result<std::string> send_fast(NodeClient& c, std::string_view request);

// The new daemon's information once it answers, after the client's system scripts were sent to
// it. The old process answering is waited past until the deadline, and then named in the error;
// an answer of the old process that arrives as the deadline passes is returned as it is.
Call_result<Mux::MuxDaemonInfo> mux_hot_upgrade(NodeClient& c, const std::optional<std::string>& target = std::nullopt);

}  // namespace Node_rpc
