// The daemon's font catalogue: scanned once in the background on first ask, and in agreement
// with fontconfig about this machine's fonts.
#include "mox_node_srv/daemon/font_scan.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "mox_node_srv/srv_common/text_util.hpp"
#include "srv_common_fixture.hpp"

namespace {

using namespace Daemon_core;
using Workspace_cfg::FontFamily;
using Workspace_cfg::FontRole;
using srv_test::Env_guard;
using srv_test::eventually;
using srv_test::Temp_dir;

// Only standard output is captured, and it is returned only when the command exits with status 0.
// A command that succeeds but prints nothing gives an empty string inside an engaged optional, so
// callers can test the result for success alone.
std::optional<std::string> run(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// Empty fields are kept, so the result has at least one element and `front()` on it is valid even
// for empty input. Text ending in the separator yields a final empty string: "a\n" becomes "a" and
// "".
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string lower(std::string_view s) { return Srv_common::detail::ascii_lower(s); }

// Runs queued closures on the calling thread, which stands in for the daemon thread; events of
// other kinds are popped and dropped.
void drain(DaemonCore& core) {
  while (auto e = core.pop_int())
    if (auto* r = std::get_if<InternalEvent::Run>(&*e)) r->fn();
}

TEST(FontScan, TheFirstAskStartsOneScanWhoseResultTheCoreKeeps) {
  Temp_dir dir;
  Env_guard env;
  env.set("HOME", dir.path()).set("MOX_FONT_DIRS", std::nullopt);
  DaemonState st;
  st.root = dir.path();
  DaemonCore core(st);
  install_font_scan_hook(core);
  const auto& first = core.get_font_catalog();
  EXPECT_EQ(&first, &core.base_font_catalog) << "until a scan has finished the built-ins answer";
  (void)core.get_font_catalog();  // a second ask while scanning starts nothing more
  std::vector<FontFamily> told;
  // Each poll drains the queue before looking, because the scan's result reaches the core through
  // the test thread.
  ASSERT_TRUE(eventually([&] {
    drain(core);
    return core.font_catalog.has_value();
  }));
  EXPECT_FALSE(core.font_scan_running.load());
  // This second, direct scan runs under the same guarded environment, so both results cover the
  // same font directories.
  EXPECT_EQ(*core.font_catalog, Workspace_cfg::discover_font_families());
  EXPECT_EQ(&core.get_font_catalog(), &*core.font_catalog);
  std::lock_guard lk(core.snapshot_lock);
  EXPECT_EQ(core.snap_fonts, *core.font_catalog) << "host listings read the scanned catalogue";
}

TEST(FontScan, ScannedFamiliesAgreeWithFontconfig) {
  if (!run("fc-list --version >/dev/null 2>&1")) GTEST_SKIP() << "fontconfig's fc-list is not installed";
  Temp_dir dir;
  Env_guard env;
  env.set("HOME", dir.path()).set("MOX_FONT_DIRS", std::nullopt);
  auto catalogue = Workspace_cfg::discover_font_families();

  // What fontconfig says of every face file the catalogue chose.
  std::set<std::string> ours;
  for (auto& f : catalogue) {
    if (f.builtin) continue;
    ours.insert(lower(f.name));
    for (auto* face : {&f.regular, &f.bold, &f.italic, &f.bold_italic}) {
      // The doubled backslashes leave `\t` and `\n` for fc-scan to expand, and the single quotes
      // keep paths with spaces whole.
      auto out = run("fc-scan --format '%{family}\\t%{spacing}\\n' '" + *face + "'");
      ASSERT_TRUE(out) << *face;
      auto line = split(split(*out, '\n').front(), '\t');
      ASSERT_EQ(line.size(), 2u) << *out;
      // One face can carry several comma-separated family names; the catalogue's name must equal
      // one of them exactly, case included.
      auto names = split(line[0], ',');
      EXPECT_NE(std::find(names.begin(), names.end(), f.name), names.end())
          << f.name << " is not among fontconfig's names of " << *face << ": " << line[0];
      // Checked in one direction only: a face with other spacing may still belong to a Mono
      // family.
      if (line[1] == "100") {
        EXPECT_EQ(f.role, FontRole::Mono) << f.name << ": fontconfig calls " << *face << " mono";
      }
    }
  }

  // Every TrueType or OpenType family fontconfig knows under the scanned roots is in the
  // catalogue, unless the catalogue leaves it out on purpose.
  auto listed = run("fc-list --format '%{family}\\t%{file}\\n'");
  ASSERT_TRUE(listed);
  int checked = 0;
  for (auto& row : split(*listed, '\n')) {
    auto cols = split(row, '\t');
    // The text after the last newline is an empty row with a single column, and is skipped here.
    if (cols.size() != 2) continue;
    auto file = lower(cols[1]);
    if (!file.ends_with(".ttf") && !file.ends_with(".otf")) continue;
    auto names = split(cols[0], ',');
    bool clutter = false, found = false;
    // One row's names are aliases of one family, so a single clutter name excuses the row and a
    // single match satisfies it.
    for (auto& n : names) {
      clutter = clutter || Workspace_cfg::should_exclude_clutter_family(n);
      found = found || ours.contains(lower(n));
    }
    if (clutter) continue;
    ++checked;
    EXPECT_TRUE(found) << "fontconfig's " << cols[0] << " (" << cols[1] << ") is missing from the catalogue";
  }
  // Without this skip, a machine with nothing to compare would count as a pass.
  if (checked == 0) GTEST_SKIP() << "no font families on this machine besides the built-in ones";
}

}  // namespace
