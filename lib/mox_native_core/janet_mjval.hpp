#pragma once
// MJVAL, the tagged binary values that Janet programs and the control server exchange:
// nil 0, false 1, true 2, integer 3 (i64), real 4 (f64), string 5, keyword 6 (u32 length
// and bytes each), array 7 (u32 count, values), table 8 (u32 count, key-value pairs).
//
// Encoder and decoder agree on depth: containers nest at most max_container_depth deep, and
// where the encoder meets a deeper value it writes nil, which the decoder reads.

#include <janet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Janet_mjval {

inline constexpr int max_container_depth = 65;  // depths 0 to 64
inline constexpr uint32_t max_count = 1'000'000;
inline constexpr double max_exact_integer = 9007199254740991.0;  // 2^53 - 1

void encode_into(std::string& out, Janet v, int depth = 0);
std::string encode(Janet v);

// One value read from bytes[pos, end); pos moves past it. None for anything malformed;
// never raises.
std::optional<Janet> decode(std::string_view bytes, std::size_t& pos, int depth = 0);
// One value at the start of bytes; bytes after it are ignored.
std::optional<Janet> decode(std::string_view bytes);

}  // namespace Janet_mjval
