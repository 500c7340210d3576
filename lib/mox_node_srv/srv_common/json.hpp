#pragma once
// JSON values as the system keeps them: 64-bit integers apart from floats, objects as ordered
// lists of pairs, compact printing. Parsing goes through simdjson.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(int64_t(i)) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  bool operator==(const Value&) const = default;
};

// One whole JSON document (surrounding white space allowed), or nothing.
std::optional<Value> parse(std::string_view text);

// Compact text: no blanks, strings escaped, floats in their shortest exact form (with ".0" when
// that form would read back as an integer).
std::string to_string(const Value& value);

}  // namespace Json
