#pragma once
// The bounded tail of a panel that programs append to (+Output, +Errors): like a terminal's
// scrollback it keeps the newest text and says, in its first line, how much older text went.

#include <cstdint>
#include <string>

namespace Session_state {
struct Pane;
}

namespace Session_output_tail {

// Past this many bytes the oldest lines go, down to `keep_bytes`: trimming in steps keeps the
// cost of the rebuild spread over many appends.
inline constexpr std::int64_t max_bytes = 4 * 1024 * 1024;
inline constexpr std::int64_t keep_bytes = 3 * 1024 * 1024;

// The first line of a trimmed panel.
std::string dropped_line(std::int64_t dropped);
bool keeps_tail(const Session_state::Pane& p);
// Drops the oldest whole lines of a panel grown past max_bytes; true when it did.
bool trim_head(Session_state::Pane& p);

}  // namespace Session_output_tail
