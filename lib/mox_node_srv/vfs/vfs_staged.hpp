#pragma once
// Staged writes (a temporary file beside the target, committed by one rename or aborted without
// a trace) and the name-space changes of the 9P-lite client: mkdir -p, remove and rename.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mox_node_srv/vfs/vfs_files.hpp"

namespace Vfs_client {

struct VfsStagedFile {
  VfsClient* client = nullptr;
  std::uint32_t temp_fid = 0;
  std::uint32_t parent_fid = 0;
  bool parent_owned = false;
  std::uint32_t base_fid = 0;
  bool base_owned = false;
  std::string target;
  bool overwrite = true;
  std::uint32_t iounit = 0;
  // Shared by copies: of commit and abort-or-close on any threads, exactly one releases the fids.
  std::shared_ptr<std::atomic<bool>> committed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

// ".mox.xfer.<pid>.<n>.tmp"
std::string staged_temp_name();

Text_result<VfsStagedFile> create_file_staged(VfsClient& c, std::string_view path,
                                              std::uint32_t perm = default_file_perm, bool overwrite = true);
std::uint32_t staged_iounit(const VfsStagedFile& s);
Text_result<std::uint32_t> staged_write_at(const VfsStagedFile& s, std::int64_t offset, std::string data);
Text_result<void> staged_set_mode(const VfsStagedFile& s, std::uint32_t perm);
Text_result<void> commit_staged(const VfsStagedFile& s);
void abort_or_close_staged(const VfsStagedFile& s);
void close_staged_parents(const VfsStagedFile& s);

Text_result<void> mkdir_p(VfsClient& c, std::string_view path, std::uint32_t perm = default_dir_perm);
Text_result<void> remove(VfsClient& c, std::string_view path);
Text_result<void> rename(VfsClient& c, std::string_view src, std::string_view dst);

}  // namespace Vfs_client
