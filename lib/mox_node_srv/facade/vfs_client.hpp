#pragma once
// The file client: fids, whole files and staged writes.

#include "mox_node_srv/vfs/vfs_client.hpp"
#include "mox_node_srv/vfs/vfs_files.hpp"
#include "mox_node_srv/vfs/vfs_staged.hpp"

namespace Mox_node_srv {

namespace Vfs_client {
using ::Vfs_client::err_to_string;
using ::Vfs_client::create;
using ::Vfs_client::of_local;
using ::Vfs_client::label;
using ::Vfs_client::close;
using ::Vfs_client::call;
using ::Vfs_client::attach;
using ::Vfs_client::walk;
using ::Vfs_client::open_fid;
using ::Vfs_client::create_fid;
using ::Vfs_client::read_fid;
using ::Vfs_client::write_fid;
using ::Vfs_client::stat_fid;
using ::Vfs_client::wstat_fid;
using ::Vfs_client::remove_fid;
using ::Vfs_client::rename_fid;
using ::Vfs_client::clunk;
using ::Vfs_client::with_fid;
using ::Vfs_client::stat;
using ::Vfs_client::list_dir;
using ::Vfs_client::read_file;
using ::Vfs_client::write_file;
using ::Vfs_client::mkdir_p;
using ::Vfs_client::remove;
using ::Vfs_client::rename;
using ::Vfs_client::open_file_read;
using ::Vfs_client::create_file_write;
using ::Vfs_client::close_file;
using ::Vfs_client::file_stat;
using ::Vfs_client::file_iounit;
using ::Vfs_client::read_at;
using ::Vfs_client::write_at;
using ::Vfs_client::set_mode;
using ::Vfs_client::create_file_staged;
using ::Vfs_client::staged_iounit;
using ::Vfs_client::staged_write_at;
using ::Vfs_client::staged_set_mode;
using ::Vfs_client::commit_staged;
using ::Vfs_client::abort_or_close_staged;
}  // namespace Vfs_client

}  // namespace Mox_node_srv
