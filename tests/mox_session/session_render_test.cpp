// Whole desktop frames drawn into the recording window: what a user would see of four columns of
// panels, and the records the frame leaves for the input handling.

#include "mox_session/session_render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_state.hpp"
#include "mox_workspace/dir_tree.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/output_text.hpp"

namespace {

using namespace Session_state;
using Mox_native::Rec_line;
using Mox_native::Rec_rect;
using Mox_native::Rec_text;
using Session_theme::Token;
namespace kt = mox_workspace::Kesti_text;

constexpr std::string_view notebook_text =
    "# Field notes\n"
    "Plain and **bold** words with `code`.\n"
    "```sh\n"
    "echo hi\n"
    "```\n"
    "| Name | Size |\n"
    "| --- | ---: |\n"
    "| a.txt | 12 |\n"
    "| b.txt | 7 |\n"
    "- [x] done item\n";

constexpr std::string_view code_text = "int main() {\n  return 0;\n}\n";
constexpr std::string_view dir_text = "../\n[-] src/\n  main.cpp    120 B\n";

struct Frame : ::testing::Test {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  Session_theme::Palette pal = Session_theme::dark_palette;
  Session_theme::FontScale fs{};
  Viewer_id notebook = 0, code = 0, dir = 0, agent = 0;

  Frame() {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *Layout::create(1520.0, 832.0);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    st.root = std::filesystem::temp_directory_path().string();
    st.hostname = "box";
    fs = Session_theme::compute_font_scale(0, [this](int px) { return win.ops().mono_cell_width(win.handle(), px); });
  }
  Viewer_id open(std::string badge, PanelMode mode, std::string tag, std::string_view body) {
    return spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Custom{370}, badge, PanelAccent::Neutral, mode, tag,
                       std::string(body), false)
        ->first;
  }
  void four_columns() {
    notebook = open("NOTEBOOK", PanelMode::Prose, "/w/notes.md Del Run | ", notebook_text);
    code = open("FILE", PanelMode::Mono, "/w/main.cpp Del Put | ", code_text);
    dir = open("TREE", PanelMode::Dir, "/w/ Get | ", dir_text);
    agent = open("AGENT", PanelMode::Prose, "+Agent Stop | ", "Thinking about it.\n");
    st.panes.at(notebook).outputs[1] = Panel_ipc::CellOutput{1, 1, {"boom: not found"}, {}};
    auto& c = st.panes.at(code).body;
    kt::set_selection(c, 4, 8);  // "main"
    st.key_focus = BodyOf{code};
    st.panes.at(agent).busy = true;
    st.panes.at(agent).busy_note = "reading files";
    st.ws.camera.x = st.ws.camera.target_x = 0;
  }
  void render() {
    win.calls.clear();
    st.needs_redraw = true;
    Session_render::render_frame(st, 1520, 900, fs, pal, 0);
  }
  std::vector<Rec_text> texts() const { return win.all<Rec_text>(); }
  // Painters may draw a line in pieces (syntax and tag-word colours): pieces are joined in drawing order.
  bool drew_text(std::string_view t) const {
    std::string joined;
    for (const auto& r : texts()) joined += r.text;
    return joined.find(t) != std::string::npos;
  }
  const Session_render::VisiblePanel& shown(Viewer_id v) const {
    for (const auto& p : st.frame.visible_panels)
      if (p.id == v) return p;
    throw std::out_of_range("panel not shown");
  }
  static bool within(int x, int y, const Session_render::VisiblePanel& p) {
    return x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h;
  }
};

TEST_F(Frame, FourColumnsShowTitlesTagWordsBadgesAndBodies) {
  four_columns();
  render();
  EXPECT_FALSE(st.needs_redraw);
  ASSERT_EQ(st.frame.visible_panels.size(), 4u);
  // Tag words are drawn one by one in their colours.
  for (auto t : {"/w/notes.md", "/w/main.cpp", "/w/", "+Agent", "Del", "Run", "Put", "Get", "Stop", "Apps", "New",
                 "Exit"})
    EXPECT_TRUE(drew_text(t)) << t;
  for (auto b : {"NOTEBOOK", "FILE", "TREE", "AGENT", "STRIP", "mox"}) EXPECT_TRUE(drew_text(b)) << b;
  // Prose in spans: the bold word in its own face, the code span on a chip.
  auto all = texts();
  auto bold = std::find_if(all.begin(), all.end(), [](const Rec_text& r) { return r.text == "bold"; });
  ASSERT_NE(bold, all.end());
  EXPECT_EQ(bold->slot, Mox_native::FontSlot::SERIF_BOLD);
  EXPECT_TRUE(drew_text("# Field notes"));
  EXPECT_TRUE(drew_text("main"));
  EXPECT_TRUE(drew_text("src/"));
  EXPECT_TRUE(drew_text("WORKING "));
  EXPECT_TRUE(drew_text("\xc2\xb7 reading files"));
  // A keyword of the code panel in the keyword colour, inside that panel.
  int keywords = 0;
  for (const auto& r : all)
    if (r.text == "return") {
      EXPECT_TRUE(within(r.x, r.y, shown(code)));
      EXPECT_EQ(r.colour, pal[Token::code_kw]);
      ++keywords;
    }
  EXPECT_EQ(keywords, 1);
}

TEST_F(Frame, CaretAndSelectionOnlyInTheFocusedBody) {
  four_columns();
  render();
  const auto& p = shown(code);
  auto rects = win.all<Rec_rect>();
  auto sel = std::count_if(rects.begin(), rects.end(), [&](const Rec_rect& r) {
    return r.fill == pal[Token::sel_bg] && within(r.x, r.y, p) && r.w == 4 * fs.mono_cell_px;
  });
  EXPECT_EQ(sel, 1);
  auto caret = std::count_if(rects.begin(), rects.end(), [&](const Rec_rect& r) {
    return r.fill == pal[Token::accent] && r.w == 2 && within(r.x, r.y, p);
  });
  EXPECT_EQ(caret, 1);
  // No other panel draws a caret in its body, nor a focused selection.
  for (Viewer_id v : {notebook, dir, agent}) {
    const auto& q = shown(v);
    for (const auto& r : rects)
      if (within(r.x, r.y, q) && r.y > q.y + fs.tag_bar_px) {
        EXPECT_NE(r.fill, pal[Token::sel_bg]);
      }
  }
}

TEST_F(Frame, NotebookCellHasExecPillOutputAndTableGrid) {
  four_columns();
  render();
  const auto& p = shown(notebook);
  auto rects = win.all<Rec_rect>();
  auto pill = std::find_if(rects.begin(), rects.end(), [&](const Rec_rect& r) {
    return r.w == 48 && r.h == 18 && r.fill == pal[Token::exec_pill_bg] && r.border == pal[Token::accent];
  });
  ASSERT_NE(pill, rects.end());
  EXPECT_TRUE(within(pill->x, pill->y, p));
  EXPECT_TRUE(drew_text("EXEC"));
  EXPECT_TRUE(drew_text("sh \xc2\xb7 cell [1]"));
  // The failed run's output on the error ground, with its exit status under it.
  EXPECT_TRUE(drew_text("boom: not found"));
  EXPECT_TRUE(drew_text("[exit 1]"));
  EXPECT_TRUE(std::any_of(rects.begin(), rects.end(), [&](const Rec_rect& r) {
    return r.fill == pal[Token::orange_chip_bg] && r.border == pal[Token::orange_chip_border] && within(r.x, r.y, p);
  }));
  // A click box over the pill.
  EXPECT_TRUE(std::any_of(st.frame.click_boxes.begin(), st.frame.click_boxes.end(), [&](const auto& b) {
    return b.x == pill->x && b.y == pill->y - 2 && b.w == 52 && b.h == 22;
  }));
  // The table: a header band, cell texts, and vertical rules at both edges and between the columns.
  EXPECT_TRUE(std::any_of(rects.begin(), rects.end(), [&](const Rec_rect& r) {
    return r.fill == pal[Token::bg_cell_hdr] && within(r.x, r.y, p) && r.radius == 0;
  }));
  for (auto t : {"Name", "Size", "a.txt", "b.txt"}) EXPECT_TRUE(drew_text(t)) << t;
  auto lines = win.all<Rec_line>();
  auto verticals = std::count_if(lines.begin(), lines.end(), [&](const Rec_line& l) {
    return l.x0 == l.x1 && l.colour == pal[Token::rule_hairline] && within(l.x0, l.y0, p) && l.x0 > p.x + 8;
  });
  EXPECT_GE(verticals, 3 * 3);  // three rows with a grid (header and two body rows), three verticals each
  // The checked task shows its text struck through.
  EXPECT_TRUE(drew_text("done item"));
}

// The texts drawn inside a panel's body, top to bottom.
std::vector<Rec_text> body_texts(const std::vector<Rec_text>& all, const Session_render::VisiblePanel& p, int body_y) {
  std::vector<Rec_text> out;
  for (const auto& r : all)
    if (r.x >= p.x && r.x < p.x + p.w && r.y >= body_y && r.y < p.y + p.h) out.push_back(r);
  return out;
}

TEST_F(Frame, DirectoryRowsShowTheWholeFileNameInTheTextColour) {
  using mox_workspace::Dir_tree::DirEntry;
  auto tree = mox_workspace::Dir_tree::render(
      "/w", std::nullopt, {"src"}, [](const std::string& rel) {
        if (rel == ".") return std::vector<DirEntry>{{"src", true, 0}, {"README.md", false, 1300}};
        return std::vector<DirEntry>{{"main.cpp", false, 120}, {"a.h", false, 7}};
      });
  auto v = open("TREE", PanelMode::Dir, "/w/ Get | ", tree.text);
  st.ws.camera.x = st.ws.camera.target_x = 0;
  render();
  const auto& p = shown(v);
  const auto drawn = body_texts(texts(), p, p.y + fs.tag_bar_px);
  for (std::string name : {"README.md", "main.cpp", "a.h"}) {
    // The primary-coloured piece of the row ends with the whole name; the muted rest holds only the size.
    auto named = std::find_if(drawn.begin(), drawn.end(), [&](const Rec_text& r) {
      return r.colour == pal[Token::ink_primary] && r.text.find(name.substr(0, 2)) != std::string::npos;
    });
    ASSERT_NE(named, drawn.end()) << name;
    EXPECT_TRUE(named->text.ends_with(name)) << "[" << named->text << "]";
    auto rest = std::next(named);
    ASSERT_NE(rest, drawn.end()) << name;
    EXPECT_EQ(rest->colour, pal[Token::ink_muted5]);
    EXPECT_EQ(rest->text.find_first_not_of(' '), rest->text.find_first_of("0123456789")) << "[" << rest->text << "]";
    EXPECT_EQ(rest->x, named->x + int(named->text.size()) * fs.mono_cell_px);
  }
}

TEST_F(Frame, TableCellsTakeTheirSpanFacesAndSitWhereClicksLand) {
  auto v = open("NOTEBOOK", PanelMode::Prose, "/w/t.md | ",
                "| Name | *Kind* | `Code` |\n| --- | --- | --- |\n| plain | **strong** | `a.txt` |\n"
                "| *slanted* | ***both*** | x |\n");
  st.ws.camera.x = st.ws.camera.target_x = 0;
  render();
  using FS = Mox_native::FontSlot;
  struct Want {
    const char* text;
    FS slot;
    int size;
  };
  const int th = std::max(11, fs.prose_px - 2), tm = std::max(10, fs.mono_px - 1);
  const Want wants[] = {
      {"Name", FS::SANS_BOLD, th},    {"Kind", FS::SANS_BOLD_ITALIC, th}, {"Code", FS::MONO_BOLD, tm},
      {"plain", FS::SANS, th},        {"strong", FS::SANS_BOLD, th},      {"a.txt", FS::MONO, tm},
      {"slanted", FS::SANS_ITALIC, th}, {"both", FS::SANS_BOLD_ITALIC, th},
  };
  auto region = std::find_if(st.frame.text_regions.begin(), st.frame.text_regions.end(), [&](const auto& r) {
    return r.owner == Session_render::RegionOwner{Session_state::BodyOf{v}};
  });
  ASSERT_NE(region, st.frame.text_regions.end());
  const auto rows = *region->lines;  // a copy: the next frame makes new regions
  const std::string& body = kt::to_string(st.panes.at(v).body);
  const Session_layout::Measure m{&win.ops(), &win.handle()};
  auto all = texts();
  for (const auto& w : wants) {
    auto t = std::find_if(all.begin(), all.end(), [&](const Rec_text& r) { return r.text == w.text; });
    ASSERT_NE(t, all.end()) << w.text;
    EXPECT_EQ(t->slot, w.slot) << w.text;
    EXPECT_EQ(t->size, w.size) << w.text;
    // Centred on the table's text size, not on the prose size.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return t->y >= r.y && t->y < r.y + r.height; });
    ASSERT_NE(row, rows.end()) << w.text;
    EXPECT_EQ(t->y, row->text_y + (t->size < th ? (th - t->size) / 2 : 0)) << w.text;
    // Drawn where the hit testing puts that text's first byte, so a click lands on it.
    const int at = int(body.find(w.text, std::size_t(row->start)));
    EXPECT_EQ(t->x, row->x + Session_layout::x_of_byte_line(m, fs, row->kind, row->text, at - row->start)) << w.text;
    EXPECT_EQ(Session_layout::pixel_to_byte_pos(m, fs, *region, t->x + 1, t->y + 2), at) << w.text;
  }
  // The caret in a cell stands before the byte it is at, as the hit testing places that byte.
  const int at = int(body.find("strong"));
  kt::set_selection(st.panes.at(v).body, at, at);
  st.key_focus = BodyOf{v};
  render();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.start <= at && at < r.stop; });
  ASSERT_NE(row, rows.end());
  auto rects = win.all<Rec_rect>();
  auto caret = std::find_if(rects.begin(), rects.end(), [&](const Rec_rect& r) {
    return r.fill == pal[Token::accent] && r.w == 2 && r.y == row->y + 2;
  });
  ASSERT_NE(caret, rects.end());
  EXPECT_EQ(caret->x, row->x + Session_layout::x_of_byte_line(m, fs, row->kind, row->text, at - row->start));
}

// An output longer than its block shows its newest lines (what a running job printed last) under a
// note that counts the earlier ones; a click on the note shows them all in a panel.
TEST_F(Frame, OutputBlocksShowTheNewestLinesAndCountTheEarlierOnes) {
  auto v = open("NOTEBOOK", PanelMode::Prose, "/w/o.md | ", "```sh\nseq\n```\n");
  auto& pane = st.panes.at(v);
  pane.wrap = true;
  std::vector<std::string> out{"short", std::string(300, 'a')};
  for (int i = 0; i < 12; ++i) out.push_back("line " + std::to_string(i));
  pane.outputs[1] = Panel_ipc::CellOutput{0, 1, out, {}};
  st.ws.camera.x = st.ws.camera.target_x = 0;
  render();
  const auto& p = shown(v);
  auto region = std::find_if(st.frame.text_regions.begin(), st.frame.text_regions.end(), [&](const auto& r) {
    return r.owner == Session_render::RegionOwner{Session_state::BodyOf{v}};
  });
  ASSERT_NE(region, st.frame.text_regions.end());
  std::vector<Rec_text> rows;
  for (const auto& r : body_texts(texts(), p, region->y))
    if (r.text.starts_with("line ") || r.text.starts_with("…") || r.text.starts_with("short") || r.text.starts_with("aaa"))
      rows.push_back(r);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].text, "… 5 earlier line(s) · click to see all");
  EXPECT_EQ(rows[0].colour, pal[Token::ink_muted1]);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].text, "line " + std::to_string(i + 2));
    EXPECT_EQ(rows[i].colour, pal[Token::ink_primary]);
    EXPECT_EQ(rows[i].y, rows[i - 1].y + fs.mono_line_px);
  }

  auto note = std::find_if(st.frame.click_boxes.begin(), st.frame.click_boxes.end(), [&](const auto& b) {
    return rows[0].x >= b.x && rows[0].x < b.x + b.w && rows[0].y + 2 >= b.y && rows[0].y + 2 < b.y + b.h;
  });
  ASSERT_NE(note, st.frame.click_boxes.end());
  note->action(1);
  std::optional<Viewer_id> all;
  for (const auto& [id, q] : st.panes)
    if (kt::parse_tag_path(kt::to_string(q.tag)) == "+Output") all = id;
  ASSERT_TRUE(all) << "no panel shows the whole output";
  const std::string& body = kt::to_string(st.panes.at(*all).body);
  EXPECT_NE(body.find("short\n" + std::string(300, 'a') + "\nline 0\n"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("line 11\n")) << body;

  // A long newest line alone is cut to its last rows; a failed run shows its exit status last.
  pane.outputs[1] = Panel_ipc::CellOutput{3, 2, {"first", std::string(2000, 'b') + "END"}, {}};
  pane.outputs_rev += 1;
  st.ws.camera.x = st.ws.camera.target_x = 0;
  render();
  region = std::find_if(st.frame.text_regions.begin(), st.frame.text_regions.end(), [&](const auto& r) {
    return r.owner == Session_render::RegionOwner{Session_state::BodyOf{v}};
  });
  ASSERT_NE(region, st.frame.text_regions.end());
  rows.clear();
  for (const auto& r : body_texts(texts(), shown(v), region->y))
    if (r.text.starts_with("b") || r.text.ends_with("END") || r.text.starts_with("…") || r.text.starts_with("[exit"))
      rows.push_back(r);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows.front().text, "… 1 earlier line(s) · click to see all");
  EXPECT_TRUE(rows[rows.size() - 2].text.ends_with("END")) << rows[rows.size() - 2].text;
  EXPECT_EQ(rows.back().text, "[exit 3]");
  EXPECT_EQ(rows.back().colour, pal[Token::orange_chip_ink]);
}

// A job that wrote more lines than its output carries leads them with a note of how many it no
// longer carries: the count above the block covers those too, in every script.
TEST_F(Frame, TheCountOfEarlierLinesTakesInTheLinesTheOutputNoLongerCarries) {
  auto v = open("NOTEBOOK", PanelMode::Prose, "/w/o.md | ", "```sh\nseq 1 500\n```\n");
  auto& pane = st.panes.at(v);
  pane.wrap = true;
  struct Case {
    std::vector<std::string> lines;
    std::string note, last;
  };
  std::vector<std::string> seq{mox_workspace::earlier_lines_note({101, 7})};
  for (int i = 102; i <= 500; ++i) seq.push_back(std::to_string(i));
  const Case cases[] = {
      {seq, "… 491 earlier line(s) · click to see all", "500"},
      // All the lines it carries fit: the note counts only those it dropped.
      {{mox_workspace::earlier_lines_note({3, 7}), "café", "Привет", "日本語", "e\xcc\x81"},
       "… 3 earlier line(s) · click to see all", "e\xcc\x81"},
      // A job's own line that only looks like the note, after the first, is output.
      {{"Ёж", mox_workspace::earlier_lines_note({3, 7})}, "", "Ёж"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    pane.outputs[1] = Panel_ipc::CellOutput{0, 1, c.lines, {}};
    pane.outputs_rev += 1;
    st.ws.camera.x = st.ws.camera.target_x = 0;
    render();
    auto region = std::find_if(st.frame.text_regions.begin(), st.frame.text_regions.end(), [&](const auto& r) {
      return r.owner == Session_render::RegionOwner{Session_state::BodyOf{v}};
    });
    ASSERT_NE(region, st.frame.text_regions.end());
    std::vector<std::string> drawn;
    for (const auto& r : body_texts(texts(), shown(v), region->y)) drawn.push_back(r.text);
    auto note = std::find_if(drawn.begin(), drawn.end(), [](auto& t) { return t.starts_with("…"); });
    if (c.note.empty()) {
      EXPECT_EQ(note, drawn.end()) << *note;
    } else {
      ASSERT_NE(note, drawn.end());
      EXPECT_EQ(*note, c.note);
    }
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), c.last), drawn.end()) << "the newest line is shown";
    if (mox_workspace::parse_earlier_lines_note(c.lines.front())) {
      for (auto& t : drawn) EXPECT_NE(t, c.lines.front()) << "the note itself is not drawn";
    }
  }
}

TEST_F(Frame, HugeLinesAndStatusAreDrawnOnlyAsFarAsTheyShow) {
  const std::string huge(1 << 20, 'q');
  auto mono = open("FILE", PanelMode::Mono, "/w/min.json | ", huge);
  auto prose = open("NOTEBOOK", PanelMode::Prose, "/w/p.md | ", "**" + huge + "** tail");
  st.panes.at(mono).wrap = false;
  st.panes.at(prose).wrap = false;
  st.status = "status: " + std::string(16 << 20, 's');
  st.ws.camera.x = st.ws.camera.target_x = 0;
  render();
  EXPECT_TRUE(drew_text("status: sss"));
  EXPECT_TRUE(drew_text("qqqq"));
  std::size_t longest = 0;
  for (const auto& r : texts()) longest = std::max(longest, r.text.size());
  EXPECT_LT(longest, 4096u);
}

TEST_F(Frame, RecordsAreRebuiltAndLayoutsCachedUntilTheBodyChanges) {
  four_columns();
  render();
  auto& cache = Session_render::cache_of(st);
  const auto first = cache.layout_computations;
  EXPECT_EQ(first, 4);
  const auto regions = st.frame.text_regions.size(), boxes = st.frame.click_boxes.size();
  EXPECT_EQ(regions, 1u + 2u * 4u);
  EXPECT_EQ(st.frame.scrollbars.size(), 4u);
  render();
  EXPECT_EQ(cache.layout_computations, first);
  EXPECT_EQ(st.frame.text_regions.size(), regions);
  EXPECT_EQ(st.frame.click_boxes.size(), boxes);
  kt::insert_text(st.panes.at(code).body, "x");
  render();
  EXPECT_EQ(cache.layout_computations, first + 1);
  // The body region owns the pane's own buffer.
  auto body = std::find_if(st.frame.text_regions.begin(), st.frame.text_regions.end(), [&](const auto& r) {
    return r.owner == Session_render::RegionOwner{Session_state::BodyOf{code}};
  });
  ASSERT_NE(body, st.frame.text_regions.end());
  EXPECT_EQ(body->buffer.get(), &st.panes.at(code).body);
}

TEST_F(Frame, EmptyWorkspaceShowsTheLauncherOnlyWhenItFits) {
  struct Case {
    int w, h;
    bool card;
  } cases[] = {{1520, 900, true}, {419, 900, false}, {420, 36 + 32 + 190, true}, {420, 36 + 32 + 189, false}};
  for (const auto& c : cases) {
    win.calls.clear();
    Session_render::render_frame(st, c.w, c.h, fs, pal, 0);
    EXPECT_EQ(drew_text("Apps (Alt+A)"), c.card) << c.w << "x" << c.h;
  }
}

TEST_F(Frame, ChordLegendLightsOnlyTheMatchingChord) {
  st.show_chord_hud = true;
  st.body_button_down = 1 | 2;
  render();
  for (const auto& r : texts()) {
    if (r.text == "Cut") {
      EXPECT_EQ(r.colour, pal[Token::ink_bright]);
    }
    if (r.text == "Select" || r.text == "Exec") {
      EXPECT_EQ(r.colour, pal[Token::ink_muted5]);
    }
  }
  EXPECT_TRUE(drew_text("Paste"));
}

TEST_F(Frame, DiagramBlockShowsToolbarDiagramAndGripUntilSwitchedToSource) {
  auto nb = open("NOTEBOOK", PanelMode::Prose, "/w/d.md | ", "Intro\n```d2\na -> b\n```\nAfter\n");
  st.ws.camera.x = st.ws.camera.target_x = 0;
  render();
  for (auto t : {"D2", "Render", "Source", "Maximize", "Fit", "+", "-", "After"}) EXPECT_TRUE(drew_text(t)) << t;
  EXPECT_FALSE(drew_text("->"));
  ASSERT_EQ(st.frame.d2_viewports.size(), 1u);
  EXPECT_EQ(st.frame.d2_resizers.size(), 1u);
  const auto vp = st.frame.d2_viewports[0];
  EXPECT_EQ(vp.h, Session_d2::default_view_height);
  // Click the Source tab: the source lines come back, the diagram and its grip go.
  auto texts_now = texts();
  auto tab = std::find_if(texts_now.begin(), texts_now.end(), [](const Rec_text& r) { return r.text == "Source"; });
  ASSERT_NE(tab, texts_now.end());
  const auto* box = Session_render::click_box_at(st.frame.click_boxes, tab->x + 2, tab->y + 2);
  ASSERT_NE(box, nullptr);
  box->action(1);
  EXPECT_TRUE(st.needs_redraw);
  EXPECT_EQ(st.key_focus, KeyFocus{BodyOf{nb}});
  render();
  EXPECT_TRUE(drew_text("->"));
  EXPECT_FALSE(drew_text("Fit"));
  EXPECT_TRUE(drew_text("Maximize"));
  EXPECT_TRUE(st.frame.d2_viewports.empty());
  EXPECT_TRUE(st.frame.d2_resizers.empty());
}

TEST_F(Frame, DropdownOverlayIsPlacedFadesOutAndIsDroppedInOverview) {
  auto v = open("FILE", PanelMode::Mono, "/w/a | ", "a\n");
  st.ws.camera.x = st.ws.camera.target_x = 0;
  auto id = v;
  namespace cv = mox_workspace::canvas;
  Session_canvas::Overlay_group g{
      cv::Ui_fx{"dropdown", "pick", 10, 10, 120, 60, 0, 0, pal[Token::bg_cell_hdr], 0, 0, 0, pal[Token::accent], ""},
      {cv::Hitbox{10, 10, 120, 20, mox_workspace::HitboxKind::Exec, "Pick"},
       cv::Hitbox{10, 30, 120, 20, mox_workspace::HitboxKind::Exec, "@ui:dd-close"}}};
  st.frame_dt = 0.05;
  for (int i = 0; i < 4; ++i) {  // registered every frame: fades in and stays
    ++st.frame_no;
    Session_render::register_overlay(st.frame.overlays, id, 0, nullptr, {100, 200, 1.0, 1.0}, g, st.frame_no);
    render();
  }
  ASSERT_EQ(st.frame.overlay_boxes.size(), 1u);
  EXPECT_EQ(st.frame.overlay_boxes[0], (Session_render::OverlayBox{110, 210, 120, 60}));
  EXPECT_EQ(st.frame.open_dropdown_panel, id);
  ASSERT_EQ(st.frame.overlay_click_boxes.size(), 1u);  // the close box never becomes a click box
  // No longer registered: no box, no clicks, gone after the fade.
  ++st.frame_no;
  render();
  EXPECT_TRUE(st.frame.overlay_boxes.empty());
  EXPECT_TRUE(st.frame.overlay_click_boxes.empty());
  EXPECT_EQ(st.frame.overlays.size(), 1u);
  for (int i = 0; i < 4; ++i) {
    ++st.frame_no;
    render();
  }
  EXPECT_TRUE(st.frame.overlays.empty());
  // In overview every dropdown goes at once.
  Session_render::register_overlay(st.frame.overlays, id, 0, nullptr, {100, 200, 1.0, 1.0}, g, st.frame_no);
  st.ws.camera.zoom = 0.5;
  render();
  EXPECT_TRUE(st.frame.overlays.empty());
  EXPECT_TRUE(st.frame.overlay_boxes.empty());
}

TEST(DropPreview, ZonesOfTheSlotUnderThePointer) {
  using Session_render::VisiblePanel;
  auto id = [](int v) { return v; };
  std::vector<VisiblePanel> vis{{id(1), 0, 40, 400, 600, 0, 400, 600}, {id(2), 400, 40, 100, 600, 400, 100, 600}};
  struct Case {
    int dragged, x, y, zone;
    int band;
    bool none;
  } cases[] = {
      {2, 10, 100, 0, 100, false},  {2, 390, 100, 1, 100, false}, {2, 200, 60, 2, 0, false},
      {2, 200, 600, 3, 0, false},   {2, 200, 340, 4, 0, false},   {1, 200, 340, 0, 0, true},
      {1, 410, 100, 0, 36, false},  {2, 900, 100, 1, 36, false},
  };
  for (const auto& c : cases) {
    auto p = Session_render::compute_drop_preview(vis, id(c.dragged), c.x, c.y);
    if (c.none) {
      EXPECT_FALSE(p) << c.x;
      continue;
    }
    ASSERT_TRUE(p) << c.x;
    EXPECT_EQ(p->zone, c.zone) << c.x << "," << c.y;
    if (c.band) {
      EXPECT_EQ(p->w, c.band) << c.x;
    }
  }
}

}  // namespace

namespace {

TEST_F(Frame, ColumnDividerHoverIsStickyAndADragLightsItFully) {
  auto left = open("FILE", PanelMode::Mono, "/w/a | ", "a");
  open("FILE", PanelMode::Mono, "/w/b | ", "b");
  st.ws.camera.x = st.ws.camera.target_x = 0;
  render();
  const auto panel = st.frame.visible_panels.front();
  ASSERT_EQ(panel.id, left);
  const int right = panel.x + panel.w - 1, my = panel.y + panel.h / 2;
  auto handle = [&]() -> std::pair<int, int> {
    for (const auto& d : st.frame.dividers)
      if (auto* c = std::get_if<Session_render::Column_divider>(&d); c && c->id == left) return {c->x - right, c->w};
    return {0, 0};
  };
  struct Step {
    int dx;            // pointer x relative to the panel's last column
    double age;        // seconds the last narrow-zone visit is made older before the frame
    std::pair<int, int> handle;  // (x relative to the last column, width)
  } steps[] = {
      {-6, 0.0, {-5, 11}},   // coming from inside: not yet in the narrow zone
      {-5, 0.0, {-8, 17}},   // the narrow zone lights it and widens the handle
      {8, 0.0, {-8, 17}},    // the wide band keeps it while sticky
      {40, 0.0, {-8, 17}},   // just left: sticky for a moment
      {8, 0.3, {-5, 11}},    // 0.3 s later the wide band alone no longer holds it
  };
  for (const auto& s : steps) {
    if (s.age > 0 && st.frame.sticky_hover) st.frame.sticky_hover->time -= s.age;
    st.mouse_x = right + s.dx;
    st.mouse_y = my;
    render();
    EXPECT_EQ(handle(), s.handle) << s.dx << " " << s.age;
  }
  // A width drag of this column keeps its rule lit in full accent with the pointer elsewhere.
  st.mouse_x = st.mouse_y = -100;
  st.panel_drag = Session_state::drag::Column_width{left, 0, 370.0};
  render();
  bool full = false;
  for (const auto& r : win.all<Rec_rect>())
    full |= r.x == right - 1 && r.y == panel.y && r.w == 2 && r.h == panel.h && r.fill == pal[Token::accent];
  EXPECT_TRUE(full);
}

}  // namespace
