// Program output is outside input: the stream decoder must take any bytes, and what it yields
// must survive its own writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_workspace/canvas_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox_workspace::canvas;
  const auto r = decode_canvas_stream(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& c : r.canvases) {
    if (c.width < min_side || c.width > max_side || c.height < min_side || c.height > max_side) std::abort();
    const auto again = decode_canvas_stream(encode_canvas(c));
    if (again.canvases.size() != 1 || !again.lines.empty()) std::abort();
  }
  return 0;
}
