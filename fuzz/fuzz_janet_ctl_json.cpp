// MJVAL payloads and JSON text both come from scripts: neither conversion may crash or read
// past its input, and the JSON text of an accepted value must survive a trip through the JSON
// decoder and back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_node_srv/janet_ctl/json_mjval.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = Janet_ctl::rd_mjval_to_json(in, 0)) {
    if (v->second > in.size()) std::abort();
    const std::string text = Janet_ctl::json_text(v->first);
    auto mj = Janet_ctl::json_decode_mjval(text, false);
    // Strings pass their bytes through as they are, so only text that is not UTF-8 may be
    // refused by the decoder.
    if (!mj) {
      if (std::none_of(text.begin(), text.end(), [](char c) { return (unsigned char)c >= 0x80; })) std::abort();
      return 0;
    }
    auto back = Janet_ctl::rd_mjval_to_json(*mj, 0);
    if (!back || Janet_ctl::json_text(back->first) != text) std::abort();
  }
  (void)Janet_ctl::json_decode_mjval(in, true);
  (void)Janet_ctl::ndjson_decode_mjval(in, false);
  return 0;
}
