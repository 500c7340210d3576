#include "mox_node_srv/vfs/bulk_buffers.hpp"

#include <malloc.h>

namespace Vfs_server {

namespace {
// Above the largest block (2 MiB) with its frame; below the 16 MiB frame bound, which still
// gets a mapping of its own.
constexpr int mmap_threshold = 4 * 1024 * 1024;
constexpr int trim_threshold = 64 * 1024 * 1024;
}  // namespace

bool keep_block_buffers_in_heap() {
  const bool a = ::mallopt(M_MMAP_THRESHOLD, mmap_threshold) == 1;
  const bool b = ::mallopt(M_TRIM_THRESHOLD, trim_threshold) == 1;
  return a && b;
}

}  // namespace Vfs_server
