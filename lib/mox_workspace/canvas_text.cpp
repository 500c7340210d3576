/*
 * Turns canvases into a line-based text form and reads them back out of text that may hold
 * ordinary lines around them. On the way out, encode_canvas writes a header line, one line per
 * primitive and an end line. On the way in, decode_canvas_stream walks the text line by line,
 * collects primitives while a header is open, and builds the canvas through create when the end
 * line comes. Reading reports failure through empty optionals, so one bad field rejects its whole
 * line. Encoders and decoders share a field order by position alone, so the two sides must change
 * together.
 */
#include "mox_workspace/canvas_text.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "mox_workspace/int_literal.hpp"

namespace mox_workspace::canvas {

namespace {

constexpr std::string_view header_word = "@canvas";
constexpr std::string_view end_word = "@endcanvas";

// The first nine rows of the table below must stay in enum order, because style_to_string uses the
// enum value as an index. Aliases may only follow them.
struct Style_name {
  std::string_view name;
  CanvasTextStyle style;
};

// The first name of each style is the one written; the others are accepted on reading.
constexpr Style_name style_names[] = {
    {"mono", CanvasTextStyle::Mono},
    {"mono-bold", CanvasTextStyle::Mono_bold},
    {"mono-italic", CanvasTextStyle::Mono_italic},
    {"sans", CanvasTextStyle::Sans},
    {"sans-bold", CanvasTextStyle::Sans_bold},
    {"sans-italic", CanvasTextStyle::Sans_italic},
    {"serif", CanvasTextStyle::Serif},
    {"serif-bold", CanvasTextStyle::Serif_bold},
    {"serif-italic", CanvasTextStyle::Serif_italic},
    {"mono_bold", CanvasTextStyle::Mono_bold},
    {"mono_italic", CanvasTextStyle::Mono_italic},
    {"sans_bold", CanvasTextStyle::Sans_bold},
    {"bold", CanvasTextStyle::Sans_bold},
    {"sans_italic", CanvasTextStyle::Sans_italic},
    {"serif_bold", CanvasTextStyle::Serif_bold},
    {"serif_italic", CanvasTextStyle::Serif_italic},
    {"italic", CanvasTextStyle::Serif_italic},
};

// Only blanks and tabs separate tokens; other control characters stay inside the token they touch.
bool is_token_space(char c) { return c == ' ' || c == '\t'; }

using mox_workspace::trim;

// Removes at most one carriage return, so lines ending in CR LF read like those ending in LF.
std::string_view strip_cr(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// Maps ASCII letters only and ignores the process locale, so keyword matching is the same
// everywhere.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view style_to_string(CanvasTextStyle s) { return style_names[static_cast<int>(s)].name; }

// Never fails: after trimming and lowering, "BOLD" gives Sans_bold, while an unknown name falls
// back to Sans. A misspelt style therefore does not cost the primitive its line.
CanvasTextStyle style_of_string(std::string_view text) {
  const std::string t = lowered(trim(text));
  for (const auto& n : style_names)
    if (n.name == t) return n.style;
  return CanvasTextStyle::Sans;
}

// Returns -1 for a non-digit, which callers must test before combining nibbles.
int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_of_bytes(std::string_view b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * b.size());
  // The unsigned type keeps the index in range: byte 0xA5 gives digits 10 and 5, "a5", where a
  // negative char shifted right would index before the table.
  for (unsigned char c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Accepts either letter case. An odd number of digits or one bad digit fails the whole string, so
// no partly decoded bytes are returned.
std::optional<std::string> bytes_of_hex(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = hex_nibble(t[i]), lo = hex_nibble(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Keeps free text on one line, since a line feed inside it would end the primitive early on
// reading. Each CR or LF becomes its own blank, so the length is unchanged.
std::string sanitize_single_line(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

std::string sanitize_token_no_ws(std::string_view s) {
  const std::string_view t = trim(s);
  // An empty token would vanish between its separators and shift the later fields by one, so a
  // placeholder stands in for it.
  if (t.empty()) return "_";
  std::string out(t);
  for (char& c : out)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
  return out;
}

// The text is a view into the scanned line, so that line must outlive the token; next is the
// offset just past its last character.
struct Token {
  std::string_view text;
  std::size_t next;
};

// For "RECT  5" with pos 4, the two blanks are skipped and the result is "5" with next 7. Only
// separators up to the end of the line give nullopt, so a token is never empty.
std::optional<Token> next_token(std::string_view line, std::size_t pos) {
  while (pos < line.size() && is_token_space(line[pos])) ++pos;
  if (pos >= line.size()) return std::nullopt;
  std::size_t end = pos;
  while (end < line.size() && !is_token_space(line[end])) ++end;
  return Token{line.substr(pos, end - pos), end};
}

template <std::size_t N>
struct Tokens {
  std::array<std::string_view, N> t;
  std::size_t next;
};

// Succeeds only if N tokens are present and leaves the remainder of the line alone. Callers that
// end in free text resume from next.
template <std::size_t N>
std::optional<Tokens<N>> take_tokens(std::string_view line, std::size_t pos) {
  Tokens<N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto tok = next_token(line, pos);
    if (!tok) return std::nullopt;
    out.t[i] = tok->text;
    pos = tok->next;
  }
  out.next = pos;
  return out;
}

// A value outside the 32-bit signed range does not read.
std::optional<int> parse_int(std::string_view t) {
  auto v = parse_int_literal(t);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// The C library's strtod syntax (decimal, hexadecimal floats, nan, inf, infinity), underscores
// ignored, whole token consumed; never the process locale's decimal point.
std::optional<double> parse_float(std::string_view token) {
  std::string s;
  for (char c : token)
    if (c != '_') s.push_back(c);
  std::string_view t = s;
  // The sign is taken off by hand because from_chars rejects a leading plus and knows no 0x
  // prefix, which can only be seen once the sign is gone. "-0x1p4" becomes hex "1p4", 16, and is
  // returned as -16.
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  auto fmt = std::chars_format::general;
  if (t.size() >= 2 && t[0] == '0' && lower(t[1]) == 'x') {
    fmt = std::chars_format::hex;
    t.remove_prefix(2);
    // from_chars would take "inf" or "nan" here too; strtod reads "0xinf" as 0 and stops.
    if (t.empty() || !(hex_nibble(t[0]) >= 0 || t[0] == '.')) return std::nullopt;
  }
  // from_chars accepts a minus itself, so without this test "--1" would read as 1.
  if (t.empty() || t[0] == '-' || t[0] == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, fmt);
  // Stopping early means trailing characters, as in "1.5x", and the token is refused. For an
  // out-of-range value the pointer still lies past the whole number, so this test holds for that
  // case too.
  if (p != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v unset here; strtod in the C locale gives its ±HUGE_VAL or tiny result.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // Here s still carries its sign and any 0x prefix, so neg must not be applied again: "-1e999"
    // already comes back as negative infinity.
    v = strtod_l(s.c_str(), nullptr, c_locale);
    return v;
  }
  if (ec != std::errc{}) return std::nullopt;
  return neg ? -v : v;
}

// The pointer must have N readable tokens behind it; callers pass the array from take_tokens,
// offset where other fields come first.
template <std::size_t N>
std::optional<std::array<int, N>> parse_ints(const std::string_view* tokens) {
  std::array<int, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto v = parse_int(tokens[i]);
    if (!v) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

// The string after the last required token: one separating blank is skipped, a tab is kept.
std::string rest_of_line(std::string_view line, std::size_t pos) {
  if (pos >= line.size()) return {};
  // Undoes just the one blank that Line_writer puts before the last field, so text that itself
  // begins with blanks keeps them through a write and a read.
  if (line[pos] == ' ') ++pos;
  return std::string(line.substr(pos));
}

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
// run out of room. to_chars adds no terminator, hence the append by length.
void append_int(std::string& out, long long v) {
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

// "%.2f" in the C locale.
void append_fixed2(std::string& out, double v) {
  std::array<char, 400> buf;  // DBL_MAX in fixed notation is 309 digits plus the fraction
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 2);
  out.append(buf.data(), r.ptr);
}

// Builds one line by chaining: each call puts a blank before its field, so no separator trails the
// last one. The string is moved out by take, after which the writer is spent.
class Line_writer {
 public:
  explicit Line_writer(std::string_view keyword) : s_(keyword) {}
  Line_writer& i(long long v) {
    s_ += ' ';
    append_int(s_, v);
    return *this;
  }
  Line_writer& f2(double v) {
    s_ += ' ';
    append_fixed2(s_, v);
    return *this;
  }
  Line_writer& c(Colour v) { return s(encode_rgba_hex(v)); }
  Line_writer& s(std::string_view v) {
    s_ += ' ';
    s_ += v;
    return *this;
  }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// The visitor needs an overload for each alternative of CanvasPrim or the build fails. A new
// primitive also needs a row in prim_readers, which the compiler does not demand.
std::string encode_prim(const CanvasPrim& prim) {
  struct Visitor {
    std::string operator()(const Rect& p) const {
      return Line_writer("RECT").i(p.x).i(p.y).i(p.w).i(p.h).i(p.radius).c(p.fill).c(p.stroke).take();
    }
    std::string operator()(const Line& p) const {
      return Line_writer("LINE").i(p.x0).i(p.y0).i(p.x1).i(p.y1).f2(p.width).c(p.colour).take();
    }
    std::string operator()(const Text& p) const {
      return Line_writer("TEXT")
          .i(p.x).i(p.y).s(style_to_string(p.style)).i(p.size).c(p.colour)
          .s(sanitize_single_line(p.text)).take();
    }
    std::string operator()(const Pixels& p) const {
      return Line_writer("PIXELS")
          .i(p.dst_x).i(p.dst_y).i(p.dst_w).i(p.dst_h).i(p.src_w).i(p.src_h)
          .s(hex_of_bytes(p.rgba)).take();
    }
    std::string operator()(const Wgpu& p) const {
      return Line_writer("WGPU").i(p.x).i(p.y).i(p.w).i(p.h).s(hex_of_bytes(p.scene)).take();
    }
    std::string operator()(const Hitbox& p) const {
      return Line_writer("HITBOX")
          .i(p.x).i(p.y).i(p.w).i(p.h).s(p.kind == HitboxKind::Plumb ? "plumb" : "exec")
          .s(sanitize_single_line(p.payload)).take();
    }
    // Role and key are read back as single tokens, so blanks within them are written as
    // underscores: "my key" becomes "my_key". Only the label, being last, may contain blanks.
    std::string operator()(const Ui_fx& p) const {
      return Line_writer("UI_FX")
          .s(sanitize_token_no_ws(p.role)).s(sanitize_token_no_ws(p.key))
          .i(p.x).i(p.y).i(p.w).i(p.h).i(p.flags).i(p.aux)
          .c(p.bg).c(p.hover).c(p.active).c(p.fg).c(p.focus)
          .s(sanitize_single_line(p.label)).take();
    }
  };
  return std::visit(Visitor{}, prim);
}

// Tokens 0 to 4 are the integers and 5 and 6 the colours. Anything after the seventh token is
// ignored.
std::optional<CanvasPrim> decode_rect(std::string_view line, std::size_t pos) {
  auto t = take_tokens<7>(line, pos);
  if (!t) return std::nullopt;
  auto fill = decode_rgba_hex(t->t[5]);
  auto stroke = decode_rgba_hex(t->t[6]);
  auto n = parse_ints<5>(t->t.data());
  if (!fill || !stroke || !n) return std::nullopt;
  return Rect{(*n)[0], (*n)[1], (*n)[2], (*n)[3], (*n)[4], *fill, *stroke};
}

std::optional<CanvasPrim> decode_line(std::string_view line, std::size_t pos) {
  auto t = take_tokens<6>(line, pos);
  if (!t) return std::nullopt;
  auto width = parse_float(t->t[4]);
  auto colour = decode_rgba_hex(t->t[5]);
  auto n = parse_ints<4>(t->t.data());
  if (!width || !colour || !n) return std::nullopt;
  return Line{(*n)[0], (*n)[1], (*n)[2], (*n)[3], *width, *colour};
}

// The style sits between the integers at index 2, so the numbers are parsed singly instead of
// through parse_ints.
std::optional<CanvasPrim> decode_text(std::string_view line, std::size_t pos) {
  auto t = take_tokens<5>(line, pos);
  if (!t) return std::nullopt;
  auto colour = decode_rgba_hex(t->t[4]);
  auto x = parse_int(t->t[0]), y = parse_int(t->t[1]), size = parse_int(t->t[3]);
  if (!colour || !x || !y || !size) return std::nullopt;
  return Text{*x, *y, style_of_string(t->t[2]), *size, *colour, rest_of_line(line, t->next)};
}

std::optional<CanvasPrim> decode_pixels(std::string_view line, std::size_t pos) {
  auto t = take_tokens<7>(line, pos);
  if (!t) return std::nullopt;
  auto rgba = bytes_of_hex(t->t[6]);
  auto n = parse_ints<6>(t->t.data());
  if (!rgba || !n) return std::nullopt;
  return Pixels{(*n)[0], (*n)[1], (*n)[2], (*n)[3], (*n)[4], (*n)[5], std::move(*rgba)};
}

std::optional<CanvasPrim> decode_wgpu(std::string_view line, std::size_t pos) {
  auto t = take_tokens<5>(line, pos);
  if (!t) return std::nullopt;
  auto scene = bytes_of_hex(t->t[4]);
  auto n = parse_ints<4>(t->t.data());
  if (!scene || !n) return std::nullopt;
  return Wgpu{(*n)[0], (*n)[1], (*n)[2], (*n)[3], std::move(*scene)};
}

std::optional<CanvasPrim> decode_hitbox(std::string_view line, std::size_t pos) {
  auto t = take_tokens<5>(line, pos);
  if (!t) return std::nullopt;
  auto n = parse_ints<4>(t->t.data());
  if (!n) return std::nullopt;
  // Any word other than "plumb", in whatever case, reads as Exec, so an unknown kind does not
  // reject the line.
  const HitboxKind kind = lowered(t->t[4]) == "plumb" ? HitboxKind::Plumb : HitboxKind::Exec;
  return Hitbox{(*n)[0], (*n)[1], (*n)[2], (*n)[3], kind, rest_of_line(line, t->next)};
}

// The 13 tokens are role and key at 0 and 1, six integers at 2 to 7 and five colours at 8 to 12;
// the label is the rest of the line and may be empty.
std::optional<CanvasPrim> decode_ui_fx(std::string_view line, std::size_t pos) {
  auto t = take_tokens<13>(line, pos);
  if (!t) return std::nullopt;
  std::array<Colour, 5> c{};
  for (std::size_t i = 0; i < 5; ++i) {
    auto v = decode_rgba_hex(t->t[8 + i]);
    if (!v) return std::nullopt;
    c[i] = *v;
  }
  auto n = parse_ints<6>(t->t.data() + 2);
  if (!n) return std::nullopt;
  return Ui_fx{std::string(t->t[0]), std::string(t->t[1]), (*n)[0], (*n)[1], (*n)[2], (*n)[3], (*n)[4],
               (*n)[5], c[0], c[1], c[2], c[3], c[4], rest_of_line(line, t->next)};
}

// Pairs a keyword with its decoder, which gets the whole line and the offset just after the
// keyword.
struct Prim_reader {
  std::string_view keyword;
  std::optional<CanvasPrim> (*read)(std::string_view, std::size_t);
};

constexpr Prim_reader prim_readers[] = {
    {"RECT", decode_rect},     {"LINE", decode_line},   {"TEXT", decode_text},
    {"PIXELS", decode_pixels}, {"WGPU", decode_wgpu},   {"HITBOX", decode_hitbox},
    {"UI_FX", decode_ui_fx},
};

struct Header {
  int width, height;
  Colour bg;
};

// Expects a line that starts with header_word. Sizes are returned as read, since create does the
// clamping.
std::optional<Header> read_header(std::string_view t) {
  const std::size_t pos = header_word.size();
  // Three tokens must be tried first, as a line with three would also satisfy the two-token form.
  // A bad colour, as in "@canvas 640 480 zz", thus rejects the header instead of silently using
  // the default.
  if (auto three = take_tokens<3>(t, pos)) {
    auto w = parse_int(three->t[0]), h = parse_int(three->t[1]);
    auto bg = decode_rgba_hex(three->t[2]);
    if (!w || !h || !bg) return std::nullopt;
    return Header{*w, *h, *bg};
  }
  if (auto two = take_tokens<2>(t, pos)) {
    auto w = parse_int(two->t[0]), h = parse_int(two->t[1]);
    if (!w || !h) return std::nullopt;
    return Header{*w, *h, default_bg};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Colour> decode_rgba_hex(std::string_view text) {
  std::string_view t = trim(text);
  if (t.starts_with('#'))
    t.remove_prefix(1);
  else if (t.starts_with("0x") || t.starts_with("0X"))
    t.remove_prefix(2);
  std::string digits(t);
  // Six digits mean an opaque colour: "#ff0000" becomes ff0000ff, which as a signed Colour is
  // -16776961.
  if (digits.size() == 6) digits += "ff";
  if (digits.size() != 8) return std::nullopt;
  // Eight nibbles fill the 32 bits exactly; accumulating unsigned avoids signed overflow before
  // the final conversion.
  std::uint32_t v = 0;
  for (char c : digits) {
    const int d = hex_nibble(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return static_cast<Colour>(v);
}

std::string encode_rgba_hex(Colour c) {
  static constexpr char digits[] = "0123456789abcdef";
  // Shifting the unsigned form brings in zeros from the top, and all eight digits are written, so
  // default_bg gives "#090909ff".
  const auto v = static_cast<std::uint32_t>(c);
  std::string s = "#";
  for (int shift = 28; shift >= 0; shift -= 4) s.push_back(digits[(v >> shift) & 15]);
  return s;
}

// The keyword, matched without regard to case, selects one decoder, and its failure is final.
// Blank lines and unknown keywords give nullopt.
std::optional<CanvasPrim> decode_prim(std::string_view raw) {
  const std::string_view line = strip_cr(raw);
  auto keyword = next_token(line, 0);
  if (!keyword) return std::nullopt;
  for (const auto& r : prim_readers)
    if (iequals(keyword->text, r.keyword)) return r.read(line, keyword->next);
  return std::nullopt;
}

// The id is not written; decode_canvas_stream numbers canvases afresh, from 1 in order of
// appearance.
std::string encode_canvas(const Canvas& c) {
  std::string out = Line_writer(header_word).i(c.width).i(c.height).c(c.bg).take();
  out += '\n';
  for (const auto& p : c.prims) {
    out += encode_prim(p);
    out += '\n';
  }
  out += end_word;
  out += '\n';
  return out;
}

Canvas_stream decode_canvas_stream(std::string_view text) {
  Canvas_stream out;
  int next_id = 1;
  std::optional<Header> open;
  std::vector<CanvasPrim> prims;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = strip_cr(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    // The trimmed copy serves only to recognise the header and end lines. Primitives are decoded
    // from the untrimmed line so that trailing blanks in their text survive.
    const std::string_view t = trim(line);
    if (!open) {
      if (t.starts_with(header_word)) open = read_header(t);
      // A line that opens no canvas is kept as ordinary text, and that includes a header that does
      // not parse. Inside an open canvas, an unreadable line is dropped instead.
      if (!open) out.lines.emplace_back(line);
    } else if (t == end_word) {
      out.canvases.push_back(create(next_id++, open->width, open->height, open->bg, std::move(prims)));
      // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly
      // before the next canvas uses it.
      prims.clear();
      open.reset();
    } else if (auto p = decode_prim(line)) {
      prims.push_back(std::move(*p));
    }
    // Testing here, after the line is handled, lets a last line without a line feed count too.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Text ending in a line feed yields one empty piece after it: "a\n" splits into "a" and "". Only
  // that one is removed, so "a\n\n" keeps its blank line.
  if (!out.lines.empty() && out.lines.back().empty()) out.lines.pop_back();
  return out;
}

}  // namespace mox_workspace::canvas
