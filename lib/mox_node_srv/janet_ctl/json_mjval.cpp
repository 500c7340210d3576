/*
 * Converts between JSON text, Json::Value trees and the tagged binary form MJVAL. JSON text goes
 * from simdjson elements straight to MJVAL bytes; the way back reads the bytes through Reader into
 * a tree, which json_text prints. A container is a count header followed by its elements, and a
 * table's elements are a key and its value in turn.
 */
#include "mox_node_srv/janet_ctl/json_mjval.hpp"

#include <cmath>
#include <cstdio>
#include <format>

#include "mox_node_srv/janet_ctl/json_elt.hpp"
#include "mox_proto/janet_ctl/wire.hpp"
#include "mox_proto/wire.hpp"

namespace Janet_ctl {

namespace W = Janet_ctl_wire;

// Appends to buf and recurses into containers in their stored order. keyword_keys selects the tag
// of table keys at every level; string values stay strings either way.
void write_json_mjval(bool keyword_keys, std::string& buf, const Json::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) W::mj_put_nil(buf);
        else if constexpr (std::is_same_v<T, bool>) W::mj_put_bool(buf, x);
        else if constexpr (std::is_same_v<T, int64_t>) W::mj_put_i64(buf, x);
        else if constexpr (std::is_same_v<T, double>) W::mj_put_f64(buf, x);
        else if constexpr (std::is_same_v<T, std::string>) W::mj_put_str(buf, x);
        else if constexpr (std::is_same_v<T, Json::Array>) {
          W::mj_put_arr_header(buf, uint32_t(x.size()));
          for (const auto& e : x) write_json_mjval(keyword_keys, buf, e);
        } else {
          W::mj_put_tbl_header(buf, uint32_t(x.size()));
          for (const auto& [k, e] : x) {
            keyword_keys ? W::mj_put_kw(buf, k) : W::mj_put_str(buf, k);
            write_json_mjval(keyword_keys, buf, e);
          }
        }
      },
      v.v);
}

namespace detail {

namespace {
template <class T>
T or_default(simdjson::simdjson_result<T> r, T fallback) {
  // Read only on success, since a number here starts without a value.
  T v;
  return std::move(r).get(v) == simdjson::SUCCESS ? v : fallback;
}
}  // namespace

// Produces the same encoding as write_json_mjval, but from a parsed element. The unchecked getters
// for arrays and objects rely on the switch having settled the type.
void write_raw_elt_mjval(bool keyword_keys, std::string& buf, simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      W::mj_put_arr_header(buf, uint32_t(a.size()));
      for (auto x : a) write_raw_elt_mjval(keyword_keys, buf, x);
      return;
    }
    case element_type::OBJECT: {
      simdjson::dom::object o = e.get_object().value_unsafe();
      W::mj_put_tbl_header(buf, uint32_t(o.size()));
      for (auto field : o) {
        keyword_keys ? W::mj_put_kw(buf, field.key) : W::mj_put_str(buf, field.key);
        write_raw_elt_mjval(keyword_keys, buf, field.value);
      }
      return;
    }
    case element_type::INT64: {
      int64_t i = 0;
      if (e.get_int64().get(i) == simdjson::SUCCESS) W::mj_put_i64(buf, i);
      else W::mj_put_f64(buf, or_default(e.get_double(), 0.0));
      return;
    }
    // simdjson reports UINT64 only for integers above the int64_t range. They are written as
    // doubles and may lose low digits: 18446744073709551615 becomes 18446744073709551616.
    case element_type::UINT64:
    case element_type::DOUBLE:
    case element_type::BIGINT:
      W::mj_put_f64(buf, or_default(e.get_double(), 0.0));
      return;
    case element_type::STRING:
      W::mj_put_str(buf, or_default(e.get_string(), std::string_view()));
      return;
    case element_type::BOOL:
      W::mj_put_bool(buf, or_default(e.get_bool(), false));
      return;
    case element_type::NULL_VALUE:
      W::mj_put_nil(buf);
      return;
  }
}

}  // namespace detail

namespace {

// A cursor over b: pos moves past each part as it is read. After a failure pos may be left inside
// a value, so reading cannot go on from there.
struct Reader {
  std::string_view b;
  std::size_t pos;

  // Reads one tag byte and then the payload that the tag announces. depth is the number of
  // containers around the value, 0 at the top.
  std::optional<Json::Value> value(int depth) {
    auto tag = Mox_proto::rd_u8(b, pos);
    if (!tag) return std::nullopt;
    pos = tag->next;
    switch (tag->value) {
      case W::Mj_nil: return Json::Value(nullptr);
      case W::Mj_false: return Json::Value(false);
      case W::Mj_true: return Json::Value(true);
      case W::Mj_i64: {
        auto r = Mox_proto::rd_i64(b, pos);
        if (!r) return std::nullopt;
        pos = r->next;
        return Json::Value(r->value);
      }
      case W::Mj_f64: {
        auto r = Mox_proto::rd_f64(b, pos);
        if (!r) return std::nullopt;
        pos = r->next;
        return Json::Value(r->value);
      }
      case W::Mj_str:
      // A keyword becomes a plain string, so the tree no longer tells the two apart.
      case W::Mj_kw: {
        auto r = Mox_proto::rd_str32(b, pos);
        if (!r) return std::nullopt;
        pos = r->next;
        return Json::Value(std::move(r->value));
      }
      case W::Mj_arr: {
        // Bounds the recursion: with a limit of N, N nested containers are read and one more is
        // refused, while a scalar at that depth is still accepted.
        if (depth >= max_mjval_depth) return std::nullopt;
        auto n = count();
        if (!n) return std::nullopt;
        Json::Array a;
        // count has already refused a number larger than the bytes left, so a short input that
        // claims billions of elements does not get to reserve memory for them.
        a.reserve(*n);
        for (uint32_t i = 0; i < *n; ++i) {
          auto v = value(depth + 1);
          if (!v) return std::nullopt;
          a.push_back(std::move(*v));
        }
        return Json::Value(std::move(a));
      }
      case W::Mj_tbl: {
        if (depth >= max_mjval_depth) return std::nullopt;
        auto n = count();
        if (!n) return std::nullopt;
        Json::Object o;
        o.reserve(*n);
        for (uint32_t i = 0; i < *n; ++i) {
          auto kv = rd_kv(depth + 1);
          if (!kv) return std::nullopt;
          // Pairs keep their order and duplicates stay: an integer key 1 and a string key "1" give
          // two entries with the same name.
          o.push_back(std::move(*kv));
        }
        return Json::Value(std::move(o));
      }
      default: return std::nullopt;
    }
  }

  // A count no larger than the bytes left: every element takes at least one byte.
  std::optional<uint32_t> count() {
    auto n = Mox_proto::rd_u32(b, pos);
    if (!n || n->value > b.size() - n->next) return std::nullopt;
    pos = n->next;
    return n->value;
  }

  // A key may be of any kind that value reads, but an object needs a text name. Strings and
  // keywords are used as they are, the integer 7 becomes "7", and other kinds take their JSON
  // text, so nil becomes "null".
  std::optional<std::pair<std::string, Json::Value>> rd_kv(int depth) {
    auto k = value(depth);
    if (!k) return std::nullopt;
    auto v = value(depth);
    if (!v) return std::nullopt;
    std::string name;
    // k is a local that is not const itself, so casting the const away to move the string out is
    // allowed.
    if (const auto* s = std::get_if<std::string>(&k->v)) name = std::move(*const_cast<std::string*>(s));
    else if (const auto* i = std::get_if<int64_t>(&k->v)) name = std::to_string(*i);
    else name = json_text(*k);
    return std::pair{std::move(name), std::move(*v)};
  }
};

void put_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up do not count as negative and fall under the control
  // character test; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += std::format("\\u{:04x}", unsigned(c));
        else out.push_back(char(c));
    }
  }
  out.push_back('"');
}

void put_json(std::string& out, const Json::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) out += "null";
        else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t>) out += std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) {
          // JSON has no notation for infinity or NaN.
          if (!std::isfinite(x)) {
            out += "null";
          } else {
            char tmp[40];
            // 17 significant digits identify a double exactly, so 0.1 prints as
            // 0.10000000000000001. A whole number gets no decimal point: 2.0 prints as 2. The
            // longest result has 24 characters, which fits tmp.
            const int n = std::snprintf(tmp, sizeof tmp, "%.17g", x);
            out.append(tmp, std::size_t(n));
          }
        } else if constexpr (std::is_same_v<T, std::string>) put_json_string(out, x);
        else if constexpr (std::is_same_v<T, Json::Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            put_json(out, x[i]);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            put_json_string(out, x[i].first);
            out.push_back(':');
            put_json(out, x[i].second);
          }
          out.push_back('}');
        }
      },
      v.v);
}

}  // namespace

// Returns the value with the position just past it, so a caller can go on to what follows;
// trailing bytes are not an error.
std::optional<std::pair<Json::Value, std::size_t>> rd_mjval_to_json(std::string_view b, std::size_t pos) {
  Reader r{b, pos};
  auto v = r.value(0);
  if (!v) return std::nullopt;
  return std::pair{std::move(*v), r.pos};
}

std::string json_text(const Json::Value& v) {
  std::string out;
  put_json(out, v);
  return out;
}

std::expected<std::string, std::string> json_decode_mjval(std::string_view text, bool keyword_keys) {
  simdjson::dom::parser parser;
  // simdjson may read beyond the end of its input, so the text is copied into a buffer with the
  // padding this needs.
  simdjson::padded_string padded(text);
  simdjson::dom::element e;
  if (auto err = parser.parse(padded).get(e); err) return std::unexpected(std::string(simdjson::error_message(err)));
  std::string out;
  // The element points into memory of the parser and must be written out while the parser lives.
  detail::write_raw_elt_mjval(keyword_keys, out, e);
  return out;
}

// Gives one MJVAL array of the documents that parsed. Of three lines with a broken second one, the
// result holds two elements and no error is reported. The first error is returned only when no
// document parsed; empty text gives an empty array.
std::expected<std::string, std::string> ndjson_decode_mjval(std::string_view text, bool keyword_keys) {
  std::string items;
  uint32_t count = 0;
  std::optional<std::string> first_error;
  simdjson::dom::parser parser;
  // Documents go one by one, so one that does not parse costs only itself: each line is a
  // document of its own.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Skips the newline; after a last line without one, start is past the size and the loop ends.
    start = end + 1;
    // A blank line is neither a document nor an error, and that includes the lone carriage return
    // of a CRLF file.
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    simdjson::dom::document_stream docs;
    simdjson::padded_string pl(line);
    if (auto err = parser.parse_many(pl, detail::batch_bytes_for(pl.size())).get(docs); err) {
      if (!first_error) first_error = simdjson::error_message(err);
      continue;
    }
    for (auto doc : docs) {
      simdjson::dom::element e;
      if (auto err = doc.get(e); err) {
        if (!first_error) first_error = simdjson::error_message(err);
        // Gives up the rest of this line only; documents already written from it stay in the
        // result.
        break;
      }
      detail::write_raw_elt_mjval(keyword_keys, items, e);
      ++count;
    }
  }
  if (count == 0 && first_error) return std::unexpected(*first_error);
  std::string out;
  // The header needs the final count, which is why the items were gathered in a buffer of their
  // own.
  W::mj_put_arr_header(out, count);
  out += items;
  return out;
}

}  // namespace Janet_ctl
