/*
 * Exercises file access below a root directory, first through the path checks and then through
 * node handles that are walked, opened, read, changed and closed. Each test gets a fresh temporary
 * tree, and what the handles do is checked through later handle calls and, for the rename, through
 * the ordinary file system.
 */
#include "mox_native_core/vfs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace nc = Mox_native_core;
namespace Vfs = Mox_native_core::Vfs;

namespace {

class VfsTree : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    char tmpl[] = "/tmp/mox-vfs-typed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directory(root / "dir");
    std::ofstream(root / "f") << "0123456789";
    // The target is relative, so it names the f beside the link, a file that exists; a refusal is
    // therefore due to the link itself.
    fs::create_symlink("f", root / "link");
  }
  void TearDown() override { fs::remove_all(root); }
};

}  // namespace

TEST_F(VfsTree, PathChecksGiveErrorKinds) {
  struct Case {
    std::string component;
    std::optional<nc::VfsError> want;
  };
  // The string with a NUL gets an explicit length, as a plain literal would stop at "f" and name
  // an existing file.
  const Case cases[] = {
      {"f", std::nullopt},          {"dir", std::nullopt},
      {"link", nc::VfsError::Eperm}, {"missing", nc::VfsError::Enoent},
      {"..", nc::VfsError::Einval}, {std::string("f\0x", 3), nc::VfsError::Einval},
  };
  for (const auto& c : cases) {
    const auto r = nc::vfs_probe_beneath(root.string(), c.component);
    if (c.want) {
      ASSERT_FALSE(r) << c.component;
      EXPECT_EQ(r.error(), *c.want) << c.component;
    } else {
      EXPECT_TRUE(r) << c.component;
    }
  }
  EXPECT_TRUE(nc::vfs_validate_component("a.txt"));
  EXPECT_EQ(nc::vfs_validate_component(std::string("a\0", 2)).error(), nc::VfsError::Einval);
  EXPECT_EQ(nc::vfs_validate_component("a/b").error(), nc::VfsError::Einval);
}

TEST_F(VfsTree, NodesThroughTheTypedLayer) {
  auto r = Vfs::open_root(root.string(), false);
  ASSERT_TRUE(r);
  auto& [dir, st] = *r;
  EXPECT_TRUE(st.is_dir);
  auto f = Vfs::walk_step(dir, "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second.size, 10);
  EXPECT_EQ(Vfs::walk_step(dir, "link").error(), 1);
  EXPECT_EQ(Vfs::walk_step(dir, std::string("f\0", 2)).error(), 22);
  Vfs::Node& file = f->first;
  ASSERT_TRUE(Vfs::open_node(file, Vfs::read | Vfs::write));
  EXPECT_EQ(Vfs::pread(file, 0, 0).value(), "");
  EXPECT_EQ(Vfs::pread(file, 2, 3).value(), "234");
  // The file holds ten bytes, so writing at offset 10 appends and the size becomes 12.
  EXPECT_EQ(Vfs::pwrite(file, 10, "ab").value(), 2u);
  ASSERT_TRUE(Vfs::wstat(file, 0600, std::nullopt));
  auto s = Vfs::stat(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 12);
  EXPECT_EQ(s->mode, 0600);
  // An absent argument leaves that attribute alone: the call above set only the mode, this one
  // only cuts the size to 4. The read of 100 bytes then returns the four that remain.
  ASSERT_TRUE(Vfs::wstat(file, std::nullopt, 4));
  EXPECT_EQ(Vfs::pread(file, 0, 100).value(), "0123");

  auto sub = Vfs::walk_step(dir, "dir");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(Vfs::open_node(sub->first, Vfs::read));
  EXPECT_EQ(Vfs::pread(sub->first, 0, 0).error(), 21);
  // The clone has to be taken before create, which turns the node from the directory into the new
  // file. The directory can then still be listed through kept.
  auto kept = Vfs::clone(sub->first);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(Vfs::create(sub->first, "new.txt", 0, Vfs::write | Vfs::excl, false));
  EXPECT_EQ(Vfs::pwrite(sub->first, 0, "x").value(), 1u);
  ASSERT_TRUE(Vfs::rename(sub->first, dir, "moved.txt"));
  EXPECT_TRUE(fs::exists(root / "moved.txt"));
  auto listing = Vfs::readdir(*kept);
  ASSERT_TRUE(listing);
  // The rename moved the only entry up to the root, so the directory is empty again.
  EXPECT_TRUE(listing->empty());
  ASSERT_TRUE(Vfs::remove(sub->first));

  // A closed handle answers 9 without reaching the file.
  Vfs::close(file);
  Vfs::close(file);
  EXPECT_EQ(Vfs::pread(file, 0, 1).error(), 9);
  EXPECT_EQ(Vfs::stat(file).error(), 9);
  EXPECT_EQ(Vfs::open_root((root / "missing").string(), false).error(), 2);
}
