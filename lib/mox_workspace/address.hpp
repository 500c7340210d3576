#pragma once
// The address language: a line, a byte offset, a regular-expression match searched from dot, the
// end, and compounds of these; and the Look command built on it. Positions are byte offsets and
// ranges half-open; dot is the range an address is evaluated against. A line or offset past the
// end is the end; a byte offset inside a UTF-8 sequence is that sequence's start.
//
// Nothing here throws on bad input: a search that runs out of its step budget is reported as
// `regex_budget_message`. Compound addresses are handled without recursion over their length, so
// an address of any length parses, evaluates and is destroyed in constant stack.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mox_workspace/text_buffer.hpp"

namespace mox_workspace::Kesti_text {

using Addr_range = std::pair<int64_t, int64_t>;

struct DotAddr {
  bool operator==(const DotAddr&) const = default;
};
struct EndAddr {
  bool operator==(const EndAddr&) const = default;
};
struct CharAddr {
  int64_t n = 0;
  bool operator==(const CharAddr&) const = default;
};
struct LineAddr {
  int64_t n = 0;
  bool operator==(const LineAddr&) const = default;
};
struct RegexAddr {
  std::string pattern;
  bool backward = false;
  bool operator==(const RegexAddr&) const = default;
};
using SimpleAddr = std::variant<DotAddr, EndAddr, CharAddr, LineAddr, RegexAddr>;

enum class Addr_direction { Plus, Minus };

struct AddrExpr {
  using Ptr = std::unique_ptr<AddrExpr>;
  struct Simple {
    SimpleAddr addr;
  };
  struct Rel {
    Ptr base;
    Addr_direction direction = Addr_direction::Plus;
    SimpleAddr offset;
  };
  struct Comma {
    Ptr left, right;
  };
  struct Semi {
    Ptr left, right;
  };
  using Kind = std::variant<Simple, Rel, Comma, Semi>;
  Kind kind;

  template <class T>
    requires std::is_constructible_v<Kind, T>
  AddrExpr(T t) : kind(std::move(t)) {}
  AddrExpr(AddrExpr&&) noexcept = default;
  AddrExpr& operator=(AddrExpr&&) noexcept = default;
  // Takes long chains apart iteratively.
  ~AddrExpr();
};

inline constexpr std::string_view addr_invalid_message = "invalid address: ";
inline constexpr std::string_view addr_trailing_message = "trailing characters in address: ";
inline constexpr std::string_view addr_not_found_message = "address not found: /";
inline constexpr std::string_view addr_out_of_order_message = "address range out of order";
inline constexpr std::string_view look_empty_message = "empty search query";
inline constexpr std::string_view look_not_found_message = "not found: ";

// Delimited text: up to the delimiter (consumed), a line feed (not consumed) or the end. A
// backslash before the delimiter yields the bare delimiter; before any other byte both bytes stay.
// `closed` tells whether the delimiter was met.
struct Delimited {
  std::string text;
  size_t next = 0;
  bool closed = false;
};

size_t skip_hspace(std::string_view s, size_t i);
// Digits at i and the offset after them; values beyond int64 saturate.
std::optional<std::pair<int64_t, size_t>> read_digits(std::string_view s, size_t i);
Delimited scan_delimited(std::string_view s, size_t start, char delim);

std::optional<std::pair<SimpleAddr, size_t>> parse_simple_addr(std::string_view s, size_t i);
std::optional<std::pair<AddrExpr, size_t>> parse_addr_chain(std::string_view s, size_t i);
std::optional<std::pair<AddrExpr, size_t>> parse_plova_addr(std::string_view s, size_t i);

// Line n (1-based) with its line feed; (0, 0) for n <= 0; the empty range at the end past the last line.
Addr_range full_line_span(std::string_view text, int64_t n);

std::expected<Addr_range, std::string> eval_plova_addr(std::string_view text, Addr_range dot, const AddrExpr& expr);
// A blank address gives dot.
std::expected<Addr_range, std::string> eval_addr(std::string_view text, Addr_range dot, std::string_view address);

// Selects the next occurrence of a literal text, the match of /re/ or ?re?, or the range of a
// :address; on an error the buffer is unchanged.
std::expected<Addr_range, std::string> look(TextBuffer& b, std::string_view query);

}  // namespace mox_workspace::Kesti_text
