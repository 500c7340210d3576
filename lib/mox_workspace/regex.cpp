/*
 * Turns a byte pattern into a RegexNode tree and matches it against UTF-8 text by backtracking.
 * Compiling is a recursive descent that hands each caller a node, the position after it and its
 * height. The search functions clamp their range, raise the step budget by the bytes they may look
 * at, and try candidate start positions one by one in a Matcher, skipping those where the
 * pattern's leading literal bytes are absent. The step counter spans all starts of a call, and
 * further calls when the caller passes its own. Running out of steps is thrown as
 * Regex_budget_exceeded, which match_regex turns into an error message.
 */
#include "mox_workspace/regex.hpp"

#include <algorithm>
#include <limits>

#include "mox_workspace/search.hpp"
#include "mox_workspace/text_columns.hpp"

namespace mox_workspace::Kesti_text {

namespace {

// Compile errors, whole messages.
constexpr std::string_view err_nothing_to_repeat = "nothing to repeat in regexp";
constexpr std::string_view err_unmatched_close = "unmatched ')' in regexp";
constexpr std::string_view err_unclosed_group = "unclosed '(' in regexp";
constexpr std::string_view err_unclosed_class = "unclosed '[' in regexp";
constexpr std::string_view err_trailing_backslash = "trailing '\\' in regexp";
constexpr std::string_view err_trailing_backslash_class = "trailing '\\' in character class";

// Groups numbered past this are still parsed and matched, but they get no Group node and so no
// capture.
constexpr int max_capture_group = 9;
// Repetition counts saturate here; the step budget bounds the work of any count.
constexpr int64_t max_repeat_count = std::numeric_limits<int32_t>::max();

// Live backtracking state of one match attempt; more is reported as an exceeded budget, so
// memory stays bounded even when a large text raises the step allowance.
constexpr size_t max_live_entries = size_t{1} << 21;

// ---------------------------------------------------------------- compiler

struct Regex_parsed {
  RegexNode node;
  // The first pattern byte the node did not take.
  size_t pos;
  // Levels in the node's subtree, 1 for a leaf. Added to the depth where the node sits, it tells
  // how deep the tree would reach after another wrapping.
  int height;
};

using Regex_result = std::expected<Regex_parsed, std::string>;

// Recursive descent, loosest binding first: alternation, sequence, quantified item, atom. Each
// level returns the position where it stopped and leaves the byte there for its caller to judge,
// which is how one parse_alt serves both the whole pattern and the inside of a group.
class Regex_parser {
 public:
  explicit Regex_parser(std::string_view p) : p_(p) {}

  std::expected<RegexNode, std::string> run() {
    auto r = parse_alt(0, 0);
    if (!r) return std::unexpected(r.error());
    if (r->pos < p_.size()) return std::unexpected(std::string(err_unmatched_close));  // only ')' stops here
    return std::move(r->node);
  }

 private:
  static std::unexpected<std::string> fail(std::string_view msg) { return std::unexpected(std::string(msg)); }

  // depth: how deep the node being parsed sits in the tree.
  Regex_result parse_alt(size_t pos, int depth) {
    std::vector<Regex_parsed> alts;
    for (;;) {
      // Alternatives nest to the right, so each one sits a level deeper than the one before it. In
      // a|b|c at depth 0, the check for c sees 0 + 2 and its sequence is parsed at depth 3.
      if (depth + static_cast<int>(alts.size()) >= regex_max_depth) return fail(regex_depth_message);
      auto seq = parse_seq(pos, depth + static_cast<int>(alts.size()) + 1);
      if (!seq) return seq;
      pos = seq->pos;
      alts.push_back(std::move(*seq));
      if (pos < p_.size() && p_[pos] == '|') {
        ++pos;
        continue;
      }
      break;
    }
    // a|b|c is a or (b or c).
    Regex_parsed acc = std::move(alts.back());
    alts.pop_back();
    // Folds from the last alternative back to the first. Three leaves of height 1 give b|c height
    // 2 and the whole height 3.
    while (!alts.empty()) {
      Regex_parsed left = std::move(alts.back());
      alts.pop_back();
      int h = 1 + std::max(left.height, acc.height);
      acc = Regex_parsed{RegexNode::Alt{std::make_shared<const RegexNode>(std::move(left.node)),
                                  std::make_shared<const RegexNode>(std::move(acc.node))},
                   pos, h};
    }
    acc.pos = pos;
    return acc;
  }

  // Stops at '|', ')' or the end of the pattern without consuming it.
  Regex_result parse_seq(size_t pos, int depth) {
    std::vector<RegexNode> nodes;
    int height = 0;
    while (pos < p_.size() && p_[pos] != '|' && p_[pos] != ')') {
      auto q = parse_quant(pos, depth + 1);
      if (!q) return q;
      pos = q->pos;
      height = std::max(height, q->height);
      nodes.push_back(std::move(q->node));
    }
    // An empty sequence is legal, so "a|" and "()" compile and their empty part matches without
    // consuming anything.
    if (nodes.empty()) return Regex_parsed{RegexNode::Empty{}, pos, 1};
    // A single node is returned bare, so a Seq has at least two nodes. Matcher::run relies on
    // this: it enters nodes[0] and queues index 1 without checking the size.
    if (nodes.size() == 1) return Regex_parsed{std::move(nodes.front()), pos, height};
    return Regex_parsed{RegexNode::Seq{std::move(nodes)}, pos, height + 1};
  }

  Regex_result parse_quant(size_t pos, int depth) {
    auto a = parse_atom(pos, depth);
    if (!a) return a;
    Regex_parsed acc = std::move(*a);
    // Quantifiers stack: in "a+*" the second pass wraps the first Repeat in another one.
    for (;;) {
      if (acc.pos >= p_.size()) break;
      int64_t min = 0;
      // No value means no upper bound; '*' keeps this and the minimum of 0.
      std::optional<int64_t> max;
      size_t next = acc.pos + 1;
      char c = p_[acc.pos];
      if (c == '*') {
      } else if (c == '+') {
        min = 1;
      } else if (c == '?') {
        max = 1;
      } else if (c == '{') {
        auto braced = parse_braced_rep(acc.pos);
        // This brace is no quantifier, so the item ends here and parse_seq reads '{' as the next
        // atom, a literal. "a{x" therefore matches just those three characters.
        if (!braced) break;
        std::tie(min, max, next) = *braced;
      } else {
        break;
      }
      // Wrapping pushes the whole item one level down, so its height counts as well as its depth.
      // Without this check a long run of quantifiers could build a tree of unbounded depth without
      // recursing in the parser.
      if (depth + acc.height >= regex_max_depth) return fail(regex_depth_message);
      acc = Regex_parsed{RegexNode::Repeat{std::make_shared<const RegexNode>(std::move(acc.node)), min, max}, next,
                   acc.height + 1};
    }
    return acc;
  }

  // Reads decimal digits and moves pos past them. With no digit at pos it returns nothing and
  // leaves pos alone.
  std::optional<int64_t> read_count(size_t& pos) const {
    if (pos >= p_.size() || p_[pos] < '0' || p_[pos] > '9') return std::nullopt;
    int64_t v = 0;
    while (pos < p_.size() && p_[pos] >= '0' && p_[pos] <= '9') {
      // Saturating after each digit keeps v * 10 far inside int64_t, however many digits the
      // pattern has.
      v = std::min(max_repeat_count, v * 10 + (p_[pos] - '0'));
      ++pos;
    }
    return v;
  }

  // At '{': (min, max, position after '}'), or none when this brace is not a quantifier.
  std::optional<std::tuple<int64_t, std::optional<int64_t>, size_t>> parse_braced_rep(size_t pos) const {
    size_t i = pos + 1;
    auto m = read_count(i);
    // The minimum is required, so "{,5}" is literal text.
    if (!m) return std::nullopt;
    if (i < p_.size() && p_[i] == '}') return std::tuple{*m, std::optional<int64_t>(*m), i + 1};
    if (i >= p_.size() || p_[i] != ',') return std::nullopt;
    ++i;
    // For "{2,}" there is no digit here: i stays on '}', n is empty and the repetition has no
    // upper bound.
    auto n = read_count(i);
    if (i >= p_.size() || p_[i] != '}') return std::nullopt;
    std::optional<int64_t> max;
    if (n) max = std::max(*n, *m);  // {m,n} with n < m is {m}
    return std::tuple{*m, max, i + 1};
  }

  // pos must be inside the pattern. The loop in parse_seq ensures that, and also keeps '|' and ')'
  // from arriving here.
  Regex_result parse_atom(size_t pos, int depth) {
    unsigned char c = static_cast<unsigned char>(p_[pos]);
    switch (c) {
      case '*':
      case '+':
      case '?':
        return fail(err_nothing_to_repeat);
      case '(': {
        // The number is taken before the inside is parsed, so groups count by their opening
        // parenthesis: in (a(b)) the outer group is 1 and the inner one 2.
        int number = ++groups_;
        auto inner = parse_alt(pos + 1, depth + 1);
        if (!inner) return inner;
        // parse_alt stops at ')' or at the end, so a position inside the pattern here is the
        // closing parenthesis.
        if (inner->pos >= p_.size()) return fail(err_unclosed_group);
        size_t after = inner->pos + 1;
        if (number > max_capture_group) return Regex_parsed{std::move(inner->node), after, inner->height};
        return Regex_parsed{RegexNode::Group{number, std::make_shared<const RegexNode>(std::move(inner->node))}, after,
                      inner->height + 1};
      }
      case '[':
        return parse_class(pos + 1);
      case '.':
        return Regex_parsed{RegexNode::Any{}, pos + 1, 1};
      case '^':
        return Regex_parsed{RegexNode::LineStart{}, pos + 1, 1};
      case '$':
        return Regex_parsed{RegexNode::LineEnd{}, pos + 1, 1};
      case '\\': {
        if (pos + 1 >= p_.size()) return fail(err_trailing_backslash);
        return Regex_parsed{unescape(static_cast<unsigned char>(p_[pos + 1])), pos + 2, 1};
      }
      default:
        // A literal is one byte, so a non-ASCII character outside a class becomes one Lit for each
        // byte of its UTF-8 form.
        return Regex_parsed{RegexNode::Lit{c}, pos + 1, 1};
    }
  }

  static RegexNode unescape(unsigned char e) {
    auto cls = [](bool negated, ClassItem item) { return RegexNode::Class{negated, {item}}; };
    switch (e) {
      case 'd': return cls(false, ClassItem::Digit{});
      case 's': return cls(false, ClassItem::Space{});
      case 'w': return cls(false, ClassItem::Word{});
      case 'D': return cls(true, ClassItem::Digit{});
      case 'S': return cls(true, ClassItem::Space{});
      case 'W': return cls(true, ClassItem::Word{});
      case 'b': return RegexNode::WordBoundary{};
      case 'n': return RegexNode::Lit{'\n'};
      case 'r': return RegexNode::Lit{'\r'};
      case 't': return RegexNode::Lit{'\t'};
      // Other escaped bytes stand for themselves, as in "\." or "\(".
      default: return RegexNode::Lit{e};
    }
  }

  // The character of the pattern at pos as a class member: a whole UTF-8 sequence when one is
  // there, else the byte.
  std::pair<ClassItem, size_t> class_member_char(size_t pos) const {
    // Matcher::take_one reads the text through the same function, so class members and text
    // characters are numbered alike and can be compared directly.
    const Class_char c = class_char_at(p_, static_cast<int64_t>(pos), static_cast<int64_t>(p_.size()));
    return std::pair{ClassItem(ClassItem::Lit{c.ch}), pos + static_cast<size_t>(c.width)};
  }

  // One class member at pos; shorthand classes only in lower case.
  std::expected<std::pair<ClassItem, size_t>, std::string> unescape_cls(size_t pos) const {
    if (p_[pos] != '\\') return class_member_char(pos);
    if (pos + 1 >= p_.size()) return fail(err_trailing_backslash_class);
    unsigned char e = static_cast<unsigned char>(p_[pos + 1]);
    // A backslash before a non-ASCII character drops away and the whole sequence becomes the
    // member, where the code below would take just its first byte.
    if (e >= 0x80) return class_member_char(pos + 1);
    switch (e) {
      case 'd': return std::pair{ClassItem(ClassItem::Digit{}), pos + 2};
      case 's': return std::pair{ClassItem(ClassItem::Space{}), pos + 2};
      case 'w': return std::pair{ClassItem(ClassItem::Word{}), pos + 2};
      case 'n': e = '\n'; break;
      case 'r': e = '\r'; break;
      case 't': e = '\t'; break;
      // The rest stand for themselves. That covers ']' and '-', and also upper-case letters, so
      // "\D" in a class is the letter D.
      default: break;
    }
    return std::pair{ClassItem(ClassItem::Lit{e}), pos + 2};
  }

  // pos is the byte after '['.
  Regex_result parse_class(size_t pos) {
    RegexNode::Class cls;
    if (pos < p_.size() && p_[pos] == '^') {
      cls.negated = true;
      ++pos;
    }
    // A ']' in first place, also right after '^', is a member and not the end: "[]a]" holds ']'
    // and 'a'.
    bool first = true;
    for (;;) {
      if (pos >= p_.size()) return fail(err_unclosed_class);
      if (p_[pos] == ']' && !first) return Regex_parsed{std::move(cls), pos + 1, 1};
      first = false;
      auto m = unescape_cls(pos);
      if (!m) return std::unexpected(m.error());
      pos = m->second;
      const auto* lit = std::get_if<ClassItem::Lit>(&m->first.kind);
      // '-' makes a range just when a single character stands before it and something other than
      // ']' after it. In "[a-]" the '-' is a plain member.
      if (lit && pos + 1 < p_.size() && p_[pos] == '-' && p_[pos + 1] != ']') {
        auto hi = unescape_cls(pos + 1);
        if (!hi) return std::unexpected(hi.error());
        pos = hi->second;
        // A shorthand cannot end a range, so "[a-\d]" falls apart into 'a', '-' and the digits.
        if (const auto* hl = std::get_if<ClassItem::Lit>(&hi->first.kind)) {
          cls.items.push_back(ClassItem::Range{lit->ch, hl->ch});
        } else {
          cls.items.push_back(m->first);
          cls.items.push_back(ClassItem::Lit{'-'});
          cls.items.push_back(hi->first);
        }
        continue;
      }
      cls.items.push_back(m->first);
    }
  }

  std::string_view p_;
  // Opening parentheses seen so far, including those past max_capture_group. It is not reset, so a
  // parser is good for one run.
  int groups_ = 0;
};

// ---------------------------------------------------------------- matcher

bool class_has(const RegexNode::Class& cls, uint32_t ch) {
  // Negation is left to the caller; take_one compares this answer with cls.negated.
  for (const ClassItem& item : cls.items)
    if (match_char_item(ch, item)) return true;
  return false;
}

// Whether a member can only take ASCII characters: a positive class of such members never consumes
// more than one byte.
bool ascii_only(const ClassItem& item) {
  if (const auto* l = std::get_if<ClassItem::Lit>(&item.kind)) return l->ch < 0x80;
  // A range with its ends reversed matches nothing, so it cannot take a wide character either.
  if (const auto* r = std::get_if<ClassItem::Range>(&item.kind)) return r->hi < 0x80 || r->lo > r->hi;
  return true;
}

// A repetition body that consumes exactly one character and captures nothing; such repetitions
// keep one choice point for all their iterations.
bool is_single_char(const RegexNode& n) {
  return std::holds_alternative<RegexNode::Lit>(n.kind) || std::holds_alternative<RegexNode::Any>(n.kind) ||
         std::holds_alternative<RegexNode::Class>(n.kind);
}

// Asks whether an iteration of this single-character node is certain to be one byte wide. Then
// giving an iteration back needs no recorded width. '.' and negated classes can take a multi-byte
// character, so they are not fixed.
bool is_fixed_width(const RegexNode& n) {
  if (std::holds_alternative<RegexNode::Lit>(n.kind)) return true;
  const auto* c = std::get_if<RegexNode::Class>(&n.kind);
  return c && !c->negated && std::all_of(c->items.begin(), c->items.end(), ascii_only);
}

// The continuation-passing matching of the node tree, run on explicit stacks: a continuation is
// a chain of frames (what to do after the current node), captures are a chain of entries, and a
// choice point remembers the state to resume when the path taken fails. Frames and captures
// never change once made, so a choice point shares them, and backtracking to it drops everything
// made after it. Every node visit and every repetition step costs one step, as in the recursive
// formulation.
class Matcher {
 public:
  Matcher(std::string_view text, int64_t limit, Regex_steps& steps)
      : text_(text), n_(static_cast<int64_t>(text.size())), limit_(limit), steps_(steps) {}

  // Tries a match that begins exactly at start, and does not search. The stacks are cleared on
  // entry, so one Matcher can be run for many starts.
  std::optional<Regex_match> run(const RegexNode& root, int64_t start);

 private:
  enum class Frame_kind : uint8_t { Seq_next, Group_end, Rep_iter };
  struct Frame {
    Frame_kind kind;
    bool greedy;         // Rep_iter: an empty iteration fails instead of ending the repetition
    int32_t index;       // Seq_next: next node; Group_end: group number
    int32_t next;        // the continuation after this frame; -1 ends the match
    // The tree node that made this frame. Seq_next finds its remaining nodes through it, and
    // Rep_iter its repetition.
    const RegexNode* node;
    int64_t count;       // Rep_iter: the iteration's count
    int64_t start;       // Group_end / Rep_iter: where it began
  };
  // A finished group. Entries chain from newest to oldest, so a group inside a repetition can
  // appear several times.
  struct Cap {
    int32_t group;
    int32_t next;
    int64_t start, end;
  };
  // What a failure resumes: the other branch, the continuation after a repetition, or the same run
  // of characters one iteration shorter.
  enum class Choice_kind : uint8_t { Alt_right, Rep_skip, Char_rep };
  struct Choice {
    Choice_kind kind;
    int32_t caps;
    int32_t k;
    // Stack sizes when the choice was made; backtracking cuts the stacks back to these.
    uint32_t frames_top, caps_top, widths_top;
    const RegexNode* node;  // Alt_right: the right branch; Char_rep: the repetition
    int64_t pos;
    int64_t count;  // Char_rep: iterations taken
  };

  // The exception abandons the whole search, so an exhausted budget is not mistaken for "no
  // match".
  void step() {
    if (++steps_.used > steps_.budget) throw Regex_budget_exceeded{};
  }
  template <class V, class T>
  static int32_t push(V& v, T t) {
    // The bound holds for each stack by itself. At 2^21 entries the indexes stay well inside
    // int32_t.
    if (v.size() >= max_live_entries) throw Regex_budget_exceeded{};
    v.push_back(t);
    return static_cast<int32_t>(v.size() - 1);
  }
  // widths_top: the width stack to go back to; a Char_rep choice owns the widths above it.
  void push_choice(Choice_kind kind, const RegexNode* node, int64_t pos, int32_t caps, int32_t k, uint32_t widths_top,
                   int64_t count = 0) {
    push(choices_, Choice{kind, caps, k, static_cast<uint32_t>(frames_.size()), static_cast<uint32_t>(caps_.size()),
                          widths_top, node, pos, count});
  }
  uint32_t widths_size() const { return static_cast<uint32_t>(widths_.size()); }
  // Width of the one character that a single-character node takes at pos, 0 when it fails.
  int take_one(const RegexNode& n, int64_t pos) const;

  std::string_view text_;
  // limit_ bounds what can be consumed, n_ is the size of the whole text. '$' looks at the real
  // text even at limit_, so a range that ends in mid-line does not make a line end there, while a
  // word boundary treats limit_ as the end.
  int64_t n_, limit_;
  Regex_steps& steps_;
  std::vector<Frame> frames_;
  std::vector<Cap> caps_;
  std::vector<Choice> choices_;
  std::vector<uint8_t> widths_;  // iteration widths of variable-width single-character repetitions
};

int Matcher::take_one(const RegexNode& n, int64_t pos) const {
  // A width of 0 can double as failure because a single character is at least one byte.
  if (pos >= limit_) return 0;
  unsigned char c = static_cast<unsigned char>(text_[pos]);
  if (const auto* lit = std::get_if<RegexNode::Lit>(&n.kind)) return c == lit->byte ? 1 : 0;
  if (std::holds_alternative<RegexNode::Any>(n.kind)) return c == '\n' ? 0 : utf8_step(text_, pos, limit_);
  const auto& cls = std::get<RegexNode::Class>(n.kind);
  const Class_char ch = class_char_at(text_, pos, limit_);
  // The two flags must differ: for [^a] on 'b' membership is false and negated is true, so 'b' is
  // taken. A negated class takes a newline as well.
  return class_has(cls, ch.ch) != cls.negated ? ch.width : 0;
}

std::optional<Regex_match> Matcher::run(const RegexNode& root, int64_t start) {
  if (start < 0 || start > n_) return std::nullopt;
  frames_.clear();
  caps_.clear();
  choices_.clear();
  widths_.clear();
  // Match visits node at pos; Return carries on with frame k; Rep decides on another iteration of
  // rep; Fail resumes the newest choice. The current state is just node, pos, caps and k, which is
  // why a choice can save it in a few fields.
  enum class Mode { Match, Return, Rep, Fail } mode = Mode::Match;
  const RegexNode* node = &root;
  int64_t pos = start;
  int32_t caps = -1, k = -1;
  const RegexNode* rep = nullptr;  // Mode::Rep: the repetition and its count
  int64_t count = 0;
  for (;;) {
    switch (mode) {
      case Mode::Match: {
        step();
        // Success is assumed, and the branches below override it. Empty and assertions that hold
        // leave pos alone.
        mode = Mode::Return;
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, RegexNode::Empty>) {
              } else if constexpr (std::is_same_v<T, RegexNode::LineStart>) {
                if (!(pos == 0 || text_[pos - 1] == '\n')) mode = Mode::Fail;
              } else if constexpr (std::is_same_v<T, RegexNode::LineEnd>) {
                if (!(pos == n_ || text_[pos] == '\n')) mode = Mode::Fail;
              } else if constexpr (std::is_same_v<T, RegexNode::WordBoundary>) {
                bool before = pos > 0 && is_word_byte(static_cast<unsigned char>(text_[pos - 1]));
                bool after = pos < limit_ && is_word_byte(static_cast<unsigned char>(text_[pos]));
                // A boundary needs a word byte on exactly one side.
                if (before == after) mode = Mode::Fail;
              } else if constexpr (std::is_same_v<T, RegexNode::Lit> || std::is_same_v<T, RegexNode::Any> ||
                                   std::is_same_v<T, RegexNode::Class>) {
                int w = take_one(*node, pos);
                if (w == 0)
                  mode = Mode::Fail;
                else
                  pos += w;
              } else if constexpr (std::is_same_v<T, RegexNode::Seq>) {
                // The frame points at node 1 because node 0 is entered right away.
                k = push(frames_, Frame{Frame_kind::Seq_next, false, 1, k, node, 0, 0});
                node = &v.nodes[0];
                mode = Mode::Match;
              } else if constexpr (std::is_same_v<T, RegexNode::Alt>) {
                // The choice saves k before the left branch adds frames, so both branches go on to
                // the same continuation. The left one is tried first.
                push_choice(Choice_kind::Alt_right, v.right.get(), pos, caps, k, widths_size());
                node = v.left.get();
                mode = Mode::Match;
              } else if constexpr (std::is_same_v<T, RegexNode::Group>) {
                // The frame just remembers where the group began. The capture is made when the
                // body has matched, so a failed body leaves none.
                k = push(frames_, Frame{Frame_kind::Group_end, false, v.number, k, node, 0, pos});
                node = v.node.get();
                mode = Mode::Match;
              } else if constexpr (std::is_same_v<T, RegexNode::Repeat>) {
                if (!is_single_char(*v.node)) {
                  rep = node;
                  count = 0;
                  mode = Mode::Rep;
                  return;
                }
                // Greedy run of one-character iterations, counted as the general repetition would be.
                uint32_t widths_top = widths_size();
                bool fixed = is_fixed_width(*v.node);
                int64_t taken = 0, cur = pos;
                for (;;) {
                  step();
                  // Iterations up to the minimum must succeed and are never given back, so their
                  // widths are not recorded.
                  if (taken < v.min) {
                    step();
                    int w = take_one(*v.node, cur);
                    if (w == 0) {
                      mode = Mode::Fail;
                      return;
                    }
                    cur += w;
                    ++taken;
                    continue;
                  }
                  if (v.max && taken >= *v.max) break;
                  step();
                  int w = take_one(*v.node, cur);
                  if (w == 0) break;
                  if (!fixed) {
                    // This stack holds single bytes and may grow to eight times the entries of the
                    // others, 2^24.
                    if (widths_.size() >= max_live_entries * 8) throw Regex_budget_exceeded{};
                    widths_.push_back(static_cast<uint8_t>(w));
                  }
                  cur += w;
                  ++taken;
                }
                // One choice covers all the optional iterations. For a{2,} on "aaaa" it starts at
                // position 4 with 4 taken and can fall back to 3 and then 2. At the minimum there
                // is nothing to give back, so no choice is made.
                if (taken > v.min) push_choice(Choice_kind::Char_rep, node, cur, caps, k, widths_top, taken);
                pos = cur;
              }
            },
            node->kind);
        break;
      }
      case Mode::Return: {
        if (k < 0) {
          Regex_match m{start, pos, {}};
          // Captures come out newest first: (a|b)* on "ab" lists group 1 as 1..2 and then 0..1.
          // match_regex depends on this order to find a group's last iteration.
          for (int32_t c = caps; c >= 0; c = caps_[c].next)
            m.captures.push_back(Regex_capture{caps_[c].group, caps_[c].start, caps_[c].end});
          return m;
        }
        const Frame f = frames_[k];
        switch (f.kind) {
          case Frame_kind::Seq_next: {
            const auto& nodes = std::get<RegexNode::Seq>(f.node->kind).nodes;
            node = &nodes[f.index];
            // The last node runs directly in the sequence's own continuation. Otherwise a new
            // frame is pushed instead of advancing this one, since a choice may still refer to it.
            if (static_cast<size_t>(f.index) + 1 == nodes.size())
              k = f.next;
            else
              k = push(frames_, Frame{Frame_kind::Seq_next, false, f.index + 1, f.next, f.node, 0, 0});
            mode = Mode::Match;
            break;
          }
          case Frame_kind::Group_end:
            // The mode stays Return, so the frame beneath runs next.
            caps = push(caps_, Cap{f.index, caps, f.start, pos});
            k = f.next;
            break;
          case Frame_kind::Rep_iter:
            k = f.next;
            // A body that consumed nothing must not be repeated, or (a*)* would loop at one
            // position. The failure first tries choices left inside the body, then the Rep_skip
            // choice made before the iteration, which ends the repetition.
            if (pos == f.start) {
              // An empty iteration satisfies the minimum at once; past it, it is not an iteration.
              if (f.greedy) mode = Mode::Fail;
            } else {
              rep = f.node;
              count = f.count + 1;
              mode = Mode::Rep;
            }
            break;
        }
        break;
      }
      case Mode::Rep: {
        step();
        const auto& r = std::get<RegexNode::Repeat>(rep->kind);
        // A required iteration gets no skip choice, so when its body fails, the repetition fails
        // with it.
        if (count < r.min) {
          k = push(frames_, Frame{Frame_kind::Rep_iter, false, 0, k, rep, count, pos});
          node = r.node.get();
          mode = Mode::Match;
        } else if (r.max && count >= *r.max) {
          mode = Mode::Return;
        } else {
          // Pushed before the frame, so the choice keeps the continuation after the repetition,
          // and resuming it drops the frame of the failed iteration.
          push_choice(Choice_kind::Rep_skip, nullptr, pos, caps, k, widths_size());
          k = push(frames_, Frame{Frame_kind::Rep_iter, true, 0, k, rep, count, pos});
          node = r.node.get();
          mode = Mode::Match;
        }
        break;
      }
      case Mode::Fail: {
        if (choices_.empty()) return std::nullopt;
        // A reference, because Char_rep updates the choice in place. The other cases read their
        // fields before pop_back destroys it.
        Choice& c = choices_.back();
        frames_.resize(c.frames_top);
        caps_.resize(c.caps_top);
        caps = c.caps;
        k = c.k;
        switch (c.kind) {
          case Choice_kind::Alt_right:
            widths_.resize(c.widths_top);
            node = c.node;
            pos = c.pos;
            choices_.pop_back();
            mode = Mode::Match;
            break;
          case Choice_kind::Rep_skip:
            widths_.resize(c.widths_top);
            pos = c.pos;
            choices_.pop_back();
            mode = Mode::Return;
            break;
          case Choice_kind::Char_rep: {
            // Give back one iteration and try the rest of the pattern again.
            const auto& r = std::get<RegexNode::Repeat>(c.node->kind);
            int w = 1;
            if (!is_fixed_width(*r.node)) {
              // Widths were recorded just for iterations past the minimum, so count - min of them
              // remain, the newest on top. With .+ over characters of 1, 2 and 3 bytes the stack
              // holds 2 and 3: pos goes from 6 to 3, then to 1.
              widths_.resize(c.widths_top + static_cast<size_t>(c.count - r.min));
              w = widths_.back();
              widths_.pop_back();
            }
            c.pos -= w;
            --c.count;
            pos = c.pos;
            // At the minimum the choice is used up; it goes now, so the next failure reaches the
            // choice below it.
            if (c.count == r.min) choices_.pop_back();
            mode = Mode::Return;
            break;
          }
        }
        break;
      }
    }
  }
}

bool is_zero_width(const RegexNode& n) {
  return std::holds_alternative<RegexNode::Empty>(n.kind) || std::holds_alternative<RegexNode::LineStart>(n.kind) ||
         std::holds_alternative<RegexNode::LineEnd>(n.kind) || std::holds_alternative<RegexNode::WordBoundary>(n.kind);
}

// Bytes that every match starting at a position must have from there on, when the pattern begins
// with literal bytes (after zero-width assertions). Searches skip the positions where they are not.
std::string literal_prefix(const RegexNode& n) {
  // Walks down the first node that can consume something. "^foo.*" gives "foo", "(ab)+c" gives
  // "ab", and a pattern that begins with a class or an alternation gives the empty string, which
  // means no position can be skipped.
  std::string out;
  const RegexNode* p = &n;
  for (;;) {
    if (const auto* lit = std::get_if<RegexNode::Lit>(&p->kind)) {
      out.push_back(static_cast<char>(lit->byte));
      return out;
    }
    if (const auto* seq = std::get_if<RegexNode::Seq>(&p->kind)) {
      size_t i = 0;
      while (i < seq->nodes.size() && is_zero_width(seq->nodes[i])) ++i;
      if (i == seq->nodes.size()) return out;
      if (!std::holds_alternative<RegexNode::Lit>(seq->nodes[i].kind)) {
        // The prefix then comes from inside this node alone; literals after it in the sequence are
        // not added.
        p = &seq->nodes[i];
        continue;
      }
      for (; i < seq->nodes.size(); ++i) {
        const auto* l = std::get_if<RegexNode::Lit>(&seq->nodes[i].kind);
        if (!l) break;
        out.push_back(static_cast<char>(l->byte));
      }
      return out;
    }
    if (const auto* g = std::get_if<RegexNode::Group>(&p->kind)) {
      p = g->node.get();
    } else if (const auto* r = std::get_if<RegexNode::Repeat>(&p->kind); r && r->min >= 1) {
      // With a minimum of 1 the body must occur at the start. An optional body promises nothing,
      // so it ends the walk.
      p = r->node.get();
    } else {
      return out;
    }
  }
}

// Adds to the budget and leaves used alone, so a counter shared by several calls gains an
// allowance with each. Both the product and the sum are kept from overflowing: at most a quarter
// of the int64_t range is added, and to a budget of at most half of it.
void grant(Regex_steps& steps, int64_t bytes) {
  if (bytes <= 0) return;
  int64_t extra = bytes > std::numeric_limits<int64_t>::max() / (4 * regex_steps_per_byte)
                      ? std::numeric_limits<int64_t>::max() / 4
                      : bytes * regex_steps_per_byte;
  steps.budget = steps.budget > std::numeric_limits<int64_t>::max() / 2 ? steps.budget : steps.budget + extra;
}

int64_t clamp_to(int64_t x, int64_t n) { return std::max<int64_t>(0, std::min(x, n)); }

// Whether the pattern is literal bytes and nothing else: its matches are then exactly the places
// where those bytes occur, and no match needs the matcher.
bool is_pure_literal(const RegexNode& n) {
  // For such a pattern literal_prefix returns all of its bytes, which is what for_each_re_match
  // searches for.
  if (std::holds_alternative<RegexNode::Lit>(n.kind)) return true;
  const auto* seq = std::get_if<RegexNode::Seq>(&n.kind);
  if (!seq || seq->nodes.empty()) return false;
  return std::all_of(seq->nodes.begin(), seq->nodes.end(),
                     [](const RegexNode& x) { return std::holds_alternative<RegexNode::Lit>(x.kind); });
}

// A match never starts inside a character: one starting there would take part of a UTF-8 sequence
// (a negated class, an empty match) and a change made with it would split the character.
bool inside_char(std::string_view text, int64_t i) {
  return i > 0 && utf8_sequence_start(text, static_cast<size_t>(i)) != static_cast<size_t>(i);
}

// Start positions from `from` up to `limit`; skips positions that cannot begin a match (those where
// `prefix`, the pattern's literal_prefix, does not occur, and those inside a character).
std::optional<Regex_match> forward(Matcher& m, const RegexNode& node, const std::string& prefix, std::string_view text,
                                   int64_t from, int64_t limit) {
  // limit itself is a valid start, for patterns that can match empty text there.
  for (int64_t i = std::max<int64_t>(from, 0); i <= limit; ++i) {
    if (!prefix.empty()) {
      // The window ends at limit, so an occurrence reaching past it does not count. When none is
      // left, no later start can match either.
      auto at = find_substring_from(text.substr(0, static_cast<size_t>(limit)), prefix, i);
      if (!at) return std::nullopt;
      i = *at;
    }
    if (inside_char(text, i)) continue;
    if (auto r = m.run(node, i)) return r;
  }
  return std::nullopt;
}

std::optional<Regex_match> backward(const RegexNode& node, std::string_view text, int64_t lo, int64_t hi,
                                    Regex_steps& steps) {
  int64_t n = static_cast<int64_t>(text.size());
  hi = clamp_to(hi, n);
  // hi also limits consumption, so a match found here ends at or before hi.
  Matcher m(text, hi, steps);
  const std::string prefix = literal_prefix(node);
  std::string_view window = text.substr(0, static_cast<size_t>(hi));
  // The nearest start below hi wins, not the longest match: a+ on "baaa" from 4 gives 3..4.
  for (int64_t i = hi; i >= std::max<int64_t>(lo, 0); --i) {
    // Close to hi the remaining piece is shorter than the prefix, compares unequal and is skipped.
    if (!prefix.empty() && window.substr(static_cast<size_t>(i)).substr(0, prefix.size()) != prefix) continue;
    if (inside_char(text, i)) continue;
    if (auto r = m.run(node, i)) return r;
  }
  return std::nullopt;
}

}  // namespace

// ASCII alone counts. Bytes of a multi-byte character are not word bytes, so a word boundary lies
// between 'a' and an accented letter.
bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_space_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool match_char_item(uint32_t ch, const ClassItem& item) {
  // The shorthand classes test the character cut to one byte, so they need this guard: 0x131 would
  // be cut to 0x31 and pass for the digit '1'.
  const bool ascii = ch < 0x80;
  const auto c = static_cast<unsigned char>(ch);
  return std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ClassItem::Digit>) return ascii && c >= '0' && c <= '9';
        else if constexpr (std::is_same_v<T, ClassItem::Word>) return ascii && is_word_byte(c);
        else if constexpr (std::is_same_v<T, ClassItem::Space>) return ascii && is_space_byte(c);
        else if constexpr (std::is_same_v<T, ClassItem::Lit>) return ch == v.ch;
        else return v.lo <= ch && ch <= v.hi;
      },
      item.kind);
}

// pos must be below limit, as the first byte is read without a check.
Class_char class_char_at(std::string_view text, int64_t pos, int64_t limit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  if (*p < 0x80) return {*p, 1};
  std::size_t len = 1;
  const uint32_t cp = decode_utf8(p, static_cast<std::size_t>(limit - pos), &len);
  // A non-ASCII byte that decodes to no longer sequence gets a number derived from its value, the
  // same in pattern and text, so a class can still name it.
  if (len == 1) return {class_raw_byte + *p, 1};
  return {cp, static_cast<int>(len)};
}

// The lead byte alone decides the width, provided the sequence fits before limit. A three-byte
// lead at 4 with limit 6 counts as 1, with limit 7 as 3.
int utf8_step(std::string_view text, int64_t pos, int64_t limit) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0 && pos + 1 < limit) return 2;
  if ((c & 0xF0) == 0xE0 && pos + 2 < limit) return 3;
  if ((c & 0xF8) == 0xF0 && pos + 3 < limit) return 4;
  return 1;
}

std::expected<RegexNode, std::string> compile_regex(std::string_view pattern) { return Regex_parser(pattern).run(); }

std::optional<Regex_match> match_re_at(const RegexNode& node, std::string_view text, int64_t limit, int64_t pos,
                                       Regex_steps* steps) {
  // Without a counter from the caller, the budget covers this call alone; a counter passed in
  // keeps its used steps from call to call.
  Regex_steps fresh;
  Regex_steps& s = steps ? *steps : fresh;
  limit = clamp_to(limit, static_cast<int64_t>(text.size()));
  grant(s, limit - pos);
  Matcher m(text, limit, s);
  // pos is used as given, without the test for the middle of a character that the searches make.
  return m.run(node, pos);
}

std::optional<Regex_match> search_re_forward(const RegexNode& node, std::string_view text, int64_t start,
                                             int64_t limit, Regex_steps* steps) {
  Regex_steps fresh;
  Regex_steps& s = steps ? *steps : fresh;
  limit = clamp_to(limit, static_cast<int64_t>(text.size()));
  grant(s, limit - std::max<int64_t>(start, 0));
  Matcher m(text, limit, s);
  return forward(m, node, literal_prefix(node), text, start, limit);
}

std::optional<Regex_match> search_re_forward_wrap(const RegexNode& node, std::string_view text, int64_t start,
                                                  Regex_steps* steps) {
  Regex_steps fresh;
  Regex_steps& s = steps ? *steps : fresh;
  int64_t n = static_cast<int64_t>(text.size());
  int64_t from = clamp_to(start, n);
  // Pays for both passes: with 100 bytes and a start at 30 that is 70 + 100.
  grant(s, (n - from) + n);
  Matcher m(text, n, s);
  const std::string prefix = literal_prefix(node);
  if (auto r = forward(m, node, prefix, text, from, n)) return r;
  // Starts from `from` on have already failed, so a match found by this pass begins before it.
  return forward(m, node, prefix, text, 0, n);
}

std::optional<Regex_match> search_re_backward(const RegexNode& node, std::string_view text, int64_t lo, int64_t hi,
                                              Regex_steps* steps) {
  Regex_steps fresh;
  Regex_steps& s = steps ? *steps : fresh;
  int64_t n = static_cast<int64_t>(text.size());
  grant(s, clamp_to(hi, n) - std::max<int64_t>(lo, 0));
  return backward(node, text, lo, hi, s);
}

std::optional<Regex_match> search_re_backward_wrap(const RegexNode& node, std::string_view text, int64_t start,
                                                   Regex_steps* steps) {
  Regex_steps fresh;
  Regex_steps& s = steps ? *steps : fresh;
  int64_t n = static_cast<int64_t>(text.size());
  int64_t from = clamp_to(start, n);
  grant(s, from + n);
  if (auto r = backward(node, text, 0, from, s)) return r;
  // The first pass admits just matches that end by `from`. One that straddles it turns up here:
  // "bc" in "abcd" from 2 is missed by the first pass and found as 1..3 by this one.
  return backward(node, text, 0, n, s);
}

void for_each_re_match(const RegexNode& node, std::string_view text, int64_t lo, int64_t hi,
                       const std::function<void(Regex_match&&)>& each, Regex_steps* steps) {
  Regex_steps fresh;
  Regex_steps& s = steps ? *steps : fresh;
  int64_t n = static_cast<int64_t>(text.size());
  hi = clamp_to(hi, n);
  lo = std::max<int64_t>(lo, 0);
  grant(s, hi - lo);
  // After a final newline, hi is not treated as one more line. '^' on "a\n" matches at 0 and not
  // at 2.
  bool trailing = hi > lo && text[hi - 1] == '\n';
  const std::string prefix = literal_prefix(node);
  if (is_pure_literal(node)) {
    const std::string_view window = text.substr(0, static_cast<size_t>(hi));
    const auto len = static_cast<int64_t>(prefix.size());
    for (int64_t pos = lo; pos < hi;) {
      auto at = find_substring_from(window, prefix, pos);
      if (!at) break;
      each(Regex_match{*at, *at + len, {}});
      // Goes on behind the match, so matches do not overlap: "aa" in "aaaa" gives 0..2 and 2..4.
      // The literal has at least one byte, so pos always advances.
      pos = *at + len;
    }
    return;
  }
  Matcher m(text, hi, s);
  for (int64_t pos = lo; pos <= hi && !(trailing && pos == hi);) {
    auto r = forward(m, node, prefix, text, pos, hi);
    if (!r || (trailing && r->start == r->end && r->start == hi)) break;
    // An empty match moves on by one, or the loop would find it again. x* on "axb" yields 0..0,
    // 1..2, 2..2 and 3..3. This is computed before the match is moved into the callback.
    pos = r->end > r->start ? r->end : r->end + 1;
    each(std::move(*r));
  }
}

std::vector<Regex_match> all_re_matches(const RegexNode& node, std::string_view text, int64_t lo, int64_t hi,
                                        Regex_steps* steps) {
  std::vector<Regex_match> out;
  // When the budget runs out the exception passes through here, and the matches gathered so far
  // are lost.
  for_each_re_match(node, text, lo, hi, [&](Regex_match&& m) { out.push_back(std::move(m)); }, steps);
  return out;
}

// Has three outcomes: an error message for a bad pattern or an exceeded budget, an empty optional
// for no match, or the matched text followed by the groups.
std::expected<std::optional<std::vector<std::string>>, std::string> match_regex(std::string_view pattern,
                                                                                std::string_view text) {
  auto node = compile_regex(pattern);
  if (!node) return std::unexpected(node.error());
  std::optional<Regex_match> m;
  try {
    m = search_re_forward(*node, text, 0, static_cast<int64_t>(text.size()));
  } catch (const Regex_budget_exceeded&) {
    return std::unexpected(std::string(regex_budget_message));
  }
  if (!m) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out{std::string(text.substr(m->start, m->end - m->start))};
  int k = 0;
  // The list ends at the highest group that took part, so its size depends on the match. (a)|(b)
  // gives "a", "a" on "a", but "b", "", "b" on "b".
  for (const auto& c : m->captures) k = std::max(k, c.group);
  for (int g = 1; g <= k; ++g) {
    // The first entry found is the newest, so a repeated group reports its last iteration.
    auto it = std::find_if(m->captures.begin(), m->captures.end(), [g](const auto& c) { return c.group == g; });
    out.push_back(it == m->captures.end() ? std::string() : std::string(text.substr(it->start, it->end - it->start)));
  }
  return std::optional(std::move(out));
}

}  // namespace mox_workspace::Kesti_text
