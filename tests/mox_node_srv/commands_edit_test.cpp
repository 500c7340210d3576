// The editing words: the text the formatter words compute (selection indents, notebook cells,
// CR LF cells) with the real Janet formatter, and Look, Edit, Fmt, +Cell and Notebook end to end
// on a real headless desktop.
#include <gtest/gtest.h>

#include <cstdio>

#include "commands_fixture.hpp"
#include "mox_native_core/janet.hpp"
#include "mox_node_srv/commands/edit_words.hpp"

namespace {

using namespace commands_test;
using Daemon_events::Edit_words::Formatter;
namespace Ew = Daemon_events::Edit_words;

Formatter janet_fmt() {
  return [](std::string_view s, bool nl) { return Mox_native_core::Janet::format(s, nl); };
}

TEST(CommandsEditText, ASelectionIsFormattedAtItsOwnIndent) {
  struct Case {
    std::string name;
    std::string body;
    std::string selected;  // found in the body; the selection runs to its end
    std::string want;
  };
  for (auto& c : std::vector<Case>{
           // After four blanks on its line: later lines take the four blanks, the first stays.
           {"mid-line", "(do\n    (defn f [x]\n(+ x\n1)))\n", "(defn f [x]\n(+ x\n1))",
            "(defn f [x]\n      (+ x\n         1))"},
           // At a line start with two blanks of its own: every non-empty line takes them.
           {"own indent", "  (defn g []\n(print 1))\n\nrest\n", "  (defn g []\n(print 1))\n",
            "  (defn g []\n    (print 1))\n"},
           {"flush", "(+ 1\n2)\n", "(+ 1\n2)\n", "(+ 1\n   2)\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto lo = static_cast<std::int64_t>(c.body.find(c.selected));
    ASSERT_GE(lo, 0);
    auto got = Ew::format_selection(c.body, lo, lo + static_cast<std::int64_t>(c.selected.size()), janet_fmt());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = Ew::format_selection("(+ 1", 0, 4, janet_fmt());
  EXPECT_FALSE(bad) << "an unclosed form is the formatter's error";
}

TEST(CommandsEditText, NotebookCellsAreFormattedInPlace) {
  const std::string nb =
      "# nb\n"
      "```janet\n(defn a [x]\n(+ x 1))\n```\n"
      "text\n"
      "```sh\necho  hi\n```\n"
      "```janet\n\n\n```\n"
      "```janet\n(print\n\"b\")\n```\n";
  struct Case {
    std::string name;
    std::string body;
    std::string caret_on;  // the caret's line holds this text
    int count;
    std::string want;
  };
  for (auto& c : std::vector<Case>{
           {"caret in a cell", nb, "(+ x 1)", 1,
            "# nb\n```janet\n(defn a [x]\n  (+ x 1))\n```\ntext\n```sh\necho  hi\n```\n```janet\n\n\n```\n"
            "```janet\n(print\n\"b\")\n```\n"},
           // Outside a Janet cell every one is formatted, and a blank cell loses its lines.
           {"caret outside", nb, "echo  hi", 3,
            "# nb\n```janet\n(defn a [x]\n  (+ x 1))\n```\ntext\n```sh\necho  hi\n```\n```janet\n```\n"
            "```janet\n(print\n  \"b\")\n```\n"},
           {"CR LF", "```janet\r\n(+ 1\r\n2)\r\n```\r\nend\r\n", "end", 1,
            "```janet\r\n(+ 1\r\n   2)\r\n```\r\nend\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto caret = static_cast<std::int64_t>(c.body.find(c.caret_on));
    auto got = Ew::format_cells(c.body, caret, janet_fmt());
    ASSERT_TRUE(got && *got) << (got && !*got ? got->error().error : "no janet cell");
    EXPECT_EQ((*got)->count, c.count);
    EXPECT_EQ((*got)->body, c.want);
  }
  EXPECT_FALSE(Ew::format_cells("```sh\nls\n```\n", 0, janet_fmt())) << "no Janet cell: whole-file mode";
  auto bad = Ew::format_cells("x\n```janet\n(ok)\n```\n```janet\n(broken\n```\n", 0, janet_fmt());
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad) << "the failing cell stops the run";
  EXPECT_EQ(bad->error().index, 2);
}

TEST(CommandsEditText, CellTemplatesByLanguage) {
  struct Case {
    std::string word, want;
  };
  for (auto& c : std::vector<Case>{
           {"plot", "\n```sh\nmox plot --title \"Custom Series\" --samples 40 --amp 0.30\n```\n"},
           {"bitmap", "\n```sh\nmox bitmap --pattern mandelbrot --title \"Mandelbrot Set\"\n```\n"},
           {"python", "\n```python\n\n```\n"},
       })
    EXPECT_EQ(Ew::cell_template(c.word), c.want) << c.word;
}

class CommandsEdit : public CommandsFiles {
 protected:
  // The exec event a desktop broadcasts, for the words the desktop answers itself when clicked.
  void broadcast(std::int64_t id, std::string cmd, std::string arg) {
    tap_->send_event(msg::Exec_event{id, std::move(cmd), std::move(arg), "", 0, 0});
  }
};

// What `mox janet fmt` prints for a file of the workspace.
std::string mox_fmt(const fs::path& mox, const fs::path& file) {
  std::string out;
  auto cmd = "'" + mox.string() + "' janet fmt '" + file.string() + "'";
  if (auto* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(CommandsEdit, FmtOfAJanetFileGivesTheFormattersOutputAndPutSavesIt) {
  const std::string src = "(defn  area [w h]\n(* w\nh))\n# ```janet\n(print (area 2\n3))\n";
  write("geo.janet", src);
  auto want = mox_fmt(mox_, root_ / "geo.janet");
  ASSERT_FALSE(want.empty()) << "mox janet fmt printed nothing";
  ASSERT_NE(want, src);

  trigger("Open geo.janet");
  auto p = wait_titled("geo.janet");
  ASSERT_TRUE(p);
  exec(p->panel_id, "Fmt");
  ASSERT_TRUE(status_seen("formatted Janet source (spork/fmt)"));
  EXPECT_TRUE(eventually([&] { return panel(p->panel_id).body == want; })) << panel(p->panel_id).body;
  exec(p->panel_id, "Format");
  EXPECT_TRUE(status_seen("Format: already formatted"));
  exec(p->panel_id, "Put");
  ASSERT_TRUE(status_seen("Put → geo.janet"));
  EXPECT_EQ(slurp(root_ / "geo.janet"), want);

  // A formatter error leaves the body; its first line is the status, the whole text in +Errors.
  auto broken = open("broken.janet", "(defn f [\n", Panel_ipc::PanelMode::Mono);
  exec(broken, "Fmt");
  EXPECT_TRUE(status_seen("Format error: ")) << [&] {
    std::string all;
    for (auto& st : tap_->of<req::Set_status>()) all += st.text + "\n";
    return all;
  }();
  EXPECT_TRUE(errors_hold("Format broken.janet"));
  EXPECT_EQ(panel(broken).body, "(defn f [\n");
}

TEST_F(CommandsEdit, FmtOfANotebookSelectionOrCellReplacesOnlyThatText) {
  const std::string body = "# nb\r\n```janet\r\n(+ 1\r\n2)\r\n```\r\nprose\r\n";
  auto id = open("nb.md", body);
  caret_at(id, "prose");
  exec(id, "Fmt");
  ASSERT_TRUE(status_seen("formatted 1 Janet cell (spork/fmt)"));
  EXPECT_TRUE(eventually([&] { return panel(id).body == "# nb\r\n```janet\r\n(+ 1\r\n   2)\r\n```\r\nprose\r\n"; }))
      << panel(id).body;

  auto sel = open("sel.md", "text\n    (+ 1\n2)\nmore\n");
  call(req::Select_span{sel, 9, 16});
  exec(sel, "Format");
  ASSERT_TRUE(status_seen("formatted selected Janet code (spork/fmt)"));
  EXPECT_TRUE(eventually([&] { return panel(sel).body == "text\n    (+ 1\n       2)\nmore\n"; })) << panel(sel).body;

  auto none = open("none.md", "");
  exec(none, "Fmt");
  EXPECT_TRUE(status_seen("Format: buffer is empty"));
}

TEST_F(CommandsEdit, LookEditCellAndNotebookChangeThePanel) {
  auto id = open("todo.txt", "alpha TODO one\nbeta\ngamma TODO two\n", Panel_ipc::PanelMode::Mono);
  broadcast(id, "Look", "gamma");
  ASSERT_TRUE(status_seen("Look → line 3"));
  EXPECT_TRUE(eventually([&] {
    auto s = tap_->of<req::Select_span>();
    return !s.empty() && s.back() == (req::Select_span{id, 20, 25});
  }));
  tap_->clear();
  broadcast(id, "Look", "   ");
  ASSERT_TRUE(status_seen("Look: select text in body"));
  broadcast(id, "Look", "nowhere-here");
  ASSERT_TRUE(status_seen("Look: not found"));

  exec(id, "Edit");
  ASSERT_TRUE(status_seen("Edit: write a Plova command after `Edit `"));

  // Two printed lines fill +Edit; one shows on the status line.
  broadcast(id, "Edit", ",x/TODO.*/p");
  ASSERT_TRUE(status_seen("Edit → 2 line(s) printed to +Edit"));
  auto out = wait_titled("+Edit");
  ASSERT_TRUE(out) << titles();
  EXPECT_NE(out->body.find("TODO one"), std::string::npos) << out->body;
  EXPECT_NE(out->body.find("TODO two"), std::string::npos) << out->body;
  broadcast(id, "Edit", "/beta/p");
  ASSERT_TRUE(status_seen("Edit → beta"));

  broadcast(id, "Edit", ",s/TODO/DONE/g");
  ASSERT_TRUE(status_seen("change(s)"));
  ASSERT_TRUE(eventually([&] { return panel(id).body == "alpha DONE one\nbeta\ngamma DONE two\n"; }))
      << panel(id).body;
  EXPECT_TRUE(panel(id).dirty);
  broadcast(id, "Edit", ",s/(/x/");
  EXPECT_TRUE(status_seen("Edit error: "));
  EXPECT_TRUE(errors_hold("Edit todo.txt"));

  // A script that is no script opens the file it names, created when missing.
  write("other.txt", "other body\n");
  broadcast(id, "Edit", "other.txt");
  auto other = wait_titled("other.txt");
  ASSERT_TRUE(other) << titles();
  EXPECT_EQ(other->body, "other body\n");

  call(req::Select_span{id, 0, 0});
  exec(id, "+Cell plot");
  ASSERT_TRUE(status_seen("inserted ```plot cell"));
  EXPECT_TRUE(eventually([&] {
    auto p = panel(id);
    return p.badge == "NOTEBOOK" && p.mode == Panel_ipc::PanelMode::Prose &&
           p.body.starts_with(Ew::cell_template("plot"));
  })) << panel(id).body;

  auto plain = open("plain.txt", "x", Panel_ipc::PanelMode::Mono);
  exec(plain, "Notebook");
  ASSERT_TRUE(status_seen("switched panel to Prose/Notebook mode"));
  EXPECT_TRUE(eventually([&] { return panel(plain).badge == "NOTEBOOK" && panel(plain).accent == Panel_ipc::PanelAccent::Cyan; }));
}

}  // namespace
