// A QUIC stream's bytes and its datagrams come from any peer that finished a handshake: the frame
// header must refuse every length outside 0..16 MiB, and what it and the datagram decoder accept
// must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mox_quic/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view b(reinterpret_cast<const char*>(data), size);
  if (auto len = Mox_quic::decode_frame_length(b)) {
    if (*len < 0 || *len > Mox_quic::max_frame_length || b.size() < 4) std::abort();
    // The header of a frame of that many bytes is the one read.
    if (static_cast<std::size_t>(*len) <= b.size() - 4) {
      const std::string f = Mox_quic::encode_frame(b.substr(4, static_cast<std::size_t>(*len)));
      if (f.substr(0, 4) != b.substr(0, 4)) std::abort();
    }
  } else if (b.size() >= 4) {
    if (len.error().rfind("QUIC frame length out of bounds: ", 0) != 0) std::abort();
  }
  if (auto d = Mox_quic::decode_typed_datagram(b)) {
    if (Mox_quic::encode_typed_datagram(d->type, d->payload) != b) std::abort();
  } else if (!b.empty()) {
    std::abort();
  }
  return 0;
}
