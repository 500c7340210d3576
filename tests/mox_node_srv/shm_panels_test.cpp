// The frame-channel panels without a desktop: the built-in monitor and game scripts evaluated in a
// real Janet VM and driven through their own state functions, the shipped-game tables, the
// user-program wrapper and the order in which shipped files are looked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/commands/bundled_docs.hpp"
#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_node_srv/sys_scripts/sys_script_texts.hpp"
#include "mox_proto/digest.hpp"

namespace {

namespace fs = std::filesystem;
namespace Janet = Mox_native_core::Janet;

// The script's text followed by a driver; what the driver printed.
std::string drive(std::string_view script, std::string_view driver) {
  // Script and driver are evaluated as one source, which lets the driver call the script's own
  // functions, such as new-game and step. The newline keeps a comment on the script's last line
  // from swallowing the driver.
  auto r = Janet::eval_oneshot(std::string(script) + "\n" + std::string(driver));
  // An ASSERT cannot be used in a function that returns a value, so a failed script is reported
  // here and the caller still gets whatever was printed.
  EXPECT_TRUE(r.ok) << r.stderr;
  return r.stdout;
}

// Each group of rules starts from a new game, so no state leaks between them. Bricks are mutable
// tables, which Janet compares by identity: a rebuilt set differs from the old one even if it
// looks the same.
TEST(ShmPanelsGame, RulesOfTheArenaPaddleBallAndLives) {
  const auto out = drive(Sys_script_texts::script_game(), R"(
(def g (new-game false))
(def b0 (g :bricks))
(on-input g {:kind :resize :x 566 :y 420})
(print "566 keeps " (= b0 (g :bricks)) " " (g :w))
(on-input g {:kind :resize :x 570 :y 300})
(print "570 rebuilds " (not= b0 (g :bricks)) " " (g :w) "x" (g :h))
(on-input g {:kind :resize :x 100 :y 50})
(print "floor " (g :w) "x" (g :h))
(def g (new-game false))
(on-input g {:kind :mouse-move :x 0 :y 9})
(print "x0 " (g :px))
(on-input g {:kind :mouse-move :x 5 :y 9})
(print "x5 " (g :px))
(defn hit-at [off]
  (def g (new-game false))
  (put g :px 200)
  (put g :bx (+ 200 off))
  (put g :by (- (paddle-y g) 7))
  (put g :vx 0)
  (put g :vy 100)
  (step g)
  [(g :vx) (g :vy)])
(print "edge " (string/format "%j" (hit-at 96)))
(print "centre " (string/format "%j" (hit-at 48)))
(def g (new-game false))
(put g :score 50)
(put (first (g :bricks)) :live false)
(put g :lives 1)
(put g :by (+ (g :h) 11))
(put g :vy 100)
(def before (g :bricks))
(step g)
(print "third life " (g :lives) " " (g :score) " " (not= before (g :bricks)) " " (g :by))
(def g (new-game false))
(on-message g :theme:light)
(print "light " (g :light))
(on-message g "stop")
(print "stopped " (g :running))
)");
  // A resize from 560 to 566 is ignored, 570 is taken and rebuilds the bricks, and 100x50 is
  // raised to 240x200. Pointer x 0 leaves the paddle at 230, while x 5 stops it at the left limit
  // of 12. The ball arrives with no sideways speed, so its new one comes from where it lands: 0 at
  // offset 48, 290 at 96, and 210 upwards in both. Losing the last life restores three lives,
  // clears the score and lays new bricks.
  for (const char* line : {"566 keeps true 560\n", "570 rebuilds true 570x300\n", "floor 240x200\n", "x0 230\n",
                           "x5 12\n", "edge (290 -210)\n", "centre (0 -210)\n", "third life 3 0 true 372\n",
                           "light true\n", "stopped false\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// Frames of a scripted session: keys, a pointer, a resize and a reset, every frame's canvas text.
constexpr std::string_view scripted_session = R"(
(def g (new-game false))
(def events {10 {:kind :key-down :code 0x101} 40 {:kind :key-up :code 0x101} 90 {:kind :mouse-move :x 300 :y 1}
             150 {:kind :resize :x 700 :y 500} 200 {:kind :key-down :code (chr "A")}})
(for f 0 400
  (when-let [ev (events f)] (on-input g ev))
  (when (= f 300) (on-message g :reset))
  (step g)
  (print ((draw g) :text))
  (put g :frames (inc (g :frames))))
)";

// Frames may depend on the events alone. A clock reading or an unseeded random number in step or
// draw would make the two runs differ.
TEST(ShmPanelsGame, SameInputGivesTheSameFrames) {
  const auto a = drive(Sys_script_texts::script_game(), scripted_session);
  const auto b = drive(Sys_script_texts::script_game(), scripted_session);
  // Two empty outputs would have equal digests, so this must come before the comparison.
  ASSERT_FALSE(a.empty());
  // Digests keep a failure message short; the outputs themselves hold 400 frames of text each.
  EXPECT_EQ(Mox_proto::to_hex(Mox_proto::digest_string(a)), Mox_proto::to_hex(Mox_proto::digest_string(b)));
  // The frames are not all alike: the ball moves and the frame number counts.
  EXPECT_NE(a.find("F1\n"), std::string::npos);
  // The session resets the game at step 300, so reaching F400 also shows that a reset does not set
  // the frame number back to the start.
  EXPECT_NE(a.find("F400\n"), std::string::npos);
}

// The values exercise the formatting: 90061 seconds is one day, one hour, one minute and one
// second, shown as 1d 01h01m, and 2097152 bytes is 2.0M. The second process has a negative size,
// no I/O fields and an empty command, so its row must fall back to the name kworker.
constexpr std::string_view atop_fixture = R"(
(def report @{:ok true :hostname "box" :os-arch "linux-x86_64" :uptime 90061 :ncpu 8
              :load1 1.5 :load5 0.75 :load15 0.25 :proc-total 321 :cpu-busy 42.5 :mem-pct 12.25
              :dsk-read-bps 1536 :dsk-write-bps 0 :net-rx-bps 0 :net-tx-bps 0
              :procs @[@{:pid 101 :cpu 99.5 :mem-pct 1.5 :rss 2097152 :io-read 0 :io-write 0 :net-rx 0 :net-tx 0
                         :user "someone-long" :cmd "  /usr/bin/a-command-line-that-is-long  " :name "a"}
                       @{:pid 202 :cpu 0 :mem-pct 0 :rss -5 :user "root" :cmd "" :name "kworker"}]})
(defn fresh []
  (def m (new-monitor "local" "dark" "" "" ""))
  (put m :report report)
  m)
)";

// Drawing comes first because it selects the top row when nothing is selected. The second monitor
// is never drawn, which is why its term message finds no process and only leaves a note.
TEST(ShmPanelsAtop, FrameRowsSelectionAndMessages) {
  const auto out = drive(Sys_script_texts::script_atop(), std::string(atop_fixture) + R"(
(def m (fresh))
(def text ((draw m) :text))
(each want ["ATOP · box (linux-x86_64) · up 1d 01h01m · 8 cores · load 1.50 0.75 0.25 · 321 procs"
            "42.5%" "1.5K/s" "CPU%▼" "   101" " 99.5" "2.0M" "someone-" "/usr/bin/a-command-l~" "kworker"
            "0B" "sort:cpu · sel PID 101 · click header to sort, row to select"]
  (print want " -> " (truthy? (string/find want text))))
(print "selected " (m :selected))
(on-input m {:kind :mouse-down :code 1 :x 30 :y (+ 117 18 4)})
(print "clicked " (m :selected))
(on-input m {:kind :mouse-down :code 1 :x 140 :y 100})
(print "sorted " (m :sort))
(for i 0 5 (on-input m {:kind :wheel :dy 5}))
(print "scroll " (m :scroll))
(on-input m {:kind :resize :x 200 :y 100})
(def c (draw m))
(print "size " (c :width) "x" (c :height))
(on-message m "filter:  python ")
(print "note " (m :note) " filter " (m :filter))
(on-message m :clear)
(print "note " (m :note))
(def m2 (fresh))
(on-message m2 "term")
(print "unselected " (m2 :note))
(on-message m2 :stop)
(print "running " (m2 :running))
(print "sizes " (size-text 512) " " (size-text 1536) " " (size-text -3) " " (size-text 3221225472))
)");
  // The click at y 139 lies 4 below the top of the second row, as rows start at 117 and are 18
  // high, so PID 202 is selected. Both rows fit, so the wheel leaves the scroll at 0. A 200x100
  // resize is raised to 380x240, and the filter loses its outer blanks. Sizes step by 1024: 1536
  // gives 1.5K, and a negative size gives 0B.
  for (const char* line :
       {"ATOP · box (linux-x86_64) · up 1d 01h01m · 8 cores · load 1.50 0.75 0.25 · 321 procs -> true\n",
        "42.5% -> true\n", "1.5K/s -> true\n", "CPU%▼ -> true\n", "   101 -> true\n", " 99.5 -> true\n",
        "2.0M -> true\n", "someone- -> true\n", "/usr/bin/a-command-l~ -> true\n", "kworker -> true\n",
        "0B -> true\n", "sort:cpu · sel PID 101 · click header to sort, row to select -> true\n", "selected 101\n",
        "clicked 202\n", "sorted mem\n", "scroll 0\n", "size 380x240\n", "note filter: python filter python\n",
        "note cleared filter\n", "unselected select a process row first\n", "running false\n",
        "sizes 512B 1.5K 0B 3.0G\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST(ShmPanelsTables, NamesTitlesAndTheUserWrapper) {
  struct Case {
    std::string_view name, title;
  };
  // The title drops the directory and the final .janet, then capitalises the first letter:
  // dir/x.y.janet becomes X.y. When nothing is left of the name, App stands in.
  for (auto c : {Case{"mygame.janet", "+Mygame"}, Case{".janet", "+App"}, Case{"apps/Snake.janet", "+Snake"},
                 Case{"dir/x.y.janet", "+X.y"}})
    EXPECT_EQ(Daemon_apps::user_program_title(c.name), c.title) << c.name;
  // The program keeps lines of its own inside the wrapper, so a comment ending its last line
  // cannot hide the closing parenthesis.
  EXPECT_EQ(Daemon_apps::wrap_user_program("(print 1)"),
            "(defn __mox_run_main [&]\n  (def mox/args @[])\n(print 1)\n)\n");
  EXPECT_TRUE(Daemon_apps::defines_shm_game("(DEFN Run-Shm-Game [pid] nil)"));
  EXPECT_FALSE(Daemon_apps::defines_shm_game("(defn run-game [pid] nil)"));
  struct Game_case {
    std::string_view name, file;
  };
  // Aliases lead to the same table entry as the file's own name, and an empty name picks the
  // platformer.
  for (auto c : {Game_case{"", "platformer_2d.janet"}, Game_case{"quenty", "platformer_2d.janet"},
                 Game_case{"3d", "portal_3d.janet"}, Game_case{"sound-tracker", "sound_tracker.janet"},
                 Game_case{"3datop", "atop_3d.janet"}}) {
    auto* g = Daemon_apps::find_shipped_game(c.name);
    // The lookup returns a null pointer for an unknown name, so the test has to stop here before
    // reading the entry.
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(g->file, c.file);
  }
  EXPECT_EQ(Daemon_apps::find_shipped_game("breakout"), nullptr);
  EXPECT_EQ(Daemon_apps::game_source_for("cp").file, "transfer.janet");
  EXPECT_EQ(Daemon_apps::game_source_for("game").file, "");
  // Unlike find_shipped_game, which returns null for an unknown name, this lookup falls back to
  // the platformer. The name game is an exception and yields an empty file name.
  EXPECT_EQ(Daemon_apps::game_source_for("anything-else").file, "platformer_2d.janet");
}

TEST(ShmPanelsAssets, SearchOrderOverFixtureTrees) {
  // The process id keeps test runs going on at the same time out of each other's trees.
  const auto base = fs::temp_directory_path() / ("mox-assets-" + std::to_string(::getpid()));
  fs::remove_all(base);
  // The depth is chosen for the search limit: from bin the walk passes g, f, e and d and ends at
  // c, so b is the first directory it must not reach.
  const auto exe = base / "a/b/c/d/e/f/g/bin";
  const auto ws = base / "ws";
  fs::create_directories(exe);
  fs::create_directories(ws);
  auto plant = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << p.string();
  };
  const std::vector<std::string_view> parts = {"tutorials", "learn.mox"};
  auto found = [&] { return Daemon_apps::locate_bundled_asset_in(ws.string(), exe.string(), parts); };
  EXPECT_FALSE(found());
  // Six directories are searched: bin and five ancestors; the sixth ancestor is out of reach.
  plant(base / "a/b/tutorials/learn.mox");
  EXPECT_FALSE(found());
  struct Step {
    fs::path planted;
  };
  // Files are planted from the lowest priority to the highest and stay in place, so each new one
  // must win over all the earlier ones. Read backwards, the steps give the search order: the
  // workspace, then the program's directory, then its ancestors, with the plain path before
  // share/mox in each directory.
  for (auto s : {Step{base / "a/b/c/share/mox/tutorials/learn.mox"}, Step{base / "a/b/c/tutorials/learn.mox"},
                 Step{exe / "share/mox/tutorials/learn.mox"}, Step{exe / "tutorials/learn.mox"},
                 Step{ws / "tutorials/learn.mox"}}) {
    plant(s.planted);
    EXPECT_EQ(found(), s.planted.string());
  }
  // The root is its own parent, so the walk has to stop there instead of listing the same two
  // paths again for each remaining level.
  const auto all = Daemon_apps::bundled_asset_candidates(ws.string(), "/", parts);
  EXPECT_EQ(all, (std::vector<std::string>{(ws / "tutorials/learn.mox").string(), "/tutorials/learn.mox",
                                           "/share/mox/tutorials/learn.mox"}));
  // The checks above are all EXPECTs, so a failed one does not return early and the tree is still
  // removed.
  fs::remove_all(base);
}

}  // namespace
