// Messages arrive from the desktop or a relay: the decoder must take any bytes, and what it
// accepts must re-encode to bytes that decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_proto/panel_ipc/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = Panel_ipc::decode_msg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const auto once = Panel_ipc::encode_msg(*m);
  auto again = Panel_ipc::decode_msg(once);
  if (!again || Panel_ipc::encode_msg(*again) != once) std::abort();
  return 0;
}
