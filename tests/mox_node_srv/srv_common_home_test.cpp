/*
 * Checks the text rules for badges and themes, and how the home directory and the socket addresses
 * are found. Discovery takes an explicit value first, then an environment variable, then a marker
 * file in the start directory or one above it; the desktop socket alone has a cache file as a
 * further source. Blank values count as missing at these steps, and a marker that fails a check is
 * passed over so that the search goes on. The results depend on process-wide environment variables
 * and the working directory, so the tests set those they rely on through guards.
 */
#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_node_srv/srv_common/home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "srv_common_fixture.hpp"

using namespace Srv_common;
using Panel_ipc::PanelMode;
using srv_test::Env_guard;
using srv_test::Temp_dir;

// Case and outer blanks do not matter, and blank text means Editor. Text that matches no alias
// becomes Other but keeps its wording in capitals, as "Shm 60fps" does.
TEST(Badge, ParsesAliasesAndCarriesOtherTextUpperCased) {
  struct Case {
    const char* text;
    Badge_kind kind;
    const char* canonical;
  } cases[] = {
      {" dir ", Badge_kind::Tree, "TREE"},        {"", Badge_kind::Editor, "EDITOR"},
      {"text", Badge_kind::Editor, "EDITOR"},     {"File", Badge_kind::Editor, "EDITOR"},
      {"agent", Badge_kind::Ai_agent, "AI AGENT"}, {"ai agent", Badge_kind::Ai_agent, "AI AGENT"},
      {"Janet UI", Badge_kind::Janet_ui, "JANET UI"}, {"shm client", Badge_kind::Shm_client, "SHM CLIENT"},
      {"coach", Badge_kind::Coach, "COACH"},      {"Shm 60fps", Badge_kind::Other, "SHM 60FPS"},
  };
  for (const auto& c : cases) {
    Badge b = of_badge(c.text);
    EXPECT_EQ(b.kind, c.kind) << c.text;
    EXPECT_EQ(to_badge(b), c.canonical) << c.text;
  }
  EXPECT_TRUE(supports_live(of_badge("janet")));
  EXPECT_FALSE(supports_live(of_badge("diagram")));
  EXPECT_FALSE(supports_live(of_badge("whatever")));
}

TEST(Badge, DefaultWrapFollowsModeAndBadge) {
  // Directory mode refuses whatever the badge is. In the other modes the badge decides, after its
  // aliases are resolved, so "dir" is refused as a tree.
  EXPECT_FALSE(allows_default_wrap(PanelMode::Dir, "EDITOR"));
  EXPECT_FALSE(allows_default_wrap(PanelMode::Prose, "SETTINGS"));
  EXPECT_FALSE(allows_default_wrap(PanelMode::Mono, "dir"));
  EXPECT_TRUE(allows_default_wrap(PanelMode::Prose, "GAME"));
  EXPECT_TRUE(allows_default_wrap(PanelMode::Prose, "SHM 60FPS"));
}

TEST(Theme, NamesAndEnvironmentDefault) {
  EXPECT_EQ(parse_hollin_theme(" G10 "), Theme::Light);
  EXPECT_EQ(parse_hollin_theme("day"), Theme::Light);
  // The name is matched whole: "g100" is dark although it begins with the light "g10".
  EXPECT_EQ(parse_hollin_theme("g100"), Theme::Dark);
  EXPECT_EQ(parse_hollin_theme("dark"), Theme::Dark);
  EXPECT_EQ(theme_name(Theme::Light), "light");
  Env_guard env;
  env.set("MOX_THEME", " white ");
  EXPECT_EQ(default_hollin_theme(), Theme::Light);
  // A blank variable counts as not set and leaves the dark default.
  env.set("MOX_THEME", "  ");
  EXPECT_EQ(default_hollin_theme(), Theme::Dark);
}

TEST(Home, HomesAndTildeExpansion) {
  Env_guard env;
  // An empty HOME counts as missing and the lookup moves on to USERPROFILE, so with that unset
  // there is no home and the tilde stays as written.
  env.set("HOME", "").set("USERPROFILE", std::nullopt).set("MOX_HOME", std::nullopt);
  EXPECT_EQ(user_home_dir(), std::nullopt);
  EXPECT_EQ(mox_home_dir(), std::nullopt);
  EXPECT_EQ(expand_home_path("~"), "~");
  EXPECT_EQ(expand_home_path("~/x"), "~/x");
  env.set("MOX_HOME", "  /srv/m  ");
  EXPECT_EQ(mox_home_dir(), "/srv/m");
  // Unlike HOME, USERPROFILE is taken even when it is empty, so the result is an empty string and
  // not nullopt.
  env.set("USERPROFILE", "");
  EXPECT_EQ(user_home_dir(), "");
  env.set("HOME", "/home/u").set("MOX_HOME", std::nullopt);
  EXPECT_EQ(mox_home_dir(), "/home/u/.mox");
  EXPECT_EQ(expand_home_path("  ~/a/b "), "/home/u/a/b");
  EXPECT_EQ(expand_home_path("~"), "/home/u");
  // Only a bare tilde or one followed by a slash is expanded; another user's home is left alone.
  EXPECT_EQ(expand_home_path("~bob/x"), "~bob/x");
}

TEST(Home, Blake3HexPrefixes) {
  const std::string empty_digest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  // The first argument counts hex digits, not bytes. Without it the full 64 come back, and 100 is
  // cut down to those 64.
  EXPECT_EQ(blake3_hex(std::nullopt, ""), empty_digest);
  EXPECT_EQ(blake3_hex(16, ""), empty_digest.substr(0, 16));
  EXPECT_EQ(blake3_hex(100, ""), empty_digest);
  EXPECT_EQ(blake3_hex(0, "x"), "");
}

TEST(Home, TextOperationsAndReadme) {
  EXPECT_TRUE(is_janet_filename(" A.JANET "));
  EXPECT_TRUE(is_janet_filename(".janet"));
  EXPECT_FALSE(is_janet_filename("a.janet.txt"));
  // Lines of blanks are passed over, and the line found is trimmed.
  EXPECT_EQ(first_nonempty_line("\n  \n  x  \ny"), "x");
  EXPECT_EQ(first_nonempty_line(""), "");
  EXPECT_EQ(first_nonempty_line(" \n\t"), "");
  // The text is pinned by its exact size, so an edit to the readme has to change this number too.
  EXPECT_EQ(node_home_readme.size(), 508u);
  EXPECT_TRUE(node_home_readme.starts_with("# MOX Node Home (`~/.mox/`)\n\n"));
  EXPECT_TRUE(node_home_readme.ends_with("your custom edits are preserved.\n"));
}

class Discovery : public ::testing::Test {
 protected:
  // Variables inherited from the caller's session would win over the markers, so they are removed.
  // The cache directory and HOME point into the temporary tree to keep a real cache file out of
  // the results.
  void SetUp() override {
    env.set("MOX_SOCK", std::nullopt).set("MOX_CTL_SOCK", std::nullopt).set("MOX_REMOTE", std::nullopt);
    env.set("MOX_MUX_DIR", tmp / "mux").set("HOME", tmp / "home");
  }
  // The mode is set after the write, so the umask has no say in it. Calling this again for the
  // same marker replaces both its text and its mode.
  void marker(const std::string& dir, const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string p = tmp / (dir + "/" + name);
    srv_test::write_file(p, content);
    ::chmod(p.c_str(), mode);
  }
  Temp_dir tmp;
  Env_guard env;
};

TEST_F(Discovery, MarkersAreFoundUpwardsWithinFiveDirectories) {
  std::filesystem::create_directories(tmp / "a/b/c/d/e/f/g");
  marker("a/b", ".mox_sock", "  /run/ui.sock \n");
  EXPECT_EQ(discover_mox_sock(std::nullopt, tmp / "a/b/c/d"), "/run/ui.sock");
  // The start directory counts as the first: f, e, d, c and then b, where the marker lies.
  // Starting from g makes b the sixth, which is out of reach.
  EXPECT_EQ(discover_marker_upwards(".mox_sock", tmp / "a/b/c/d/e/f"), "/run/ui.sock");  // the fifth
  EXPECT_EQ(discover_marker_upwards(".mox_sock", tmp / "a/b/c/d/e/f/g"), std::nullopt);  // the sixth
  // A blank marker is skipped and the search goes on upward.
  marker("a/b/c", ".mox_sock", " \n\t ");
  EXPECT_EQ(discover_mox_sock(std::nullopt, tmp / "a/b/c"), "/run/ui.sock");
  // Relative start directories and the default root are taken from the working directory.
  srv_test::Cwd_guard cwd(tmp / "a/b/c/d");
  EXPECT_EQ(discover_mox_sock(), "/run/ui.sock");
  // The relative "e" becomes a/b/c/d/e, and the search climbs past the blank marker in c to the
  // one in b.
  EXPECT_EQ(discover_marker_upwards(".mox_sock", "e"), "/run/ui.sock");
}

TEST_F(Discovery, OnlyTheFirst512BytesCount) {
  // The file holds 516 bytes. The surplus is dropped without an error, and the cut text is still
  // returned.
  marker("w", ".mox_ctl", std::string(512, 'a') + "TAIL");
  EXPECT_EQ(discover_mox_ctl(std::nullopt, tmp / "w"), std::string(512, 'a'));
}

TEST_F(Discovery, ExplicitThenEnvironmentThenMarker) {
  marker("w", ".mox_remote", "marker-remote");
  // An explicit value of blanks is treated as none given. Once the variable is set it wins over
  // the marker, and a real explicit value wins over both.
  EXPECT_EQ(discover_mox_remote("   ", tmp / "w"), "marker-remote");
  env.set("MOX_REMOTE", " env-remote ");
  EXPECT_EQ(discover_mox_remote("   ", tmp / "w"), "env-remote");
  EXPECT_EQ(discover_mox_remote(" given ", tmp / "w"), "given");
}

TEST_F(Discovery, MarkersNotOwnedOrWritableByOthersAreSkipped) {
  std::filesystem::create_directories(tmp / "up/down");
  marker("up", ".mox_sock", "/good.sock");
  // The modes allow writing by the group, by others, and by both. In each round the nearer marker
  // is passed over and the one in the parent directory is returned.
  for (mode_t bad : {0620, 0602, 0666}) {
    marker("up/down", ".mox_sock", "/evil.sock", bad);
    EXPECT_EQ(discover_mox_sock(std::nullopt, tmp / "up/down"), "/good.sock") << std::oct << bad;
  }
  // A link is no marker, even to an acceptable file.
  std::filesystem::remove(tmp / "up/down/.mox_sock");
  marker("elsewhere", "target", "/linked.sock");
  // The target has the owner and mode of a good marker, so being a link is the only reason left to
  // skip it.
  std::filesystem::create_symlink(tmp / "elsewhere/target", tmp / "up/down/.mox_sock");
  EXPECT_EQ(discover_mox_sock(std::nullopt, tmp / "up/down"), "/good.sock");
  // A directory of the marker's name is skipped too.
  std::filesystem::remove(tmp / "up/down/.mox_sock");
  std::filesystem::create_directory(tmp / "up/down/.mox_sock");
  EXPECT_EQ(discover_mox_sock(std::nullopt, tmp / "up/down"), "/good.sock");
}

TEST_F(Discovery, MarkerOwnedByAnotherUserIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  std::filesystem::create_directories(tmp / "up/down");
  marker("up", ".mox_ctl", "/good.ctl");
  marker("up/down", ".mox_ctl", "/foreign.ctl");
  // The mode stays 0600, so the owner is the one thing that differs from an accepted marker.
  ASSERT_EQ(::chown((tmp / "up/down/.mox_ctl").c_str(), 65534, 65534), 0);
  EXPECT_EQ(discover_mox_ctl(std::nullopt, tmp / "up/down"), "/good.ctl");
}

TEST_F(Discovery, CacheFileOnlyForTheDesktopSocketAndOnlyWhenItsPathExists) {
  std::filesystem::create_directories(tmp / "empty");
  EXPECT_EQ(ui_addr_cache_file(), tmp / "mux/last-ui.addr");
  marker("mux", "last-ui.addr", tmp / "missing.sock");
  // The cached path names nothing on disk, so the cache entry is ignored.
  EXPECT_EQ(discover_mox_sock(std::nullopt, tmp / "empty"), std::nullopt);
  // An ordinary empty file will do, since the path only has to exist and need not be a socket.
  srv_test::write_file(tmp / "present.sock", "");
  marker("mux", "last-ui.addr", (tmp / "present.sock") + "\n");
  EXPECT_EQ(discover_mox_sock(std::nullopt, tmp / "empty"), tmp / "present.sock");
  // The cache file is in place and valid here, yet the control socket lookup does not use it.
  EXPECT_EQ(discover_mox_ctl(std::nullopt, tmp / "empty"), std::nullopt);
  env.set("MOX_MUX_DIR", " ");
  EXPECT_EQ(ui_addr_cache_file(), tmp / "home/.cache/mox/mux/last-ui.addr");
}
