#pragma once
// JSON and MJVAL: a JSON tree or text written as MJVAL, MJVAL read back as JSON, and the
// compact JSON text the control protocol answers with.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mox_node_srv/srv_common/json.hpp"

namespace Janet_ctl {

// Containers deeper than this make an MJVAL payload invalid (the Janet side never writes one).
inline constexpr int max_mjval_depth = 64;
inline constexpr std::string_view invalid_mjval_text = "invalid MJVAL payload";

// Object member names go out as keywords with keyword_keys, else as strings.
void write_json_mjval(bool keyword_keys, std::string& buf, const Json::Value& v);

// One MJVAL value at pos as JSON, with the position after it; nothing when the bytes are not
// one valid value.
std::optional<std::pair<Json::Value, std::size_t>> rd_mjval_to_json(std::string_view b, std::size_t pos);

// Compact JSON: no blanks, finite floats by "%.17g", NaN and infinities as null.
std::string json_text(const Json::Value& v);

// One JSON document as MJVAL, or the decoder's message.
std::expected<std::string, std::string> json_decode_mjval(std::string_view text, bool keyword_keys);
// Concatenated JSON documents as one MJVAL array of the good ones; the first decoder message
// when none decoded and one failed.
std::expected<std::string, std::string> ndjson_decode_mjval(std::string_view text, bool keyword_keys);

}  // namespace Janet_ctl
