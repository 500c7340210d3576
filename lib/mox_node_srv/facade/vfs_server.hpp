#pragma once
// The file server of a node.

#include "mox_node_srv/vfs/bulk_buffers.hpp"
#include "mox_node_srv/vfs/fd_budget.hpp"
#include "mox_node_srv/vfs/vfs_server.hpp"

namespace Mox_node_srv {

namespace Vfs_server {
using ::Vfs_server::create;
using ::Vfs_server::mint_capability;
using ::Vfs_server::revoke_capability;
using ::Vfs_server::open_fid_count;
using ::Vfs_server::close_all;
using ::Vfs_server::handle_req;
using ::Vfs_server::handle_frame;

// How a program that serves files sizes its buffers and descriptors at its start.
using ::Vfs_server::keep_block_buffers_in_heap;
using ::Vfs_server::raise_descriptor_limit;
}  // namespace Vfs_server

}  // namespace Mox_node_srv
