#pragma once
// The directory a command starts in, opened once and used through its descriptor: a path is
// looked up again by every use, so a directory checked beneath the root and then swapped for a
// link to elsewhere would take the command out of the root.

#include <expected>
#include <string>
#include <string_view>

#include "mox_native_core/fd.hpp"

namespace Srv_common {

// Opens (O_PATH) the directory resolved, which resolve_host_fs_path gave for root. Under a
// confined root no link is followed below the root, so what is opened is what was checked, or
// the open is refused with "access denied: " and the path.
std::expected<Mox_native_core::Fd, std::string> open_work_dir(std::string_view root, std::string_view resolved,
                                                              bool confined);

}  // namespace Srv_common
