// Control requests come from any local program: the decoder must take any bytes without
// crashing or reading past them, and a request it accepts must encode to bytes that decode
// to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_proto/janet_ctl/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = Janet_ctl_wire::decode_request(in);
  if (!r) return 0;
  const std::string once = Janet_ctl_wire::encode_request(*r);
  auto again = Janet_ctl_wire::decode_request(once);
  if (!again || Janet_ctl_wire::encode_request(*again) != once) std::abort();
  return 0;
}
