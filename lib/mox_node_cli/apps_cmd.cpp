/*
 * Builds the text of the program catalogue and adds the programs found in a workspace. The fixed
 * part is formatted line by line through row and kept for the life of the process. For the
 * workspace part, scan_user_programs looks into four directories, filters names with is_user_prog
 * and drops the shipped paths. apps_listing joins both parts, so the fixed sections come first.
 */
#include "mox_node_cli/apps_cmd.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <format>

namespace Mox_node_cli {

namespace {

using mox_workspace::ascii_lower;

// Entries are compared as whole strings with the relative paths that scan_user_programs builds, so
// they need the same form: directory, one slash, file name, in exact case.
constexpr std::array<std::string_view, 9> shipped_programs = {
    "apps/atop_3d.janet",     "apps/task_dashboard.janet", "apps/git_manager.janet",
    "apps/key_manager.janet", "apps/platformer_2d.janet",  "apps/portal_3d.janet",
    "apps/sound_tracker.janet", "tutorials/learn.mox",     "tutorials/janet_for_js_devs.mox"};

// apps_listing repeats this width as 28 in its format string; the two must change together to keep
// the sections aligned.
constexpr std::size_t name_column = 28;

// Lays out one entry: two spaces, the padded name, the token, then the optional parts. "2D
// platformer game" has 18 characters and gets 10 spaces; "Janet for JavaScript developers" has 31
// and gets 1.
std::string row(std::string_view name, std::string_view token, std::string_view second, std::string_view how) {
  // A name as wide as its column or wider still keeps one space before its token, which a click
  // would otherwise take as part of the word.
  const std::size_t pad = name.size() < name_column ? name_column - name.size() : 1;
  std::string r = "  " + std::string(name) + std::string(pad, ' ') + std::string(token);
  // An empty second token or hint leaves out its brackets or bar as well, as in the tutorial rows.
  if (!second.empty()) r += std::format("  ({})", second);
  if (!how.empty()) r += std::format("  | {}", how);
  return r + "\n";
}

std::string build_catalogue() {
  const std::string title = "MOX Application, Game, Tool & Workspace Catalog";
  // The underline takes its length from the title, so it still fits when the title changes.
  std::string t = title + "\n" + std::string(title.size(), '=') + "\n";
  t += "Inside the desktop this catalogue opens from the Apps word of the top bar or Alt+A; a right click (B3) on any "
       "@token starts the entry.\n\n";
  t += "[1. Games & Music Studio]\n";
  t += row("2D platformer game", "@play:platformer", "@code:platformer", "CLI: mox janet run apps/platformer_2d.janet");
  t += row("3D portal game", "@play:portal", "@code:portal", "CLI: mox janet run apps/portal_3d.janet");
  t += row("Four-channel sound tracker", "@tracker", "@code:tracker", "CLI: mox janet run apps/sound_tracker.janet");
  t += row("Breakout in the +Game panel", "@play:breakout", "@code:breakout", "Tag: +Game, or Play breakout [@host]");
  t += "\n[2. System Monitors, 3D Visualizers, Dashboards & Developer Tools]\n";
  t += row("Git repository manager", "@git", "@code:git", "Tag: Git [@host], or Run [@host] git");
  t += row("SSH and GPG keyring", "@keyring", "@code:keyring", "Tag: Keyring [@host], SshKeys, GpgKeys");
  t += row("3D process cityscape", "@run:atop3d", "@play:atop3d", "Tag: Run [@host] atop3d");
  t += row("2D process monitor", "@atop:local", "@atop:<host>", "CLI: mox ps, mox remote ps");
  t += row("Task and UI dashboard", "@run:tasks", "@code:tasks", "Tag: Run [@host] tasks");
  t += row("Program multiplexer (+Mux)", "@mux:local", "@mux:<host>", "CLI: mox remote jobs");
  t += row("Coding agent (+Agent)", "@agent:local", "@agent:<host>", "CLI: mox remote agent \"<prompt>\"");
  t += row("Settings and shortcuts", "@settings", "@keys, F1 / Alt+?", "CLI: mox setting list");
  t += "\n[3. Interactive Courses & Tutorials (Live Reactive Notebooks)]\n";
  t += row("Zero to 3D and audio course", "@learn", "@lesson:01 .. @lesson:14", "");
  t += row("Janet for JavaScript developers", "@tutorial:janet-js", "", "");
  t += "\n[4. Remote Execution on Connected Hosts]\n";
  t += "  Run @<host>              runs the focused panel on that host; its canvas, 3D and audio are drawn here.\n";
  t += "  Run @<host> <program>    runs a named program or file there.\n";
  t += "  Play @<host> [program]   starts a 60 FPS shared-memory app there.\n";
  t += "\n\n";
  return t;
}

}  // namespace

const std::string& apps_catalogue_text() {
  // Built on the first call and then shared; initialisation of a local static is thread-safe, and
  // the returned reference stays valid until the program ends.
  static const std::string text = build_catalogue();
  return text;
}

bool is_user_prog(std::string_view name) {
  std::string l = ascii_lower(name);
  // The comparison is on the lowered name, so README.MD is left out too. It expects a bare file
  // name: "docs/readme.md" would pass.
  if (l == "agents.md" || l == "claude.md" || l == "readme.md") return false;
  return l.ends_with(".janet") || l.ends_with(".mox") || l.ends_with(".md");
}

std::vector<std::string> scan_user_programs(const std::string& workspace) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (std::string_view dir : {".", "apps", "tools", "scripts"}) {
    // The workspace itself is used directly for ".", which keeps a "./" out of the path.
    fs::path path = dir == "." ? fs::path(workspace) : fs::path(workspace) / dir;
    std::error_code ec;
    // A missing directory is normal and is skipped without a message; the error code overload
    // keeps it from throwing.
    if (!fs::is_directory(path, ec)) continue;
    std::vector<std::string> names;
    // Reads one level, without descending. An error while reading ends the loop, and the names
    // gathered up to then are still used.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    // Directory iteration has no fixed order, so sorting makes the listing repeatable. Sorting per
    // directory keeps the directory order of the outer loop.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::error_code sec;
      // status follows symbolic links, so a link to a directory is skipped like a directory. An
      // entry that cannot be examined is left out and the scan goes on.
      auto st = fs::status(path / name, sec);
      if (sec || fs::is_directory(st) || !is_user_prog(name)) continue;
      // For "tools" and "a.janet" this gives "tools/a.janet"; a file at the top keeps its bare
      // name.
      std::string rel = dir == "." ? name : std::string(dir) + "/" + name;
      if (std::find(shipped_programs.begin(), shipped_programs.end(), rel) != shipped_programs.end()) continue;
      found.push_back(rel);
    }
  }
  return found;
}

std::string apps_listing(const std::string& workspace) {
  // This is a copy, so the appended lines do not end up in the shared catalogue text.
  std::string out = apps_catalogue_text();
  out += "[5. Workspace User Programs in " + workspace + "]\n";
  auto progs = scan_user_programs(workspace);
  if (progs.empty()) out += "  (none found in ., apps/, tools/, or scripts/)\n";
  // A path longer than 28 characters is not cut, and the two spaces after it still separate it
  // from the @open token.
  for (const auto& p : progs) out += std::format("  {:<28}  @open:local:{}   @run:local:{}   (or `Run @<host> {}`)\n", p, p, p, p);
  return out;
}

}  // namespace Mox_node_cli
