// The Font word's family and rescan forms over a real catalogue scanned from a tree of copied
// system fonts, with the recording window standing in for the GPU font slots.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_state.hpp"

namespace {

using namespace Session_state;
namespace fs = std::filesystem;
using Slot = Mox_native::FontSlot;

const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";

// Gives the session a private font tree and an in-memory settings store, so neither the user's
// settings nor other installed fonts affect the results. The process id in the path keeps parallel
// runs apart.
struct Fonts : ::testing::Test {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  Settings saved;
  int saves = 0;
  fs::path root = fs::temp_directory_path() / ("mox_session_fonts_" + std::to_string(getpid()));

  void SetUp() override {
    // Skips on machines without these fonts. TearDown still runs after a skip, and removing a tree
    // that was never created does no harm.
    for (const char* f : {"DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf", "DejaVuSerif.ttf"})
      if (!fs::exists(dejavu / f)) GTEST_SKIP() << dejavu / f << " is not installed";
    fs::create_directories(root / "mono");
    // Only the monospaced files are copied. The serif one is left out so that the rescan test can
    // add it later.
    for (const char* f : {"DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf"}) fs::copy_file(dejavu / f, root / "mono" / f);
    st.ops = &win.ops();
    st.win = win.handle();
    st.discover_fonts = [this] { return Workspace_cfg::discover_font_families({root.string()}, false); };
    st.settings_store.load = [this] { return saved; };
    // Keeps what was saved and counts the calls, so a test can tell "saved the same value" from
    // "not saved at all".
    st.settings_store.save = [this](const Settings& s) -> std::expected<void, std::string> {
      saved = s;
      ++saves;
      return {};
    };
  }
  void TearDown() override { fs::remove_all(root); }

  void font(std::string_view arg) { Session_commands::apply_font_command(st, arg); }
};

TEST_F(Fonts, FamilyLoadsItsFourFacesIntoTheRoleSlots) {
  const std::string regular = (root / "mono/DejaVuSansMono.ttf").string(), bold = (root / "mono/DejaVuSansMono-Bold.ttf").string();
  // The name is matched regardless of case and surrounding blanks, and its spaces stand for the
  // underscores of the id. The id, not the typed text, is what gets saved.
  font("family mono  dejavu sans mono ");
  EXPECT_EQ(st.status, "Mono / Code typeface → DejaVu Sans Mono");
  // No italic files: the italic faces fall back to the regular and bold ones.
  EXPECT_EQ(win.loaded_fonts, (std::vector<std::pair<Slot, std::string>>{
                                  {Slot::MONO, regular}, {Slot::MONO_BOLD, bold}, {Slot::MONO_ITALIC, regular},
                                  {Slot::MONO_BOLD_ITALIC, bold}}));
  EXPECT_EQ(saved.mono_family, "DejaVu_Sans_Mono");
  // The generation rises once for the whole family, not once for each of the four faces.
  EXPECT_EQ(st.font_generation, 1);

  // A built-in family by its id goes back to the compiled-in faces.
  win.loaded_fonts.clear();
  font("family sans IBM_Plex_Sans");
  EXPECT_EQ(st.status, "UI / Headings typeface → IBM Plex Sans (Built-in)");
  EXPECT_EQ(win.loaded_fonts, (std::vector<std::pair<Slot, std::string>>{
                                  {Slot::SANS, ":plex"}, {Slot::SANS_BOLD, ":plex"}, {Slot::SANS_ITALIC, ":plex"},
                                  {Slot::SANS_BOLD_ITALIC, ":plex"}}));
  EXPECT_EQ(saved.sans_family, "IBM_Plex_Sans");

  // A family of another role is taken when none of the asked role matches: its faces go to the
  // asked role's slots.
  win.loaded_fonts.clear();
  font("family prose DejaVu_Sans_Mono");
  ASSERT_EQ(win.loaded_fonts.size(), 4u);
  // The file is the monospaced one but the slot is SERIF: the requested role decides where the
  // faces go.
  EXPECT_EQ(win.loaded_fonts[0], (std::pair{Slot::SERIF, regular}));
  EXPECT_EQ(saved.prose_family, "DejaVu_Sans_Mono");
}

TEST_F(Fonts, RefusalsLeaveTheSlotsAlone) {
  struct Case {
    std::string arg, status;
  } cases[] = {
      {"family mono Nonesuch", "Font family not found: `Nonesuch`"},
      {"family bogus DejaVu_Sans_Mono", "Font family: expected role `mono`, `prose`, or `sans`"},
  };
  for (const auto& c : cases) {
    font(c.arg);
    EXPECT_EQ(st.status, c.status);
  }
  EXPECT_TRUE(win.loaded_fonts.empty());
  // Makes the window refuse the files, so the family is found but cannot be loaded.
  win.font_load_succeeds = false;
  font("family mono DejaVu_Sans_Mono");
  EXPECT_EQ(st.status, "Font: could not load family `DejaVu Sans Mono`");
  // A failed load must not count as a font change, and nothing may be saved, or the next start
  // would pick a family that does not load. The save count also covers the two refusals above.
  EXPECT_EQ(st.font_generation, 0);
  EXPECT_EQ(saves, 0);
}

TEST_F(Fonts, RescanSeesFilesAddedSinceTheFirstLookup) {
  // Fills the catalogue before the new file exists. The two monospaced files form a single family,
  // so the other three of the four do not come from the tree.
  font("rescan");
  EXPECT_EQ(st.status, "rescanned system font directories → 4 families");
  fs::create_directories(root / "serif");
  fs::copy_file(dejavu / "DejaVuSerif.ttf", root / "serif/DejaVuSerif.ttf");
  font("family prose DejaVu_Serif");  // the cached catalogue does not know it yet
  EXPECT_EQ(st.status, "Font family not found: `DejaVu_Serif`");
  font("rescan");
  EXPECT_EQ(st.status, "rescanned system font directories → 5 families");
  font("family prose DejaVu_Serif");
  EXPECT_EQ(st.status, "Prose / Notebook typeface → DejaVu Serif");
}

TEST_F(Fonts, WithoutAHookTheStandardRootsAreScanned) {
  const char* old = std::getenv("MOX_FONT_DIRS");
  // Copies the value, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> saved_dirs = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("MOX_FONT_DIRS", (root / "mono").c_str(), 1);
  st.discover_fonts = nullptr;
  auto cat = get_font_catalog(st);
  // The environment is restored before the first assertion. A failing ASSERT returns at once and
  // would otherwise leave the changed variable to later tests.
  if (saved_dirs) setenv("MOX_FONT_DIRS", saved_dirs->c_str(), 1);
  else unsetenv("MOX_FONT_DIRS");
  // A lower bound, since fonts installed on the machine may add families of their own.
  ASSERT_GE(cat.size(), 4u);
  EXPECT_EQ(cat[0].id, "IBM_Plex_Mono");
  EXPECT_TRUE(Workspace_cfg::find_font_family(cat, Font_role::Mono, "DejaVu_Sans_Mono"));
}

}  // namespace
