#pragma once
// Readers of a parsed agent message by JSON pointer: each yields nothing when the path is
// missing or the value has another type.

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mox_workspace/text_helpers.hpp"

namespace Acp_client {

using Elt = simdjson::dom::element;

inline std::optional<Elt> elt_sub(Elt e, std::string_view pointer) {
  if (pointer.empty()) return e;
  Elt out;
  if (e.at_pointer(pointer).get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

inline std::optional<std::string> elt_str(Elt e, std::string_view pointer) {
  auto v = elt_sub(e, pointer);
  std::string_view s;
  if (!v || v->get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return std::string(s);
}

inline std::optional<bool> elt_bool(Elt e, std::string_view pointer) {
  auto v = elt_sub(e, pointer);
  bool b = false;
  if (!v || v->get_bool().get(b) != simdjson::SUCCESS) return std::nullopt;
  return b;
}

inline std::optional<std::int64_t> elt_int(Elt e, std::string_view pointer) {
  auto v = elt_sub(e, pointer);
  if (!v) return std::nullopt;
  std::int64_t i = 0;
  if (v->get_int64().get(i) == simdjson::SUCCESS) return i;
  std::uint64_t u = 0;
  if (v->get_uint64().get(u) == simdjson::SUCCESS) return static_cast<std::int64_t>(u > INT64_MAX ? INT64_MAX : u);
  double d = 0;
  // Truncated toward zero, clamped where the integer cannot hold it.
  if (v->get_double().get(d) == simdjson::SUCCESS && d == d) {
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

inline std::optional<double> elt_float(Elt e, std::string_view pointer) {
  auto v = elt_sub(e, pointer);
  double d = 0;
  if (!v || !v->is_number() || v->get_double().get(d) != simdjson::SUCCESS) return std::nullopt;
  return d;
}

inline std::optional<Elt> obj_sub(Elt e, std::string_view name) {
  Elt out;
  if (!e.is_object() || e[name].get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

inline std::optional<std::string> obj_str(Elt e, std::string_view name) {
  auto v = obj_sub(e, name);
  std::string_view s;
  if (!v || v->get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return std::string(s);
}

template <class F>
void elt_iter_array(F&& f, Elt e, std::string_view pointer) {
  auto v = elt_sub(e, pointer);
  simdjson::dom::array a;
  if (!v || v->get_array().get(a) != simdjson::SUCCESS) return;
  for (Elt x : a) f(x);
}

// The compact JSON text of a value.
// Whether a text of an agent's reply is empty or only white space.
inline bool blank(std::string_view s) { return mox_workspace::trim(s).empty(); }

inline std::string elt_json(Elt e) { return simdjson::minify(e); }

}  // namespace Acp_client
