// Requests arrive from any local peer: the decoder must take any bytes, and what it accepts must
// re-encode to bytes that decode to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_proto/panel_ipc/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = Panel_ipc::decode_req(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  const auto once = Panel_ipc::encode_req(*r);
  auto again = Panel_ipc::decode_req(once);
  if (!again || Panel_ipc::encode_req(*again) != once) std::abort();
  return 0;
}
