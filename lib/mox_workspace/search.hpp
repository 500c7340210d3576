#pragma once
// Byte-exact literal search with wrap-around, as the Look command uses it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "mox_workspace/text_buffer.hpp"

namespace mox_workspace::Kesti_text {

// The smallest offset p >= max(from, 0) where needle lies wholly inside hay; none for an empty
// needle or one longer than hay.
std::optional<int64_t> find_substring_from(std::string_view hay, std::string_view needle, int64_t from);
// Whether needle's bytes after the first equal hay's bytes from pos + 1 on (the caller matched
// byte 0 already).
bool bytes_equal_at(std::string_view hay, int64_t pos, std::string_view needle);
// The query trimmed (or, when that is empty, less one trailing carriage return), searched from
// `from` and then once more from 0.
std::optional<std::pair<int64_t, int64_t>> look_literal_span(std::string_view hay, int64_t from,
                                                             std::string_view query);
// Selects the next occurrence after the selection; false when there is none.
bool look_forward(TextBuffer& b, std::string_view query);

}  // namespace mox_workspace::Kesti_text
