#pragma once
// A program's output as a panel shows it. Programs write for terminals: colour codes and lines
// redrawn in place with a carriage return. A panel is no terminal, so each line is shown in the
// form a terminal would have left on screen, every other byte as the program wrote it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mox_workspace {

// One output line (no line feed): the SGR colour sequences and the erase-in-line sequences that
// go with a redrawn line (ESC [ params m, ESC [ params K) removed, and a line rewritten after
// carriage returns reduced to what followed the last of them (trailing carriage returns are
// dropped first, so a progress line ended by one keeps its final form). Other escapes, and every
// byte that is not part of one of these sequences, non-ASCII text included, stay unchanged.
std::string plain_output_line(std::string_view line);

// The note that stands first in an inline output that could keep only a job's newest lines:
// how many earlier lines it no longer carries, and which job wrote them (whose own retained
// output may still hold them).
struct Earlier_lines {
  std::int64_t lines = 0;
  std::int64_t job_id = 0;
  bool operator==(const Earlier_lines&) const = default;
};
std::string earlier_lines_note(Earlier_lines n);
std::optional<Earlier_lines> parse_earlier_lines_note(std::string_view line);

}  // namespace mox_workspace
