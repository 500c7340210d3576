#pragma once
// How a running copy reads to a person, the same on a terminal's progress line and in the
// desktop's status line.

#include <string>

#include "mox_node_srv/vfs/file_transfer.hpp"

namespace File_transfer {

// "12/5000 files  1.2 MB / 40.0 MB  31.5 MB/s"; the rate is left out before anything moved.
std::string progress_text(const CopyProgress& p, double elapsed_s);

}  // namespace File_transfer
