/*
 * Turns the text of an Edit script into a tree of statements by recursive descent, and runs none
 * of it. One cursor moves forward through the script: a statement is an optional address, then a
 * command, and loops, conditions and groups call back into the statement reader one level deeper.
 * The first error ends the whole parse and travels up as a message, so a caller gets the full list
 * or nothing. Patterns are compiled on the way, so a bad one is reported before anything runs. The
 * test for whether text looks like a script reads only its leading bytes, without the parser.
 */
#include "mox_workspace/edit_parse.hpp"

#include <algorithm>

#include "mox_workspace/text_helpers.hpp"

namespace mox_workspace::Kesti_text {

namespace {

template <class T>
using Parsed = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::unexpected<std::string> fail_with(std::string_view message, char c, std::string_view tail = "'") {
  std::string m(message);
  m += c;
  m += tail;
  return std::unexpected(std::move(m));
}

// Each line with its line feed, and a last line without one. The line feeds are literal bytes.
const RegexNode& default_line_pattern() {
  // Compiled on the first call and kept; a bare x copies it. Neither alternative matches empty
  // text, so a final line feed yields no extra empty line.
  static const RegexNode node = *compile_regex("[^\n]*\n|[^\n]+");
  return node;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Holds only a view, so the script text must outlive the parser. A method that succeeds leaves i_
// just past what it took.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Parsed<std::vector<EditStmt>> top_loop() {
    std::vector<EditStmt> out;
    for (;;) {
      skip_ws_sep();
      if (at_end()) break;
      auto stmt = parse_stmt(0);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      out.push_back(std::move(*stmt));
      i_ = skip_hspace(s_, i_);
      // Only a line end may follow, so "d p" fails with p as the trailing text. The carriage
      // return is let through for CRLF lines.
      if (!at_end() && peek() != '\n' && peek() != '\r')
        return std::unexpected(std::string(edit_trailing_message) + std::string(s_.substr(i_)));
    }
    if (out.empty()) return fail(edit_empty_message);
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  bool at_stmt_end() const { return at_end() || peek() == '\n' || peek() == '}'; }

  void skip_ws_sep() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  Parsed<EditStmt> parse_stmt(int depth) {
    std::optional<AddrExpr> address;
    // Without an address the cursor stays put, and the same byte is then tried as a command.
    if (auto a = parse_plova_addr(s_, i_)) {
      address.emplace(std::move(a->first));
      i_ = a->second;
    }
    i_ = skip_hspace(s_, i_);
    // A closing brace ends a statement too, so {1} holds one that only sets dot. A stray brace at
    // top level has no address and fails as an empty command.
    if (at_stmt_end()) {
      if (!address) return fail(edit_empty_message);
      return EditStmt{std::move(address), EditCmd{EditCmd::SetDot{}}};
    }
    auto cmd = parse_cmd(depth);
    if (!cmd) return std::unexpected(std::move(cmd.error()));
    return EditStmt{std::move(address), std::move(*cmd)};
  }

  Parsed<EditCmd> parse_cmd(int depth) {
    // Reads without an end check: parse_stmt has already ruled out the end of the script.
    const char c = s_[i_++];
    switch (c) {
      case '=': {
        bool offsets = !at_end() && peek() == '#';
        if (offsets) ++i_;
        return EditCmd{EditCmd::EqCmd{offsets}};
      }
      case 'd': return EditCmd{EditCmd::DeleteCmd{}};
      case 'p': return EditCmd{EditCmd::PrintCmd{}};
      case 'a':
      case 'c':
      case 'i': {
        auto text = read_delim_text(c);
        if (!text) return std::unexpected(std::move(text.error()));
        if (c == 'a') return EditCmd{EditCmd::AppendCmd{std::move(*text)}};
        if (c == 'c') return EditCmd{EditCmd::ChangeCmd{std::move(*text)}};
        return EditCmd{EditCmd::InsertCmd{std::move(*text)}};
      }
      case 's': return parse_sub();
      case 'x':
      case 'y':
      case 'g':
      case 'v': return parse_loop_or_cond(c, depth);
      case '{': return group_loop(depth + 1);
      default: return fail_with("unknown Edit command '", c);
    }
  }

  Parsed<EditCmd> parse_sub() {
    int64_t count = 1;
    if (auto d = read_digits(s_, i_)) {
      // s0 counts as s1.
      count = std::max<int64_t>(d->first, 1);
      i_ = d->second;
    }
    if (at_end() || !is_plova_delim(peek())) return fail("expected delimiter after 's'");
    const char delim = peek();
    Delimited pattern = scan_delimited(s_, i_ + 1, delim);
    // The pattern must be closed because its closing delimiter also opens the replacement. The
    // replacement may run to the end of the script: s/a/b is accepted, but a g flag is looked for
    // only after a closing delimiter.
    if (!pattern.closed) return fail(edit_unterminated_s_message);
    Delimited repl = scan_delimited(s_, pattern.next, delim);
    i_ = repl.next;
    bool global = false;
    if (repl.closed && !at_end() && peek() == 'g') {
      global = true;
      ++i_;
    }
    auto node = compile_regex(pattern.text);
    if (!node) return std::unexpected(std::move(node.error()));
    return EditCmd{EditCmd::SubCmd{count, std::move(*node), std::move(repl.text), global}};
  }

  Parsed<EditCmd> parse_loop_or_cond(char c, int depth) {
    i_ = skip_hspace(s_, i_);
    std::optional<RegexNode> pattern;
    // A delimiter here always opens a pattern, even one that could begin an address. Only x can do
    // without, taking lines: "x d" has the body d, while "g d" fails.
    if (!at_end() && is_plova_delim(peek())) {
      Delimited d = scan_delimited(s_, i_ + 1, peek());
      i_ = d.next;
      auto node = compile_regex(d.text);
      if (!node) return std::unexpected(std::move(node.error()));
      pattern.emplace(std::move(*node));
    } else if (c == 'x') {
      pattern.emplace(default_line_pattern());
    } else {
      return fail_with("expected /regexp/ after '", c);
    }
    auto body = parse_sub_body_or_print(depth + 1);
    if (!body) return std::unexpected(std::move(body.error()));
    if (c == 'x' || c == 'y') return EditCmd{EditCmd::LoopCmd{std::move(*pattern), c == 'y', std::move(*body)}};
    return EditCmd{EditCmd::CondCmd{std::move(*pattern), c == 'v', std::move(*body)}};
  }

  Parsed<std::unique_ptr<EditStmt>> parse_sub_body_or_print(int depth) {
    // Checked before descending. Each loop, condition and group costs a level, so x/a/{p} uses
    // two: one for the body of x and one for the group.
    if (depth > edit_max_nesting) return fail(edit_nesting_message);
    i_ = skip_hspace(s_, i_);
    if (at_stmt_end()) return std::make_unique<EditStmt>(EditStmt{std::nullopt, EditCmd{EditCmd::PrintCmd{}}});
    auto stmt = parse_stmt(depth);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return std::make_unique<EditStmt>(std::move(*stmt));
  }

  Parsed<EditCmd> group_loop(int depth) {
    if (depth > edit_max_nesting) return fail(edit_nesting_message);
    EditCmd::GroupCmd group;
    for (;;) {
      skip_ws_sep();
      if (at_end()) return fail(edit_unclosed_group_message);
      if (peek() == '}') {
        ++i_;
        return EditCmd{std::move(group)};
      }
      auto stmt = parse_stmt(depth);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      group.statements.push_back(std::move(*stmt));
      i_ = skip_hspace(s_, i_);
      // The separator is optional: in {d p} the loop simply goes on at p.
      if (!at_end() && (peek() == ';' || peek() == '\n')) ++i_;
    }
  }

  Parsed<std::string> read_delim_text(char letter) {
    if (at_end() || !is_plova_delim(peek())) return fail_with("expected delimiter after '", letter);
    Delimited d = scan_delimited(s_, i_ + 1, peek());
    i_ = d.next;
    return unescape_plova_text(d.text);
  }
};

}  // namespace

bool is_plova_delim(char c) { return c != '\0' && std::string_view("!\"#%&'*+,/:;<=>?@^|~`").find(c) != std::string_view::npos; }

std::string unescape_plova_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

std::expected<std::vector<EditStmt>, std::string> parse_plova_script(std::string_view s) { return Parser(s).top_loop(); }

// A guess from the first bytes, so true does not promise that the script parses: "d foo" passes
// here but fails as trailing text. "p" passes and "path" does not, and a lone "a" is refused
// because it needs a delimited text.
bool is_edit_script(std::string_view s) {
  s = trim(s);
  if (s.empty()) return false;
  const char c = s[0];
  const bool alone = s.size() == 1;
  const char next = alone ? '\0' : s[1];
  auto next_in = [&](std::string_view set) { return !alone && set.find(next) != std::string_view::npos; };
  switch (c) {
    case '#': case '$': case '+': case ',': case '-': case '.': case '/': case ';': case '?': case '{':
      return true;
    case '=': return alone || next_in("# \t\n;");
    case 'd':
    case 'p': return alone || next_in(" \t\n;");
    case 'x': return alone || next_in(" \t") || is_plova_delim(next);
    case 'a': case 'c': case 'i': case 'g': case 'v': case 'y':
      return !alone && is_plova_delim(next);
    case 's': {
      // A count may stand before the delimiter: s3/a/b/ passes, s3 alone does not.
      size_t i = 1;
      while (i < s.size() && is_digit(s[i])) ++i;
      return i < s.size() && is_plova_delim(s[i]);
    }
    default: return is_digit(c);
  }
}

}  // namespace mox_workspace::Kesti_text
