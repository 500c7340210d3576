#pragma once
// Bringing a node's copy of the system scripts up to the local ones: one round trip with the
// digest of the whole set when the node already has it, the whole set otherwise.

#include <optional>
#include <string>

#include "mox_node_srv/node_rpc/calls.hpp"

namespace Node_rpc {

// The number of scripts the node reports having written; 0 when it was already in sync.
Call_result<int> sync_sys_janet(NodeClient& c, const std::optional<std::string>& root);

}  // namespace Node_rpc
