/*
 * Converts between JSON text and Value trees. Reading lets simdjson parse the whole text first,
 * then copies its document recursively into Values, so the result owns its data and outlives the
 * parser. One refused element at any level makes the entire parse return nothing. Writing walks a
 * tree in the same recursive way and appends to a single string handed down through the calls.
 */
#include "mox_node_srv/srv_common/json.hpp"

#include <simdjson.h>

#include <charconv>
#include <cstdio>

namespace Json {

namespace {

// Nesting deeper than this is refused rather than walked on the C stack.
constexpr size_t max_depth = 512;

// The document itself is depth 0 and each array or object around an element adds one, so an
// element at 512 is converted and one at 513 fails the parse.
std::optional<Value> convert(simdjson::dom::element e, size_t depth) {
  if (depth > max_depth) return std::nullopt;
  switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE: return Value(nullptr);
    case simdjson::dom::element_type::BOOL: return Value(bool(e.get_bool().value()));
    case simdjson::dom::element_type::INT64: return Value(int64_t(e.get_int64().value()));
    case simdjson::dom::element_type::UINT64: {
      // Above the signed range there is no integer we can keep: the number stays a float.
      return Value(double(e.get_uint64().value()));
    }
    case simdjson::dom::element_type::DOUBLE: return Value(double(e.get_double().value()));
    case simdjson::dom::element_type::STRING: return Value(std::string(e.get_string().value()));
    case simdjson::dom::element_type::ARRAY: {
      Array a;
      for (simdjson::dom::element item : e.get_array()) {
        auto v = convert(item, depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case simdjson::dom::element_type::OBJECT: {
      Object o;
      for (auto field : e.get_object()) {
        auto v = convert(field.value, depth + 1);
        if (!v) return std::nullopt;
        // Pairs are appended without a lookup, so members keep their order in the text and a
        // repeated key stays as two entries.
        o.emplace_back(std::string(field.key), std::move(*v));
      }
      return Value(std::move(o));
    }
    case simdjson::dom::element_type::BIGINT: return std::nullopt;
  }
  return std::nullopt;
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  // The unsigned type matters: as negative signed chars, UTF-8 bytes from 0x80 up would pass the
  // test for control characters below and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

void write(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
          std::string s(buf, ec == std::errc() ? end : buf);
          // 3.0 comes out as "3" and gains ".0", so parsing it again gives a double and not an
          // int64_t; 1e+30 is already marked by its "e".
          if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": nan and inf stay as they are
          out += s;
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            write(out, x[i]);
          }
          out += ']';
        } else {
          out += '{';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            write_string(out, x[i].first);
            out += ':';
            write(out, x[i].second);
          }
          out += '}';
        }
      },
      value.v);
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input, so the text is copied into a buffer with the
  // padding it needs.
  simdjson::padded_string padded(text);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
  return convert(doc, 0);
}

std::string to_string(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace Json
