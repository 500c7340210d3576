// The multiplexer session reply as a desktop receives it from a node: whatever the bytes, the
// decoder never reads past them, and a session it accepts encodes to bytes that decode to it again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_node_srv/mux/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = Mux::decode_session(in, 0);
  if (!s) return 0;
  std::string again = Mux::encode_session(*s);
  auto back = Mux::decode_session(again, 1);
  if (!back || Mux::encode_session(*back) != again) std::abort();
  for (const auto& p : s->panels) (void)Mux::persisted_panel_digest(p);
  (void)Mux::persisted_panels_digest(s->panels);
  return 0;
}
