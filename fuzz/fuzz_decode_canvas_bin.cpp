// Stored and transmitted canvases are outside bytes: the reader must take any input, clamp the
// sides, and what it accepts must re-encode to bytes that read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_proto/panel_ipc/canvas_bin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = Panel_ipc::decode_canvas_bin(in);
  if (!c) return 0;
  if (c->width < 16 || c->width > 2048 || c->height < 16 || c->height > 2048) std::abort();
  const auto once = Panel_ipc::encode_canvas_bin(*c);
  auto again = Panel_ipc::decode_canvas_bin(once);
  if (!again || Panel_ipc::encode_canvas_bin(*again) != once) std::abort();
  return 0;
}
