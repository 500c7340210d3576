// Text and fonts on a headless window: built-in SDF faces, IBM Plex outline fonts, the glyph cache,
// and the shared walk that makes measured widths equal drawn advances.
#include "desktop_win.hpp"
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/plex_sdf_table.hpp"
#include "mox_native/win_internal.hpp"
#include "mox_native/win_readback.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include "test_paths.hpp"

namespace {

using Mox_native_test::Win;
using Px = std::array<int, 4>;

constexpr const char* kPlexMono = "/usr/share/fonts/truetype/ibm-plex/IBMPlexMono-Regular.ttf";
constexpr const char* kPlexSerif = "/usr/share/fonts/truetype/ibm-plex/IBMPlexSerif-Bold.ttf";

int measure(mox_desktop_win* w, int face, int size, const std::string& s, int tracking = 0) {
  return mox_win_measure_text_sized(w, face, size, tracking, s.c_str(), s.size());
}

const mox_gpu_inst_t& last_inst(const mox_desktop_win* w) { return w->instances[w->inst_count - 1]; }

}  // namespace

TEST(Text, MonoCellWidth) {
  struct Case {
    int size, cell;
  } cases[] = {{13, 8}, {4, 5}, {8, 5}, {20, 12}, {64, 39}, {100, 39}};
  for (const auto& c : cases) EXPECT_EQ(mox_win_mono_cell_width(c.size), c.cell) << c.size;
}

TEST(Text, BuiltinMetricsWithoutAWindow) {
  // Monospaced: tabs are four cells.
  EXPECT_EQ(measure(nullptr, MOX_FONT_MONO, 13, "ab\tc"), 56);
  // A face number above 15 is slot 0.
  EXPECT_EQ(measure(nullptr, 20, 13, "ab\tc"), 56);
  // Slot 13 has the Mono built-in face, advanced proportionally by the cell.
  EXPECT_EQ(measure(nullptr, MOX_FONT_CUSTOM_1, 13, "abc"), 3 * 8);
  // Code points outside the table are "?", with its advance.
  EXPECT_EQ(measure(nullptr, MOX_FONT_SANS, 16, "\xC3\xA9"), measure(nullptr, MOX_FONT_SANS, 16, "?"));
  // A byte limit inside a multi-byte character counts the cut lead byte as one "?".
  std::string arrow = "a\xE2\x86\x92";
  EXPECT_EQ(mox_win_measure_text_sized(nullptr, MOX_FONT_SANS, 16, 0, arrow.c_str(), 2),
            measure(nullptr, MOX_FONT_SANS, 16, "a?"));
  EXPECT_NE(measure(nullptr, MOX_FONT_SANS, 16, arrow), measure(nullptr, MOX_FONT_SANS, 16, "a?"));
  // Broken sequences: each bad byte is a "?".
  EXPECT_EQ(measure(nullptr, MOX_FONT_SERIF, 16, "\x80\xFFx"), measure(nullptr, MOX_FONT_SERIF, 16, "??x"));
  // Sizes clamp to 8..72, tracking to -2..12.
  EXPECT_EQ(measure(nullptr, MOX_FONT_SANS, 200, "Wide"), measure(nullptr, MOX_FONT_SANS, 72, "Wide"));
  EXPECT_EQ(measure(nullptr, MOX_FONT_SANS, 14, "ab", 40), measure(nullptr, MOX_FONT_SANS, 14, "ab", 12));
  EXPECT_EQ(mox_win_measure_text_sized(nullptr, MOX_FONT_SANS, 14, 0, "abc", 0), 0);
  EXPECT_EQ(mox_win_measure_text_sized(nullptr, MOX_FONT_SANS, 14, 0, nullptr, 9), 0);
  // The built-in proportional advance comes from the table at 20 px.
  const auto& m = mox_plex_faces[MOX_FONT_SANS]['m' - 32];
  EXPECT_EQ(measure(nullptr, MOX_FONT_SANS, 20, "m"), int(std::floor(m.xadv_hi / 4.0 + 0.5)));
}

TEST(Text, GeneratedTableFitsTheStrip) {
  size_t total = 0;
  for (int f = 0; f < kPlexFaces; ++f) {
    EXPECT_EQ(mox_plex_faces[f][0].w, 0) << "the space has no bitmap";
    for (int g = 0; g < kPlexGlyphs; ++g) {
      const auto& r = mox_plex_faces[f][g];
      EXPECT_LE(r.u + r.w, 2048);
      EXPECT_LE(r.v + r.h, 640);
      EXPECT_GT(r.xadv_hi, 0);
      if (g != 0) {
        EXPECT_GT(r.w * r.h, 0) << "face " << f << " glyph " << g;
      }
      EXPECT_LE(r.blob_off + size_t(r.w) * r.h, mox_plex_blob_size);
      total += size_t(r.w) * r.h;
    }
  }
  EXPECT_EQ(total, mox_plex_blob_size);
}

TEST(Text, LoadingFontFiles) {
  Win w(mox_win_open(nullptr, 200, 100, 1));
  ASSERT_TRUE(w);
  // Open found the IBM Plex files for the twelve built-in slots; custom slots start built-in.
  for (int slot = 0; slot < 12; ++slot) EXPECT_TRUE(w->fonts[size_t(slot)].valid) << slot;
  for (int slot = 12; slot < 16; ++slot) EXPECT_FALSE(w->fonts[size_t(slot)].valid) << slot;
  EXPECT_GT(w->fonts[0].cap_units, 0);

  auto dir = std::filesystem::path(MOX_BINARY_DIR) / "tests" / "text_test_files";
  std::filesystem::create_directories(dir);
  auto small = dir / "small.ttf";
  std::ofstream(small, std::ios::binary) << std::string(64, 'x');
  auto junk = dir / "junk.ttf";
  std::ofstream(junk, std::ios::binary) << std::string(4096, 'x');

  EXPECT_EQ(mox_win_load_font_file(w.get(), 12, small.c_str()), -1);
  EXPECT_EQ(mox_win_load_font_file(w.get(), 12, junk.c_str()), -1);
  EXPECT_EQ(mox_win_load_font_file(w.get(), 12, "/nonexistent/font.ttf"), -1);
  EXPECT_EQ(mox_win_load_font_file(w.get(), 12, dir.c_str()), -1);
  EXPECT_FALSE(w->fonts[12].valid);
  EXPECT_EQ(mox_win_load_font_file(w.get(), 16, kPlexMono), -1);
  EXPECT_EQ(mox_win_load_font_file(w.get(), -1, kPlexMono), -1);
  EXPECT_EQ(mox_win_load_font_file(w.get(), 12, kPlexMono), 0);
  EXPECT_TRUE(w->fonts[12].valid);

  // A failed load leaves the slot as it was.
  int before = measure(w.get(), 12, 20, "Hello");
  EXPECT_EQ(mox_win_load_font_file(w.get(), 12, junk.c_str()), -1);
  EXPECT_EQ(measure(w.get(), 12, 20, "Hello"), before);

  // Back to the built-in face, and back to Plex.
  EXPECT_EQ(mox_win_load_font_file(w.get(), 4, ":builtin"), 0);
  EXPECT_FALSE(w->fonts[4].valid);
  EXPECT_EQ(measure(w.get(), 4, 16, "Sample text"), measure(nullptr, 4, 16, "Sample text"));
  EXPECT_EQ(mox_win_load_font_file(w.get(), 4, ":plex"), 0);
  EXPECT_TRUE(w->fonts[4].valid);
  EXPECT_EQ(mox_win_load_font_file(w.get(), 12, ""), 0);
  EXPECT_FALSE(w->fonts[12].valid);
}

TEST(Text, ChangingASlotDropsItsCachedGlyphs) {
  Win w(mox_win_open(nullptr, 200, 100, 1));
  ASSERT_TRUE(w);
  mox_win_clear(w.get(), 0);
  mox_win_draw_text_sized(w.get(), MOX_FONT_SANS, 20, 0, 0, 0, 0xFFFFFFFF, "abc");
  mox_win_draw_text_sized(w.get(), MOX_FONT_SERIF, 20, 0, 0, 0, 0xFFFFFFFF, "abc");
  auto count_slot = [&](int slot) {
    int n = 0;
    for (const auto& g : w->glyph_cache) n += g.occupied && int((g.key >> 40) & 0xFF) == slot;
    return n;
  };
  EXPECT_GE(count_slot(MOX_FONT_SANS), 3);
  EXPECT_GE(count_slot(MOX_FONT_SERIF), 3);
  ASSERT_EQ(mox_win_load_font_file(w.get(), MOX_FONT_SANS, kPlexSerif), 0);
  EXPECT_EQ(count_slot(MOX_FONT_SANS), 0);
  EXPECT_GE(count_slot(MOX_FONT_SERIF), 3);
}

TEST(Text, MeasureEqualsDrawnAdvanceInEverySlot) {
  Win w(mox_win_open(nullptr, 400, 200, 1));
  ASSERT_TRUE(w);
  // Slot 12 gets an outline font; 13..15 keep the built-in face.
  ASSERT_EQ(mox_win_load_font_file(w.get(), 12, kPlexSerif), 0);
  const char* pieces[] = {"a", "W", "i", " ", "\t", "0", "~", "\xC3\xA9", "\xE2\x86\x92", "\xE2\x80\xA6",
                          "\xF0\x9F\x98\x80", "\x80", "\xE2\x82", "\xFF", "\xC2\xB7", "mm", "Tg"};
  std::mt19937 rng(11);
  // Window calls take logical pixels; the walk rounds in physical ones at every scale.
  for (float dpi : {1.0f, 1.5f, 2.0f, 3.25f})
  for (int face = 0; face < 17; ++face) {
    w->dpi_scale = dpi;
    for (int round = 0; round < 25; ++round) {
      std::string s;
      int len = int(rng() % 24);
      for (int i = 0; i < len; ++i) s += pieces[rng() % std::size(pieces)];
      int size = 4 + int(rng() % 80);
      int tracking = int(rng() % 17) - 3;
      int x = int(rng() % 300), y = int(rng() % 300) - 50;
      mox_win_clear(w.get(), 0);
      int drawn = mox_win_draw_text_sized(w.get(), face, size, x, y, tracking, 0xFFFFFFFF, s.c_str());
      int measured = mox_win_measure_text_sized(w.get(), face, size, tracking, s.c_str(), s.size());
      ASSERT_EQ(drawn, measured) << "dpi " << dpi << " face " << face << " size " << size << " tracking " << tracking << " x " << x
                                 << " text \"" << s << "\"";
      if (face >= 13 && face <= 15 && dpi == 1.0f) {
        EXPECT_EQ(measured, mox_win_measure_text_sized(nullptr, face, size, tracking, s.c_str(), s.size()));
      }
    }
  }
}

TEST(Text, SdfAndOutlineGlyphsReachThePixels) {
  Win w(mox_win_open(nullptr, 300, 120, 1));
  ASSERT_TRUE(w);
  ASSERT_EQ(mox_win_load_font_file(w.get(), MOX_FONT_SANS_BOLD, ":builtin"), 0);
  mox_win_clear(w.get(), 0x000000);
  // U+25CF black circle: its middle is solid ink in both renderings.
  mox_win_draw_text_sized(w.get(), MOX_FONT_SANS_BOLD, 72, 10, 10, 0, 0xFFFFFFFF, "\xE2\x97\x8F");
  ASSERT_EQ(w->inst_count, 1u);
  mox_gpu_inst_t sdf = last_inst(w.get());
  EXPECT_EQ(sdf.params[0], float(MOX_INST_SDF_GLYPH));
  mox_win_draw_text_sized(w.get(), MOX_FONT_SANS, 72, 150, 10, 0, 0x00FF00FF, "\xE2\x97\x8F");
  ASSERT_EQ(w->inst_count, 2u);
  mox_gpu_inst_t ttf = last_inst(w.get());
  EXPECT_EQ(ttf.params[0], float(MOX_INST_TTF_GLYPH));
  // Nothing is emitted for a line far outside the clip band, yet its advance is returned.
  int adv = mox_win_draw_text_sized(w.get(), MOX_FONT_SANS, 20, 0, 500, 0, 0xFFFFFFFF, "far below");
  EXPECT_EQ(w->inst_count, 2u);
  EXPECT_EQ(adv, measure(w.get(), MOX_FONT_SANS, 20, "far below"));
  // A transparent colour draws nothing.
  mox_win_draw_text_sized(w.get(), MOX_FONT_SANS, 20, 0, 0, 0, 0xFFFFFF00, "hidden");
  EXPECT_EQ(w->inst_count, 2u);

  mox_win_present(w.get());
  auto rb = mox_win_read_back(w.get());
  ASSERT_TRUE(rb);
  auto centre = [](const mox_gpu_inst_t& in) {
    return std::pair<int, int>{int((in.bounds[0] + in.bounds[2]) / 2), int((in.bounds[1] + in.bounds[3]) / 2)};
  };
  auto [sx, sy] = centre(sdf);
  EXPECT_EQ(rb->rgba(sx, sy), (Px{255, 255, 255, 255})) << "SDF glyph centre";
  EXPECT_EQ(rb->rgba(int(sdf.bounds[0]) + 1, int(sdf.bounds[1]) + 1), (Px{0, 0, 0, 255})) << "SDF padding";
  auto [tx, ty] = centre(ttf);
  EXPECT_EQ(rb->rgba(tx, ty), (Px{0, 255, 0, 255})) << "outline glyph centre";
  EXPECT_EQ(rb->rgba(int(ttf.bounds[2]) + 2, ty), (Px{0, 0, 0, 255})) << "right of the outline glyph";
  // Anti-aliased edges: some partly covered pixels along the SDF circle's row.
  int partial = 0;
  for (int x = int(sdf.bounds[0]); x < sx; ++x) {
    int r = rb->rgba(x, sy)[0];
    partial += r > 0 && r < 255;
  }
  EXPECT_GE(partial, 1);
}

TEST(Text, FullFontAtlasHidesNewGlyphsUntilTheNextFrame) {
  Win w(mox_win_open(nullptr, 400, 200, 1));
  ASSERT_TRUE(w);
  mox_win_clear(w.get(), 0);
  // Many large distinct glyphs (slots x characters) overflow the 2048 x 1404 dynamic region.
  std::string ascii;
  for (char c = '!'; c <= '~'; ++c) ascii += c;
  for (int slot = 0; slot < 12 && !w->dyn_atlas_reset_pending; ++slot)
    for (int size = 72; size > 60 && !w->dyn_atlas_reset_pending; size -= 4)
      mox_win_draw_text_sized(w.get(), slot, size, 0, 0, 0, 0xFFFFFFFF, ascii.c_str());
  ASSERT_TRUE(w->dyn_atlas_reset_pending);
  uint32_t before = w->inst_count;
  int adv = mox_win_draw_text_sized(w.get(), MOX_FONT_SERIF_ITALIC, 70, 0, 0, 0, 0xFFFFFFFF, "Q");
  EXPECT_EQ(w->inst_count, before) << "a new glyph in a full atlas is invisible";
  EXPECT_GT(adv, 20) << "but it still advances";
  mox_win_clear(w.get(), 0);
  EXPECT_FALSE(w->dyn_atlas_reset_pending);
  EXPECT_EQ(w->dyn_cur_y, 644u);
  EXPECT_EQ(mox_win_draw_text_sized(w.get(), MOX_FONT_SERIF_ITALIC, 70, 0, 0, 0, 0xFFFFFFFF, "Q"), adv);
  EXPECT_EQ(w->inst_count, 1u) << "the next frame shows it again";
}
