// Any bytes as D2 source: the parser and layout must neither crash nor recurse without bound.
#include "mox_workspace/d2_diagram.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  D2_diagram::D2Scene s = D2_diagram::parse_and_layout(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s.width < 180 || s.height < 110 || s.node_count != int(s.nodes.size())) __builtin_trap();
  return 0;
}
