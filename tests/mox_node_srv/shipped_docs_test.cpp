// What the desktop ships and writes as text: every cell of the course, the hub and the tutorial
// runs in a real Janet VM (the lessons draw a canvas), every shipped app compiles as the program
// it is played as, the lesson lookup, the +Apps catalogue's exact bytes and the +Keys layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/commands/apps_catalog.hpp"
#include "mox_node_srv/commands/bundled_docs.hpp"
#include "mox_node_srv/commands/course_docs.hpp"
#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_workspace/markdown.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace Janet = Mox_native_core::Janet;

// The tests read the docs and apps from the source tree, so an edit there is checked without
// installing anything.
const fs::path shipped = fs::path(MOX_SOURCE_DIR) / "share" / "mox";

using Mox_test::slurp;

TEST(ShippedDocs, EveryNotebookCellRunsAndLessonsDraw) {
  std::vector<fs::path> docs = {shipped / "tutorials/learn.mox", shipped / "tutorials/janet_for_js_devs.mox"};
  for (auto& l : Daemon_apps::course_lessons) docs.push_back(shipped / "tutorials/course" / l.file);
  for (auto& d : docs) {
    SCOPED_TRACE(d.string());
    ASSERT_TRUE(fs::exists(d));
    auto cells = mox_workspace::Cells::parse_cells(slurp(d));
    // A document with no parsed cells would otherwise skip the loop below and pass without having
    // run anything.
    ASSERT_FALSE(cells.empty());
    bool drew = false;
    for (auto& c : cells) {
      ASSERT_EQ(c.lang, "janet");
      // Each cell is handed over alone, without the text of the cells before it, so a cell has to
      // bring its own definitions.
      auto r = Janet::eval_oneshot(c.code);
      EXPECT_TRUE(r.ok) << c.code << "\n" << r.stderr;
      // The flag gathers over the whole document: one drawing cell is enough, and the others may
      // print plain text or nothing.
      drew = drew || r.stdout.find("@canvas ") != std::string::npos;
    }
    // Only files directly under tutorials/course must draw; the hub and the tutorial sit one
    // directory higher and just have to run.
    if (d.parent_path().filename() == "course") {
      EXPECT_TRUE(drew);
    }
  }
}

TEST(ShippedDocs, EveryShippedAppCompilesAsItIsPlayed) {
  for (auto rel : Daemon_apps::shipped_asset_paths_list) {
    if (!rel.starts_with("apps/")) continue;
    SCOPED_TRACE(rel);
    auto source = slurp(shipped / rel);
    ASSERT_FALSE(source.empty());
    // Two sources must agree on what a game is: the text, which defines run-shm-game, and the
    // table of shipped games. Comparing both booleans catches a game missing from the table as
    // well as a table entry whose file defines no game.
    bool game = Daemon_apps::defines_shm_game(source);
    // The table holds bare file names while the asset list holds relative paths, so
    // platformer_2d.janet has to become apps/platformer_2d.janet before the two can match.
    bool played = std::ranges::any_of(Daemon_apps::shipped_games(),
                                      [&](auto& g) { return "apps/" + std::string(g.file) == rel; });
    EXPECT_EQ(game, played);
    // A game is loaded whole; any other program runs inside the user wrapper, which compiles it.
    auto code = game ? source + "\n(print (function? run-shm-game))" : Daemon_apps::wrap_user_program(source) + "(print true)";
    auto r = Janet::eval_oneshot(code);
    EXPECT_TRUE(r.ok) << r.stderr;
    // The wrapper only defines a function around the program and nothing here calls it, so the
    // printed true means that the body compiled, not that it ran. For a game, true means that
    // run-shm-game is bound to a function.
    EXPECT_NE(r.stdout.find("true"), std::string::npos) << r.stdout;
  }
}

TEST(ShippedDocs, LessonLookup) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> number;
  };
  // Case, outer blanks and whatever follows the number and its underscore do not matter, yet 1_4
  // is read as fourteen and not as lesson 1 with a suffix. Hexadecimal works too: 0x0e is 14.
  // Numbers outside the course, words before the number and empty text find nothing.
  for (auto c : {Case{"3", "03"}, Case{"03", "03"}, Case{" 03_decisions ", "03"}, Case{"03_DECISIONS.MOX", "03"},
                 Case{"03_anything", "03"}, Case{"0x0e", "14"}, Case{"1_4", "14"}, Case{"0", std::nullopt},
                 Case{"100", std::nullopt}, Case{"lesson 3", std::nullopt}, Case{"", std::nullopt}}) {
    auto l = Daemon_apps::find_course_lesson(c.text);
    // A miss becomes nullopt, so hits and misses are compared in the same expression and a failed
    // lookup is not dereferenced.
    EXPECT_EQ(l ? std::optional<std::string_view>(l->number) : std::nullopt, c.number) << c.text;
  }
}

TEST(ShippedDocs, CatalogueBytes) {
  using Daemon_apps::Catalog_input;
  // With no hosts and no files, the catalogue has to show its placeholder sentences in the host
  // and user program sections.
  Catalog_input none;
  auto a = Daemon_apps::format_apps_catalog(none);
  // The newlines at the ends of a fragment pin whole lines, so a changed blank or an extra link at
  // the end of a row fails the test.
  for (const char* line : {
           "[MOX Application, Game, Tool & Workspace Program Catalog  (Alt+A or `Apps`)]\n",
           "\n\n[Connected Hosts]\n  * local (this machine)      @dir:local    @agent:local    @atop:local    @mux:local\n"
           "  (No remote mox-node connected yet — right-click @settings to add `ssh://user@host/path`)\n\n"
           "[1. Games & Music Studio  (60 FPS Shm_chan + 8-Slot Synth Audio)]\n",
           "\n  Mushroom Run (2D Quenty)    @play:platformer   @code:platformer\n",
           "\n  Runtime Inspector (+Inspect) @inspect           @run:inspect       @code:inspect\n",
           "\n  SSH & GPG Keyring (+Keyring) @keyring           @run:keyring       @code:keyring\n",
           "\n  2D Kernel Atop Monitor      @atop:local\n",
           "\n  Workspace & Controls        @dir:local         @settings          @errors          @keys (F1)\n",
           "\n  Zero-to-3D+Audio Course     @learn             @lesson:01 .. @lesson:14  (14 Live Lessons)\n",
           "\n  Janet for JS Developers     @tutorial:janet-js\n",
           "\n[4. Workspace User Programs  (Click `Refresh` after adding files)]\n"
           "  (No custom .janet or .mox files in workspace root yet — click `New` in top bar to create one!)\n"}) {
    EXPECT_NE(a.find(line), std::string::npos) << line;
  }
  // The user program section closes the text, with nothing after its placeholder.
  EXPECT_TRUE(a.ends_with("create one!)\n"));

  // Host a has an address and b has none. The last member holds one file list per host, in host
  // order: tool.janet belongs to a, and b has no files.
  Catalog_input two{{{"a", "tcp://10.0.0.1:7001"}, {"b", std::nullopt}},
                    {"notes.md", "apps/my_game.janet", "scripts/a-very-long-name-xx.janet"},
                    {{"tool.janet"}, {}}};
  auto b = Daemon_apps::format_apps_catalog(two);
  const auto blanks = [](std::size_t n) { return std::string(n, ' '); };
  // The blanks follow from fixed columns. Local links are padded to 19: @atop:local has 11
  // characters and gets 8 blanks. File names are padded to 28: notes.md has 8 and gets 20, while
  // the 33 characters of the long script name overflow and keep a gap of two blanks. A host's file
  // counts its prefix, so @a:tool.janet takes 13 and gets 15.
  for (const std::string& line : std::vector<std::string>{
           // The host text fills its 23 columns exactly.
           std::string("\n  * @a (tcp://10.0.0.1:7001)  @dir:a   @agent:a   @atop:a   @mux:a\n\n[1. "),
           std::string("@code:platformer   @play:platformer@a  @play:platformer@b\n"),
           std::string("@code:atop3d   @run:atop3d@a  @run:atop3d@b   @play:atop3d@a  @play:atop3d@b\n"),
           "@atop:local" + blanks(8) + "@atop:a   @atop:b\n", "@mux:local" + blanks(9) + "@mux:a   @mux:b\n",
           "@agent:local" + blanks(7) + "@agent:a   @agent:b\n",
           "\n  notes.md" + blanks(20) + "@open:local:notes.md   @run:local:notes.md   @run:notes.md@a  @run:notes.md@b\n",
           "\n  apps/my_game.janet" + blanks(10) + "@open:local:apps/my_game.janet   @run:local:apps/my_game.janet   ",
           std::string("\n  scripts/a-very-long-name-xx.janet  @open:local:"),
           "\n  @a:tool.janet" + blanks(15) + "@open:@a:tool.janet   @run:@a:tool.janet\n"}) {
    EXPECT_NE(b.find(line), std::string::npos) << line << "\n" << b;
  }
  // Once there are hosts and files, neither placeholder may remain beside the real rows.
  EXPECT_EQ(b.find("(No remote"), std::string::npos);
  EXPECT_EQ(b.find("(No custom"), std::string::npos);
  // The inspector row offers no remote links even with remotes.
  EXPECT_NE(b.find("@code:inspect\n"), std::string::npos);
}

TEST(ShippedDocs, CatalogueUserPrograms) {
  struct Case {
    std::string_view name;
    bool listed;
  };
  // The extension decides, in either case, but the README, Agents and CLAUDE documents are left
  // out although they end in .md; their names are matched without regard to case too.
  for (auto c : {Case{"demo.janet", true}, Case{"notes.MD", true}, Case{"x.mox", true}, Case{"README.md", false},
                 Case{"Agents.MD", false}, Case{"CLAUDE.md", false}, Case{"run.sh", false}})
    EXPECT_EQ(Daemon_apps::is_catalog_user_prog(c.name), c.listed) << c.name;
}

TEST(ShippedDocs, KeysReferenceLayout) {
  auto& t = Daemon_apps::keys_help_text();
  EXPECT_TRUE(t.starts_with("[MOX Keyboard Shortcuts & Tesk 9 Kesti Mouse Chords  (Press F1 or Alt+? anytime)]\n"));
  for (const char* want : {"\n\n[1. Mouse & Tesk 9 Kesti Chords]\n  Left-Click / Drag (B1)         place",
                           "\n  Ctrl+S                         save (Put)",
                           "\n  Run or Play followed by an @host token execute",
                           "\n\n[5. Directory Browser (Dir), Catalog, Appearance & Session]\n",
                           "\n  Ctrl+Q                         exit the mox desktop\n",
                           "\n\n[Quick Links — Right-click (B3) any @action token below]\n  App & Tool Catalog:  @apps"})
    EXPECT_NE(t.find(want), std::string::npos) << want;
  // A lower bound, not an exact size: it catches a text that lost a large part between the
  // fragments above, while small rewordings still pass.
  EXPECT_GT(t.size(), 3500u);
}

}  // namespace
