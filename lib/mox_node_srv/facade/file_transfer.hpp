#pragma once
// The copy engine, between local files and the node behind a client connection.

#include <memory>
#include <string>
#include <utility>

#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/copy_node.hpp"
#include "mox_node_srv/vfs/copy_progress_text.hpp"
#include "mox_node_srv/vfs/file_transfer.hpp"

namespace Mox_node_srv {

namespace File_transfer {
using ::File_transfer::default_copy_options;
using ::File_transfer::of_vfs;
using ::File_transfer::local_ops;
// The file operations of the node behind a client connection, which they keep alive.
inline ::File_transfer::FsOps remote_ops(std::string label, ::File_transfer::CopyRunner runner,
                                         std::shared_ptr<::Node_rpc::NodeClient> conn) {
  return ::File_transfer::remote_ops(std::move(label), std::move(runner), ::Node_rpc::copy_node(std::move(conn)));
}
using ::File_transfer::copy_many;
using ::File_transfer::copy;

using ::File_transfer::CopyOptions;
using ::File_transfer::CopyProgress;
using ::File_transfer::Result;
namespace Status = ::File_transfer::Status;
using ::File_transfer::CopyRunner;
using ::File_transfer::FsOps;
using ::File_transfer::Progress_fn;
using ::File_transfer::direct_runner;
// How a running copy reads on a terminal's progress line (the desktop's status line says the same).
using ::File_transfer::progress_text;
}  // namespace File_transfer

}  // namespace Mox_node_srv
