#pragma once
// The node's descriptors shared out among its file-service sessions. Every fid holds up to two
// open descriptors, so 1,024 fids of one client could take a whole default descriptor limit and
// leave nothing for accepting links or for the other clients: each session may hold at most an
// equal share of what the process can spare, and a request past it is refused on its own. The
// count itself is the process's one budget, which other holders of many descriptors share.

#include <cstdint>

#include "mox_native_core/fd_budget.hpp"

namespace Vfs_server {

using Mox_native_core::Fd_budget;
using Mox_native_core::fd_reserve;
using Mox_native_core::raise_descriptor_limit;

// What one fid may hold: its object and its parent directory.
inline constexpr std::int64_t fds_per_fid = 2;

}  // namespace Vfs_server
