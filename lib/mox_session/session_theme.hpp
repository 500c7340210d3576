#pragma once
// The desktop's look in numbers: the two palettes of named colour tokens, user overrides, the font
// scale that follows the font-size step, badge accents, the easing curve and colour helpers.

#include "mox_session/session_win.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace Session_theme {

// 0xRRGGBBAA in a signed 32-bit integer; channels are read with unsigned shifts.
using Colour = int32_t;

enum class Theme { Dark, Light };
enum class PanelAccent { Neutral, Cyan, Orange, Green };

enum class Token : uint8_t {
  bg_app, bg_window, bg_panel, bg_code, bg_cell_hdr, bg_sbar, sbar_thumb, rule_window, rule_active,
  rule_hairline, rule_notebook, ink_primary, ink_bright, ink_muted1, ink_muted3, ink_muted5, badge_bg,
  badge_border, badge_ink, cyan_chip_bg, cyan_chip_border, cyan_chip_ink, orange_chip_bg, orange_chip_border,
  orange_chip_ink, agent_orange, green_chip_bg, green_chip_border, accent, sel_bg, sel_bg_dim, minimap_thumb,
  exec_pill_bg, sweep_exec, sweep_look, folder_green, code_kw, code_base, code_num, inline_mono_bg,
  dir_row_active, dir_row_rule, agent_prompt_bg, splitter_grip, drag_label_bg, minimap_focus, minimap_panel,
  chord_key_bg,
};
inline constexpr size_t token_count = 48;

// Every token is 0xRRGGBBAA except bg_app, which is the opaque clear colour 0x00RRGGBB.
struct Palette {
  std::array<Colour, token_count> colours{};
  Colour operator[](Token t) const { return colours[size_t(t)]; }
  Colour& operator[](Token t) { return colours[size_t(t)]; }
  bool operator==(const Palette&) const = default;
};

extern const Palette dark_palette;
extern const Palette light_palette;

// The override key of a token ("bg-app"); empty for a token that cannot be overridden.
std::string_view token_key(Token t);

Palette palette_of(Theme theme);
std::string normalize_pal_key(std::string_view key);
Palette apply_palette_override(const Palette& p, const std::pair<std::string, Colour>& override_);
Palette apply_palette_overrides(const Palette& p, const std::vector<std::pair<std::string, Colour>>& overrides);
// The 34 tokens the appearance reply reports, in its order; bg-app as 0xRRGGBBff.
std::vector<std::pair<std::string, Colour>> palette_to_assoc(const Palette& p);

struct FontScale {
  int prose_px, prose_line_px, h1_px, h1_line_px, h2_px, h2_line_px, mono_px, mono_cell_px, mono_line_px, tag_bar_px;
  bool operator==(const FontScale&) const = default;
};
inline constexpr int font_step_min = -5;
inline constexpr int font_step_max = 20;

// mono_cell_width gives the window's monospace cell advance at a pixel size.
FontScale compute_font_scale(int step, const std::function<int(int mono_px)>& mono_cell_width);
// The same, asking the window for the cell advance.
FontScale compute_font_scale(int step, Mox_session::Win win);

// (bg, border, ink) of a badge or chip.
std::tuple<Colour, Colour, Colour> accent_colors(const Palette& p, PanelAccent accent);

double hollin_ease(double t);

std::tuple<int, int, int, int> unpack_rgba(Colour c);
Colour pack_rgba(int r, int g, int b, int a);
Colour scale_alpha_rgba(Colour c, double factor);
Colour lerp_rgba(Colour a, Colour b, double t);
bool is_light_rgba(Colour c);

// Fits text to max_w pixels with a ".." tail, never splitting a UTF-8 character. measure gives the
// drawn width of a text in the font and size the caller chose.
std::string clip_text_px(const std::function<double(std::string_view)>& measure, double max_w, std::string_view text);
// The same, measured by the window in a font slot and pixel size with no tracking.
std::string clip_text_px(Mox_session::Win win, Mox_native::FontSlot font, int size, int max_w, std::string_view text);

// The colours of a cell's output block: its ground and edge, its text, the note that counts the
// lines left out, and the exit status of a failed run. Every text stands out from the ground by a
// contrast of at least 4.5:1 in both themes.
struct Output_colours {
  Colour box, border, text, note, status;
};
Output_colours output_colours(const Palette& p, bool failed);

}  // namespace Session_theme
