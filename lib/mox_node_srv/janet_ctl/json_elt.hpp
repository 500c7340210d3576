#pragma once
// The simdjson side of the JSON conversions, shared by the modules of this folder only.

#include <simdjson.h>

#include <string>

namespace Janet_ctl::detail {

inline constexpr std::size_t ndjson_batch_bytes = 1'000'000;
// A document larger than the batch would be refused whole, so the batch grows to the input.
inline std::size_t batch_bytes_for(std::size_t input) { return input > ndjson_batch_bytes ? input : ndjson_batch_bytes; }

// A parsed element written as MJVAL without building a tree.
void write_raw_elt_mjval(bool keyword_keys, std::string& buf, simdjson::dom::element e);

}  // namespace Janet_ctl::detail
