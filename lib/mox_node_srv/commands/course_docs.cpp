/*
 * Opens the shipped teaching material as desktop panels and builds the text of the shortcut
 * reference. A command's text is matched against the lesson table, and the match picks a bundled
 * document; a text that names no lesson falls back to the hub or to the Janet tutorial, depending
 * on the function called. Documents go through open_bundled_doc, while the shortcut panel is
 * opened and refreshed here by requests on the core. The reference text and the lesson table do
 * not change once made.
 */
#include "mox_node_srv/commands/course_docs.hpp"

#include <format>
#include <vector>

#include "mox_node_srv/commands/bundled_docs.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_apps {

namespace {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

// Width of the chord column, the blank before the meaning included. With the two leading blanks a
// meaning starts at offset 33. Of the chords that fit, the longest have 30 characters; one of 31
// or more pushes its meaning out of line with the other rows.
constexpr std::size_t chord_cols = 31;
// The longest labels have 19 characters, which leaves two blanks before the text. Unlike the chord
// rows, the link rows add no blank for an overlong label, so one of 21 or more would touch its
// text.
constexpr std::size_t link_cols = 21;

struct Shortcut {
  std::string_view chord, meaning;
};
struct Section {
  std::string_view heading;
  std::vector<Shortcut> rows;
};

using Srv_common::detail::pad;

// Lays the sections out in table order. The tables are plain text with no tie to the code that
// handles the keys, so a changed key binding has to be changed here by hand as well.
std::string build_keys_text() {
  const std::vector<Section> sections = {
      {"[1. Mouse & Tesk 9 Kesti Chords]",
       {{"Left-Click / Drag (B1)", "place the caret or sweep a selection; double-click a word, quote or bracket, triple-click a line"},
        {"Middle-Click / Sweep (B2)", "execute the command under the pointer, in a tag bar or a body"},
        {"Right-Click / Sweep (B3)", "plumb or Look: open path:line, an @host path, an @action, or the next match"},
        {"Hold B1 -> tap B2 (1-2 chord)", "cut the selection to the snarf buffer and the system clipboard"},
        {"Hold B1 -> tap B3 (1-3 chord)", "paste over the selection"},
        {"Hold B1 -> B2 -> B3 (1-2-3)", "copy the selection without deleting it"},
        {"Hold B2 -> tap B1 (2-1 chord)", "execute the B2 command with the B1 selection as its argument"},
        {"Hover & Drag Panel Border", "sticky 5 px resize bar snapping at 1/3, 1/2, 2/3 and full; corners drag both ways"},
        {"Scrollbar (14pt left gutter)", "drag the thumb proportionally; B1 on the track scrolls up, B3 down"},
        {"Drag Panel Badge / Header", "move the column, or drop on a panel's top or bottom half to stack"}}},
      {"[2. Files, Editing & Structural Search]",
       {{"Ctrl+O", "open a local or remote path, or the selection"},
        {"Ctrl+S", "save (Put); also hot-reloads live .janet files and .mox/sys/*.janet"},
        {"Ctrl+F / Ctrl+G", "Look forward for the selection or the typed text"},
        {"Ctrl+Z / Ctrl+Y", "undo and redo; Format and Plova Edit are one step each"},
        {"Ctrl+A / Ctrl+C / Ctrl+X / V", "select all, snarf (copy), cut, paste"},
        {"Alt+Z", "toggle soft wrap of the focused panel"},
        {"Tab / Enter / Esc", "two spaces, auto-indented newline, collapse the selection"}}},
      {"[3. Code Execution, Live Notebooks & Janet]",
       {{"Ctrl+Enter", "run the active notebook cell, send the +Agent prompt, or execute the tag command"},
        {"Ctrl+,", "toggle the +Agent controls drawer"},
        {"Ctrl+R", "run the active cell, the live .janet app, or the selected shell command"},
        {"Run or Play followed by an @host token", "execute the current .janet file, notebook or command on a remote mox-node"},
        {"Alt+F", "format Janet code or janet notebook cells (spork/fmt)"},
        {"Ctrl+B / Ctrl+I / Ctrl+M", "wrap the selection in bold, italic or inline mono markup"}}},
      {"[4. Tovel Scrollable Strip & Panel Layout]",
       {{"Alt+Left / Alt+Right (Alt+h/l)", "pan the strip (Shift+Wheel pans too)"},
        {"Alt+Shift+Arrows (Alt+H/J/K/L)", "move the focused panel across columns and stacks"},
        {"Alt+[ or Alt+,", "consume the focused panel into the column on its left"},
        {"Alt+] or Alt+.", "expel the focused stacked panel into a column of its own"},
        {"Alt+Tab", "toggle the zoomed-out overview"},
        {"Shift+Esc", "leave a 60 FPS Shm_chan game panel for the top bar"}}},
      {"[5. Directory Browser (Dir), Catalog, Appearance & Session]",
       {{"Enter / Right / Left (in Dir)", "toggle, expand or collapse a folder (or go to the parent)"},
        {"Ctrl++ / Ctrl+- / Ctrl+0", "font scale up, down, reset"},
        {"Ctrl+T", "toggle the Hollin dark and light themes"},
        {"Alt+A", "open or focus the +Apps catalog"},
        {"F1 (or Alt+? / Alt+/)", "open or focus this +Keys panel"},
        {"Ctrl+Q", "exit the mox desktop"}}},
  };
  std::string t = "[MOX Keyboard Shortcuts & Tesk 9 Kesti Mouse Chords  (Press F1 or Alt+? anytime)]\n";
  t += "Right-click (B3) the @action links at the bottom to open apps, courses and tools.\n";
  // `Ctrl+O` has 6 characters and is padded with 25 blanks to reach 31, while `Run or Play
  // followed by an @host token` has 38 and takes the path for overlong chords.
  for (auto& s : sections) {
    t += "\n" + std::string(s.heading) + "\n";
    // A chord longer than its column keeps one blank before its meaning.
    for (auto& r : s.rows) t += "  " + pad(std::string(r.chord) + (r.chord.size() >= chord_cols ? " " : ""), chord_cols) + std::string(r.meaning) + "\n";
  }
  t += "\n[Quick Links — Right-click (B3) any @action token below]\n";
  const std::vector<Shortcut> links = {
      {"App & Tool Catalog:", "@apps (every game, tool and course)"},
      {"Errors & AI Debug:", "@errors (then Ask for a diagnosis)"},
      {"Git & Keyring Apps:", "@git (repository manager)   @keyring (SSH & GPG keys)"},
      {"Course & Tutorials:", "@learn (14 live lessons)   @tutorial:janet-js (Janet for JS developers)"},
      {"Playable Projects:", "@play:platformer (@code:platformer)   @play:portal (@code:portal)"},
      {"Music & Audio:", "@tracker (@code:tracker)   @lesson:13 (sound waves)   @lesson:14 (music)"},
  };
  for (auto& l : links) t += "  " + pad(l.chord, link_cols) + std::string(l.meaning) + "\n";
  return t;
}

}  // namespace

// The numbers are two digits wide because find_course_lesson formats a typed number to that width
// before it compares. The file name is both a search key and the last part of the path that
// open_lesson_panel passes on, so renaming a lesson's file means changing its row.
const std::array<Course_lesson, 14> course_lessons = {{
    {"01", "01_values_and_canvas.mox", "Lesson 01: Values, Types & First <canvas>"},
    {"02", "02_functions.mox", "Lesson 02: Functions & Reusable Building Blocks"},
    {"03", "03_decisions.mox", "Lesson 03: Decisions & Coordinate Rules"},
    {"04", "04_lists_and_loops.mox", "Lesson 04: Lists, Arrays & Loops"},
    {"05", "05_maps_and_state.mox", "Lesson 05: Maps, Tables & World State"},
    {"06", "06_platformer_loop_and_input.mox", "Lesson 06: 60 FPS Game Loop & Controls"},
    {"07", "07_platformer_gravity_and_tiles.mox", "Lesson 07: Gravity, Jumping & Tilemap Collisions"},
    {"08", "08_platformer_enemies_and_camera.mox", "Lesson 08: Coins, Enemies, Camera & Polish"},
    {"09", "09_3d_world_and_meshes.mox", "Lesson 09: Entering 3D Space, Meshes & Lighting"},
    {"10", "10_3d_camera_and_chambers.mox", "Lesson 10: First-Person 3D Camera & Test Chambers"},
    {"11", "11_3d_raycasting_and_portals.mox", "Lesson 11: 3D Raycasting & WGSL Portal Shaders"},
    {"12", "12_3d_teleport_momentum_and_puzzles.mox", "Lesson 12: Portal Teleportation, Momentum & Puzzles"},
    {"13", "13_sound_waves_and_sfx.mox", "Lesson 13: Sound Waves, Frequencies & Game SFX"},
    {"14", "14_music_and_sound_tracker.mox", "Lesson 14: 4-Channel Sound Tracker & Game Music"},
}};

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// language runs the builder once even if several threads make the first call together.
const std::string& keys_help_text() {
  static const std::string text = build_keys_text();
  return text;
}

// Compares in lower case and without outer blanks, by number, by whole file name, or by a prefix
// such as `03_`, after which the rest may be anything. So `3`, `03_decisions.mox` and `03_xyz`
// give lesson 03, and `20` gives nothing because no row has that number. The views in the returned
// copy point at literals, so it can be kept.
std::optional<Course_lesson> find_course_lesson(std::string_view text) {
  auto t = ascii_lower(trim(text));
  std::string key = t;
  // The range keeps the key at two digits: 7 becomes `07`. Anything else leaves the key as typed
  // for the comparisons below.
  if (auto n = parse_int_literal(t); n && *n >= 1 && *n <= 99) key = std::format("{:02d}", *n);
  for (auto& l : course_lessons)
    if (l.number == key || ascii_lower(l.file) == t || t.starts_with(std::string(l.number) + "_")) return l;
  return std::nullopt;
}

void open_keys_panel(DaemonApps& apps) {
  auto& core = apps.core;
  // Either mark is enough to recognise an open panel. Its body is set again before it gets the
  // focus, which also replaces whatever was edited in it, and the return keeps a second panel from
  // being opened.
  for (auto& p : core.list_panels())
    if (p.badge == keys_badge || p.title == keys_title) {
      core.rpc_set_body(p.panel_id, keys_help_text(), false, 0);
      (void)core.rpc(req::Focus_panel{p.panel_id});
      core.set_status("focused +Keys shortcuts & mouse chords reference (F1)");
      return;
    }
  auto r = core.rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::TwoThirds{},
                                    std::string(keys_badge), Panel_ipc::PanelAccent::Cyan, Panel_ipc::PanelMode::Mono,
                                    std::string(keys_tag), keys_help_text(), false});
  auto* o = r ? std::get_if<msg::Opened>(&*r) : nullptr;
  if (!o) return;
  // The host is recorded before the forced sync starts, so the new panel is already bound to the
  // local host when the sync runs.
  core.mark_panel_host(o->panel_id, "local");
  apps.sync_panels_now(true);
  core.set_status("opened +Keys — complete keyboard shortcuts & Tesk 9 Kesti mouse chords (F1)");
}

void open_lesson_panel(DaemonApps& apps, std::string_view text) {
  auto l = find_course_lesson(text);
  if (!l) {
    open_learn_hub(apps);
    return;
  }
  // The three kinds of document differ in their flags: a lesson sets both live and run_all, the
  // hub sets only run_all, and the Janet tutorial sets neither, which leaves its cells for the
  // reader to start.
  open_bundled_doc(apps, {.live = true, .run_all = true},
                   std::string(l->title) + " — edit values & watch <canvas> update live!", {"tutorials", "course", l->file});
}

void open_learn_hub(DaemonApps& apps) {
  open_bundled_doc(apps, {.live = false, .run_all = true},
                   "Zero-to-3D Programming Course Hub — right-click (B3) any @lesson or @play link!",
                   {"tutorials", "learn.mox"});
}

// Tests the hub words first, then the lessons, and gives the Janet tutorial for what is left:
// `learn` opens the hub, `5` opens lesson 05 and `janet-js` ends at the tutorial. An unknown word
// thus gives the tutorial here, but the hub in open_lesson_panel.
void open_tutorial_panel(DaemonApps& apps, std::string_view text) {
  auto t = ascii_lower(trim(text));
  if (t == "course" || t == "learn") {
    open_learn_hub(apps);
    return;
  }
  if (find_course_lesson(text)) {
    open_lesson_panel(apps, text);
    return;
  }
  open_bundled_doc(apps, {.live = false, .run_all = false},
                   "Janet Tutorial for JS Developers — click EXEC on any cell (or Live)!",
                   {"tutorials", "janet_for_js_devs.mox"});
}

}  // namespace Daemon_apps
