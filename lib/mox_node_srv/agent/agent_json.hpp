#pragma once
// Lenient reads of an agent event by JSON pointer, shared by the stream parser and its event
// rules only: a member that is missing or of another kind reads as absent.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "mox_node_srv/agent/agent_stream.hpp"

namespace Agent_stream::detail {

using Elt = simdjson::dom::element;

// Member names are short and mostly differ in length, so they are compared here in line rather
// than through a library call per member.
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The first member of that name when e is an object.
inline std::optional<Elt> member(Elt e, std::string_view key) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return std::nullopt;
  for (auto field : o)
    if (same_key(field.key, key)) return field.value;
  return std::nullopt;
}

// The member at a pointer of plain member names ("/a/b"), walked object by object; the
// pointers here never hold escapes or array indices.
inline std::optional<Elt> at(Elt e, std::string_view ptr) {
  while (!ptr.empty()) {
    // Pointers are a few bytes long: scanning them in line is cheaper than a call to memchr.
    std::size_t slash = 1;
    while (slash < ptr.size() && ptr[slash] != '/') ++slash;
    auto next = member(e, ptr.substr(1, slash - 1));
    if (!next) return std::nullopt;
    e = *next;
    ptr.remove_prefix(slash);
  }
  return e;
}

inline std::optional<std::string_view> str_of(Elt v) {
  std::string_view s;
  if (v.get_string().get(s)) return std::nullopt;
  return s;
}

inline std::optional<std::string_view> str_at(Elt e, std::string_view ptr) {
  auto v = at(e, ptr);
  return v ? str_of(*v) : std::nullopt;
}

// A non-empty string at ptr.
inline std::optional<std::string_view> nonempty_at(Elt e, std::string_view ptr) {
  auto s = str_at(e, ptr);
  return s && !s->empty() ? s : std::nullopt;
}

inline std::string_view str_or(Elt e, std::string_view ptr, std::string_view dflt) {
  auto s = str_at(e, ptr);
  return s ? *s : dflt;
}

inline std::optional<int64_t> int_of(Elt v) {
  switch (v.type()) {
    case simdjson::dom::element_type::INT64: return int64_t(v);
    case simdjson::dom::element_type::UINT64: {
      const uint64_t u = uint64_t(v);
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    case simdjson::dom::element_type::DOUBLE: {
      const double d = std::trunc(double(v));
      if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
      return int64_t(d);
    }
    default: return std::nullopt;
  }
}

inline std::optional<int64_t> int_at(Elt e, std::string_view ptr) {
  auto v = at(e, ptr);
  return v ? int_of(*v) : std::nullopt;
}

inline std::optional<double> float_at(Elt e, std::string_view ptr) {
  auto v = at(e, ptr);
  if (!v) return std::nullopt;
  switch (v->type()) {
    case simdjson::dom::element_type::INT64: return double(int64_t(*v));
    case simdjson::dom::element_type::UINT64: return double(uint64_t(*v));
    case simdjson::dom::element_type::DOUBLE: return double(*v);
    default: return std::nullopt;
  }
}

inline std::optional<bool> bool_at(Elt e, std::string_view ptr) {
  auto v = at(e, ptr);
  bool b = false;
  if (!v || v->get_bool().get(b)) return std::nullopt;
  return b;
}

// The elements of the array at ptr; nothing when it is not an array.
inline std::optional<simdjson::dom::array> arr_at(Elt e, std::string_view ptr) {
  auto v = at(e, ptr);
  simdjson::dom::array a;
  if (!v || v->get_array().get(a)) return std::nullopt;
  return a;
}

// An item's member read as a string.
inline std::optional<std::string_view> member_str(Elt item, std::string_view key) {
  auto v = member(item, key);
  return v ? str_of(*v) : std::nullopt;
}

// The string members of an arguments value; nothing for a value that is not an object.
inline std::optional<Tool_args> tool_args_of(std::optional<Elt> v) {
  simdjson::dom::object o;
  if (!v || v->get_object().get(o)) return std::nullopt;
  Tool_args args;
  for (auto field : o) {
    if (auto s = str_of(field.value)) args.emplace_back(field.key, *s);
  }
  return args;
}

}  // namespace Agent_stream::detail
