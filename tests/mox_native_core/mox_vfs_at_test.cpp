/*
 * Exercises the mox_vfs C API against a real temporary directory tree and checks that a peer's
 * path components cannot lead outside the chosen root. Tests open a root node, step from it one
 * component at a time, then open, read, write, create, rename or remove through the node they
 * reach. Results are compared as negative Linux errno numbers, with 0 for success. The fixture
 * builds a fresh tree for each test, and nodes are closed by a smart pointer. The last tests fork,
 * because a seccomp filter or a mount namespace must not touch the test process itself.
 */
#include "mox_native_core/mox_vfs_at.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// unique_ptr does not call its deleter for a null pointer, so a Node from a refused walk is simply
// empty.
struct Node_deleter {
  void operator()(mox_vfs_node* n) const { mox_vfs_close(n); }
};
using Node = std::unique_ptr<mox_vfs_node, Node_deleter>;

// The temporary stream is flushed and closed at the end of the statement, so the next line already
// sees the full content. An existing file is truncated first.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A real tree with every kind of thing a peer could try to reach through:
//   root/file.txt, root/sub/inner.txt, links to inside, outside, nowhere and themselves,
//   a link to a directory, a FIFO, a socket and names the protocol cannot carry.
class ConfinedTree : public ::testing::Test {
 protected:
  // outside is a sibling of root under base, so reaching it means leaving the root, while one
  // removal of base cleans up both.
  fs::path base, root, outside;
  // Stays -1 until the socket exists; gtest runs TearDown even when an ASSERT ends SetUp early.
  int sock_fd = -1;

  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/mox-vfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    write_file(root / "file.txt", "hello");
    write_file(root / "sub" / "inner.txt", "inner");
    write_file(outside / "secret", "secret");
    // A relative link target is resolved from the link's own directory, so this one stays inside
    // the root and yet the walk is expected to refuse it.
    fs::create_symlink("file.txt", root / "link_inner");
    fs::create_symlink(outside / "secret", root / "link_outer");
    fs::create_symlink("nowhere", root / "dangling");
    fs::create_symlink("loop", root / "loop");
    fs::create_directory_symlink("sub", root / "sub_link");
    fs::create_directory_symlink(outside, root / "escape");
    // Nobody holds the other end of this pipe, so a plain blocking open of it would hang the test.
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    write_file(root / "a:b", "colon");
    write_file(root / "a\\b", "backslash");
    sock_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string sp = (root / "sock").string();
    // The copy includes the terminating zero and needs the path to fit sun_path, 108 bytes on
    // Linux. With the template above it takes 30: 19 for the directory, 10 for "/root/sock" and
    // the zero.
    memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
    ASSERT_EQ(bind(sock_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  // remove_all deletes links themselves without following them, so neither the loop nor the links
  // to outside matter here.
  void TearDown() override {
    if (sock_fd >= 0) close(sock_fd);
    fs::remove_all(base);
  }

  // EXPECT is used since ASSERT needs a void function; on failure the caller gets an empty Node,
  // which tests can check with ASSERT_TRUE.
  Node open_root() {
    mox_vfs_node* n = nullptr;
    mox_vfs_stat_t st{};
    EXPECT_EQ(mox_vfs_open_root(root.c_str(), 0, &n, &st), 0);
    return Node(n);
  }
  // A refused step gives an empty Node, and the reason is only available through code.
  Node walk(const Node& dir, const char* name, int* code = nullptr) {
    mox_vfs_node* n = nullptr;
    mox_vfs_stat_t st{};
    const int r = mox_vfs_walk_step(dir.get(), name, &n, &st);
    if (code) *code = r;
    return Node(n);
  }
};

// Expected codes: -1 is EPERM for something that exists but must not be reached, -2 is ENOENT, and
// -22 is EINVAL for a name that is not a single valid component.
struct Reach {
  const char* name;
  int code;
};

// What a single component may reach beneath the root: the same answer for the walk and
// the probe, whichever way the kernel resolves it.
const Reach reach_cases[] = {
    {"file.txt", 0},    {"sub", 0},       {"missing", -2},  {"link_inner", -1}, {"link_outer", -1},
    {"dangling", -1},   {"loop", -1},     {"sub_link", -1}, {"escape", -1},     {"fifo", -1},
    {"..", -22},        {".", -22},       {"sub/inner.txt", -22}, {"/etc", -22}, {"", -22},
};

}  // namespace

TEST(VfsAt, ValidateComponent) {
  struct Case {
    // A std::string with explicit length, because one case has a zero byte in the middle: "a\0b"
    // must arrive as 3 bytes, not as "a".
    std::string name;
    int code;
  };
  const Case cases[] = {
      {"", -22},           {".", -22},          {"..", -22},          {"a/b", -22},
      {"a:b", -22},        {"a\\b", -22},       {std::string("a\0b", 3), -22},
      {std::string(256, 'n'), -22},             {"...", 0},           {"-", 0},
      {std::string(255, 'n'), 0},               {"caf\xc3\xa9", 0},   {".hidden", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mox_vfs_validate_component(c.name.data(), c.name.size()), c.code) << c.name;
  EXPECT_EQ(mox_vfs_validate_component(nullptr, 3), -22);
}

TEST_F(ConfinedTree, WalkAndProbeStayBeneathTheRoot) {
  Node r = open_root();
  ASSERT_TRUE(r);
  for (const auto& c : reach_cases) {
    int code = 99;
    Node child = walk(r, c.name, &code);
    EXPECT_EQ(code, c.code) << "walk " << c.name;
    // Success and a node go together: no refused step may hand one out.
    EXPECT_EQ(bool(child), c.code == 0) << c.name;
    EXPECT_EQ(mox_vfs_probe_beneath(root.c_str(), c.name), c.code) << "probe " << c.name;
  }
  // The root path itself may go through links; a missing root reads as not found.
  EXPECT_EQ(mox_vfs_probe_beneath((root / "sub_link").c_str(), "inner.txt"), 0);
  EXPECT_EQ(mox_vfs_probe_beneath((base / "none").c_str(), "x"), -2);
  EXPECT_EQ(mox_vfs_probe_beneath(nullptr, "x"), -22);

  // A walked file is not a directory to walk from.
  Node f = walk(r, "file.txt");
  int code = 0;
  walk(f, "x", &code);
  // ENOTDIR, although "x" does not exist either: the kind of the starting node is what counts.
  EXPECT_EQ(code, -20);
}

TEST_F(ConfinedTree, OpenRootKinds) {
  mox_vfs_node* n = nullptr;
  mox_vfs_stat_t st{};
  // The second argument decides whether a regular file may be the root: with 0 it is ENOTDIR, with
  // 1 it is accepted, though a pipe is still refused below.
  EXPECT_EQ(mox_vfs_open_root((root / "file.txt").c_str(), 0, &n, &st), -20);
  ASSERT_EQ(mox_vfs_open_root((root / "file.txt").c_str(), 1, &n, &st), 0);
  EXPECT_EQ(st.is_dir, 0);
  EXPECT_EQ(st.size, 5);
  // Takes ownership before n is passed as an output again further down; otherwise this node would
  // leak.
  Node file_root(n);
  // A root has no parent: it cannot be opened for writing, removed or moved.
  EXPECT_EQ(mox_vfs_open(file_root.get(), MOX_VFS_WRITE, &st), -1);
  EXPECT_EQ(mox_vfs_remove(file_root.get()), -1);
  Node r = open_root();
  EXPECT_EQ(mox_vfs_rename(r.get(), r.get(), "x"), -1);
  EXPECT_EQ(mox_vfs_remove(r.get()), -1);
  EXPECT_EQ(mox_vfs_open_root((root / "fifo").c_str(), 1, &n, &st), -1);
  EXPECT_EQ(mox_vfs_open_root((base / "none").c_str(), 0, &n, &st), -2);
}

TEST_F(ConfinedTree, ReadAndWriteThroughNodes) {
  Node r = open_root();
  Node f = walk(r, "file.txt");
  ASSERT_TRUE(f);
  char buf[16];
  size_t n = 99;
  mox_vfs_stat_t st{};
  // EBADF: walking to a file names it but does not make it readable; that takes an explicit open.
  EXPECT_EQ(mox_vfs_pread(f.get(), 0, buf, sizeof buf, &n), -9) << "not opened yet";
  ASSERT_EQ(mox_vfs_open(f.get(), MOX_VFS_READ, &st), 0);
  // This failed open must not disturb the earlier one, as the reads below still rely on it.
  EXPECT_EQ(mox_vfs_open(f.get(), MOX_VFS_DIR, &st), -20);
  EXPECT_EQ(mox_vfs_pread(f.get(), -1, buf, sizeof buf, &n), -22);
  EXPECT_EQ(mox_vfs_pread(f.get(), 0, buf, 0, &n), 0);
  EXPECT_EQ(n, 0u);
  // Offset 1 of the 5 bytes "hello" leaves 4, so a short count is a success and n tells how much
  // of buf is valid.
  ASSERT_EQ(mox_vfs_pread(f.get(), 1, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "ello");
  ASSERT_EQ(mox_vfs_pread(f.get(), 5, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0u) << "end of file";
  EXPECT_EQ(mox_vfs_pwrite(f.get(), 0, "x", 1, &n), -9) << "opened for reading only";

  ASSERT_EQ(mox_vfs_open(f.get(), MOX_VFS_WRITE | MOX_VFS_TRUNC, &st), 0);
  EXPECT_EQ(st.size, 0);
  // The file is empty after truncation, so writing 3 bytes at offset 3 leaves a hole in bytes 0 to
  // 2 and gives size 6.
  ASSERT_EQ(mox_vfs_pwrite(f.get(), 3, "abc", 3, &n), 0);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(mox_vfs_stat(f.get(), &st), 0);
  EXPECT_EQ(st.size, 6);
  // The version is the modification time in whole seconds: 7900000000 ns would give 7.
  EXPECT_EQ(st.version, uint32_t(st.mtime_ns / 1000000000));
  // Each value follows a flag that says whether to apply it: mode 0640 and length 2 are both set
  // here, cutting the file from 6 bytes to 2.
  ASSERT_EQ(mox_vfs_wstat(f.get(), 1, 0640, 1, 2), 0);
  ASSERT_EQ(mox_vfs_stat(f.get(), &st), 0);
  EXPECT_EQ(st.size, 2);
  EXPECT_EQ(st.mode, 0640u);
  // Only the length is applied here, and a negative one is EINVAL.
  EXPECT_EQ(mox_vfs_wstat(f.get(), 0, 0, 1, -1), -22);

  Node d = walk(r, "sub");
  ASSERT_EQ(mox_vfs_open(d.get(), MOX_VFS_READ, &st), 0);
  // Directories report size 0, whatever size the filesystem gives them.
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(st.is_dir, 1);
  // EISDIR: a directory may be opened for reading, but its content comes from the listing call,
  // not from pread.
  EXPECT_EQ(mox_vfs_pread(d.get(), 0, buf, sizeof buf, &n), -21);
  EXPECT_EQ(mox_vfs_open(d.get(), MOX_VFS_WRITE, &st), -21);
  EXPECT_EQ(mox_vfs_wstat(d.get(), 0, 0, 1, 0), -21);
}

TEST_F(ConfinedTree, AFileSwappedAfterTheWalkIsNotOpenedForWriting) {
  Node r = open_root();
  Node f = walk(r, "file.txt");
  ASSERT_TRUE(f);
  mox_vfs_stat_t before{}, after{};
  ASSERT_EQ(mox_vfs_stat(f.get(), &before), 0);
  write_file(root / "other", "other");
  // rename puts a different inode under the name the node was walked to, so reopening by name
  // would reach the wrong file.
  fs::rename(root / "other", root / "file.txt");
  EXPECT_EQ(mox_vfs_open(f.get(), MOX_VFS_WRITE, &after), -1);
  // The refused open must leave the node on the file first walked to, which is why the identity is
  // compared with the one taken before the swap.
  ASSERT_EQ(mox_vfs_stat(f.get(), &after), 0);
  EXPECT_EQ(after.path_id, before.path_id) << "the node is unchanged";
  // A link put in its place is refused as well.
  Node g = walk(r, "file.txt");
  // g was walked to the replacement file, so the swap to a link happens after its walk too.
  fs::remove(root / "file.txt");
  fs::create_symlink(outside / "secret", root / "file.txt");
  EXPECT_EQ(mox_vfs_open(g.get(), MOX_VFS_WRITE, &after), -1);
  // Reading the target back shows that the refused open did not truncate it through the link.
  std::ifstream in(outside / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
}

TEST_F(ConfinedTree, CreateFilesAndDirectories) {
  Node r = open_root();
  mox_vfs_node* raw = nullptr;
  mox_vfs_stat_t st{};
  struct Case {
    const char* name;
    int mode;
    int is_dir;
    int code;
  };
  const Case cases[] = {
      {"sub", MOX_VFS_READ, 1, 0},                    // an existing directory is accepted
      {"sub", MOX_VFS_READ | MOX_VFS_EXCL, 1, -17},
      {"file.txt", MOX_VFS_WRITE | MOX_VFS_EXCL, 0, -17},
      {"link_outer", MOX_VFS_WRITE, 0, -1},           // never created through a link
      {"escape", MOX_VFS_READ, 1, -1},
      {"fifo", MOX_VFS_WRITE, 0, -5},                 // no reader: refused, never blocks
      {"sub", MOX_VFS_WRITE, 0, -21},
      {"..", MOX_VFS_WRITE, 0, -22},
  };
  for (const auto& c : cases) {
    // A successful create turns the node passed in into the created one, so each case works on a
    // clone and r stays the root.
    ASSERT_EQ(mox_vfs_clone(r.get(), &raw), 0);
    Node d(raw);
    EXPECT_EQ(mox_vfs_create(d.get(), c.name, 0, c.mode, c.is_dir, &st), c.code) << c.name;
  }
  // The link_outer case lacks the exclusive bit, so following the link would have truncated this
  // file.
  std::ifstream in(outside / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");

  // Without the exclusive bit an existing file is truncated; the node becomes the file's.
  ASSERT_EQ(mox_vfs_clone(r.get(), &raw), 0);
  Node f(raw);
  ASSERT_EQ(mox_vfs_create(f.get(), "file.txt", 0600, MOX_VFS_WRITE, 0, &st), 0);
  EXPECT_EQ(st.size, 0);
  size_t n = 0;
  ASSERT_EQ(mox_vfs_pwrite(f.get(), 0, "new", 3, &n), 0);
  EXPECT_EQ(fs::file_size(root / "file.txt"), 3u);

  ASSERT_EQ(mox_vfs_clone(r.get(), &raw), 0);
  Node nd(raw);
  ASSERT_EQ(mox_vfs_create(nd.get(), "made", 0, MOX_VFS_READ, 1, &st), 0);
  EXPECT_EQ(st.is_dir, 1);
  // nd became the directory "made" in the call before, so this name is created inside it, and nd
  // then becomes the file.
  ASSERT_EQ(mox_vfs_create(nd.get(), "deep.txt", 0604, MOX_VFS_WRITE | MOX_VFS_EXCL, 0, &st), 0);
  EXPECT_TRUE(fs::exists(root / "made" / "deep.txt"));
  // Removes deep.txt and not "made", since the node has moved on to the file.
  ASSERT_EQ(mox_vfs_remove(nd.get()), 0);
  EXPECT_FALSE(fs::exists(root / "made" / "deep.txt"));
}

// Links, the pipe and the socket are only named, marked as what they are; no stat of theirs is
// given, and nothing follows a link.
TEST_F(ConfinedTree, ListingShowsOnlyFilesAndDirectories) {
  Node r = open_root();
  for (int pass = 0; pass < 2; ++pass) {  // every listing starts at the beginning
    mox_vfs_dirent_t* entries = nullptr;
    size_t count = 0;
    ASSERT_EQ(mox_vfs_readdir(r.get(), &entries, &count), 0);
    std::set<std::string> names, links, others;
    for (size_t i = 0; i < count; ++i) {
      // Entries that are not served still appear by name, but with an empty stat, so their size
      // must read 0.
      if (entries[i].unlisted != MOX_VFS_LISTED) {
        (entries[i].unlisted == MOX_VFS_UNLISTED_SYMLINK ? links : others).insert(entries[i].name);
        EXPECT_EQ(entries[i].st.size, 0) << entries[i].name;
        continue;
      }
      names.insert(entries[i].name);
      if (std::string(entries[i].name) == "sub") {
        EXPECT_EQ(entries[i].st.size, 0);
      }
      if (std::string(entries[i].name) == "file.txt") {
        EXPECT_EQ(entries[i].st.size, 5);
      }
    }
    // The caller owns the array and releases it with free; the names were copied into the sets
    // before this.
    free(entries);
    // Comparing whole sets also shows that "a:b" and "a\b" are not given as listed entries.
    EXPECT_EQ(names, (std::set<std::string>{"file.txt", "sub"}));
    EXPECT_EQ(links, (std::set<std::string>{"link_inner", "link_outer", "dangling", "loop", "sub_link", "escape"}));
    EXPECT_TRUE(others.contains("fifo"));
  }
  Node f = walk(r, "file.txt");
  mox_vfs_dirent_t* entries = nullptr;
  size_t count = 0;
  EXPECT_EQ(mox_vfs_readdir(f.get(), &entries, &count), -20);

  // Many entries make the array grow.
  for (int i = 0; i < 100; ++i) write_file(root / "sub" / ("f" + std::to_string(i)), "");
  Node sub = walk(r, "sub");
  ASSERT_EQ(mox_vfs_readdir(sub.get(), &entries, &count), 0);
  // 100 new files plus inner.txt, which SetUp put there.
  EXPECT_EQ(count, 101u);
  free(entries);
}

TEST_F(ConfinedTree, RenameMovesTheNodeWithItsFile) {
  Node r = open_root();
  Node sub = walk(r, "sub");
  Node f = walk(r, "file.txt");
  // The refused renames come first on the same node, so the successful one below also shows that
  // they left it usable.
  EXPECT_EQ(mox_vfs_rename(f.get(), sub.get(), "link_x/y"), -22);
  fs::create_symlink(outside / "secret", root / "sub" / "trap");
  EXPECT_EQ(mox_vfs_rename(f.get(), sub.get(), "trap"), -1);
  // Nor does a file take the place of a pipe (or a device: a copy to /dev/null made as root).
  ASSERT_EQ(::mkfifo((root / "sub" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(mox_vfs_rename(f.get(), sub.get(), "pipe"), -1);
  // The error code alone would not show that the pipe survived; a plain rename would have replaced
  // it.
  EXPECT_EQ(fs::status(root / "sub" / "pipe").type(), fs::file_type::fifo);
  // The target must be a directory node, hence ENOTDIR.
  EXPECT_EQ(mox_vfs_rename(f.get(), f.get(), "x"), -20);
  ASSERT_EQ(mox_vfs_rename(f.get(), sub.get(), "moved.txt"), 0);
  EXPECT_TRUE(fs::exists(root / "sub" / "moved.txt"));
  EXPECT_FALSE(fs::exists(root / "file.txt"));
  // The node now pairs the new directory with the new name.
  mox_vfs_stat_t st{};
  ASSERT_EQ(mox_vfs_open(f.get(), MOX_VFS_WRITE, &st), 0);
  size_t n = 0;
  ASSERT_EQ(mox_vfs_pwrite(f.get(), 0, "HE", 2, &n), 0);
  std::ifstream in(root / "sub" / "moved.txt");
  // Two bytes written over "hello" without truncation leave "HEllo", proof that the node opened
  // the moved file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "HEllo");
  ASSERT_EQ(mox_vfs_remove(f.get()), 0);
  EXPECT_FALSE(fs::exists(root / "sub" / "moved.txt"));
  EXPECT_EQ(mox_vfs_stat(f.get(), &st), 0) << "the node stays valid after remove";
  // A non-empty directory is not removed.
  EXPECT_EQ(mox_vfs_remove(sub.get()), -39);
}

TEST_F(ConfinedTree, CloneIsIndependent) {
  Node r = open_root();
  Node f = walk(r, "file.txt");
  mox_vfs_node* raw = nullptr;
  ASSERT_EQ(mox_vfs_clone(f.get(), &raw), 0);
  Node c(raw);
  // The original is closed before the clone is used, so the clone must not depend on anything the
  // original owned.
  f.reset();
  mox_vfs_stat_t st{};
  ASSERT_EQ(mox_vfs_open(c.get(), MOX_VFS_READ | MOX_VFS_WRITE, &st), 0);
  EXPECT_EQ(st.size, 5);
  EXPECT_EQ(mox_vfs_clone(nullptr, &raw), -9);
}

namespace {

// Runs the checks in a child whose seccomp filter makes openat2 fail with the given error,
// as on an old kernel or under a sandbox that forbids it. Returns the child's exit status.
int in_child_without_openat2(int err, const std::function<int()>& checks) {
  // A seccomp filter cannot be removed once installed, so it is confined to a child process.
  const pid_t pid = fork();
  if (pid == 0) {
    // Loads the system call number and compares it with openat2. On a match the jump skips 0
    // instructions and returns the error; otherwise it skips 1 and allows the call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{uint16_t(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs, an unprivileged process may not install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      _exit(100);
    // Calls openat2 directly to confirm that it fails with exactly the wanted error; otherwise the
    // checks could pass without testing the fallback.
    open_how how{};
    if (syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) >= 0 || errno != err) _exit(101);
    // _exit skips destructors and gtest's teardown, so the child does not delete the tree that the
    // parent still uses.
    _exit(checks());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 200 stands for a child that did not exit normally, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace

TEST_F(ConfinedTree, WithoutOpenat2LinksAreStillRefused) {
  for (int err : {ENOSYS, EPERM}) {
    // gtest failures in the child would not reach the parent, so the number returned tells which
    // check failed. For "missing", the third case, i is 4: a wrong walk returns 4 and a wrong
    // probe 54.
    const int status = in_child_without_openat2(err, [&] {
      mox_vfs_node* r = nullptr;
      mox_vfs_stat_t st{};
      if (mox_vfs_open_root(root.c_str(), 0, &r, &st) != 0) return 1;
      int i = 2;
      for (const auto& c : reach_cases) {
        mox_vfs_node* n = nullptr;
        if (mox_vfs_walk_step(r, c.name, &n, &st) != c.code) return i;
        // n is still null after a refused step, so this relies on close accepting null.
        mox_vfs_close(n);
        if (mox_vfs_probe_beneath(root.c_str(), c.name) != c.code) return 50 + i;
        ++i;
      }
      if (mox_vfs_create(r, "link_outer", 0, MOX_VFS_WRITE, 0, &st) != -1) return 99;
      mox_vfs_close(r);
      return 0;
    });
    EXPECT_EQ(status, 0) << "openat2 failing with " << err;
  }
}

TEST_F(ConfinedTree, ABindMountIsNotCrossed) {
  fs::create_directory(root / "mnt");
  const pid_t pid = fork();
  if (pid == 0) {
    // A new mount namespace needs privileges; exit status 77 tells the parent to skip the test
    // instead of failing it.
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    // Inside a chroot "/" may not be a mount point; then go on only if no mount is shared,
    // so that the bind mount cannot propagate out of this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::ifstream info("/proc/self/mountinfo");
      // In mountinfo a mount in a peer group carries a "shared:" tag, and mounts made under it
      // would spread to its peers.
      const std::string all(std::istreambuf_iterator<char>(info), {});
      if (all.find(" shared:") != std::string::npos) _exit(77);
    }
    // Both directories lie under base, so the mount normally has the same device number as the
    // root and comparing device numbers would not reveal it.
    if (mount(outside.c_str(), (root / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
    mox_vfs_node* r = nullptr;
    mox_vfs_stat_t st{};
    if (mox_vfs_open_root(root.c_str(), 0, &r, &st) != 0) _exit(1);
    mox_vfs_node* n = nullptr;
    if (mox_vfs_walk_step(r, "mnt", &n, &st) != -1) _exit(2);
    if (mox_vfs_probe_beneath(root.c_str(), "mnt") != -1) _exit(3);
    // The counterpart: an ordinary directory is still reachable, so the refusals above are due to
    // the mount.
    if (mox_vfs_walk_step(r, "sub", &n, &st) != 0) _exit(4);
    mox_vfs_close(n);
    mox_vfs_close(r);
    _exit(0);
  }
  int status = 0;
  // The mount goes away with the child's namespace, so TearDown finds only an empty mnt directory.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
