#pragma once
// Which files hold code: their text is drawn with syntax colours, every other text plainly, so
// that prose, logs and settings do not get words such as "with" or "end" picked out.

#include <string_view>

namespace mox_workspace {

// True for a path whose file name or extension names a kind of source or configuration file.
bool is_code_path(std::string_view path);

}  // namespace mox_workspace
