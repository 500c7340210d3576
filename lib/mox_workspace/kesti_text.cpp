/*
 * Picks out what a click or sweep in a buffer refers to, and takes apart the file references and
 * tag lines found that way. A position is widened to a token, which is then read either as
 * something to look up or as a command with its arguments. The reference parsers split a path from
 * an address or from a line and column, where the hard part is telling those colons from the ones
 * after a host or drive letter. The tag functions share one reader for the path word, so reading,
 * quoting and replacing agree on where it lies.
 */
#include "mox_workspace/kesti_text.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "mox_workspace/address.hpp"
#include "mox_workspace/int_literal.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace mox_workspace::Kesti_text {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// A line or column number: at least 1, and a number too large for an int counts as the largest,
// also when it is too large for the literal parser.
std::optional<int> position_number(std::string_view s) {
  // Prefixed literals work too: 0x10 is 16.
  auto v = mox_workspace::parse_int_literal(s);
  if (!v) {
    // The literal parser gives nothing both for non-numbers and for overflow, so plain digits are
    // recognised here: thirty nines give INT_MAX, or 1 after a minus sign.
    std::string_view digits = s.starts_with('-') || s.starts_with('+') ? s.substr(1) : s;
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return s.starts_with('-') ? 1 : INT_MAX;
  }
  if (*v < 1) return 1;
  return *v > INT_MAX ? INT_MAX : int(*v);
}

std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

// The command words that take the rest of their line as arguments.
constexpr std::array<std::string_view, 33> arg_words = {
    "Bg",   "Cd",     "Connect", "CopyTo",  "DelPref", "Dir",    "Dump",  "Edit",   "Filter",
    "Find", "Fmt",    "Font",    "Format",  "Get",     "Load",   "Look",  "New",    "NewCol",
    "NewDir", "NewStack", "NewTree", "Open", "Pref",   "Push",   "Put",   "Search", "SetPref",
    "Spawn", "Split", "Theme",   "Tree",    "Tutorial", "Wrap",
};

bool takes_args(std::string_view word) { return std::ranges::find(arg_words, word) != arg_words.end(); }

bool is_blank_byte(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Where a /regexp/ starts inside a plumbed token at lo, if it holds one: a lone leading slash
// after a blank, or the slash after a colon that ends a file name.
std::optional<size_t> regex_start(std::string_view t, size_t lo, std::string_view tok) {
  size_t i = tok.find(":/");
  if (i == std::string_view::npos) {
    bool after_blank = lo == 0 || is_blank_byte(t[lo - 1]);
    // A second slash in the token means a path such as /usr/bin, not a pattern.
    if (tok.starts_with('/') && after_blank && tok.find('/', 1) == std::string_view::npos) return lo + 1;
    return std::nullopt;
  }
  std::string_view prefix = tok.substr(0, i);
  if (prefix == "ssh" || prefix == "tcp") return std::nullopt;
  // The prefix must look like a file name: main.cpp:/foo holds a pattern, while host:/foo is a
  // path on a host and c:/foo a drive path.
  if (prefix.empty() || (!prefix.starts_with('@') && prefix.size() > 1 && has_any(prefix, "/\\.")))
    return lo + i + 2;
  return std::nullopt;
}

std::string plumb_token(std::string_view t, size_t lo, size_t hi) {
  std::string_view tok = t.substr(lo, hi - lo);
  if (auto x = regex_start(t, lo, tok)) {
    // A pattern may hold blanks, which end the token early. From the token a.cpp:/foo in
    // "a.cpp:/foo bar/" the scan runs on to the last slash and the whole reference is returned.
    // Without a closing slash the token stands as it is.
    size_t e = scan_delimited(t, *x, '/').next;
    if (e > hi && e <= t.size() && t[e - 1] == '/') return std::string(t.substr(lo, e - lo));
  }
  return strip_trailing_punct(tok);
}

std::string command_token(std::string_view t, size_t lo, size_t hi) {
  std::string word(trim(t.substr(lo, hi - lo)));
  if (!takes_args(word)) return word;
  size_t eol = t.find_first_of("\n\r", hi);
  if (eol == std::string_view::npos) eol = t.size();
  size_t last_lf = lo == 0 ? std::string_view::npos : t.rfind('\n', lo - 1);
  size_t bol = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  size_t bar = t.find('|', bol);
  // Arguments are taken for Edit, for a word after a bar on its own line, or below the first line
  // when no bar follows the line's start. In "Get x | Look foo", Look gives "Look foo" but Get
  // gives only "Get".
  bool with_args = word == "Edit" || (bar != std::string_view::npos && bar < lo) ||
                   (bar == std::string_view::npos && bol > 0);
  if (!with_args) return word;
  std::string_view args = trim(t.substr(hi, eol - hi));
  if (args.empty()) return word;
  return word + " " + std::string(args);
}

}  // namespace

bool is_cmd_char(unsigned char c) { return c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '|'; }

std::string extract_span_or_token(const TextBuffer& b, int64_t a, int64_t b_pos, Token_mode mode) {
  const std::string& t = to_string(b);
  const int64_t n = static_cast<int64_t>(t.size());
  if (n == 0) return {};
  const int64_t lo = clamp(0, std::min(a, b_pos), n), hi = clamp(0, std::max(a, b_pos), n);
  auto sub = [&](int64_t x, int64_t y) { return std::string_view(t).substr(size_t(x), size_t(y - x)); };
  if (lo < hi) return std::string(trim(sub(lo, hi)));
  int64_t p = lo;
  // A click inside the selection or at either end of it means the whole selection. This comes
  // before p is moved, so a click at the end of the text still meets a selection ending there.
  if (has_selection(b)) {
    auto [s0, s1] = selection_range(b);
    if (p >= s0 && p <= s1) return std::string(trim(sub(s0, s1)));
  }
  if (p >= n) p = std::max<int64_t>(n - 1, 0);
  auto is_tok = [&](int64_t i) {
    auto c = static_cast<unsigned char>(t[size_t(i)]);
    return mode == Token_mode::Plumb ? is_word_or_path_char(c) : is_cmd_char(c);
  };
  // A click just behind a token still counts as on it.
  if (!is_tok(p)) {
    if (p > 0 && is_tok(p - 1))
      --p;
    else
      return {};
  }
  int64_t tlo = p, thi = p + 1;
  while (tlo > 0 && is_tok(tlo - 1)) --tlo;
  while (thi < n && is_tok(thi)) ++thi;
  if (mode == Token_mode::Plumb) return plumb_token(t, size_t(tlo), size_t(thi));
  return command_token(t, size_t(tlo), size_t(thi));
}

// Closers go only from the back and openers only from the front, so "(foo)," becomes foo. Full
// stops and colons stay.
std::string strip_trailing_punct(std::string_view s) {
  while (!s.empty() && std::string_view("\"'),;]}").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  while (!s.empty() && std::string_view("\"'([{").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return std::string(s);
}

namespace {

// The quoted word opening at q = '...', read up to its closing quote: (text, end), or nothing when
// it is never closed.
std::optional<std::pair<std::string, size_t>> read_quoted_word(std::string_view t, size_t q) {
  std::string out;
  for (size_t i = q + 1; i < t.size(); ++i) {
    if (t[i] != '\'') {
      out += t[i];
    } else if (i + 1 < t.size() && t[i + 1] == '\'') {
      // A doubled quote stands for one: 'it''s' reads as it's.
      out += '\'';
      ++i;
    } else {
      return std::pair{std::move(out), i + 1};
    }
  }
  return std::nullopt;
}

// A tag's path word: where it lies, quotes included, and what it names.
struct Path_word {
  Tag_span span;
  std::string text;
};

Path_word path_word(std::string_view tag) {
  size_t b = 0;
  while (b < tag.size() && is_trim_space(tag[b])) ++b;
  // A quote that is never closed falls through and is read as part of a plain word.
  if (b < tag.size() && tag[b] == '\'')
    if (auto q = read_quoted_word(tag, b)) return {{b, q->second}, std::move(q->first)};
  const size_t bar = tag.find('|', b);
  std::string_view before = trim(tag.substr(b, bar == std::string_view::npos ? std::string_view::npos : bar - b));
  std::string_view word = before.substr(0, before.find_first_of(" \t\n"));
  return {{b, b + word.size()}, std::string(word)};
}

}  // namespace

Tag_span tag_path_span(std::string_view tag) { return path_word(tag).span; }

std::string parse_tag_path(std::string_view tag) { return path_word(tag).text; }

std::string quote_tag_path(std::string_view path) {
  // Quotes are added only where path_word would otherwise cut or misread the path; a quote inside
  // a plain path needs none. "it's a" becomes 'it''s a', which reads back unchanged.
  const bool plain = !path.starts_with('\'') && std::ranges::none_of(path, [](char c) { return is_trim_space(c) || c == '|'; });
  if (plain) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string replace_tag_path(std::string_view tag, std::string_view path) {
  auto [span, old] = path_word(tag);
  // A tag without a path stays as it is, and an equal path keeps the quoting it already has.
  if (old.empty() || old == path) return std::string(tag);
  return std::string(tag.substr(0, span.begin)) + quote_tag_path(path) + std::string(tag.substr(span.end));
}

bool has_win_drive_lead(std::string_view s) {
  if (s.size() < 2 || !is_letter(s[0]) || s[1] != ':') return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\';
}

// The two parts joined always give s again, and the first keeps its colon. @h:foo:12 splits into
// @h: and foo:12, while a.c:/re/ has no lead because its prefix looks like a file name.
std::pair<std::string, std::string> split_leading_host_or_drive(std::string_view s) {
  size_t k = s.find(':');
  if (k == std::string_view::npos) return {"", std::string(s)};
  std::string_view prefix = s.substr(0, k), rest = s.substr(k + 1);
  // A dot counts as a path only alone or before a slash, backslash or dot, so .+1 can still be an
  // address.
  const bool rest_is_path =
      (!rest.empty() && (rest[0] == '/' || rest[0] == '\\' || rest[0] == '~')) || has_win_drive_lead(rest) ||
      (!rest.empty() && rest[0] == '.' && (rest.size() == 1 || rest[1] == '/' || rest[1] == '\\' || rest[1] == '.'));
  std::string lead;
  std::string tail;
  if (!prefix.empty() && prefix[0] == '@') {
    lead = std::string(prefix) + ":";
    tail = std::string(rest);
  } else if (prefix.empty()) {
    return {"", std::string(s)};
  } else if (prefix.size() == 1 && has_win_drive_lead(s)) {
    lead = std::string(prefix) + ":";
    tail = std::string(rest);
  } else if (rest_is_path && !has_any(prefix, "/\\.")) {
    lead = std::string(prefix) + ":";
    tail = std::string(rest);
  } else {
    return {"", std::string(s)};
  }
  // A drive behind a host joins the lead: host:C:/x gives host:C: and /x.
  if (!lead.empty() && has_win_drive_lead(tail)) {
    lead += tail.substr(0, 2);
    tail = tail.substr(2);
  }
  return {lead, tail};
}

Path_addr parse_path_addr(std::string_view s) {
  std::string_view t = trim(s);
  if (t.empty() || t.starts_with("ssh://") || t.starts_with("tcp://")) return {std::string(t), std::nullopt};
  if (t.front() == ':') return {"", std::string(t.substr(1))};
  auto [lead, rest] = split_leading_host_or_drive(t);
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return {lead + strip_trailing_punct(rest), std::nullopt};
  std::string path = rest.substr(0, colon), address = rest.substr(colon + 1);
  if (path.empty() || path == "local" || address.empty()) return {strip_trailing_punct(t), std::nullopt};
  // The first byte decides whether this is an address. C:/x.c:12 gives C:/x.c and 12, but x.c:foo
  // stays whole as a path.
  if (std::string_view("#$./?").find(address[0]) != std::string_view::npos || (address[0] >= '0' && address[0] <= '9'))
    return {lead + path, address};
  return {strip_trailing_punct(t), std::nullopt};
}

Path_loc parse_path_loc(std::string_view s) {
  // The parts below are views into t, so it must stay unchanged while they are used.
  const std::string t = strip_trailing_punct(trim(s));
  if (t.starts_with("ssh://") || t.starts_with("tcp://")) return {t, 1, 1};
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  while (true) {
    size_t c = rest.find(':');
    parts.push_back(rest.substr(0, c));
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  if (parts.size() == 1) return {t, 1, 1};
  if (parts.size() == 2) {
    std::string_view p = parts[0];
    auto a = position_number(parts[1]);
    if (a && !p.empty() && p.front() != '@' && p != "local") return {std::string(p), *a, 1};
    return {t, 1, 1};
  }
  const size_t n = parts.size();
  auto a = position_number(parts[n - 1]);
  auto b = position_number(parts[n - 2]);
  std::string p = join(parts, n - 2);
  if (a && b && !p.empty()) return {p, *b, *a};
  std::string before = join(parts, n - 1);
  if (a && !before.empty()) return {before, *a, 1};
  return {t, 1, 1};
}

}  // namespace mox_workspace::Kesti_text
