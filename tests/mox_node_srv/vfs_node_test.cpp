// The file service end to end: a real `mox-node serve --stdio` over a real temporary tree, reached
// through the node client's 9P-lite session; and sixteen threads working one server at once, in
// process and through the node, with every fid and descriptor given back at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/vfs/vfs_server.hpp"
#include "mox_node_srv/vfs/vfs_staged.hpp"
#include "node_child.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

using namespace Vfs9p;
namespace VC = Vfs_client;
namespace fs = std::filesystem;

namespace {

using Mox_test_paths::node_bin;

// The directory is wiped and made again on each call, so a test starts from an empty tree whatever
// an earlier run left. Two uses of one name would delete each other's files, so each tree needs
// its own.
fs::path artefact_dir(const std::string& name) {
  const fs::path p = fs::path(MOX_BINARY_DIR) / "test_artifacts/vfs_node" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Parents are made first because an ofstream does not create directories. The stream is a
// temporary, so it is flushed and closed by the end of the statement and the bytes are there for a
// node started next.
void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

using srv_test::slurp;

// Members are destroyed in reverse order, so the client goes before the node whose descriptors it
// was built on. Keep node declared first.
struct Node_session {
  Stdio_node node;
  std::unique_ptr<Node_rpc::NodeClient> client;
  Node_session(const fs::path& root, bool writable) : node(node_bin, root.string(), writable) {
    auto c = Node_rpc::of_fds("stdio", node.from, node.to);
    // A failed connection leaves client null instead of throwing, which is why tests assert
    // s.client before they call vfs().
    if (c) client = std::move(*c);
  }
  VC::VfsClient& vfs() { return *client->vfs(); }
};

// The request is really sent, so one that succeeds takes effect. Success comes back as {0, ""},
// which lets the same comparison check both accepted and refused requests.
std::pair<int, std::string> refusal(VC::VfsClient& c, const Vfs9pRequest& r) {
  auto rep = VC::call(c, r);
  if (rep) return {0, ""};
  return {errno_to_u16(rep.error().err), rep.error().text};
}

// Counts the entries of /proc/<pid>/fd. For the calling process the directory handle being read is
// itself an entry, in every count alike, so before and after still compare. If the directory
// cannot be opened the answer is 0.
std::size_t fd_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Waits for the count to come back, for a loaded machine's sake; answers the last count seen.
std::size_t fd_count_settles_at(pid_t pid, std::size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t n = fd_count(pid);
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    n = fd_count(pid);
  }
  return n;
}

// One worker's rounds over its own directory and one file all of them share.
void work_rounds(VC::VfsClient& c, int id, const std::function<bool(int)>& go_on, std::atomic<int>& failures) {
  const std::string dir = "w" + std::to_string(id);
  // Each worker's two contents differ in letter and length from each other and from every other
  // worker's: worker 3 has 1003 times 'd' and 3003 times 'D'. A reply handed to the wrong thread
  // therefore shows as a mismatch.
  const std::string a(1000 + id, static_cast<char>('a' + id % 26));
  const std::string b(3000 + id, static_cast<char>('A' + id % 26));
  // Every failure is counted but only the first five are reported, since fetch_add returns the
  // count before the increment. The round goes on after a failure.
  auto fail = [&](const std::string& what) {
    if (failures.fetch_add(1) < 5) ADD_FAILURE() << "worker " << id << ": " << what;
  };
  for (int round = 0; go_on(round); ++round) {
    // Three names rotate against two contents, so each rewrite of a name changes its data: f0 gets
    // b in round 0, a in round 3 and b again in round 6. Going from b to the shorter a would
    // expose a tail left from the old version.
    const std::string f = dir + "/f" + std::to_string(round % 3);
    if (auto w = VC::write_file(c, f, round % 2 ? a : b); !w) fail("write " + w.error());
    if (auto r = VC::read_file(c, f); !r || *r != (round % 2 ? a : b)) fail("read back " + f);
    // The listing cannot rightly be empty, because this worker has just written a file into its
    // own directory.
    if (auto l = VC::list_dir(c, dir); !l || l->empty()) fail("list");
    if (auto s = VC::stat(c, f); !s || s->qid.is_dir) fail("stat");
    // Whole rewrites of the shared file: a reader sees one complete version or the other.
    if (id % 4 == 0) (void)VC::write_file(c, "shared", round % 2 ? std::string(5000, 'x') : std::string(7000, 'y'));
    // The accepted contents are the two versions that workers 0, 4, 8 and 12 write, and the "seed"
    // the test puts there before the threads start. A blend, such as 5000 'x' followed by 2000
    // 'y', matches none of them.
    if (auto r = VC::read_file(c, "shared");
        !r || !(*r == std::string(5000, 'x') || *r == std::string(7000, 'y') || *r == "seed"))
      fail("shared read saw a partial file");
    if (auto o = VC::open_file_read(c, f)) {
      (void)VC::read_at(*o, 10, 100);
      // The descriptor counts taken after the run depend on this close; without it each round
      // would keep an open file.
      VC::close_file(*o);
    } else {
      fail("open " + o.error());
    }
    if (auto s = VC::create_file_staged(c, dir + "/staged")) {
      (void)VC::staged_write_at(*s, 0, a);
      // Rounds 0, 3, 6 and so on commit; the others abandon the staged data, so both ways of
      // ending a staged file run while other threads work.
      if (round % 3 == 0) {
        if (!VC::commit_staged(*s)) fail("commit");
      }
      // Called after a commit as well as without one, so the handle is released on both paths.
      VC::abort_or_close_staged(*s);
    } else {
      fail("staged " + s.error());
    }
    // Only the walked fid is clunked. The root fid is shared by all workers on this client and
    // must stay attached.
    if (auto root = VC::ensure_root_fid(c)) {
      if (auto w = VC::walk(c, root->first, {dir})) VC::clunk(c, w->fid);
    }
    // Removing the committed file now and then varies what a commit meets: round 3 lands on the
    // file from round 0, round 4 removes it, and round 6 finds the name free.
    if (round % 5 == 4) (void)VC::remove(c, dir + "/staged");
  }
}

// Rounds per worker, or a soak of MOX_VFS_SOAK_SECONDS seconds when that is set.
std::function<bool(int)> rounds_policy() {
  if (const char* s = std::getenv("MOX_VFS_SOAK_SECONDS")) {
    // The deadline is fixed once, when the policy is made, so all workers stop at the same moment
    // however late their threads start.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(s));
    return [until](int) { return std::chrono::steady_clock::now() < until; };
  }
  return [](int round) { return round < 40; };
}

// Returns only when all sixteen workers are done: the vector is destroyed first, being declared
// last, and each jthread joins in its destructor. That keeps go_on and the caller's counter alive
// for as long as a thread uses them.
void run_workers(VC::VfsClient& c, std::atomic<int>& failures) {
  const auto go_on = rounds_policy();
  std::vector<std::jthread> workers;
  // The index is captured by value because the loop changes i while earlier threads are still
  // running.
  for (int i = 0; i < 16; ++i) workers.emplace_back([&, i] { work_rounds(c, i, go_on, failures); });
}

}  // namespace

// Sends tables of forbidden requests and compares both errno and text, then looks at the disk,
// since a refusal that still changed something would otherwise pass.
TEST(VfsNodeStdio, RefusalsWithTheirErrnoAndText) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  const auto root = artefact_dir("refusals");
  const auto outside = artefact_dir("refusals_outside");
  put(outside / "secret", "outside");
  put(root / "d/f", "inside");
  fs::create_directories(root / "full/sub");
  fs::create_symlink(outside / "secret", root / "out_link");
  fs::create_symlink(outside, root / "out_dir");
  Node_session s(root, true);
  ASSERT_TRUE(s.client);
  auto& c = s.vfs();
  struct Case {
    std::string name;
    Vfs9pRequest req;
    int err;
    std::string text;
  };
  // The numbers are Linux errno values: 1 EPERM, 2 ENOENT, 13 EACCES, 22 EINVAL. Every row can ask
  // for the same new fid, 100, because none of these attaches is meant to succeed.
  const std::vector<Case> attach_cases = {
      {"absolute", Tattach{100, 0, "/etc"}, 1, "absolute subpath denied in confined mode"},
      {"home", Tattach{100, 0, "~"}, 1, "absolute subpath denied in confined mode"},
      {"home child", Tattach{100, 0, "~/x"}, 1, "absolute subpath denied in confined mode"},
      {"drive", Tattach{100, 0, "C:"}, 1, "absolute subpath denied in confined mode"},
      {"drive path", Tattach{100, 0, "c:\\x"}, 1, "absolute subpath denied in confined mode"},
      {"backslash", Tattach{100, 0, "\\x"}, 1, "absolute subpath denied in confined mode"},
      {"dot dot", Tattach{100, 0, "d/../.."}, 22, "invalid subpath component"},
      {"link out of the root", Tattach{100, 0, "out_link"}, 1, "operation not permitted"},
      {"through a linked dir", Tattach{100, 0, "out_dir/secret"}, 1, "operation not permitted"},
      {"missing", Tattach{100, 0, "nope"}, 2, "no such file or directory"},
      {"capability", Tattach{100, 42, ""}, 13, "invalid capability id"},
  };
  for (const auto& k : attach_cases) EXPECT_EQ(refusal(c, k.req), std::make_pair(k.err, k.text)) << k.name;

  // Taken before the mode-changing requests below, to show afterwards that the root's mode did not
  // move.
  const auto root_perms = fs::status(root).permissions();
  auto root_fid = VC::ensure_root_fid(c);
  ASSERT_TRUE(root_fid);
  const auto r = root_fid->first;
  auto d = VC::walk(c, r, {"d"});
  auto f = VC::walk(c, r, {"d", "f"});
  auto full = VC::walk(c, r, {"full"});
  // Walking no components gives a second fid for the root. The rows using it check that the root
  // is protected through any fid that refers to it, not just the attached one.
  auto root_clone = VC::walk(c, r, {});
  ASSERT_TRUE(d && f && full && root_clone);
  // Rows share the fids walked above, so a refused request must leave them usable for the next
  // row. Further errnos here are 9 EBADF and 20 ENOTDIR.
  const std::vector<Case> fid_cases = {
      {"walk up", Twalk{r, 200, {".."}}, 22, "invalid walk component"},
      {"walk a link", Twalk{r, 200, {"out_link"}}, 1, "operation not permitted"},
      {"walk from a file", Twalk{f->fid, 200, {"x"}}, 20, "cannot walk non-directory fid"},
      {"rename onto itself", Trename{f->fid, f->fid, "x"}, 22, "cannot rename fid onto itself"},
      {"open the root to all", Twstat{r, 0777, std::nullopt}, 1, "cannot change the mode of the served root"},
      {"close a root clone", Twstat{root_clone->fid, 0, std::nullopt}, 1, "cannot change the mode of the served root"},
      {"rename the root", Trename{r, d->fid, "x"}, 1, "cannot rename attached root"},
      {"rename into a file", Trename{d->fid, f->fid, "x"}, 20, "rename destination is not a directory"},
      {"rename bad name", Trename{f->fid, d->fid, "a/b"}, 22, "invalid rename target name"},
      {"rename over a link", Trename{f->fid, r, "out_link"}, 1, "operation not permitted"},
      {"create bad name", Tcreate{d->fid, "..", 0, 2, false}, 22, "invalid create filename"},
      {"write a directory", Twrite{d->fid, 0, "x"}, 9, "fid not open"},
      {"huge write", Twrite{d->fid, 0, std::string(max_io + 1, 'x')}, 22, "invalid or overflowing write range"},
      {"remove the root", Tremove{root_clone->fid}, 1, "cannot remove attached root"},
  };
  for (const auto& k : fid_cases) EXPECT_EQ(refusal(c, k.req), std::make_pair(k.err, k.text)) << k.name;
  EXPECT_EQ(fs::status(root).permissions(), root_perms);
  // Directories below the root are the client's to change.
  EXPECT_EQ(refusal(c, Twstat{d->fid, 0750, std::nullopt}), std::make_pair(0, std::string()));
  // The mask drops setuid, setgid and sticky bits, so a setgid bit inherited from the parent
  // directory does not upset the comparison.
  EXPECT_EQ(fs::status(root / "d").permissions() & fs::perms::all, fs::perms(0750));
  // 39 is ENOTEMPTY: full still holds sub.
  EXPECT_EQ(refusal(c, Tremove{full->fid}).first, 39);
  // As in 9P, a remove gives up its fid even when it fails, so the clunk finds nothing to release.
  EXPECT_EQ(refusal(c, Tclunk{full->fid}).second, "unknown fid");
  EXPECT_TRUE(fs::exists(root / "full/sub"));
  EXPECT_EQ(slurp(outside / "secret"), "outside");
  // A rename that went through would have replaced the link itself with a plain file.
  EXPECT_TRUE(fs::is_symlink(root / "out_link"));

  // Path operations through the node client.
  EXPECT_EQ(Node_rpc::read_file(*s.client, "out_link").error().text, "operation not permitted");
  EXPECT_EQ(Node_rpc::read_file(*s.client, "/etc/passwd").error().text, "absolute subpath denied in confined mode");
  EXPECT_EQ(Node_rpc::put_file(*s.client, "../escape", "x").error().text, "invalid walk component");
  // Had ".." been followed, the file would have landed beside the served root.
  EXPECT_FALSE(fs::exists(root.parent_path() / "escape"));
  // The directories moved/here do not exist yet, so the rename has to make them.
  ASSERT_TRUE(Node_rpc::rename_path(*s.client, "d/f", "moved/here/f"));
  EXPECT_EQ(slurp(root / "moved/here/f"), "inside");
  EXPECT_EQ(Node_rpc::remove_path(*s.client, "/").error().text, "cannot remove root path");
  ASSERT_TRUE(Node_rpc::remove_path(*s.client, "moved/here/f"));
  ASSERT_TRUE(Node_rpc::mkdir_p(*s.client, "m/n"));
  EXPECT_TRUE(fs::is_directory(root / "m/n"));
  EXPECT_EQ(Node_rpc::stat(*s.client, "m")->qid.is_dir, true);
  EXPECT_FALSE(s.client->legacy_vfs());
}

TEST(VfsNodeStdio, BindMountCrossingRefused) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  const auto root = artefact_dir("mount");
  // Both trees sit under the same build directory, so the bind mount normally has the same device
  // number as the root, and comparing device numbers would not reveal the crossing.
  const auto other = artefact_dir("mount_other");
  put(other / "inner", "mounted");
  fs::create_directories(root / "mnt");
  // The user check comes first, so mount is not even tried without root.
  if (::geteuid() != 0 ||
      std::system(("mount --bind " + other.string() + " " + (root / "mnt").string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "bind mounts need root and a mount namespace that allows them";
  // Declared before the session, so it unmounts after the session is gone, and also when an
  // assertion ends the test early. A mount left behind would let the next artefact_dir delete
  // through it into the other tree.
  struct Unmount {
    fs::path p;
    ~Unmount() { (void)std::system(("umount " + p.string()).c_str()); }
  } um{root / "mnt"};
  Node_session s(root, true);
  ASSERT_TRUE(s.client);
  EXPECT_EQ(refusal(s.vfs(), Tattach{100, 0, "mnt"}), std::make_pair(1, std::string("operation not permitted")));
  EXPECT_EQ(Node_rpc::read_file(*s.client, "mnt/inner").error().text, "operation not permitted");
  EXPECT_FALSE(Node_rpc::put_file(*s.client, "mnt/new", "x"));
  // Looks in the mounted tree itself, where a write through the mount would appear.
  EXPECT_FALSE(fs::exists(other / "new"));
}

TEST(VfsNodeStdio, ReadOnlyNodeRefusesEveryChange) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  const auto root = artefact_dir("read_only");
  put(root / "f", "kept");
  Node_session s(root, false);
  ASSERT_TRUE(s.client);
  auto& c = s.vfs();
  auto root_fid = VC::ensure_root_fid(c);
  ASSERT_TRUE(root_fid);
  EXPECT_EQ(root_fid->second, 1);
  auto f = VC::walk(c, root_fid->first, {"f"});
  ASSERT_TRUE(f);
  struct Case {
    std::string name;
    Vfs9pRequest req;
    std::string text;
  };
  // The truncate row passes 16 without the write mode of the row above, so asking for truncation
  // alone must count as a write.
  const std::vector<Case> cases = {
      {"open for write", Topen{f->fid, 2}, "read-only: write right not granted"},
      {"truncate", Topen{f->fid, 16}, "read-only: write right not granted"},
      {"chmod", Twstat{f->fid, 0777, std::nullopt}, "read-only: write right not granted"},
      {"create", Tcreate{root_fid->first, "n", 0, 33, true}, "read-only: create right not granted"},
      {"rename", Trename{f->fid, root_fid->first, "g"}, "read-only: rename right not granted"},
  };
  for (const auto& k : cases) EXPECT_EQ(refusal(c, k.req), std::make_pair(13, k.text)) << k.name;
  // Kept out of the table and sent after it, because a remove uses up the fid that the rows need.
  EXPECT_EQ(refusal(c, Tremove{f->fid}), std::make_pair(13, std::string("read-only: write right not granted")));
  // The file exists, yet the refusal names the create right rather than the write right.
  EXPECT_EQ(Node_rpc::put_file(*s.client, "f", "changed").error().text, "read-only: create right not granted");
  EXPECT_EQ(Node_rpc::mkdir_p(*s.client, "x/y").error().text, "read-only: create right not granted");
  EXPECT_EQ(*Node_rpc::read_file(*s.client, "f"), "kept");
  EXPECT_EQ(slurp(root / "f"), "kept");
  EXPECT_EQ(fs::directory_iterator(root) == fs::directory_iterator(), false);
}

TEST(VfsNodeStdio, WholeReadsOfManyChunksAreByteExact) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  const auto root = artefact_dir("whole_reads");
  const std::size_t chunk = VC::transfer_chunk(iounit);
  struct Case {
    std::string name;
    std::size_t size;
  };
  // The sizes cover the ends of a chunked read: 3 full chunks with no remainder, 5 chunks and a
  // last one of 17 bytes, and exactly the limit, which must still be accepted.
  const std::vector<Case> cases = {
      {"end on a chunk boundary", 3 * chunk},
      {"a tail after the chunks", 5 * chunk + 17},
      {"the whole limit", static_cast<std::size_t>(VC::default_read_limit)},
  };
  // Random bytes make swapped or repeated chunks visible, which a uniform fill would hide. The
  // fixed seed gives the same contents on every run.
  std::mt19937 rng(7);
  std::vector<std::string> contents;
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    put(root / c.name, bytes);
    contents.push_back(std::move(bytes));
  }
  put(root / "over", std::string(static_cast<std::size_t>(VC::default_read_limit) + 1, 'o'));
  Node_session s(root, false);
  ASSERT_TRUE(s.client);
  // The chunks in flight together, however short the pipes' round trips.
  s.vfs().read_ahead_after = {};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = Node_rpc::read_file(*s.client, cases[i].name);
    ASSERT_TRUE(got) << cases[i].name << ": " << got.error().text;
    EXPECT_EQ(got->size(), contents[i].size()) << cases[i].name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(*got == contents[i]) << cases[i].name;
  }
  EXPECT_EQ(Node_rpc::read_file(*s.client, "over").error().text, "file exceeds 8388608-byte limit (8388609 bytes)");
  EXPECT_FALSE(s.client->legacy_vfs());
}

TEST(VfsConcurrency, SixteenThreadsOnOneServerInProcess) {
  const auto root = artefact_dir("threads_local");
  put(root / "shared", "seed");
  // Counted before the server exists, so anything it opens, its hold on the root included, must be
  // closed again by the end.
  const std::size_t fds_before = fd_count(::getpid());
  {
    auto c = VC::of_local(root.string(), "local", true, true);
    std::atomic<int> failures{0};
    run_workers(*c, failures);
    EXPECT_EQ(failures.load(), 0);
    VC::close(*c);
  }
  EXPECT_EQ(fd_count_settles_at(::getpid(), fds_before), fds_before);
  // The workers create no names beginning with ".mox.", so one found here would be a leftover of
  // the server's own.
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with(".mox.")) << e.path();
}

TEST(VfsConcurrency, SixteenThreadsThroughARealNode) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  const auto root = artefact_dir("threads_node");
  put(root / "shared", "seed");
  Node_session s(root, true);
  ASSERT_TRUE(s.client);
  // One client is about to be shared by sixteen threads, so its own claim to allow that is checked
  // first.
  ASSERT_TRUE(s.client->is_thread_safe());
  auto& c = s.vfs();
  // Attached before the baseline count, so that what the root holds open is part of it and does
  // not look like a leak later.
  ASSERT_TRUE(VC::ensure_root_fid(c));
  const std::size_t fds_before = fd_count(s.node.pid);
  // Guards the comparison below: fd_count answers 0 when /proc cannot be read, and 0 against 0
  // would pass without testing anything.
  ASSERT_GT(fds_before, 0u);
  std::atomic<int> failures{0};
  run_workers(c, failures);
  EXPECT_EQ(failures.load(), 0);
  // Every fid the workers took is back: the node holds what it held with only the root attached.
  EXPECT_EQ(fd_count_settles_at(s.node.pid, fds_before), fds_before);
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with(".mox.")) << e.path();
}
