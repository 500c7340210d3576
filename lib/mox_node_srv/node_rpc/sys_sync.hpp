#pragma once
// Bringing a node's copy of the system scripts up to the local ones: one round trip with the
// digest of the whole set when the node already has it, the whole set otherwise.

#include <optional>
#include <string>

#include "mox_node_srv/node_rpc/calls.hpp"

namespace Node_rpc {

inline constexpr int sys_sync_timeout_ms = 5000;

// The number of scripts the node reports having written; 0 when it was already in sync.
Call_result<int> sync_sys_janet(NodeClient& c, const std::optional<std::string>& root);

// The same on a bare link, before any client holds it, each exchange bounded by timeout_ms.
Call_result<int> sync_sys_janet_conn(const std::optional<std::string>& root, int timeout_ms, NodeLink& link);

}  // namespace Node_rpc
