// compile_regex and the searches on arbitrary bytes: the first line is the pattern, the rest the
// text. Nothing may crash or read outside the text, and every search ends within its budget.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mox_workspace/regex.hpp"
#include "mox_workspace/search.hpp"

namespace kt = mox_workspace::Kesti_text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto node = kt::compile_regex(pattern);
  (void)kt::match_regex(pattern, text);
  (void)kt::look_literal_span(text, static_cast<int64_t>(size % 7), pattern);
  if (!node) return 0;
  int64_t n = static_cast<int64_t>(text.size());
  int64_t mid = n / 2;
  try {
    (void)kt::search_re_forward_wrap(*node, text, mid);
    (void)kt::search_re_backward_wrap(*node, text, mid);
    (void)kt::search_re_backward(*node, text, 1, n - 1);
    (void)kt::match_re_at(*node, text, mid, 1);
    for (const auto& m : kt::all_re_matches(*node, text, 0, n)) {
      if (m.start < 0 || m.end < m.start || m.end > n) __builtin_trap();
    }
  } catch (const kt::Regex_budget_exceeded&) {
  }
  return 0;
}
