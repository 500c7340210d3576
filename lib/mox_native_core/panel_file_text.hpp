#pragma once
// A panel a program opens with a file's text is that file's panel, as one the workspace opened
// from the file: the desktop is told the text it holds, so that a body changed since is unsaved.

#include <optional>
#include <string>
#include <string_view>

namespace Mox_native_core {

// The body digest to mark the panel saved with, when the path its tag names (relative ones from
// the working directory) is a file of this machine that holds exactly `body`; none otherwise.
std::optional<std::string> file_text_digest(std::string_view tag, std::string_view body);

}  // namespace Mox_native_core
