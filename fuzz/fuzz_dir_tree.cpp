// Any bytes as directory-tree text (scripts write it too): classifying, resolving and finding the
// parent folder must not crash, and a parent position must lie inside the text.
#include "mox_workspace/dir_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mox_workspace::Dir_tree;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto n = static_cast<std::int64_t>(size);
  for (std::int64_t pos : {std::int64_t{-1}, std::int64_t{0}, n / 3, n / 2, n, n + 5}) {
    (void)resolve_at_pos(text, pos);
    if (auto p = parent_dir_pos(text, pos)) {
      if (*p > size) __builtin_trap();
    }
  }
  (void)classify_line(text.substr(0, text.find('\n')));
  return 0;
}
