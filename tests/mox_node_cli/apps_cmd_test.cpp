/*
 * Checks the text that lists the available programs: a fixed catalogue followed by a section on
 * the user's own programs found in a workspace. The workspace tests build a directory tree and
 * compare the scan and the listing with it, while the catalogue tests look only at the constant
 * text and the file name rule.
 */
#include "mox_node_cli/apps_cmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace Mox_node_cli;

class Workspace : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Removing the directory
    // first clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("mox-apps-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  fs::path root_;
};

// The workspace itself comes first, then apps, tools and scripts, which is not alphabetical.
// Within a directory names sort by byte value, so "Zeta.janet" precedes "alpha.mox". The directory
// dir.janet is left out although its name fits.
TEST_F(Workspace, ListsUserProgramsInDirectoryAndByteOrder) {
  touch("notes.md");
  touch("README.md");
  touch("Zeta.janet");
  touch("alpha.mox");
  touch("data.txt");
  fs::create_directories(root_ / "dir.janet");
  touch("apps/atop_3d.janet");  // a shipped program: the catalogue lists it already
  touch("apps/mine.janet");
  touch("scripts/b.janet");
  touch("tools/a.md");
  touch("tools/AGENTS.md");
  EXPECT_EQ(scan_user_programs(root_.string()),
            (std::vector<std::string>{"Zeta.janet", "alpha.mox", "notes.md", "apps/mine.janet", "tools/a.md", "scripts/b.janet"}));
}

TEST_F(Workspace, ListingEndsWithTheWorkspaceSection) {
  std::string empty = apps_listing(root_.string());
  // rfind with position 0 can match only at the start, so this checks that the listing begins with
  // the catalogue.
  EXPECT_EQ(empty.rfind(apps_catalogue_text(), 0), 0u);
  EXPECT_NE(empty.find("[5. Workspace User Programs in " + root_.string() + "]\n  (none found in ., apps/, tools/, or scripts/)\n"),
            std::string::npos);
  touch("apps/mine.janet");
  std::string one = apps_listing(root_.string());
  // The path is padded to 28 columns.
  EXPECT_NE(one.find("  apps/mine.janet" + std::string(28 - 15, ' ') +
                     "  @open:local:apps/mine.janet   @run:local:apps/mine.janet   (or `Run @<host> apps/mine.janet`)\n"),
            std::string::npos)
      << one;
}

// Every @token stands apart from what precedes it: a name wider than its column is not glued on.
TEST(AppsCatalogue, TokensAreSeparatedFromTheirNames) {
  const std::string& t = apps_catalogue_text();
  for (std::size_t at = t.find('@'); at != std::string::npos; at = t.find('@', at + 1)) {
    // Reading the byte before the token needs a position above 0, which holds because the text
    // opens with its title.
    const char before = t[at - 1];
    EXPECT_TRUE(before == ' ' || before == '(' || before == '[') << t.substr(t.rfind('\n', at) + 1, t.find('\n', at) - t.rfind('\n', at));
  }
  EXPECT_NE(t.find("  Janet for JavaScript developers @tutorial:janet-js\n"), std::string::npos) << t;
}

TEST(AppsCatalogue, FixedStructure) {
  const std::string& t = apps_catalogue_text();
  EXPECT_EQ(t.rfind("MOX Application, Game, Tool & Workspace Catalog\n" + std::string(47, '=') + "\n", 0), 0u);
  size_t s1 = t.find("[1. Games & Music Studio"), s2 = t.find("[2. System Monitors, 3D Visualizers, Dashboards & Developer Tools]"),
         s3 = t.find("[3. Interactive Courses & Tutorials (Live Reactive Notebooks)]"), s4 = t.find("[4. Remote Execution");
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, s3);
  EXPECT_LT(s3, s4);
  // npos is the largest size_t, so once the last heading is found, the strict order above proves
  // that the other three were found too.
  EXPECT_NE(s4, std::string::npos);
  for (const char* token : {"@play:platformer", "@play:portal", "@tracker", "@play:breakout", "@git", "@keyring", "@run:atop3d",
                            "@atop:local", "@run:tasks", "@mux:local", "@agent:local", "@settings", "@learn", "@tutorial:janet-js"})
    EXPECT_NE(t.find(token), std::string::npos) << token;
  EXPECT_TRUE(t.ends_with("\n\n\n"));
}

TEST(AppsCatalogue, UserProgramNames) {
  // Extensions count in either case. The names readme, claude and agents are refused with .md in
  // either case too, and "janet" without a dot has no extension.
  for (auto [name, want] : std::vector<std::pair<std::string, bool>>{
           {"a.janet", true}, {"B.MOX", true}, {"n.md", true}, {"readme.md", false}, {"Claude.md", false},
           {"agents.md", false}, {"x.txt", false}, {"janet", false}})
    EXPECT_EQ(is_user_prog(name), want) << name;
}

}  // namespace
