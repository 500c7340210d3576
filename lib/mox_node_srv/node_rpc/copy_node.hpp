#pragma once
// The node behind a client connection as the copy engine calls it.

#include <memory>

#include "mox_node_srv/vfs/file_transfer.hpp"

namespace Node_rpc {

class NodeClient;

// The calls keep the connection alive.
File_transfer::Remote_node copy_node(std::shared_ptr<NodeClient> conn);

}  // namespace Node_rpc
