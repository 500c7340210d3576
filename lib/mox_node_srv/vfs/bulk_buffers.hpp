#pragma once
// File data crosses the file service in blocks of up to 2 MiB, each held in a few short-lived
// buffers. The C library would map and unmap every such buffer from the kernel (and fault its
// pages in again); this keeps them in the heap instead.

namespace Vfs_server {

// Process-wide: buffers below 4 MiB come from the heap, and up to 64 MiB of freed heap stays
// mapped. Answers false when the C library refuses.
bool keep_block_buffers_in_heap();

}  // namespace Vfs_server
