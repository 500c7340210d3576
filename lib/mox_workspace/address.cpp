/*
 * Parses editor addresses such as "2,$" or "/foo/+1", evaluates them to byte ranges of a text, and
 * runs the look query that moves a buffer's selection. Terms joined by + and - form a chain nested
 * to the left, and chains joined by a comma or semicolon form a compound nested to the right.
 * Parser, evaluator and destructor walk those long sides with loops, so a long address does not
 * deepen the stack. Errors come back as strings; the exception for an exhausted regex budget
 * passes through the inner evaluators and is caught in eval_plova_addr and look.
 */
#include "mox_workspace/address.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "mox_workspace/regex.hpp"
#include "mox_workspace/search.hpp"
#include "mox_workspace/text_columns.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace mox_workspace::Kesti_text {

namespace {

constexpr int64_t int_max = std::numeric_limits<int64_t>::max();

// Stops at the largest value instead of overflowing. The second operand must not be negative, or
// the subtraction itself would overflow; the numbers from read_digits never are.
int64_t sat_add(int64_t a, int64_t b) { return a > int_max - b ? int_max : a + b; }

bool is_hspace(char c) { return c == ' ' || c == '\t'; }

// Moves the children of a node into the list and leaves the node without any. Simple addresses
// have none, and a pointer that was already moved from is skipped.
void release_children(AddrExpr& e, std::vector<AddrExpr::Ptr>& out) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AddrExpr::Rel>) {
          if (v.base) out.push_back(std::move(v.base));
        } else if constexpr (std::is_same_v<T, AddrExpr::Comma> || std::is_same_v<T, AddrExpr::Semi>) {
          if (v.left) out.push_back(std::move(v.left));
          if (v.right) out.push_back(std::move(v.right));
        }
      },
      e.kind);
}

AddrExpr::Ptr boxed(AddrExpr e) { return std::make_unique<AddrExpr>(std::move(e)); }

std::string not_found(std::string_view pattern) {
  std::string m(addr_not_found_message);
  m += pattern;
  m += '/';
  return m;
}

using Result = std::expected<Addr_range, std::string>;

// The empty range at byte k, kept inside the text and moved back to the start of the character
// whose inside k falls in, so that no command given a byte offset splits a UTF-8 sequence.
Addr_range char_at(std::string_view text, int64_t k) {
  // The arguments are lower bound, value, upper bound, which is not the order of std::clamp.
  k = clamp(0, k, size_of(text));
  k = static_cast<int64_t>(utf8_sequence_start(text, static_cast<size_t>(k)));
  return Addr_range{k, k};
}

// A simple address on its own: regex searches wrap around.
Result eval_simple(std::string_view text, Addr_range dot, const SimpleAddr& a) {
  const int64_t n = size_of(text);
  if (std::holds_alternative<DotAddr>(a)) return dot;
  if (std::holds_alternative<EndAddr>(a)) return Addr_range{n, n};
  if (auto* c = std::get_if<CharAddr>(&a)) return char_at(text, c->n);
  if (auto* l = std::get_if<LineAddr>(&a)) return full_line_span(text, l->n);
  const auto& r = std::get<RegexAddr>(a);
  auto node = compile_regex(r.pattern);
  if (!node) return std::unexpected(node.error());
  // Forward starts at the end of the selection and backward at its start, so repeating a search
  // goes on to the next match instead of finding the selected one again.
  auto m = r.backward ? search_re_backward_wrap(*node, text, dot.first) : search_re_forward_wrap(*node, text, dot.second);
  if (!m) return std::unexpected(not_found(r.pattern));
  return Addr_range{m->start, m->end};
}

// An offset taken after the end (Plus) or before the start (Minus) of the base range; no wrap-around.
Result eval_offset(std::string_view text, Addr_range base, Addr_direction dir, const SimpleAddr& a) {
  const int64_t n = size_of(text);
  const auto [s, e] = base;
  const bool plus = dir == Addr_direction::Plus;
  if (std::holds_alternative<DotAddr>(a)) return base;
  if (std::holds_alternative<EndAddr>(a)) return Addr_range{n, n};
  // Only the sum can overflow. The difference of two non-negative numbers fits, and char_at raises
  // a negative result to 0.
  if (auto* c = std::get_if<CharAddr>(&a)) return char_at(text, plus ? sat_add(e, c->n) : s - c->n);
  if (auto* l = std::get_if<LineAddr>(&a)) {
    if (plus) {
      // A range that ends in a newline has its end at the start of the next line. Stepping back
      // one byte makes the count begin at the line the range covers: in "a\nb\n" the base 0 to 2
      // is looked up at byte 1.
      int64_t at = e > s && text[static_cast<size_t>(e - 1)] == '\n' ? e - 1 : e;
      int64_t line = pos_to_line_col(text, at).first;
      return full_line_span(text, sat_add(line + 1, l->n));
    }
    int64_t line = pos_to_line_col(text, s).first;
    return full_line_span(text, std::max<int64_t>(line + 1 - l->n, 0));
  }
  const auto& r = std::get<RegexAddr>(a);
  auto node = compile_regex(r.pattern);
  if (!node) return std::unexpected(node.error());
  // The search is confined to the part behind the base, or for Minus the part before it; a match
  // on the other side counts as not found.
  auto m = plus ? search_re_forward(*node, text, e, n) : search_re_backward(*node, text, 0, s);
  if (!m) return std::unexpected(not_found(r.pattern));
  return Addr_range{m->start, m->end};
}

// Declared ahead because the chain and compound evaluators call it and it calls them.
Result eval_any(std::string_view text, Addr_range dot, const AddrExpr& expr);

// A chain of offsets: walk down to its base, then apply the offsets from the inside out.
Result eval_chain(std::string_view text, Addr_range dot, const AddrExpr& expr) {
  std::vector<const AddrExpr::Rel*> rels;
  const AddrExpr* e = &expr;
  // The outermost node is the last offset written. For "3+2-1" the list holds -1 and then +2, so
  // it is applied in reverse below.
  while (auto* r = std::get_if<AddrExpr::Rel>(&e->kind)) {
    rels.push_back(r);
    e = r->base.get();
  }
  Result cur = eval_any(text, dot, *e);
  // Stops at the first offset that fails and keeps its error.
  for (auto it = rels.rbegin(); it != rels.rend() && cur; ++it)
    cur = eval_offset(text, *cur, (*it)->direction, (*it)->offset);
  return cur;
}

// A right-nested run of `,` and `;`: the lefts in order (each `;` moves the context to its left
// operand), then the ends folded back from the right.
Result eval_compound(std::string_view text, Addr_range dot, const AddrExpr& expr) {
  std::vector<int64_t> starts;
  Addr_range ctx = dot;
  const AddrExpr* e = &expr;
  for (;;) {
    const AddrExpr::Ptr* left = nullptr;
    const AddrExpr::Ptr* right = nullptr;
    bool semi = false;
    if (auto* c = std::get_if<AddrExpr::Comma>(&e->kind)) {
      left = &c->left;
      right = &c->right;
    } else if (auto* s = std::get_if<AddrExpr::Semi>(&e->kind)) {
      left = &s->left;
      right = &s->right;
      semi = true;
    } else {
      break;
    }
    Result l = eval_any(text, ctx, **left);
    // The first failing operand ends the evaluation; those to its right are not looked at.
    if (!l) return l;
    starts.push_back(l->first);
    if (semi) ctx = *l;
    e = right->get();
  }
  Result last = eval_any(text, ctx, *e);
  if (!last) return last;
  const int64_t hi = last->second;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it)
    if (*it > hi) return std::unexpected(std::string(addr_out_of_order_message));
  return Addr_range{starts.empty() ? last->first : starts.front(), hi};
}

// Picks the evaluator by node kind. In trees from the parser the left side of a compound is a
// chain and the base of a chain is a simple address, which keeps the recursion shallow.
Result eval_any(std::string_view text, Addr_range dot, const AddrExpr& expr) {
  if (auto* s = std::get_if<AddrExpr::Simple>(&expr.kind)) return eval_simple(text, dot, s->addr);
  if (std::holds_alternative<AddrExpr::Rel>(expr.kind)) return eval_chain(text, dot, expr);
  return eval_compound(text, dot, expr);
}

}  // namespace

// Takes the tree apart with a list instead of nested destructor calls, which could exhaust the
// stack on a long address. Each node popped has lost its children by the time it is destroyed, so
// its own destructor finds nothing to do.
AddrExpr::~AddrExpr() {
  std::vector<Ptr> pending;
  release_children(*this, pending);
  while (!pending.empty()) {
    Ptr e = std::move(pending.back());
    pending.pop_back();
    release_children(*e, pending);
  }
}

size_t skip_hspace(std::string_view s, size_t i) {
  while (i < s.size() && is_hspace(s[i])) ++i;
  return i;
}

// Returns the value and the index behind the last digit, or nothing when no digit stands at i.
std::optional<std::pair<int64_t, size_t>> read_digits(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // The test runs before the multiplication, so nothing overflows. Once the value is at the
    // maximum it stays there while the remaining digits are still consumed.
    v = v > (int_max - d) / 10 ? int_max : v * 10 + d;
  }
  return std::pair{v, i};
}

// Reads up to the closing delimiter and returns the text, the index to go on from and whether the
// delimiter was found.
Delimited scan_delimited(std::string_view s, size_t start, char delim) {
  Delimited out;
  size_t i = start;
  while (i < s.size()) {
    char c = s[i];
    if (c == delim) {
      out.closed = true;
      ++i;
      break;
    }
    // An unescaped newline ends the text and is not consumed, so next points at it and closed
    // stays false.
    if (c == '\n') break;
    if (c == '\\' && i + 1 < s.size()) {
      // Only an escaped delimiter loses its backslash: between slashes "a\/b" gives "a/b", while
      // "\d" is kept whole for the regex compiler.
      if (s[i + 1] != delim) out.text += c;
      out.text += s[i + 1];
      i += 2;
      continue;
    }
    out.text += c;
    ++i;
  }
  out.next = i;
  return out;
}

// Reads one term without sign or separator and returns it with the index behind it; nothing means
// that no term starts here.
std::optional<std::pair<SimpleAddr, size_t>> parse_simple_addr(std::string_view s, size_t i) {
  i = skip_hspace(s, i);
  if (i >= s.size()) return std::nullopt;
  const char c = s[i];
  if (auto d = read_digits(s, i)) return std::pair{SimpleAddr{LineAddr{d->first}}, d->second};
  if (c == '#') {
    auto d = read_digits(s, i + 1);
    // A "#" without digits means byte 0.
    if (!d) return std::pair{SimpleAddr{CharAddr{0}}, i + 1};
    return std::pair{SimpleAddr{CharAddr{d->first}}, d->second};
  }
  if (c == '$') return std::pair{SimpleAddr{EndAddr{}}, i + 1};
  if (c == '.') return std::pair{SimpleAddr{DotAddr{}}, i + 1};
  if (c == '/' || c == '?') {
    // The closing delimiter may be missing, so "/foo" at the end of the input works like "/foo/".
    Delimited d = scan_delimited(s, i + 1, c);
    return std::pair{SimpleAddr{RegexAddr{std::move(d.text), c == '?'}}, d.next};
  }
  return std::nullopt;
}

// Reads a run of terms into a tree nested to the left, so that later offsets sit further out. The
// index returned does not include blanks after the last term.
std::optional<std::pair<AddrExpr, size_t>> parse_addr_chain(std::string_view s, size_t i) {
  auto direction_at = [&](size_t j) -> std::optional<Addr_direction> {
    if (j >= s.size()) return std::nullopt;
    if (s[j] == '+') return Addr_direction::Plus;
    if (s[j] == '-') return Addr_direction::Minus;
    return std::nullopt;
  };
  // The offset after a + or -, or line 1 when none follows.
  auto offset_after = [&](size_t j) -> std::pair<SimpleAddr, size_t> {
    if (auto a = parse_simple_addr(s, j)) return std::move(*a);
    return {SimpleAddr{LineAddr{1}}, j};
  };
  i = skip_hspace(s, i);
  std::optional<AddrExpr> chain;
  if (auto dir = direction_at(i)) {
    auto [off, next] = offset_after(i + 1);
    // A leading sign counts from the current selection: "+3" is read as ".+3".
    chain.emplace(AddrExpr::Rel{boxed(AddrExpr::Simple{DotAddr{}}), *dir, std::move(off)});
    i = next;
  } else if (auto a = parse_simple_addr(s, i)) {
    chain.emplace(AddrExpr::Simple{std::move(a->first)});
    i = a->second;
  } else {
    return std::nullopt;
  }
  for (;;) {
    size_t j = skip_hspace(s, i);
    if (auto dir = direction_at(j)) {
      auto [off, next] = offset_after(j + 1);
      // The new node is complete before emplace replaces the old value, whose content has by then
      // moved into the box.
      chain.emplace(AddrExpr::Rel{boxed(std::move(*chain)), *dir, std::move(off)});
      i = next;
    } else if (auto a = parse_simple_addr(s, j)) {
      chain.emplace(AddrExpr::Rel{boxed(std::move(*chain)), Addr_direction::Plus, std::move(a->first)});
      i = a->second;
    } else {
      break;
    }
  }
  return std::pair{std::move(*chain), i};
}

std::optional<std::pair<AddrExpr, size_t>> parse_plova_addr(std::string_view s, size_t i) {
  // Compounds nest to the right; collect the operands first and build the tree from the end.
  std::vector<std::pair<AddrExpr, char>> lefts;
  std::optional<AddrExpr> last;
  for (;;) {
    auto chain = parse_addr_chain(s, i);
    size_t j = skip_hspace(s, chain ? chain->second : i);
    if (j < s.size() && (s[j] == ',' || s[j] == ';')) {
      lefts.emplace_back(chain ? std::move(chain->first) : AddrExpr(AddrExpr::Simple{LineAddr{0}}), s[j]);
      i = j + 1;
      continue;
    }
    if (chain) {
      last.emplace(std::move(chain->first));
      i = chain->second;
    } else if (!lefts.empty()) {
      last.emplace(AddrExpr::Simple{EndAddr{}});
    } else {
      return std::nullopt;
    }
    break;
  }
  AddrExpr out = std::move(*last);
  // "1,2;3" becomes a comma node with 1 on the left and the semicolon node of 2 and 3 on the
  // right.
  while (!lefts.empty()) {
    auto& [left, sep] = lefts.back();
    if (sep == ',')
      out = AddrExpr(AddrExpr::Comma{boxed(std::move(left)), boxed(std::move(out))});
    else
      out = AddrExpr(AddrExpr::Semi{boxed(std::move(left)), boxed(std::move(out))});
    // Must come last in the loop, as left and sep refer to the element it removes.
    lefts.pop_back();
  }
  return std::pair{std::move(out), i};
}

Addr_range full_line_span(std::string_view text, int64_t n) {
  if (n <= 0) return {0, 0};
  const int64_t len = size_of(text);
  auto [start, stop] = line_bounds(text, n - 1);
  // A line that would start at the end of the text or behind it gives the empty range at the end.
  if (start >= len) return {len, len};
  return {start, stop < len ? stop + 1 : stop};
}

std::expected<Addr_range, std::string> eval_plova_addr(std::string_view text, Addr_range dot, const AddrExpr& expr) {
  try {
    return eval_any(text, dot, expr);
  } catch (const Regex_budget_exceeded&) {
    return std::unexpected(std::string(regex_budget_message));
  }
}

std::expected<Addr_range, std::string> eval_addr(std::string_view text, Addr_range dot, std::string_view address) {
  std::string_view a = trim(address);
  // An empty address leaves the selection as it is.
  if (a.empty()) return dot;
  auto parsed = parse_plova_addr(a, 0);
  if (!parsed) return std::unexpected(std::string(addr_invalid_message) + std::string(a));
  // The parser stops at the first thing it cannot read, so the rest must be checked: "3 x" parses
  // as 3 and is refused here.
  if (skip_hspace(a, parsed->second) != a.size())
    return std::unexpected(std::string(addr_trailing_message) + std::string(a));
  return eval_plova_addr(text, dot, parsed->first);
}

std::expected<Addr_range, std::string> look(TextBuffer& b, std::string_view query) {
  // Kept in a variable because q is a view into it.
  const std::string stripped = strip_cr(query);
  const std::string_view q = trim(stripped);
  if (q.empty()) return std::unexpected(std::string(look_empty_message));
  const std::string& text = to_string(b);
  const Addr_range sel = selection_range(b);
  auto not_found_q = [&] { return std::unexpected(std::string(look_not_found_message) + std::string(q)); };
  Result r;
  if (q.front() == ':') {
    r = eval_addr(text, sel, q.substr(1));
  } else if (q.size() >= 2 && (q.front() == '/' || q.front() == '?') && q.back() == q.front() &&
             (q.size() == 2 || q[q.size() - 2] != '\\')) {
    auto node = compile_regex(q.substr(1, q.size() - 2));
    if (!node) return std::unexpected(node.error());
    // These searches do not go through eval_plova_addr, so the budget exception has to be caught
    // here as well.
    try {
      auto m = q.front() == '/' ? search_re_forward_wrap(*node, text, sel.second)
                                : search_re_backward_wrap(*node, text, sel.first);
      if (!m) return not_found_q();
      r = Addr_range{m->start, m->end};
    } catch (const Regex_budget_exceeded&) {
      return std::unexpected(std::string(regex_budget_message));
    }
  } else {
    // Literal search starts at the end of the selection, so asking for the same word again moves
    // on from the current hit.
    auto span = look_literal_span(text, sel.second, q);
    if (!span) return not_found_q();
    r = *span;
  }
  // The buffer is touched only on success; a failed look leaves the selection alone. The caret
  // goes to the end of the match.
  if (r) {
    b.anchor = r->first;
    b.caret = r->second;
  }
  return r;
}

}  // namespace mox_workspace::Kesti_text
