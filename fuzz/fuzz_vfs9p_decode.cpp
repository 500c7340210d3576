// 9P-lite messages arrive from any node peer: both decoders must take any bytes, and what they
// accept must re-encode to bytes that decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_proto/vfs9p.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view b(reinterpret_cast<const char*>(data), size);
  if (auto r = Vfs9p::decode_req(b)) {
    const auto once = Vfs9p::encode_req(r->tag, r->msg);
    auto again = Vfs9p::decode_req(once);
    if (!again || again->msg != r->msg || Vfs9p::encode_req(again->tag, again->msg) != once) std::abort();
  }
  if (auto r = Vfs9p::decode_resp(b)) {
    const auto once = Vfs9p::encode_resp(r->tag, r->msg);
    auto again = Vfs9p::decode_resp(once);
    if (!again || again->msg != r->msg) std::abort();
  }
  if (auto l = Vfs9p::decode_dir_entries(b)) {
    if (Vfs9p::decode_dir_entries(Vfs9p::encode_dir_entries(*l)) != *l) std::abort();
  }
  return 0;
}
