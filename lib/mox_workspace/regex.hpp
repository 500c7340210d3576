#pragma once
// A small backtracking regular-expression engine over bytes: a compiler from pattern text to a node
// tree, a matcher, and forward, backward, wrapping and all-matches searches. Every search is
// bounded by a step budget; past it the matcher throws `Regex_budget_exceeded`, which the
// operations that return results report as `regex_budget_message`.
//
// Dialect: literal bytes, `.`, `^`, `$`, classes `[...]` / `[^...]`, groups `(...)` (1 to 9 capture),
// `|`, `*` `+` `?` and `{m}` `{m,}` `{m,n}` (greedy, stackable), `\d \s \w \D \S \W \b \n \r \t`,
// and `\` before any other byte for that byte. No flags, no case folding, no lazy forms.

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mox_workspace::Kesti_text {

// The step budget. A fresh counter allows `regex_step_budget` steps, and every search operation
// adds `regex_steps_per_byte` steps for each byte of the range it scans, once per call (the two
// passes of a wrapping search both count). Pathological patterns such as `(a*)*b` still stop
// within a few milliseconds on short texts, while an ordinary search, which spends a few steps per
// start position, completes on a text of any size. The allowance is the only growth: internal
// retries (every start position, every match of an all-matches scan) spend from the same counter.
inline constexpr int64_t regex_step_budget = 250000;
inline constexpr int64_t regex_steps_per_byte = 8;
inline constexpr std::string_view regex_budget_message = "regexp exceeded step budget (pattern too complex)";

// Nodes nested deeper than this (groups, stacked quantifiers, chained alternatives) are refused
// at compile time, so neither the compiler nor the tree's destruction can exhaust the stack.
inline constexpr int regex_max_depth = 1000;
inline constexpr std::string_view regex_depth_message = "regexp nested too deeply";

struct Regex_budget_exceeded : std::exception {
  const char* what() const noexcept override { return "Regex_budget_exceeded"; }
};

struct Regex_steps {
  int64_t used = 0;
  int64_t budget = regex_step_budget;
};

// Classes match whole characters: a member and the text are read as code points where they are
// valid UTF-8, and every other byte of 0x80 and above as itself, raw, a character of one byte. A
// raw byte b is the value class_raw_byte + b, so it never equals a code point and a range of code
// points never takes one in.
inline constexpr uint32_t class_raw_byte = 0x110000;

struct ClassItem {
  struct Digit {};
  struct Word {};
  struct Space {};
  struct Lit {
    uint32_t ch = 0;  // a code point, or class_raw_byte + a raw byte
  };
  struct Range {
    uint32_t lo = 0, hi = 0;
  };
  using Kind = std::variant<Digit, Word, Space, Lit, Range>;
  Kind kind;
  template <class T>
    requires std::is_constructible_v<Kind, T>
  ClassItem(T t) : kind(t) {}
};

struct RegexNode {
  using Ptr = std::shared_ptr<const RegexNode>;
  struct Empty {};
  struct Any {};
  struct LineStart {};
  struct LineEnd {};
  struct WordBoundary {};
  struct Lit {
    unsigned char byte = 0;
  };
  struct Class {
    bool negated = false;
    std::vector<ClassItem> items;
  };
  struct Seq {
    std::vector<RegexNode> nodes;  // two or more
  };
  struct Alt {
    Ptr left, right;
  };
  struct Repeat {
    Ptr node;
    int64_t min = 0;
    std::optional<int64_t> max;  // none: no upper limit
  };
  struct Group {
    int number = 0;  // 1 to 9
    Ptr node;
  };
  using Kind = std::variant<Empty, Any, LineStart, LineEnd, WordBoundary, Lit, Class, Seq, Alt, Repeat, Group>;
  Kind kind;
  template <class T>
    requires std::is_constructible_v<Kind, T>
  RegexNode(T t) : kind(std::move(t)) {}
};

struct Regex_capture {
  int group = 0;
  int64_t start = 0, end = 0;
  bool operator==(const Regex_capture&) const = default;
};

// A match covers start..end; `captures` lists every finished group on the successful path, most
// recent first, so the first entry for a group number is its last match.
struct Regex_match {
  int64_t start = 0, end = 0;
  std::vector<Regex_capture> captures;
  bool operator==(const Regex_match&) const = default;
};

bool is_word_byte(unsigned char c);
bool is_space_byte(unsigned char c);
// Whether the character value ch (a code point or a raw byte, as class members hold them) is in item;
// the shorthand classes hold ASCII bytes only.
bool match_char_item(uint32_t ch, const ClassItem& item);
// Bytes that `.` consumes from pos: 1 to 4, by the lead byte alone.
int utf8_step(std::string_view text, int64_t pos, int64_t limit);
// The character that a class reads at pos, no byte at or after limit included: its value (a code
// point of valid UTF-8, else class_raw_byte + the byte) and its width in bytes.
struct Class_char {
  uint32_t ch = 0;
  int width = 1;
};
Class_char class_char_at(std::string_view text, int64_t pos, int64_t limit);

// The node tree, or the compile error message.
std::expected<RegexNode, std::string> compile_regex(std::string_view pattern);

// The matching operations throw Regex_budget_exceeded. Without a counter each call starts a
// fresh one. No byte at or after `limit` is consumed.
std::optional<Regex_match> match_re_at(const RegexNode& node, std::string_view text, int64_t limit, int64_t pos,
                                       Regex_steps* steps = nullptr);
std::optional<Regex_match> search_re_forward(const RegexNode& node, std::string_view text, int64_t start,
                                             int64_t limit, Regex_steps* steps = nullptr);
std::optional<Regex_match> search_re_forward_wrap(const RegexNode& node, std::string_view text, int64_t start,
                                                  Regex_steps* steps = nullptr);
std::optional<Regex_match> search_re_backward(const RegexNode& node, std::string_view text, int64_t lo, int64_t hi,
                                              Regex_steps* steps = nullptr);
std::optional<Regex_match> search_re_backward_wrap(const RegexNode& node, std::string_view text, int64_t start,
                                                   Regex_steps* steps = nullptr);
// Ascending, non-overlapping; no empty match after a final line feed of the range.
std::vector<Regex_match> all_re_matches(const RegexNode& node, std::string_view text, int64_t lo, int64_t hi,
                                        Regex_steps* steps = nullptr);
// The same matches handed to `each` in order as they are found, none kept.
void for_each_re_match(const RegexNode& node, std::string_view text, int64_t lo, int64_t hi,
                       const std::function<void(Regex_match&&)>& each, Regex_steps* steps = nullptr);

// The first match in text as [whole match, group 1, ..., group k] (k the highest group that
// captured; a group without a capture gives ""), nothing when there is no match, or an error
// message (a compile error or the budget message).
std::expected<std::optional<std::vector<std::string>>, std::string> match_regex(std::string_view pattern,
                                                                                std::string_view text);

}  // namespace mox_workspace::Kesti_text
