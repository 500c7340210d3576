/*
 * Covers the path rules, which work in two layers. The first only handles text: splitting,
 * collapsing dot segments, joining, and expressing a path relative to a root. The second looks at
 * the disk: it resolves a path below a workspace while refusing links and special files, and lists
 * directories. The text rules also take backslashes and drive letters, so both path styles are
 * checked on one platform. Since the tilde depends on the environment, tests that rely on it set
 * HOME first.
 */
#include "mox_node_srv/srv_common/host_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "srv_common_fixture.hpp"

using namespace Srv_common;
using srv_test::Env_guard;
using srv_test::Temp_dir;
namespace fs = std::filesystem;

TEST(HostPath, Segments) {
  // Backslashes separate like slashes, and empty and "." segments are dropped. The next check
  // shows that ".." and blanks survive this step, so trimming and collapsing are left to later
  // ones.
  EXPECT_EQ(raw_segments("a\\b//./c"), (Segments{"a", "b", "c"}));
  EXPECT_EQ(raw_segments(" a/../b"), (Segments{" a", "..", "b"}));
  // The first ".." cancels a and the second would climb above the start, which the strict form
  // refuses. The clamped form below stays at the start instead.
  EXPECT_EQ(normalize_rel_strict("a/../../b"), std::unexpected(std::string(msg_escapes_dotdot)));
  EXPECT_EQ(normalize_rel_strict("a/./b/../c"), (Segments{"a", "c"}));
  EXPECT_EQ(normalize_rel_clamped("../../x"), "x");
  EXPECT_EQ(normalize_rel_clamped(".."), ".");
  // The first ".." has nothing to cancel and counts as one step up. The second cancels a, the
  // third makes two steps up, and b is what remains.
  EXPECT_EQ(collapse_rel_segments({"..", "a", "..", "..", "b"}), (std::pair<int, Segments>{2, {"b"}}));
  // A drive is one letter and a colon, followed by the end of the text or a separator.
  for (auto [text, drive] : std::initializer_list<std::pair<const char*, bool>>{
           {"C:", true}, {"z:/x", true}, {"C:\\x", true}, {"C:foo", false}, {"1:/", false}, {"C", false}})
    EXPECT_EQ(is_win_drive_prefix(text), drive) << text;
}

TEST(HostPath, NormalizeTable) {
  Env_guard env;
  env.set("HOME", "/home/u");
  // Below a root or a drive, surplus ".." segments vanish, while a relative path keeps them:
  // "/a/../../b" gives "/b" but "a/../../b" gives "../b". The tilde is kept as long as the path
  // stays inside the home, and only climbing out of it puts in the real directory, so "~/../x"
  // becomes "/home/x".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  C:\\x\\..\\y ", "C:/y"}, {"C:", "C:/"}, {"C:/..", "C:/"},     {"/a/../../b", "/b"},
      {"/", "/"},                  {"a/../../b", "../b"}, {"./", "."},   {"", "."},
      {"~/a/./b/", "~/a/b"},        {"~/../x", "/home/x"}, {"~", "~"},  {"~/..", "/home"},
      {"a//b/", "a/b"},             {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host_path(c.in), c.out) << c.in;
  env.set("HOME", "C:\\Users\\u");
  // The home is C:/Users/u, and the two steps up remove u and Users.
  EXPECT_EQ(normalize_host_path("~/../../x"), "C:/x");
  env.set("HOME", "").set("USERPROFILE", std::nullopt);
  // With no home known there is nothing to climb into, so the ".." is dropped at the tilde.
  EXPECT_EQ(normalize_host_path("~/../x"), "~/x");
  EXPECT_EQ(normalize_host_path("~/.."), "~");
}

TEST(HostPath, JoinAndCanonicalize) {
  Env_guard env;
  env.set("HOME", "/home/u");
  // A second path that starts at the home replaces the base rather than being added to it.
  EXPECT_EQ(join_host_path("/srv", "~/x"), "~/x");
  EXPECT_EQ(join_host_path("/", "etc"), "/etc");
  EXPECT_EQ(join_host_path("", "a/b"), "a/b");
  EXPECT_EQ(join_host_path("/srv", ""), "/srv");
  EXPECT_EQ(join_host_path("/srv/a", "../b"), "/srv/b");
  EXPECT_EQ(canonicalize_against_root("/srv/ws", "/srv/ws/a/b"), "a/b");
  EXPECT_EQ(canonicalize_against_root("/srv/ws", "/srv/ws"), ".");
  EXPECT_EQ(canonicalize_against_root("/srv/ws", "/etc/x"), "/etc/x");
  // The root has to match whole segments; as plain text "/srv/ws" is a prefix of "/srv/wsx" too.
  EXPECT_EQ(canonicalize_against_root("/srv/ws", "/srv/wsx/y"), "/srv/wsx/y");
  EXPECT_EQ(canonicalize_against_root(".", " a/../b "), "b");
  EXPECT_EQ(canonicalize_against_root("/srv/ws", "sub/../c"), "c");
  EXPECT_EQ(canonicalize_against_root("/", "/etc"), "/etc");
  EXPECT_EQ(canonicalize_against_root("/home/u", "~/a"), "~/a");
  // The last argument expands the tilde before the comparison. Without it the path stays in tilde
  // form even though it lies below the root.
  EXPECT_EQ(canonicalize_against_root("/home/u", "~/a", true), "a");
}

// A real tree: /ws/dir/f, /ws/b, a link to a directory, a link to a file, a dangling link, a
// FIFO and a link loop.
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = tmp / "ws";
    srv_test::write_file(ws + "/dir/f", "f");
    srv_test::write_file(ws + "/b", "b");
    // Both good links lead to places inside the workspace, so a refusal is due to the link itself
    // and not to where it points.
    fs::create_symlink(ws + "/dir", ws + "/link");
    fs::create_symlink(ws + "/b", ws + "/filelink");
    fs::create_symlink(ws + "/nowhere", ws + "/dangling");
    // The link names itself, so following it would never reach a file.
    fs::create_symlink(ws + "/loop", ws + "/loop");
    ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
  }
  Temp_dir tmp;
  std::string ws;
};

TEST_F(Confined, RefusesEveryWayOut) {
  struct Case {
    std::string path;
    // When false, missing components are allowed, as for a file about to be created. It also
    // changes how a link in last place is reported: with the general link-or-special message when
    // false, and as access denied with its name when true.
    bool must_exist;
    std::string want;  // "=" prefix: resolved path below ws; else the message
  } cases[] = {
      {"/etc/passwd", false, std::string(msg_escapes_absolute)},
      {"\\x", false, std::string(msg_escapes_absolute)},
      {"C:/x", false, std::string(msg_escapes_absolute)},
      {"~", false, std::string(msg_escapes_absolute)},
      {"~/x", false, std::string(msg_escapes_absolute)},
      {"  /x", false, std::string(msg_escapes_absolute)},
      {"a/../../b", false, std::string(msg_escapes_dotdot)},
      {"a/../b", true, "=/b"},
      {"", true, "="},
      {".", false, "="},
      {"dir/f", true, "=/dir/f"},
      {"dir/new.txt", false, "=/dir/new.txt"},
      {"link/f", false, "access denied: link"},
      {"link", false, std::string(msg_link_or_special)},
      {"link", true, "access denied: link"},
      {"filelink", false, std::string(msg_link_or_special)},
      {"dangling", false, std::string(msg_link_or_special)},
      {"dangling", true, "access denied: dangling"},
      {"fifo", false, std::string(msg_link_or_special)},
      {"fifo/x", false, "access denied: fifo"},
      {"loop", false, std::string(msg_link_or_special)},
      {"loop/x", true, "access denied: loop"},
      {"missing", true, "not found: missing"},
      {"dir/missing/x", true, "not found: missing"},
      {"new/sub/file.txt", false, "=/new/sub/file.txt"},
      {"new/a:b", false, std::string(msg_invalid_component)},
      {"dir/a:b", false, std::string(msg_invalid_component)},
  };
  // A link or FIFO in the middle of a path is refused in both modes, and messages name the failing
  // component instead of the whole path: "dir/missing/x" reports "missing". Dot segments are
  // collapsed before the disk is looked at, so "a/../b" resolves although a does not exist.
  for (const auto& c : cases) {
    auto r = resolve_confined(ws, c.path, c.must_exist);
    if (c.want.starts_with("=")) {
      // A lone "=" leaves an empty remainder, so the expected result is the workspace itself.
      EXPECT_EQ(r, ws + c.want.substr(1)) << c.path;
    } else {
      EXPECT_EQ(r, std::unexpected(c.want)) << c.path << " must_exist=" << c.must_exist;
    }
  }
  EXPECT_FALSE(fs::exists(ws + "/new"));  // resolution touched nothing
}

TEST_F(Confined, HostFsPathInBothModes) {
  // The explicit length keeps the zero byte in the string; built from the bare literal it would
  // end after "a".
  EXPECT_EQ(resolve_host_fs_path(ws, false, std::string("a\0b", 3)), std::unexpected(std::string(msg_invalid_path)));
  EXPECT_EQ(resolve_host_fs_path(ws, false, std::string("a\0b", 3), true),
            std::unexpected(std::string(msg_invalid_path)));
  // The last argument turns confinement on. The same path is accepted without it, and comes back
  // with the link's name still in it rather than its target.
  EXPECT_EQ(resolve_host_fs_path(ws, true, "link/f", true), std::unexpected(std::string("access denied: link")));
  EXPECT_EQ(resolve_host_fs_path(ws, true, "link/f"), ws + "/link/f");
  EXPECT_EQ(resolve_host_fs_path(ws, true, " nope "), std::unexpected(std::string("not found: nope")));
  EXPECT_EQ(resolve_host_fs_path(ws, false, "/etc/../tmp"), "/tmp");
  srv_test::Cwd_guard cwd(tmp.path());
  // A relative root is taken from the working directory, and the result is absolute.
  EXPECT_EQ(resolve_host_fs_path("ws", true, "dir/f"), ws + "/dir/f");
  Env_guard env;
  env.set("HOME", ws);
  EXPECT_EQ(resolve_host_fs_path("/", true, "~/b"), ws + "/b");
}

TEST_F(Confined, DirectoryListingsSortAndHide) {
  srv_test::write_file(tmp / "l/b.txt", "12345");
  fs::create_directories(tmp / "l/a");
  fs::create_directories(tmp / "l/Z");
  fs::create_symlink(tmp / "l/none", tmp / "l/dangling");
  fs::create_symlink(tmp / "l/b.txt", tmp / "l/flink");
  ASSERT_EQ(::mkfifo((tmp / "l/fifo").c_str(), 0600), 0);
  auto plain = read_local_dir_entries(tmp / "l");
  ASSERT_TRUE(plain.has_value());
  // Directories come before files, and names sort by byte value, so "Z" precedes "a". Directory
  // sizes vary with the file system, so they are copied from the result. The link shows its
  // target's size, while the dangling link and the FIFO are left out.
  EXPECT_EQ(*plain, (std::vector<Dir_entry>{{"Z", true, plain->at(0).size},
                                            {"a", true, plain->at(1).size},
                                            {"b.txt", false, 5},
                                            {"flink", false, 5}}));
  auto confined = read_local_dir_entries(tmp / "l", true);
  ASSERT_TRUE(confined.has_value());
  // The two directories and b.txt remain: confined mode drops the working link as well.
  ASSERT_EQ(confined->size(), 3u);
  EXPECT_EQ(confined->at(2), (Dir_entry{"b.txt", false, 5}));
  // A tree asks for named pipes as well: listed among the files with their kind, never in confined mode.
  auto with_fifos = read_local_dir_entries(tmp / "l", false, Dir_specials::fifos);
  ASSERT_TRUE(with_fifos.has_value());
  EXPECT_EQ(*with_fifos, (std::vector<Dir_entry>{{"Z", true, plain->at(0).size},
                                                 {"a", true, plain->at(1).size},
                                                 {"b.txt", false, 5},
                                                 {"fifo", false, 0, "fifo"},
                                                 {"flink", false, 5}}));
  auto confined_fifos = read_local_dir_entries(tmp / "l", true, Dir_specials::fifos);
  ASSERT_TRUE(confined_fifos.has_value());
  EXPECT_EQ(confined_fifos->size(), 3u);
  // A missing directory is reported as an error, not as an empty list.
  EXPECT_FALSE(read_local_dir_entries(tmp / "absent").has_value());
}
