#pragma once
// The line-oriented canvas text format that programs print among their output:
//
//   @canvas W H [#RRGGBBAA]
//   RECT x y w h radius #fill #stroke
//   ...
//   @endcanvas
//
// Numbers are written and read in the C locale whatever the process locale is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_workspace/canvas.hpp"

namespace mox_workspace::canvas {

// "#", "0x" or nothing, then 8 hex digits (or 6, taken as opaque); surrounding white space ignored.
std::optional<Colour> decode_rgba_hex(std::string_view text);
// "#" and eight lower-case hex digits.
std::string encode_rgba_hex(Colour c);

// One primitive line; none unless the whole line reads.
std::optional<CanvasPrim> decode_prim(std::string_view line);

// The whole block, every line ending with a line feed; the id is not written.
std::string encode_canvas(const Canvas& c);

struct Canvas_stream {
  std::vector<std::string> lines;  // output lines outside canvas blocks, untrimmed
  std::vector<Canvas> canvases;    // ids 1, 2, 3 … in the order their blocks end
};

// Separates canvas blocks from the other lines of a program's output. Never fails: an invalid
// header stays a plain line, an unreadable line inside a block is dropped, and a block left open
// at the end disappears with its lines.
Canvas_stream decode_canvas_stream(std::string_view text);

}  // namespace mox_workspace::canvas
