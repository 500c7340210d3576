// The copy engine over real files: the local in-process 9P-lite pair, a real `mox-node serve
// --stdio`, and an old node stood in for by the real request dispatcher with its 9P-lite
// opcode refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/copy_node.hpp"
#include "mox_node_srv/node_rpc/dispatch.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/vfs/file_transfer.hpp"
#include "mox_node_srv/vfs/vfs_server.hpp"
#include "node_child.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;
using namespace File_transfer;

namespace {

struct Transfer_dir {
  fs::path path;
  Transfer_dir() {
    const auto base = fs::path(MOX_BINARY_DIR) / "test_artifacts";
    fs::create_directories(base);
    std::string tmpl = (base / "file_transfer-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Transfer_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& p) const { return path / p; }
};

void write_file_mode(const fs::path& p, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

using Mox_test::slurp;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Every regular file below root, as relative path -> content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
  return out;
}

bool has_temp_files(const fs::path& root) {
  if (!fs::exists(root)) return false;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(".mox.")) return true;
  return false;
}

struct Local_pair {
  FsOps ops;
  explicit Local_pair(const fs::path& root) : ops(local_ops(root.string())) {}
  ~Local_pair() { ops.close(); }
};

// An old node: the real dispatcher with no 9P-lite session, which also refuses the 9P-lite
// opcode in a letter case of its own.
std::shared_ptr<Node_rpc::NodeClient> legacy_fake_node(const fs::path& root, int* vfs_refusals) {
  auto link = std::make_shared<Node_rpc::NodeLink>();
  auto ctx = std::make_shared<Node_rpc::Dispatch_context>();
  ctx->root = root.string();
  ctx->writable = true;
  ctx->confined = true;
  link->endpoint = "tcp://old-node:7000";
  link->send_and_recv = [ctx, vfs_refusals](const Node_rpc::Push_fn*, std::optional<int>, std::string_view req) {
    if (!req.empty() && std::uint8_t(req[0]) == Node_rpc::op_byte(Node_rpc::NodeOpcode::vfs_rpc)) {
      ++*vfs_refusals;
      return Node_rpc::encode_err("Unknown OPCODE 0x64");
    }
    return Node_rpc::dispatch_request(*ctx, req);
  };
  link->poll_pushes = [](const Node_rpc::Push_fn&) {};
  link->close = [] {};
  link->is_closed = [] { return false; };
  return Node_rpc::make_client(link);
}

TEST(FileTransferPaths, HelpersFollowBothSeparators) {
  struct Case {
    std::string in, stripped, base;
  };
  const std::vector<Case> cases = {
      {" dir/sub// ", "dir/sub", "sub"}, {"/", "/", ""},          {"//", "/", ""},        {"a\\b\\", "a\\b", "b"},
      {".", ".", ""},                    {"~", "~", ""},          {"file.txt", "file.txt", "file.txt"},
      {"", "", ""},                      {"~/x/", "~/x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_trailing_slash(c.in), c.stripped);
    EXPECT_EQ(path_basename(c.in), c.base);
  }
  struct Join {
    std::string a, b, out;
  };
  const std::vector<Join> joins = {
      {"", "x", "x"}, {".", "x", "x"}, {"a", "", "a"}, {"a", ".", "a"}, {"a//", "b", "a/b"}, {"/", "b", "/b"},
      {" a ", " b ", "a/b"}, {"a\\", "b", "a/b"},
  };
  for (const auto& j : joins) EXPECT_EQ(path_join(j.a, j.b), j.out) << j.a << " + " << j.b;
  EXPECT_TRUE(signals_no_vfs("node said: UNKNOWN opcode"));
  EXPECT_TRUE(signals_no_vfs("9p-lite vfs session UNAVAILABLE"));
  EXPECT_FALSE(signals_no_vfs("permission denied"));
}

TEST(FileTransferLocal, DestinationRules) {
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::string dst;
    bool dst_exists;
    std::vector<std::string> expect;  // files below the work dir after the copy
  };
  const std::vector<Case> cases = {
      {"file into dst/", {"a.txt"}, "dst/", false, {"dst/a.txt"}},
      {"file onto missing name", {"a.txt"}, "dst", false, {"dst"}},
      {"file into existing dir", {"a.txt"}, "dst", true, {"dst/a.txt"}},
      {"tree into existing dir", {"src"}, "dst", true, {"dst/src/x.txt", "dst/src/deep/y.txt"}},
      {"tree onto missing name", {"src"}, "dst", false, {"dst/x.txt", "dst/deep/y.txt"}},
      {"two sources always into", {"a.txt", "src/"}, "dst", false, {"dst/a.txt", "dst/src/x.txt", "dst/src/deep/y.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer_dir t;
    write_file_mode(t / "a.txt", "alpha");
    write_file_mode(t / "src/x.txt", "ex");
    write_file_mode(t / "src/deep/y.txt", "why");
    if (c.dst_exists) fs::create_directories(t / "dst");
    Local_pair l(t.path);
    auto r = copy_many(nullptr, {}, default_copy_options, l.ops, c.sources, l.ops, c.dst);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->phase, "done");
    EXPECT_EQ(r->done_files, std::int64_t(c.expect.size()));
    for (const auto& e : c.expect) EXPECT_TRUE(fs::is_regular_file(t / e)) << e;
    EXPECT_FALSE(has_temp_files(t.path));
  }
}

TEST(FileTransferLocal, ExcludeNamesAtEveryDepthExactly) {
  Transfer_dir t;
  write_file_mode(t / "src/keep.txt", "k");
  write_file_mode(t / "src/node_modules/pkg/index.js", "x");
  write_file_mode(t / "src/lib/node_modules/inner.js", "x");
  write_file_mode(t / "src/lib/Node_Modules/kept.js", "case differs");
  write_file_mode(t / "src/lib/a.o", "obj");
  write_file_mode(t / "src/lib/sub/a.o", "obj");
  Local_pair l(t.path);
  CopyOptions o = default_copy_options;
  o.exclude = {"node_modules", "a.o", "lib/sub"};
  auto r = copy_many(nullptr, {}, o, l.ops, {"src"}, l.ops, "out");
  ASSERT_TRUE(r) << r.error();
  const std::map<std::string, std::string> want = {{"keep.txt", "k"}, {"lib/Node_Modules/kept.js", "case differs"}};
  EXPECT_EQ(tree_of(t / "out"), want);
  EXPECT_TRUE(fs::is_directory(t / "out/lib/sub")) << "a separator in an exclude name never matches";

  // A top-level source is never excluded by its own name.
  auto top = copy_many(nullptr, {}, o, l.ops, {"src/lib/a.o"}, l.ops, "single/");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(slurp(t / "single/a.o"), "obj");
}

TEST(FileTransferLocal, NestingDepthLimit) {
  for (int depth : {32, 33}) {
    SCOPED_TRACE(depth);
    Transfer_dir t;
    fs::path deep = t / "src";
    std::string rel = "src";
    for (int i = 0; i < depth; ++i) {
      deep /= "d";
      rel += "/d";
    }
    write_file_mode(deep / "leaf.txt", "bottom");
    Local_pair l(t.path);
    auto r = copy_many(nullptr, {}, default_copy_options, l.ops, {"src"}, l.ops, "out");
    if (depth == 32) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->done_files, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "directory nesting > 32 at " + rel);
      EXPECT_FALSE(fs::exists(t / "out")) << "nothing is written before the scan is whole";
    }
  }
}

TEST(FileTransferLocal, OverwriteOffSkipsAndCountsExistingFiles) {
  Transfer_dir t;
  write_file_mode(t / "src/old.txt", "new content");
  write_file_mode(t / "src/fresh.txt", "fresh");
  write_file_mode(t / "dst/src/old.txt", "old");
  Local_pair l(t.path);
  CopyOptions o = default_copy_options;
  o.overwrite = false;
  auto r = copy_many(nullptr, {}, o, l.ops, {"src"}, l.ops, "dst");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->skipped_files, 1);
  EXPECT_EQ(r->done_files, 2);
  EXPECT_EQ(r->total_bytes, 16);
  EXPECT_EQ(r->done_bytes, 16) << "a skipped file's size counts as done";
  EXPECT_EQ(slurp(t / "dst/src/old.txt"), "old");
  EXPECT_EQ(slurp(t / "dst/src/fresh.txt"), "fresh");
}

TEST(FileTransferLocal, ModesEmptyFilesSameFileAndMissingSources) {
  Transfer_dir t;
  write_file_mode(t / "src/run.sh", "#!/bin/sh\n", 0750);
  write_file_mode(t / "src/empty", "", 0600);
  Local_pair l(t.path);
  auto kept = copy_many(nullptr, {}, default_copy_options, l.ops, {"src"}, l.ops, "kept");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(mode_of(t / "kept/run.sh"), 0750u);
  EXPECT_EQ(mode_of(t / "kept/empty"), 0600u);
  EXPECT_TRUE(fs::is_regular_file(t / "kept/empty"));
  EXPECT_EQ(fs::file_size(t / "kept/empty"), 0u);

  CopyOptions plain = default_copy_options;
  plain.preserve_mode = false;
  auto flat = copy_many(nullptr, {}, plain, l.ops, {"src"}, l.ops, "flat");
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(mode_of(t / "flat/run.sh"), 0644u);

  // Two operation records over the same disk share their key, so the check sees through them.
  Local_pair other(t.path);
  auto same = copy_many(nullptr, {}, default_copy_options, l.ops, {"src/run.sh"}, other.ops, "src/run.sh");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "source and destination are the same file: src/run.sh");
  EXPECT_EQ(slurp(t / "src/run.sh"), "#!/bin/sh\n");

  auto missing = copy_many(nullptr, {}, default_copy_options, l.ops, {"a", "nope/"}, l.ops, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "source not found: a");
}

TEST(FileTransferLocal, ProgressAndCancellation) {
  Transfer_dir t;
  write_file_mode(t / "src/sub/a.txt", "aaaa");
  write_file_mode(t / "src/sub/b.txt", std::string(3 * 4096 + 5, 'b'));
  write_file_mode(t / "src/sub/c.txt", "c");
  Local_pair l(t.path);

  std::vector<CopyProgress> seen;
  CopyOptions small = default_copy_options;
  small.chunk_size = 1;  // raised to the 4 KiB floor
  auto r = copy_many(nullptr, [&](const CopyProgress& p) { seen.push_back(p); }, small, l.ops, {"src"}, l.ops, "out");
  ASSERT_TRUE(r) << r.error();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().phase, "scanning");
  EXPECT_EQ(seen.back().phase, "done");
  EXPECT_EQ(seen.back().status, CopyStatus(Status::Done{}));
  EXPECT_EQ(r->total_files, 3);
  EXPECT_EQ(r->total_bytes, 4 + 3 * 4096 + 5 + 1);
  EXPECT_EQ(r->done_bytes, r->total_bytes);
  EXPECT_EQ(r->dirs_created, 2);
  bool saw_dir = false, saw_blocks = false;
  for (const auto& p : seen) {
    saw_dir |= p.current_path == "out/sub/";
    saw_blocks |= p.current_path == "out/sub/b.txt" && p.done_bytes > 4 && p.done_bytes < r->total_bytes - 1;
  }
  EXPECT_TRUE(saw_dir) << "a directory is shown with a trailing slash";
  EXPECT_TRUE(saw_blocks) << "each block is reported";

  // Cancelled while scanning: nothing is written.
  std::atomic<bool> cancel{false};
  auto scan_cancel = copy_many(&cancel, [&](const CopyProgress&) { cancel = true; }, default_copy_options, l.ops,
                               {"src"}, l.ops, "never");
  ASSERT_TRUE(scan_cancel) << scan_cancel.error();
  EXPECT_EQ(scan_cancel->phase, "cancelled");
  EXPECT_EQ(scan_cancel->status, CopyStatus(Status::Cancelled{}));
  EXPECT_FALSE(fs::exists(t / "never"));

  // Cancelled inside a file: the one in progress leaves nothing; the others, copied side by side
  // with it, are whole or not there at all.
  cancel = false;
  auto mid = copy_many(
      &cancel,
      [&](const CopyProgress& p) {
        if (p.current_path == "mid/sub/b.txt" && p.done_bytes > 4) cancel = true;
      },
      small, l.ops, {"src"}, l.ops, "mid");
  ASSERT_TRUE(mid) << mid.error();
  EXPECT_EQ(mid->phase, "cancelled");
  for (const auto& [name, content] : std::map<std::string, std::string>{{"a.txt", "aaaa"}, {"c.txt", "c"}})
    if (fs::exists(t / "mid/sub" / name)) {
      EXPECT_EQ(slurp(t / "mid/sub" / name), content) << name;
    }
  EXPECT_FALSE(fs::exists(t / "mid/sub/b.txt"));
  EXPECT_FALSE(has_temp_files(t / "mid"));
}

// Waits (up to a generous deadline) for a condition that other threads of the copy make true.
class Meeting {
 public:
  // Counts one more in flight and waits until at least n have been at once, or the deadline passes;
  // once it has passed nobody waits any more.
  void arrive_and_wait(int n) {
    std::unique_lock lk(m_);
    ++now_;
    most_ = std::max(most_, now_);
    cv_.notify_all();
    if (!given_up_ && !cv_.wait_for(lk, std::chrono::seconds(20), [&] { return most_ >= n; })) given_up_ = true;
  }
  void leave() {
    std::lock_guard lk(m_);
    --now_;
  }
  int most() {
    std::lock_guard lk(m_);
    return most_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int now_ = 0, most_ = 0;
  bool given_up_ = false;
};

// The destination's writes, each made to wait until another is in flight beside it: files are
// then open side by side and a large file has several blocks under way at once, or the deadline
// passes and the count shows one.
FsOps meeting_writes(const FsOps& inner, Meeting& files, Meeting& blocks, std::string big_name) {
  FsOps o = inner;
  o.create_write = [&inner, &files, &blocks, big_name](std::uint32_t mode, bool ow, const std::string& p) {
    auto w = inner.create_write(mode, ow, p);
    if (!w) return w;
    const bool big = p.ends_with(big_name);
    auto first = std::make_shared<std::atomic<bool>>(true);
    w->write_at = [write = w->write_at, &files, &blocks, big, first](std::int64_t off, std::string_view d) {
      Meeting& m = big ? blocks : files;
      // Small files meet on their first write; the large one on each block.
      const bool meet = big || first->exchange(false);
      if (meet) m.arrive_and_wait(2);
      auto r = write(off, d);
      if (meet) m.leave();
      return r;
    };
    return w;
  };
  return o;
}

TEST(FileTransferLocal, FilesAndBlocksTravelSideBySide) {
  Transfer_dir t;
  for (int i = 0; i < 40; ++i) write_file_mode(t / ("src/d" + std::to_string(i % 4) + "/f" + std::to_string(i)), std::string(100 + i, char('a' + i % 26)));
  std::string big(5 * 524'288 + 77, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) ^ (i >> 11));
  write_file_mode(t / "src/big.bin", big);
  Local_pair l(t.path);
  Meeting files, blocks;
  FsOps dst = meeting_writes(l.ops, files, blocks, "big.bin");
  auto r = copy_many(nullptr, {}, default_copy_options, l.ops, {"src"}, dst, "out");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree_of(t / "out"), tree_of(t / "src"));
  EXPECT_GE(files.most(), 2) << "several files are written at once";
  EXPECT_GE(blocks.most(), 2) << "a large file has several blocks in flight";
  EXPECT_FALSE(has_temp_files(t / "out"));
}

// The requests each file costs on a side reached through a 9P-lite client: what the messages
// need, no stat the listing already gave and no read past a short one.
TEST(FileTransferLocal, RequestsPerFile) {
  Transfer_dir t;
  constexpr int n = 50;
  for (int i = 0; i < n; ++i) write_file_mode(t / ("side/tree/sub/f" + std::to_string(i)), std::string(1 + i * 50, 'r'));
  auto server = Vfs_server::create(false, (t / "side").string(), true);
  std::atomic<int> requests{0};
  auto client = Vfs_client::create(
      "counted",
      [server, &requests](std::string_view frame) -> std::expected<std::string, std::string> {
        ++requests;
        return Vfs_server::handle_frame(*server, frame);
      },
      [] { return std::int64_t{0}; });
  FsOps counted = of_vfs(std::string("counted"), client);
  Local_pair l(t.path);
  struct Case {
    std::string name;
    bool counted_is_source;
    int most_per_file;  // over the whole copy, the scan and the directories included
  };
  // As a source: walk, open, one read, clunk. As a destination: walk to the directory and a clone
  // of it, create, write, set the mode, rename, clunk both.
  const std::vector<Case> cases = {{"from the client", true, 5}, {"to the client", false, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests = 0;
    auto r = c.counted_is_source ? copy_many(nullptr, {}, default_copy_options, counted, {"tree"}, l.ops, "got")
                                 : copy_many(nullptr, {}, default_copy_options, l.ops, {"got"}, counted, "back");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->done_files, n);
    EXPECT_LE(requests.load(), c.most_per_file * n) << requests.load() << " requests for " << n << " files";
  }
  EXPECT_EQ(tree_of(t / "side/back"), tree_of(t / "side/tree"));
  Vfs_client::close(*client);
}

// A side whose transport sends requests together, in order, as a node link does: each sending
// and each request is counted.
struct Batched_side {
  std::shared_ptr<Vfs_server::VfsServer> server;
  std::atomic<int> sendings{0}, requests{0};
  Vfs_client::Client_ptr client;
  explicit Batched_side(const fs::path& root) : server(Vfs_server::create(false, root.string(), true)) {
    client = Vfs_client::create(
        "batched",
        [this](std::string_view frame) -> std::expected<std::string, std::string> {
          ++sendings;
          ++requests;
          return Vfs_server::handle_frame(*server, frame);
        },
        [] { return std::int64_t{0}; });
    client->send_batch = [this](const std::vector<std::string>& reqs, bool want) {
      ++sendings;
      requests += int(reqs.size());
      std::vector<std::expected<std::string, std::string>> out;
      for (const auto& r : reqs) {
        auto rep = Vfs_server::handle_frame(*server, r);
        if (want) out.emplace_back(std::move(rep));
      }
      return out;
    };
    client->batch_in_order = [] { return true; };
  }
  ~Batched_side() { Vfs_client::close(*client); }
};

// Small files go a directory's worth at a time: a few sendings (round trips on a link) for a
// group of them, not several for each file; their bytes and modes arrive as they left.
TEST(FileTransferLocal, SmallFilesTravelInBatches) {
  Transfer_dir t;
  constexpr int n = 200;
  for (int i = 0; i < n; ++i)
    write_file_mode(t / ("side/tree/d" + std::to_string(i % 2) + "/f" + std::to_string(i)),
               std::string(std::size_t(i * 37 % 9000), char('a' + i % 26)), i % 10 == 0 ? 0750 : 0644);
  write_file_mode(t / "side/tree/big.bin", std::string(Vfs_client::small_file_max + 1, 'B'));
  Batched_side side(t / "side");
  FsOps batched = of_vfs(std::string("batched"), side.client);
  Local_pair l(t.path);
  struct Case {
    std::string name;
    bool batched_is_source;
  };
  for (const auto& c : std::vector<Case>{{"from the batched side", true}, {"to the batched side", false}}) {
    SCOPED_TRACE(c.name);
    side.sendings = 0;
    side.requests = 0;
    auto r = c.batched_is_source ? copy_many(nullptr, {}, default_copy_options, batched, {"tree"}, l.ops, "got")
                                 : copy_many(nullptr, {}, default_copy_options, l.ops, {"got"}, batched, "back");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->done_files, n + 1);
    EXPECT_EQ(r->done_bytes, r->total_bytes);
    // 200 files in 8 groups: a sending or three each, then the scan, the directories (made side by
    // side, so their count varies a little) and the one large file; one after another the files
    // took about 1,800 (9 each).
    EXPECT_LE(side.sendings.load(), 100) << side.requests.load() << " requests";
  }
  EXPECT_EQ(tree_of(t / "side/back"), tree_of(t / "side/tree"));
  EXPECT_EQ(mode_of(t / "side/back/d0/f0"), 0750u);
  EXPECT_EQ(mode_of(t / "side/back/d1/f1"), 0644u);
  EXPECT_FALSE(has_temp_files(t / "side/back"));
  EXPECT_FALSE(has_temp_files(t / "got"));
}

// The directories of a tree go together: the whole tree's in a sending or two, with the root and
// what is missing above it, wherever the destination is; one after another each new directory
// took about eight (a walk that fails, a clone, a create, a walk again, clunks).
TEST(FileTransferLocal, DirectoriesOfATreeTravelTogether) {
  Transfer_dir t;
  for (int i = 0; i < 12; ++i) fs::create_directories(t / ("src/d" + std::to_string(i) + "/e/f"));
  const std::int64_t made = 1 + 12 * 3;
  write_file_mode(t / "src/d3/e/f/leaf", "leaf");
  Batched_side side(t / "side");
  fs::create_directories(t / "side/there");
  fs::create_directories(t / "side/abs");
  FsOps batched = of_vfs(std::string("batched"), side.client);
  Local_pair l(t.path);
  struct Case {
    std::string name, dest, landed;  // landed: where the tree is then, below the side
  };
  const std::vector<Case> cases = {
      {"into a directory that is there", "there/", "there/src"},
      {"into directories that are not there yet", "new/deeper/", "new/deeper/src"},
      {"to an absolute path beneath a directory that is there", (t / "side/abs").string() + "/", "abs/src"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    side.sendings = 0;
    auto r = copy_many(nullptr, {}, default_copy_options, l.ops, {"src"}, batched, c.dest);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dirs_created, made);
    EXPECT_LE(side.sendings.load(), 12) << side.requests.load() << " requests";
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(fs::is_directory(t / "side" / c.landed / ("d" + std::to_string(i)) / "e/f"));
    EXPECT_EQ(slurp(t / "side" / c.landed / "d3/e/f/leaf"), "leaf");
  }
  // A file where the tree wants a directory fails the copy and names it; what is beside it lands.
  write_file_mode(t / "side/clash/src/d5", "in the way");
  auto r = copy_many(nullptr, {}, default_copy_options, l.ops, {"src"}, batched, "clash/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mkdir clash/src/d5: ")) << r.error();
  EXPECT_EQ(slurp(t / "side/clash/src/d5"), "in the way");
  EXPECT_TRUE(fs::is_directory(t / "side/clash/src/d4/e/f"));
}

// A file of a batch that cannot land (a directory holds its name) is tried again on its own,
// which says why; the others of its batch land whole and no temporary file is left behind.
TEST(FileTransferLocal, AFileThatFailsInABatchFailsAloneAndCleanly) {
  Transfer_dir t;
  for (int i = 0; i < 10; ++i) write_file_mode(t / ("src/f" + std::to_string(i)), "content " + std::to_string(i));
  write_file_mode(t / "side/out/src/f4/occupied", "x");
  Batched_side side(t / "side");
  FsOps batched = of_vfs(std::string("batched"), side.client);
  Local_pair l(t.path);
  auto r = copy_many(nullptr, {}, default_copy_options, l.ops, {"src"}, batched, "out");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write out/src/f4: ")) << r.error();
  for (int i = 0; i < 10; ++i)
    if (i != 4) {
      EXPECT_EQ(slurp(t / ("side/out/src/f" + std::to_string(i))), "content " + std::to_string(i));
    }
  EXPECT_TRUE(fs::is_directory(t / "side/out/src/f4"));
  EXPECT_FALSE(has_temp_files(t / "side/out"));
}

TEST(FileTransferRemote, RealStdioNodeBothWays) {
  const std::string bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(bin)) GTEST_SKIP() << "mox-node is not built";
  Transfer_dir t;
  write_file_mode(t / "local/tree/a.txt", "alpha", 0640);
  write_file_mode(t / "local/tree/bin/tool", std::string(1 << 20, 't'), 0755);
  fs::create_directories(t / "node");
  Stdio_node node(bin, (t / "node").string());
  auto client = Node_rpc::of_fds("stdio", node.from, node.to);
  ASSERT_TRUE(client) << client.error();
  std::shared_ptr<Node_rpc::NodeClient> conn(std::move(*client));
  Local_pair l(t / "local");
  auto remote = remote_ops("@node", direct_runner(), Node_rpc::copy_node(conn));
  EXPECT_EQ(remote.fs_key, "remote:" + conn->endpoint());

  auto up = copy_many(nullptr, {}, default_copy_options, l.ops, {"tree"}, remote, "up/");
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(tree_of(t / "node/up/tree"), tree_of(t / "local/tree"));
  EXPECT_EQ(mode_of(t / "node/up/tree/bin/tool"), 0755u);
  EXPECT_EQ(mode_of(t / "node/up/tree/a.txt"), 0640u);

  auto down = copy_many(nullptr, {}, default_copy_options, remote, {"up/tree"}, l.ops, "back");
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(tree_of(t / "local/back"), tree_of(t / "local/tree"));

  // Two records on one node connection share the key: the same-file check fires.
  auto again = remote_ops("@node2", direct_runner(), Node_rpc::copy_node(conn));
  auto same = copy_many(nullptr, {}, default_copy_options, remote, {"up/tree/a.txt"}, again, "up/tree/a.txt");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "source and destination are the same file: up/tree/a.txt");
  again.close();
  remote.close();
  EXPECT_FALSE(conn->legacy_vfs());
  conn->close();
}

TEST(FileTransferRemote, LegacyFakeNodeAnsweringUnknownOpcode) {
  Transfer_dir t;
  write_file_mode(t / "local/tree/a.txt", "alpha");
  write_file_mode(t / "local/tree/sub/b.bin", std::string(700'000, 'b'));
  write_file_mode(t / "local/tree/sub/empty", "");
  fs::create_directories(t / "old");
  int refusals = 0;
  auto conn = legacy_fake_node(t / "old", &refusals);
  Local_pair l(t / "local");
  auto old = remote_ops("@old", direct_runner(), Node_rpc::copy_node(conn));

  auto up = copy_many(nullptr, {}, default_copy_options, l.ops, {"tree"}, old, "deep/er/");
  ASSERT_TRUE(up) << up.error();
  // Requests already in flight when the first refusal comes back are refused too; none is sent in
  // the new form after it.
  const int switched_at = refusals;
  EXPECT_GE(switched_at, 1);
  EXPECT_EQ(tree_of(t / "old/deep/er/tree"), tree_of(t / "local/tree"));

  EXPECT_EQ(old.probe_kind("deep/er/tree/sub/b.bin"), ProbeKind(Probe::File{700'000}));
  EXPECT_EQ(old.probe_kind("deep/er/tree"), ProbeKind(Probe::Dir{}));
  EXPECT_EQ(old.probe_kind("deep/nothing"), ProbeKind(Probe::Missing{}));
  EXPECT_FALSE(old.stat_id("deep/er/tree/a.txt"));

  auto down = copy_many(nullptr, {}, default_copy_options, old, {"deep/er/tree"}, l.ops, "back");
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(tree_of(t / "local/back"), tree_of(t / "local/tree"));

  CopyOptions keep = default_copy_options;
  keep.overwrite = false;
  write_file_mode(t / "local/tree/a.txt", "changed");
  auto skip = copy_many(nullptr, {}, keep, l.ops, {"tree"}, old, "deep/er/");
  ASSERT_TRUE(skip) << skip.error();
  EXPECT_EQ(skip->skipped_files, 3);
  EXPECT_EQ(slurp(t / "old/deep/er/tree/a.txt"), "alpha");

  auto w = old.create_write(0644, true, "seq.txt");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->write_at(5, "x").error(), msg_sequential);
  EXPECT_EQ(refusals, switched_at) << "the first refusal switches the record to the legacy forms for good";
  old.close();
}

}  // namespace
