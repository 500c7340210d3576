#pragma once
// Janet calls into the VMs of a remote host's node: what live apps, games, the monitor and agent
// turns of that host send, run on the host's worker and from there on the node client's loop.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/daemon/daemon_types.hpp"
#include "mox_node_srv/node_rpc/messages.hpp"

namespace Remote_janet {

inline constexpr std::string_view msg_unavailable = "the host has no node link: Janet calls cannot reach it";
inline constexpr std::string_view keyword_hook_prefix = "@keyword:";

// (status, text) of the node's answer, or the transport's or the node's error text.
using Reply = std::expected<Node_rpc::ExecResult, std::string>;

// Blocks the calling thread (a host worker; never the daemon thread) until the node answered.
Reply janet_call(const Daemon_types::HostContext& ctx, std::string_view vm, std::string_view script, std::string_view hook,
                 const std::vector<std::string>& args, bool inline_call);

}  // namespace Remote_janet
