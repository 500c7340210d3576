/*
 * Checks the session's theme helpers: palette overrides and their listing, font sizes, easing,
 * colour arithmetic, text clipping and the contrast of output colours. Pure functions get literal
 * inputs, and where a text width or cell width is needed a small lambda stands in, so the expected
 * numbers can be worked out by hand. One test goes through a recording window's ops instead and
 * compares against the same measuring functions. The last test runs its own contrast formula over
 * both themes.
 */
#include "mox_session/session_theme.hpp"

#include "mox_native/window_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using namespace Session_theme;

TEST(SessionTheme, OverridesByKeyAndAlias) {
  // Keys match whatever their case, with surrounding spaces dropped and an underscore equal to a
  // hyphen; "ink" and "muted" are short aliases. The ink tokens keep all four bytes, while bg_app
  // is stored as RGB.
  struct Case {
    std::string key;
    Colour value;
    Token token;
    Colour want;
  } cases[] = {
      {"Ink_Primary", 0x11223344, Token::ink_primary, 0x11223344},
      {" ink ", 0x11223344, Token::ink_primary, 0x11223344},
      {"muted", 0x11223344, Token::ink_muted1, 0x11223344},
      {"BG_App", 0x161616, Token::bg_app, 0x161616},      // RGB taken as it is
      {"bg-app", 0x161616ff, Token::bg_app, 0x161616},    // RGBA loses its alpha
      {"bg-app", 0x00ff00ff, Token::bg_app, 0x00ff00ff},  // top byte 0: read as RGB 0xff00ff
      {"bg-app", Colour(0xff0000ffu), Token::bg_app, 0xff0000},
  };
  for (const auto& c : cases) {
    Palette p = apply_palette_override(dark_palette, {c.key, c.value});
    EXPECT_EQ(p[c.token], c.want) << c.key;
  }
  // An unknown key is ignored: the whole palette comes back equal, with no error.
  for (std::string unknown : {"ink-muted2", "minimap-thumb", "sweep-exec", ""})
    EXPECT_EQ(apply_palette_override(dark_palette, {unknown, 1}), dark_palette) << unknown;
  // Both spellings name one token and overrides apply in list order, so the later value wins.
  Palette twice = apply_palette_overrides(light_palette, {{"accent", 1}, {"ACCENT", 2}});
  EXPECT_EQ(twice[Token::accent], 2);
  EXPECT_EQ(light_palette[Token::accent], Colour(0x0f62feff));  // the built-in palette stays as it was
}

TEST(SessionTheme, AppearanceList) {
  auto dark = palette_to_assoc(dark_palette);
  ASSERT_EQ(dark.size(), 34u);
  // The order of the list is part of the contract, hence the checks by position. Here bg-app is
  // given as RGBA, unlike the RGB an override of it stores.
  EXPECT_EQ(dark.front(), (std::pair<std::string, Colour>{"bg-app", Colour(0x0c0c0cff)}));
  EXPECT_EQ(dark[1].first, "bg-window");
  EXPECT_EQ(dark[9].first, "ink-primary");
  EXPECT_EQ(dark.back(), (std::pair<std::string, Colour>{"inline-mono-bg", Colour(0x262626ff)}));
  for (const auto& [k, v] : dark) EXPECT_NE(k, "sel-bg-dim");
}

TEST(SessionTheme, FontScale) {
  auto cell = [](int px) { return px * 6 / 10; };
  // The cell width is asked for at the mono size: 14 * 6 / 10 gives 8.
  EXPECT_EQ(compute_font_scale(0, cell), (FontScale{17, 24, 23, 35, 19, 28, 14, 8, 20, 36}));
  // Steps outside -5 to 20 are clamped, so -9 acts as -5 and, below, 25 acts as 20.
  EXPECT_EQ(compute_font_scale(-9, cell), compute_font_scale(-5, cell));
  EXPECT_EQ(compute_font_scale(-5, cell).prose_px, 12);
  EXPECT_EQ(compute_font_scale(-5, cell).mono_px, 10);
  FontScale big = compute_font_scale(25, cell);
  EXPECT_EQ(big, compute_font_scale(20, cell));
  EXPECT_EQ(big.prose_px, 37);
  EXPECT_EQ(big.mono_px, 30);
  EXPECT_EQ(big.tag_bar_px, 60);
  // -12 / 5 gives -2, so 14 - 2 = 12; rounding down would give 11.
  EXPECT_EQ(compute_font_scale(-3, cell).mono_px, 12);  // (4 * -3) / 5 truncates toward zero
}

TEST(SessionTheme, Accents) {
  EXPECT_EQ(accent_colors(dark_palette, PanelAccent::Green),
            std::make_tuple(dark_palette[Token::green_chip_bg], dark_palette[Token::green_chip_border],
                            dark_palette[Token::folder_green]));
  EXPECT_EQ(std::get<2>(accent_colors(light_palette, PanelAccent::Neutral)), light_palette[Token::badge_ink]);
}

TEST(SessionTheme, Easing) {
  struct Case {
    // Inputs outside 0 to 1 are held at the ends: -1 gives 0 and 2 gives 1.
    double t, want;
  } cases[] = {{0.1, 0.0666}, {0.25, 0.3061}, {0.5, 0.6848}, {0.75, 0.9073}, {0.9, 0.976}, {-1, 0.0}, {2, 1.0}, {0, 0}, {1, 1}};
  for (const auto& c : cases) EXPECT_NEAR(hollin_ease(c.t), c.want, 5e-4) << c.t;
}

TEST(SessionTheme, ColourFunctions) {
  EXPECT_EQ(unpack_rgba(Colour(0x80ff0001u)), std::make_tuple(0x80, 0xff, 0x00, 0x01));
  // Channels are clamped to 0..255 before packing: 300 becomes ff and -4 becomes 00.
  EXPECT_EQ(pack_rgba(300, -4, 16, 255), Colour(0xff0010ffu));
  // Near zero the whole colour becomes 0, not just its alpha byte.
  EXPECT_EQ(scale_alpha_rgba(Colour(0x336699ffu), 0.0005), 0);
  EXPECT_EQ(scale_alpha_rgba(Colour(0x336699ffu), 0.5), Colour(0x33669980u));
  EXPECT_EQ(scale_alpha_rgba(Colour(0x336699ffu), 0.9995), Colour(0x336699ffu));
  // 0 counts as "no colour": the other side's RGB is kept and only alpha fades, 255 * 0.5 rounding
  // to 0x80. Mixing every channel would darken the red to 0x80 as well.
  EXPECT_EQ(lerp_rgba(0, Colour(0xff0000ffu), 0.5), Colour(0xff000080u));
  EXPECT_EQ(lerp_rgba(Colour(0x00ff00ffu), 0, 0.5), Colour(0x00ff0080u));
  EXPECT_EQ(lerp_rgba(Colour(0x000000ffu), Colour(0xffffffffu), 0.5), Colour(0x808080ffu));
  EXPECT_FALSE(is_light_rgba(Colour(0x808080ffu)));
  EXPECT_TRUE(is_light_rgba(Colour(0x888888ffu)));
}

TEST(SessionTheme, ClipTextNeverSplitsACharacter) {
  auto bytes = [](std::string_view s) { return 7.0 * double(s.size()); };  // 7 px per byte
  // "i" is 7 px and would fit in 8, yet a width this small yields nothing.
  EXPECT_EQ(clip_text_px(bytes, 8, "i"), "");
  EXPECT_EQ(clip_text_px(bytes, 100, ""), "");
  EXPECT_EQ(clip_text_px(bytes, 100, "fits"), "fits");
  EXPECT_EQ(clip_text_px(bytes, 50, "abcdefghij"), "abcde..");  // 50 - 14 = 36 px: five bytes
  // "é" is two bytes (14 px): the cut lands before it rather than inside it.
  EXPECT_EQ(clip_text_px(bytes, 40, "abé" "defgh"), "ab..");
  // 43 - 14 = 29 px holds four bytes, so both bytes of "é" fit; 40 leaves 26 px, room for only
  // three.
  EXPECT_EQ(clip_text_px(bytes, 43, "abé" "defgh"), "abé..");
  EXPECT_EQ(clip_text_px(bytes, 14, "abcdef"), "");  // the tail alone fills the width
}

TEST(SessionTheme, WindowMeasuresTheClipAndTheMonoCell) {
  Mox_native::Recording_window rec;
  const Mox_session::Win win{rec.ops(), rec.handle()};
  using Mox_native::FontSlot;
  auto width = [](FontSlot f, int size, std::string_view t) {
    return Mox_native::measure_text(nullptr, f, size, 0, std::nullopt, t);
  };
  const std::string text = "Repository settings";
  const int full = width(FontSlot::SANS, 12, text);
  // The limit is inclusive: text exactly as wide as the space is not cut.
  EXPECT_EQ(clip_text_px(win, FontSlot::SANS, 12, full, text), text);
  const std::string cut = clip_text_px(win, FontSlot::SANS, 12, full / 2, text);
  // Stops here on a shorter result, since size() - 2 below would wrap around on fewer than two
  // bytes.
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut.substr(cut.size() - 2), "..");
  EXPECT_LE(width(FontSlot::SANS, 12, cut), full / 2);
  // The bold face is wider: the same width holds fewer characters of it.
  EXPECT_LE(clip_text_px(win, FontSlot::SANS_BOLD, 12, full / 2, text).size(), cut.size());
  EXPECT_TRUE(rec.calls.empty()) << "measuring draws nothing";

  // 14 and 30 are the mono sizes at steps 0 and 20.
  EXPECT_EQ(compute_font_scale(0, win).mono_cell_px, rec.ops().mono_cell_width(rec.handle(), 14));
  EXPECT_EQ(compute_font_scale(20, win).mono_cell_px, rec.ops().mono_cell_width(rec.handle(), 30));
}

// WCAG 2 contrast of two opaque colours (0xRRGGBBAA): (L1 + 0.05) / (L2 + 0.05) of their relative
// luminances, the lighter over the darker.
double wcag_contrast(Colour a, Colour b) {
  // Alpha is not read, and a 0xRRGGBB value would have its channels taken from the wrong bytes.
  auto luminance = [](Colour c) {
    auto u = uint32_t(c);
    auto lin = [](uint32_t v) {
      double s = double(v & 0xff) / 255.0;
      // sRGB to linear light: bytes up to 10 take the straight segment (10 / 255 = 0.0392), higher
      // ones the power curve.
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(u >> 24) + 0.7152 * lin(u >> 16) + 0.0722 * lin(u >> 8);
  };
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(SessionTheme, CellOutputTextsStandOutFromTheirBoxInBothThemes) {
  // A pair with a known ratio comes first, because a wrong formula would make the limits below
  // meaningless.
  EXPECT_NEAR(wcag_contrast(Colour(0xc6c6c6ff), Colour(0xff832bff)), 1.4, 0.1) << "the measure itself";
  for (auto theme : {Theme::Dark, Theme::Light})
    for (bool failed : {false, true}) {
      SCOPED_TRACE(std::string(theme == Theme::Dark ? "dark" : "light") + (failed ? ", failed run" : ", run"));
      const auto c = output_colours(palette_of(theme), failed);
      // 4.5 is the WCAG AA minimum for normal-size text.
      EXPECT_GE(wcag_contrast(c.text, c.box), 4.5) << "output text";
      EXPECT_GE(wcag_contrast(c.note, c.box), 4.5) << "the count of earlier lines";
      EXPECT_GE(wcag_contrast(c.status, c.box), 4.5) << "exit status";
    }
}

}  // namespace
