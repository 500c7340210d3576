#pragma once
// Text that a process or a node chose (names, command lines, host and user names) must never
// reach a terminal or a panel able to move the cursor, retitle the window or change colours.

#include <string>
#include <string_view>

namespace mox_sysmon {

// Control bytes (below 0x20 and 0x7F) become blanks; C1 controls written as UTF-8 (U+0080 to
// U+009F) and bytes that are not part of valid UTF-8 become "?". Printable UTF-8 stays.
std::string safe_display_text(std::string_view text);

}  // namespace mox_sysmon
