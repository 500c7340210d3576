/*
 * Holds the dark and light colour tables and turns them into what painters use: whole palettes,
 * accent and output colour sets, blended or faded colours, font sizes, an easing curve and clipped
 * text. The token table drives palette building, key lookup and listing alike, and a token's
 * number is its row in it. Overrides start from a base palette and are applied in turn to copies,
 * so the built-in palettes never change. Colours are packed RGBA, except the app background, which
 * the palette holds without alpha.
 */
#include "mox_session/session_theme.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace Session_theme {

namespace {

// Rows are found by index, so their order must match the Token enum. A row added or moved in only
// one of the two gives every later token its neighbour's colours.
struct TokenInfo {
  std::string_view key;  // empty: no override key
  // Both are 0xRRGGBBAA, except in the bg-app row, which is 0x00RRGGBB.
  uint32_t dark, light;
  int listed;  // position in the appearance list, 0 = not listed
};

// The table of tokens in palette order.
constexpr std::array<TokenInfo, token_count> tokens{{
    {"bg-app", 0x0c0c0c, 0xe5e5e5, 1},
    {"bg-window", 0x1e1e1eff, 0xf4f4f4ff, 2},
    {"bg-panel", 0x161616ff, 0xffffffff, 3},
    {"bg-code", 0x121212ff, 0xf4f4f4ff, 4},
    {"bg-cell-hdr", 0x262626ff, 0xeaeaeaff, 5},
    {"bg-sbar", 0x161616ff, 0xeaeaeaff, 0},
    {"sbar-thumb", 0x525252ff, 0x8d8d8dff, 0},
    {"rule-window", 0x525252ff, 0x8d8d8dff, 6},
    {"rule-active", 0x4589ffff, 0x0f62feff, 7},
    {"rule-hairline", 0x262626ff, 0xe0e0e0ff, 8},
    {"rule-notebook", 0x393939ff, 0xd0d0d0ff, 9},
    {"ink-primary", 0xf4f4f4ff, 0x161616ff, 10},
    {"ink-bright", 0xffffffff, 0x000000ff, 11},
    {"ink-muted1", 0xc6c6c6ff, 0x393939ff, 12},
    {"ink-muted3", 0x8d8d8dff, 0x525252ff, 13},
    {"ink-muted5", 0x6f6f6fff, 0x6f6f6fff, 14},
    {"badge-bg", 0x262626ff, 0xe0e0e0ff, 15},
    {"badge-border", 0x525252ff, 0xa8a8a8ff, 16},
    {"badge-ink", 0xc6c6c6ff, 0x393939ff, 17},
    {"cyan-chip-bg", 0x002b50ff, 0xe5f6ffff, 18},
    {"cyan-chip-border", 0x0072c3ff, 0x0072c3ff, 19},
    {"cyan-chip-ink", 0x33b1ffff, 0x00539aff, 20},
    {"orange-chip-bg", 0x2e1503ff, 0xfff2e8ff, 21},
    {"orange-chip-border", 0xba4e00ff, 0xeb6200ff, 22},
    {"orange-chip-ink", 0xff832bff, 0x8a3800ff, 23},
    {"agent-orange", 0xff832bff, 0xba4e00ff, 24},
    {"green-chip-bg", 0x072912ff, 0xdefbe6ff, 25},
    {"green-chip-border", 0x198038ff, 0x198038ff, 26},
    {"accent", 0x4589ffff, 0x0f62feff, 27},
    {"sel-bg", 0x0f62fe52, 0x0f62fe2e, 28},
    {"sel-bg-dim", 0x0f62fe28, 0x0f62fe16, 0},
    {"", 0x4589ff28, 0x0f62fe22, 0},  // minimap-thumb
    {"exec-pill-bg", 0x002d9c66, 0xedf5ffff, 29},
    {"", 0xff832b48, 0xeb620038, 0},  // sweep-exec
    {"", 0x42be6548, 0x19803838, 0},  // sweep-look
    {"folder-green", 0x42be65ff, 0x0e6027ff, 30},
    {"code-kw", 0xbe95ffff, 0x8a3ffcff, 31},
    {"code-base", 0xf4f4f4ff, 0x161616ff, 32},
    {"code-num", 0x78a9ffff, 0x0043ceff, 33},
    {"inline-mono-bg", 0x262626ff, 0xe8f1ffff, 34},
    {"dir-row-active", 0x262626ff, 0xedf5ffff, 0},
    {"", 0x202020ff, 0xecececff, 0},  // dir-row-rule
    {"agent-prompt-bg", 0x23170dff, 0xfff2e8ff, 0},
    {"splitter-grip", 0x393939ff, 0xc6ccd2ff, 0},
    {"", 0x262626f2, 0xedf5fff5, 0},  // drag-label-bg
    {"", 0x0f62feff, 0xa6c8ffff, 0},  // minimap-focus
    {"", 0x262626ff, 0xd0d0d0ff, 0},  // minimap-panel
    {"", 0x262626ff, 0xe8e8e8ff, 0},  // chord-key-bg
}};

constexpr Palette build(bool dark) {
  Palette p;
  for (size_t i = 0; i < token_count; ++i) p.colours[i] = Colour(dark ? tokens[i].dark : tokens[i].light);
  return p;
}

// Expects a key already normalised to lower case with hyphens. "ink" and "muted" are short aliases
// that do not occur in the table.
std::optional<Token> token_for_key(std::string_view key) {
  if (key == "ink") return Token::ink_primary;
  if (key == "muted") return Token::ink_muted1;
  // The check for an empty key keeps a blank override name from matching the first row without a
  // key.
  for (size_t i = 0; i < token_count; ++i)
    if (!tokens[i].key.empty() && tokens[i].key == key) return Token(i);
  return std::nullopt;
}

int clamp255(int v) { return std::clamp(v, 0, 255); }

}  // namespace

// Constant-initialised, so painters running during other static initialisation see them filled.
constexpr Palette dark_palette = build(true);
constexpr Palette light_palette = build(false);

// Empty for tokens that have no override key; otherwise a view of a string literal, which stays
// valid for the whole run.
std::string_view token_key(Token t) { return tokens[size_t(t)].key; }

Palette palette_of(Theme theme) { return theme == Theme::Dark ? dark_palette : light_palette; }

// Trims blanks at both ends, lowers ASCII letters and turns underscores into hyphens, so " BG_App
// " becomes "bg-app".
std::string normalize_pal_key(std::string_view key) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!key.empty() && blank(key.front())) key.remove_prefix(1);
  while (!key.empty() && blank(key.back())) key.remove_suffix(1);
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

// A key that names no token leaves the palette as it was, so one unknown entry does not spoil the
// rest of a list.
Palette apply_palette_override(const Palette& p, const std::pair<std::string, Colour>& override_) {
  auto token = token_for_key(normalize_pal_key(override_.first));
  if (!token) return p;
  Palette out = p;
  Colour c = override_.second;
  if (*token == Token::bg_app) {
    const uint32_t u = uint32_t(c);
    // A value with an empty top byte is already 0x00RRGGBB; anything else is RGBA and loses its alpha.
    c = Colour(u <= 0xffffff ? u : u >> 8);
  }
  out[*token] = c;
  return out;
}

// Entries are applied in order; when two name the same token, the later one wins.
Palette apply_palette_overrides(const Palette& p, const std::vector<std::pair<std::string, Colour>>& overrides) {
  Palette out = p;
  for (const auto& o : overrides) out = apply_palette_override(out, o);
  return out;
}

std::vector<std::pair<std::string, Colour>> palette_to_assoc(const Palette& p) {
  std::vector<std::pair<int, size_t>> order;
  // Rows with position 0 are left out even if they have a key: bg-sbar can be overridden but is
  // not listed.
  for (size_t i = 0; i < token_count; ++i)
    if (tokens[i].listed) order.emplace_back(tokens[i].listed, i);
  std::sort(order.begin(), order.end());
  std::vector<std::pair<std::string, Colour>> out;
  for (auto [pos, i] : order) {
    Colour c = p.colours[i];
    // Listed colours are all RGBA, so the app background gains an opaque alpha here: 0x0c0c0c is
    // listed as 0x0c0c0cff.
    if (Token(i) == Token::bg_app) c = Colour((uint32_t(c) << 8) | 0xff);
    out.emplace_back(std::string(tokens[i].key), c);
  }
  return out;
}

FontScale compute_font_scale(int step, const std::function<int(int)>& mono_cell_width) {
  const int d = std::min(font_step_max, std::max(font_step_min, step));
  FontScale f{};
  f.prose_px = std::max(12, 17 + d);
  f.prose_line_px = std::max(17, int(f.prose_px * 1.42));
  f.h1_px = f.prose_px + 6;
  f.h1_line_px = std::max(23, int(f.h1_px * 1.36)) + 4;
  f.h2_px = f.prose_px + 2;
  f.h2_line_px = std::max(19, int(f.h2_px * 1.38)) + 2;
  // Mono grows by four fifths of the step, and the integer division truncates towards zero: a step
  // of 1 leaves it at 14, a step of 2 gives 15.
  f.mono_px = std::max(10, 14 + (4 * d) / 5);
  f.mono_cell_px = mono_cell_width(f.mono_px);
  f.mono_line_px = std::max(17, int(f.mono_px * 1.48));
  f.tag_bar_px = std::max(36, f.mono_line_px + 16);
  return f;
}

FontScale compute_font_scale(int step, Mox_session::Win win) {
  return compute_font_scale(step, [win](int px) { return win.ops.mono_cell_width(win.h, px); });
}

std::tuple<Colour, Colour, Colour> accent_colors(const Palette& p, PanelAccent accent) {
  switch (accent) {
    case PanelAccent::Cyan: return {p[Token::cyan_chip_bg], p[Token::cyan_chip_border], p[Token::cyan_chip_ink]};
    case PanelAccent::Orange: return {p[Token::orange_chip_bg], p[Token::orange_chip_border], p[Token::orange_chip_ink]};
    // The table has no ink row for the green chip, so folder-green serves as its ink.
    case PanelAccent::Green: return {p[Token::green_chip_bg], p[Token::green_chip_border], p[Token::folder_green]};
    case PanelAccent::Neutral: break;
  }
  return {p[Token::badge_bg], p[Token::badge_border], p[Token::badge_ink]};
}

// A cubic Bézier with control points (0.2, 0) and (0.38, 0.9). Newton steps find the parameter u
// whose x equals t, then y is taken at that u: for t = 0.5, u settles near 0.66 and the result is
// about 0.68.
double hollin_ease(double t) {
  if (t <= 0) return 0.0;
  if (t >= 1) return 1.0;
  double u = t;
  // A fixed five Newton steps on the curve's x: no bisection, no early exit.
  for (int i = 0; i < 5; ++i) {
    const double v = 1 - u;
    const double slope = 3 * v * v * 0.2 + 6 * v * u * 0.18 + 3 * u * u * 0.62;
    // Guards the division below; with a nearly flat slope u keeps its value for that step.
    if (std::abs(slope) > 1e-5) {
      const double x = 3 * v * v * u * 0.2 + 3 * v * u * u * 0.38 + u * u * u;
      u = std::clamp(u - (x - t) / slope, 0.0, 1.0);
    }
  }
  const double y = 3 * (1 - u) * u * u * 0.9 + u * u * u;
  return std::clamp(y, 0.0, 1.0);
}

std::tuple<int, int, int, int> unpack_rgba(Colour c) {
  const uint32_t u = uint32_t(c);
  return {int((u >> 24) & 0xff), int((u >> 16) & 0xff), int((u >> 8) & 0xff), int(u & 0xff)};
}

// Each channel is clamped before shifting, so an out-of-range value cannot spill into its
// neighbour's byte.
Colour pack_rgba(int r, int g, int b, int a) {
  return Colour((uint32_t(clamp255(r)) << 24) | (uint32_t(clamp255(g)) << 16) | (uint32_t(clamp255(b)) << 8) |
                uint32_t(clamp255(a)));
}

// Only alpha changes, rounded to nearest: alpha 82 at factor 0.5 gives 41. Near zero the whole
// value becomes 0, colour channels included.
Colour scale_alpha_rgba(Colour c, double factor) {
  if (factor >= 0.999) return c;
  if (factor <= 0.001) return 0;
  auto [r, g, b, a] = unpack_rgba(c);
  return pack_rgba(r, g, b, int(a * factor + 0.5));
}

Colour lerp_rgba(Colour a, Colour b, double t) {
  if (t <= 0.001) return a;
  if (t >= 0.999) return b;
  auto [ar, ag, ab, aa] = unpack_rgba(a);
  auto [br, bg, bb, ba] = unpack_rgba(b);
  auto mix = [t](int x, int y) { return int(x + (y - x) * t + 0.5); };
  // When one end is fully transparent, the other end's colour is kept and only alpha moves; mixing
  // the channels would tint the fade with the invisible colour.
  if (aa == 0 && ba != 0) return pack_rgba(br, bg, bb, mix(0, ba));
  if (ba == 0 && aa != 0) return pack_rgba(ar, ag, ab, mix(aa, 0));
  return pack_rgba(mix(ar, br), mix(ag, bg), mix(ab, bb), mix(aa, ba));
}

bool is_light_rgba(Colour c) {
  auto [r, g, b, a] = unpack_rgba(c);
  (void)a;
  // The weights add up to 1000, so brightness runs to 255000 and a grey counts as light from 135
  // upwards. Alpha plays no part.
  return 299 * r + 587 * g + 114 * b >= 135000;
}

// Keeps the longest prefix that fits together with "..". With 8-pixel characters and a width of
// 50, ten characters leave 34 pixels for text, so four are kept. A width of 8 or less gives an
// empty string.
std::string clip_text_px(const std::function<double(std::string_view)>& measure, double max_w, std::string_view text) {
  if (max_w <= 8 || text.empty()) return {};
  if (measure(text) <= max_w) return std::string(text);
  const double tail = measure("..");
  if (tail >= max_w) return {};
  const double avail = max_w - tail;
  size_t best = 0, i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The UTF-8 lead byte gives the character's length, so a cut does not split a well-formed
    // character; the minimum below stops a truncated last one from running past the end.
    const size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    const size_t cut = std::min(text.size(), i + len);
    // Measures the whole prefix each time instead of adding up character widths, so spacing
    // between characters counts too.
    if (measure(text.substr(0, cut)) > avail) break;
    best = cut;
    i = cut;
  }
  // If not even the first character fits, nothing is returned rather than bare dots.
  if (best == 0) return {};
  return std::string(text.substr(0, best)) + "..";
}

std::string clip_text_px(Mox_session::Win win, Mox_native::FontSlot font, int size, int max_w, std::string_view text) {
  return clip_text_px([&](std::string_view t) { return double(win.measure(font, size, t)); }, double(max_w), text);
}

// Both branches list their colours in the same positional order; a failure changes the first two
// and the last, while the two text inks stay.
Output_colours output_colours(const Palette& p, bool failed) {
  if (failed)
    return {p[Token::orange_chip_bg], p[Token::orange_chip_border], p[Token::ink_primary], p[Token::ink_muted1],
            p[Token::orange_chip_ink]};
  return {p[Token::bg_cell_hdr], p[Token::rule_notebook], p[Token::ink_primary], p[Token::ink_muted1],
          p[Token::ink_muted1]};
}

}  // namespace Session_theme
