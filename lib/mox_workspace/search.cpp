#include "mox_workspace/search.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <algorithm>
#include <cstring>

#include <simdutf.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mox_workspace::Kesti_text {

namespace {

using mox_workspace::trim;

#if defined(__SSE2__)
// Candidates of a needle of two or more bytes, 16 start positions at a time: a position counts
// only when both the needle's first and its last byte are in place, which skips most of the
// places where the first byte alone is common. Returns the first full match at or after *i among
// the positions up to `last` that a whole 16-byte block covers, and leaves *i at the first
// position it did not look at.
std::optional<int64_t> find_by_blocks(std::string_view hay, std::string_view needle, int64_t* i, int64_t last) {
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i final = _mm_set1_epi8(needle.back());
  const size_t k = needle.size() - 1;
  const char* h = hay.data();
  for (; *i + 15 <= last; *i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + *i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + *i + k));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask) {
      int64_t at = *i + __builtin_ctz(mask);
      if (std::memcmp(h + at + 1, needle.data() + 1, k - 1) == 0) return at;
      mask &= mask - 1;
    }
  }
  return std::nullopt;
}
#endif

}  // namespace

bool bytes_equal_at(std::string_view hay, int64_t pos, std::string_view needle) {
  if (pos < 0 || static_cast<uint64_t>(pos) + needle.size() > hay.size()) return false;
  if (needle.size() <= 1) return true;
  return std::memcmp(hay.data() + pos + 1, needle.data() + 1, needle.size() - 1) == 0;
}

std::optional<int64_t> find_substring_from(std::string_view hay, std::string_view needle, int64_t from) {
  if (needle.empty() || needle.size() > hay.size()) return std::nullopt;
  int64_t last = static_cast<int64_t>(hay.size() - needle.size());
  const char* base = hay.data();
  int64_t i = std::max<int64_t>(from, 0);
#if defined(__SSE2__)
  if (needle.size() >= 2) {
    if (auto at = find_by_blocks(hay, needle, &i, last)) return at;
  }
#endif
  // The first byte's occurrences, each checked for the rest of the needle.
  while (i <= last) {
    const char* p = simdutf::find(base + i, base + last + 1, needle[0]);
    if (p == base + last + 1) return std::nullopt;
    int64_t at = p - base;
    if (needle.size() == 1 || bytes_equal_at(hay, at, needle)) return at;
    i = at + 1;
  }
  return std::nullopt;
}

std::optional<std::pair<int64_t, int64_t>> look_literal_span(std::string_view hay, int64_t from,
                                                             std::string_view query) {
  std::string_view needle = trim(query);
  if (needle.empty() && !query.empty() && query.back() == '\r') query.remove_suffix(1);
  if (needle.empty()) needle = query;
  if (needle.empty()) return std::nullopt;
  auto p = find_substring_from(hay, needle, from);
  if (!p) p = find_substring_from(hay, needle, 0);
  if (!p) return std::nullopt;
  return std::pair{*p, *p + static_cast<int64_t>(needle.size())};
}

bool look_forward(TextBuffer& b, std::string_view query) {
  std::string_view needle = trim(query);
  if (needle.empty()) return false;
  auto span = look_literal_span(to_string(b), selection_range(b).second, needle);
  if (!span) return false;
  b.anchor = span->first;
  b.caret = span->second;
  return true;
}

}  // namespace mox_workspace::Kesti_text
