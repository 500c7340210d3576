// A whole desktop frame drawn into a real headless window (GPU driver lavapipe) in both themes and
// read back: pixels at chosen points, and the frame kept as a PNG beside the test for a look.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mox_native/win_readback.hpp"
#include "mox_session/session_records.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_state.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "test_paths.hpp"

namespace {

using namespace Session_state;
using Session_theme::Token;
namespace kt = mox_workspace::Kesti_text;
using Px = std::array<int, 4>;

Px px_of(Session_theme::Colour c, bool rgb_only = false) {
  auto u = uint32_t(c);
  if (rgb_only) return {int((u >> 16) & 0xff), int((u >> 8) & 0xff), int(u & 0xff), 255};
  return {int(u >> 24), int((u >> 16) & 0xff), int((u >> 8) & 0xff), 255};
}

void expect_near(const Mox_readback& rb, int x, int y, Px want, const std::string& what) {
  const Px got = rb.rgba(x, y);
  for (int i = 0; i < 3; ++i)
    EXPECT_LE(std::abs(got[size_t(i)] - want[size_t(i)]), 3)
        << what << " at " << x << "," << y << ": got " << got[0] << "," << got[1] << "," << got[2];
}

// A session that draws into a real headless window of w x h, with the root tag in place.
bool start_session(SessionState& st, const char* name, int w, int h) {
  auto opened = Mox_native::native_ops().open_window(name, w, h, true);
  if (!opened) return false;
  st.ops = &Mox_native::native_ops();
  st.win = *opened;
  st.ws = *Layout::create(double(w), double(h - top_bar_h - status_bar_h));
  st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
  return true;
}

void save_png(const Mox_readback& rb, const std::string& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(rb.width);
  img.height = png_uint_32(rb.height);
  img.format = PNG_FORMAT_BGRA;
  EXPECT_NE(png_image_write_to_file(&img, path.c_str(), 0, rb.bgra.data(), 0, nullptr), 0) << path;
}

TEST(SessionRenderHeadless, FullFrameInBothThemes) {
  struct Case {
    Theme theme;
    std::string name;
  } cases[] = {{Theme::Dark, "dark"}, {Theme::Light, "light"}};
  for (const auto& c : cases) {
    SessionState st;
    ASSERT_TRUE(start_session(st, "frame", 1520, 900));
    st.hostname = "box";
    auto open = [&](std::string badge, PanelMode mode, std::string tag, std::string body) {
      return spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Custom{370}, badge, PanelAccent::Neutral, mode,
                         tag, body, false)
          ->first;
    };
    open("NOTEBOOK", PanelMode::Prose, "/w/notes.md Del | ", "# Notes\nSome **bold** text.\n```sh\necho hi\n```\n");
    auto code = open("FILE", PanelMode::Mono, "/w/a.c Put | ", "int x;\n");
    open("TREE", PanelMode::Dir, "/w/ Get | ", "../\n[-] src/\n");
    open("FILE", PanelMode::Mono, "/w/b.txt | ", "b\n");
    st.ws.camera.x = st.ws.camera.target_x = 0;
    st.key_focus = BodyOf{code};
    const auto pal = Session_theme::palette_of(c.theme == Theme::Dark ? Session_theme::Theme::Dark : Session_theme::Theme::Light);
    const auto fs = Session_theme::compute_font_scale(0, Mox_session::Win{*st.ops, st.win});
    Session_render::render_frame(st, 1520, 900, fs, pal, 0);
    auto rb = mox_win_read_back(st.win.get());
    ASSERT_TRUE(rb) << c.name;
    ASSERT_EQ(rb->width, 1520);
    save_png(*rb, (std::filesystem::path(MOX_BINARY_DIR) / "tests" / ("session_render_frame_" + c.name + ".png")).string());
    ASSERT_EQ(st.frame.visible_panels.size(), 4u);
    const auto& p = st.frame.visible_panels[1];
    expect_near(*rb, 30, 30, px_of(pal[Token::bg_window]), c.name + " top bar");
    expect_near(*rb, 1510, 400, px_of(pal[Token::bg_app], true), c.name + " strip right of the last column");
    expect_near(*rb, p.x + p.w / 2, p.y + p.h - 40, px_of(pal[Token::bg_panel]), c.name + " empty body");
    expect_near(*rb, p.x + p.w / 2, p.y + 10, px_of(pal[Token::bg_window]), c.name + " header");
    expect_near(*rb, 1000, 900 - 4, px_of(pal[Token::bg_window]), c.name + " status bar");
    expect_near(*rb, p.x + p.w - 1, p.y + p.h / 2, px_of(pal[Token::rule_hairline]), c.name + " panel edge");
  }
}


// The frame the README shows: a notebook whose cell ran, the file being edited and the tree it is
// in, drawn by the real renderer and read back (kept as readme_desktop.png in the build tree).
TEST(SessionRenderHeadless, ADesktopAtWork) {
  SessionState st;
  ASSERT_TRUE(start_session(st, "frame", 1520, 900));
  st.hostname = "box";
  auto open = [&](std::string badge, PanelMode mode, std::string tag, std::string body, double width) {
    return spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Custom{width}, badge, PanelAccent::Neutral, mode,
                       tag, body, false)
        ->first;
  };
  auto notebook = open("NOTEBOOK", PanelMode::Prose, "/home/ana/notes/plan.mox Del Put Run RunAll | ",
                       "# Measuring the build\n\nEach cell runs in the notebook's directory; its output shows "
                       "under it.\n\n```sh\nls src | wc -l\n```\n\n```python\nprint(sum(range(10)))\n```\n",
                       560);
  st.panes.at(notebook).outputs[1] = Panel_ipc::CellOutput{0, 1, {"42"}, {}};
  st.panes.at(notebook).outputs[2] = Panel_ipc::CellOutput{0, 1, {"45"}, {}};
  auto code = open("FILE", PanelMode::Mono, "/home/ana/notes/src/main.c Del Put | ",
                   "#include <stdio.h>\n\n// Prints a greeting.\nint main(void) {\n  printf(\"héllo wörld\\n\");\n"
                   "  return 0;\n}\n",
                   520);
  open("TREE", PanelMode::Dir, "/home/ana/notes/ Get Up | ", "../\n[-] src/\n      main.c\n    plan.mox\n    README.md\n", 380);
  st.ws.camera.x = st.ws.camera.target_x = 0;
  st.key_focus = BodyOf{code};
  const auto pal = Session_theme::palette_of(Session_theme::Theme::Dark);
  const auto fs = Session_theme::compute_font_scale(0, Mox_session::Win{*st.ops, st.win});
  Session_render::render_frame(st, 1520, 900, fs, pal, 0);
  auto rb = mox_win_read_back(st.win.get());
  ASSERT_TRUE(rb);
  save_png(*rb, (std::filesystem::path(MOX_BINARY_DIR) / "tests" / "readme_desktop.png").string());
  ASSERT_EQ(st.frame.visible_panels.size(), 3u);
  // Every panel has its body drawn: some pixel in each differs from the empty body's colour.
  const Px empty = px_of(pal[Token::bg_panel]);
  for (const auto& p : st.frame.visible_panels) {
    int inked = 0;
    for (int y = p.y + 40; y < p.y + 160; y += 2)
      for (int x = p.x + 8; x < p.x + p.w - 8; x += 2)
        if (rb->rgba(x, y) != empty) ++inked;
    EXPECT_GT(inked, 20) << "panel at x " << p.x;
  }
}

// Text that is not ASCII, drawn on the monospace grid by the real renderer and read back: each
// character takes its cells (two for a wide one), and glyphs the monospace face lacks come from a
// fallback face instead of a "?".
TEST(SessionRenderHeadless, NonAsciiTextKeepsTheGridAndHasItsGlyphs) {
  SessionState st;
  ASSERT_TRUE(start_session(st, "grid", 900, 600));
  const std::vector<std::string> rows = {"日本語", "???", "┌──┐", "abcd", "héllo wörld", "hello world", "한국어"};
  std::string body;
  for (const auto& r : rows) body += r + "\n";
  auto id = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Custom{700}, "FILE", PanelAccent::Neutral,
                        PanelMode::Mono, "/w/u.txt | ", body, false)
                ->first;
  st.ws.camera.x = st.ws.camera.target_x = 0;
  const auto pal = Session_theme::palette_of(Session_theme::Theme::Dark);
  const auto fs = Session_theme::compute_font_scale(0, Mox_session::Win{*st.ops, st.win});
  Session_render::render_frame(st, 900, 600, fs, pal, 0);
  auto rb = mox_win_read_back(st.win.get());
  ASSERT_TRUE(rb);
  save_png(*rb, (std::filesystem::path(MOX_BINARY_DIR) / "tests" / "session_render_non_ascii.png").string());

  const Session_render::TextRegion* region = nullptr;
  for (const auto& r : st.frame.text_regions)
    if (r.owner == KeyFocus(BodyOf{id})) region = &r;
  ASSERT_NE(region, nullptr);
  const Px bg = px_of(pal[Token::bg_panel]);
  struct Ink {
    int pixels = 0, right = -1;
  };
  // The ink of a drawn row: pixels that stand out from the panel's ground, and the right-most one.
  auto ink_of = [&](std::string_view text) {
    for (const auto& l : *region->lines) {
      if (l.text != text) continue;
      Ink ink;
      for (int y = l.y; y < l.y + l.height && y < rb->height; ++y)
        for (int x = l.x; x < std::min(rb->width, region->x + region->w); ++x) {
          const Px p = rb->rgba(x, y);
          if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 90) {
            ++ink.pixels;
            ink.right = std::max(ink.right, x - l.x);
          }
        }
      return ink;
    }
    ADD_FAILURE() << "row not drawn: " << text;
    return Ink{};
  };
  const int cw = fs.mono_cell_px;
  const Ink cjk = ink_of("日本語"), qm = ink_of("???"), box = ink_of("┌──┐"), abcd = ink_of("abcd");
  EXPECT_GT(cjk.pixels, 2 * qm.pixels) << "CJK drawn as glyphs, not question marks";
  const Ink hangul = ink_of("한국어");
  EXPECT_GT(hangul.pixels, 2 * qm.pixels) << "Hangul drawn as glyphs, not question marks";
  EXPECT_GT(hangul.right, 5 * cw) << "three wide Hangul syllables reach into the sixth cell";
  EXPECT_LE(hangul.right, 6 * cw + 2) << "and no further";
  EXPECT_GT(cjk.right, 5 * cw) << "three wide characters reach into the sixth cell";
  EXPECT_LE(cjk.right, 6 * cw + 2) << "and no further";
  EXPECT_GT(box.right, 3 * cw);
  EXPECT_LE(box.right, 4 * cw + 2) << "four box-drawing characters take four cells";
  EXPECT_LE(std::abs(box.right - abcd.right), cw);
  const Ink accented = ink_of("héllo wörld"), plain = ink_of("hello world");
  EXPECT_LE(std::abs(accented.right - plain.right), 2) << "accented letters take one cell each";
}

// A combining mark is drawn over the character before it, in that character's cell, also where a
// code file's colouring draws the mark in a run of its own; a mark takes no cell of its own.
TEST(SessionRenderHeadless, CombiningMarksDrawOverTheirBase) {
  SessionState st;
  ASSERT_TRUE(start_session(st, "marks", 1300, 600));
  // U+0301 combining acute, U+0308 combining diaeresis, U+0327 combining cedilla.
  // The first row holds the caret, which the comparisons keep out of.
  const std::vector<std::string> rows = {"x", "e", "e\u0301", "a\u0308", "c\u0327", "e\u0301x", "\u00e9x"};
  std::string body;
  for (const auto& r : rows) body += r + "\n";
  struct Panel_case {
    const char* tag;
    Viewer_id id = 0;
  } panels[] = {{"/w/marks.txt | "}, {"/w/marks.c | "}};
  for (auto& p : panels)
    p.id = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Custom{500}, "FILE", PanelAccent::Neutral,
                       PanelMode::Mono, p.tag, body, false)
               ->first;
  st.ws.camera.x = st.ws.camera.target_x = 0;
  const auto pal = Session_theme::palette_of(Session_theme::Theme::Dark);
  const auto fs = Session_theme::compute_font_scale(0, Mox_session::Win{*st.ops, st.win});
  Session_render::render_frame(st, 1300, 600, fs, pal, 0);
  auto rb = mox_win_read_back(st.win.get());
  ASSERT_TRUE(rb);
  save_png(*rb, (std::filesystem::path(MOX_BINARY_DIR) / "tests" / "session_render_marks.png").string());
  const Px bg = px_of(pal[Token::bg_panel]);
  const int cw = fs.mono_cell_px;
  for (const auto& p : panels) {
    SCOPED_TRACE(p.tag);
    const Session_render::TextRegion* region = nullptr;
    for (const auto& r : st.frame.text_regions)
      if (r.owner == KeyFocus(BodyOf{p.id})) region = &r;
    ASSERT_NE(region, nullptr);
    // Inked pixels of a row per cell column, counted from the row's left edge.
    auto cells_of = [&](std::string_view text) {
      std::vector<int> per_cell(4, 0);
      for (const auto& l : *region->lines) {
        if (l.text != text) continue;
        for (int y = l.y; y < l.y + l.height && y < rb->height; ++y)
          for (int x = l.x; x < std::min({rb->width, region->x + region->w, l.x + 4 * cw}); ++x) {
            const Px px = rb->rgba(x, y);
            if (std::abs(px[0] - bg[0]) + std::abs(px[1] - bg[1]) + std::abs(px[2] - bg[2]) > 90)
              ++per_cell[size_t((x - l.x) / cw)];
          }
        return per_cell;
      }
      ADD_FAILURE() << "row not drawn: " << text;
      return per_cell;
    };
    const auto plain = cells_of("e");
    for (const char* marked : {"e\u0301", "a\u0308", "c\u0327"}) {
      const auto ink = cells_of(marked);
      EXPECT_GT(ink[0], 0) << marked << ": the base is not drawn";
      EXPECT_EQ(ink[1], 0) << marked << ": the mark is drawn in the next cell";
    }
    EXPECT_GT(cells_of("e\u0301")[0], plain[0] + 3) << "the mark is not drawn over its base";
    const auto decomposed = cells_of("e\u0301x"), composed = cells_of("\u00e9x");
    EXPECT_GT(decomposed[1], 0) << "the letter after the mark is not in the second cell";
    EXPECT_LE(std::abs(decomposed[1] - composed[1]), 3) << "the mark reaches into the letter after it";
  }
}

// Keyword colours belong to code: the same words in a source file are picked out, in plain text and
// in the settings panel they are drawn as the rest of the text. Read back from the drawn frame.
TEST(SessionRenderHeadless, KeywordColoursOnlyInFilesOfAKnownKind) {
  SessionState st;
  ASSERT_TRUE(start_session(st, "keywords", 1300, 600));
  const std::string line = "with end local";
  struct Case {
    std::string badge, tag;
    bool coloured;
  } cases[] = {{"FILE", "/w/run.py | ", true}, {"FILE", "/w/notes.txt | ", false}, {"SETTINGS", "+Settings | ", false}};
  std::vector<Viewer_id> ids;
  for (const auto& c : cases)
    ids.push_back(spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Custom{400}, c.badge, PanelAccent::Neutral,
                              PanelMode::Mono, c.tag, line + "\n", false)
                      ->first);
  st.ws.camera.x = st.ws.camera.target_x = 0;
  const auto pal = Session_theme::palette_of(Session_theme::Theme::Dark);
  const auto fs = Session_theme::compute_font_scale(0, Mox_session::Win{*st.ops, st.win});
  Session_render::render_frame(st, 1300, 600, fs, pal, 0);
  auto rb = mox_win_read_back(st.win.get());
  ASSERT_TRUE(rb);
  save_png(*rb, (std::filesystem::path(MOX_BINARY_DIR) / "tests" / "session_render_keywords.png").string());
  const Px kw = px_of(pal[Token::code_kw]), ink = px_of(pal[Token::ink_primary]);
  auto dist = [](Px a, Px b) { return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]); };
  ASSERT_GT(dist(kw, ink), 90) << "the theme's keyword colour cannot be told from its ink";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].tag);
    const Session_render::TextRegion* region = nullptr;
    for (const auto& r : st.frame.text_regions)
      if (r.owner == KeyFocus(BodyOf{ids[i]})) region = &r;
    ASSERT_NE(region, nullptr);
    int keyword = 0, plain = 0;
    for (const auto& l : *region->lines) {
      if (l.text != line) continue;
      for (int y = l.y; y < l.y + l.height && y < rb->height; ++y)
        for (int x = l.x; x < std::min(rb->width, region->x + region->w); ++x) {
          const Px p = rb->rgba(x, y);
          if (dist(p, kw) < 40) ++keyword;
          if (dist(p, ink) < 40) ++plain;
        }
    }
    if (cases[i].coloured) {
      EXPECT_GT(keyword, 20) << "no keyword colour in a source file";
    } else {
      EXPECT_EQ(keyword, 0) << "keyword colour in text of no known kind";
      EXPECT_GT(plain, 20) << "the words are not drawn in the text's ink";
    }
  }
}

// A failed cell's output as drawn: found in the frame by its ground, each of its rows (the output
// and the exit status) holds ink that stands out from that ground by at least 4.5:1, in both themes.
TEST(SessionRenderHeadless, FailedCellOutputIsReadableOnItsGround) {
  auto luminance = [](const Px& p) {
    auto lin = [](int v) {
      double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(p[0]) + 0.7152 * lin(p[1]) + 0.0722 * lin(p[2]);
  };
  auto contrast = [&](const Px& a, const Px& b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  };
  for (auto theme : {Session_theme::Theme::Dark, Session_theme::Theme::Light}) {
    const std::string name = theme == Session_theme::Theme::Dark ? "dark" : "light";
    SCOPED_TRACE(name);
    SessionState st;
    ASSERT_TRUE(start_session(st, "output", 900, 600));
    auto id = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Custom{700}, "NOTEBOOK", PanelAccent::Neutral,
                          PanelMode::Prose, "/w/n.mox | ", "```sh\nfalse\n```\n", false)
                  ->first;
    st.panes.at(id).outputs[1] = Panel_ipc::CellOutput{3, 1, {"error: no such file", "Traceback: last call"}, {}};
    st.ws.camera.x = st.ws.camera.target_x = 0;
    const auto pal = Session_theme::palette_of(theme);
    const auto fs = Session_theme::compute_font_scale(0, Mox_session::Win{*st.ops, st.win});
    Session_render::render_frame(st, 900, 600, fs, pal, 0);
    auto rb = mox_win_read_back(st.win.get());
    ASSERT_TRUE(rb);
    save_png(*rb, (std::filesystem::path(MOX_BINARY_DIR) / "tests" / ("session_render_failed_output_" + name + ".png")).string());
    const Px ground = px_of(Session_theme::output_colours(pal, true).box);
    int x0 = rb->width, y0 = rb->height, x1 = -1, y1 = -1;
    for (int y = 0; y < rb->height; ++y)
      for (int x = 0; x < rb->width; ++x) {
        const Px p = rb->rgba(x, y);
        if (std::abs(p[0] - ground[0]) + std::abs(p[1] - ground[1]) + std::abs(p[2] - ground[2]) <= 6) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
      }
    ASSERT_GE(x1, 0) << "no output block on its ground";
    // The ground is what the block's edge line leaves inside it.
    const int rows = int(std::lround((y1 - y0 + 3) / double(fs.mono_line_px)));
    y0 -= 1;
    EXPECT_EQ(rows, 3) << "two output lines and the exit status";
    for (int r = 0; r < rows; ++r) {
      double best = 1.0;
      for (int y = y0 + r * fs.mono_line_px; y < y0 + (r + 1) * fs.mono_line_px; ++y)
        for (int x = x0 + 3; x < x1 - 3; ++x) best = std::max(best, contrast(rb->rgba(x, y), ground));
      EXPECT_GE(best, 4.5) << "row " << r;
    }
  }
}

}  // namespace
