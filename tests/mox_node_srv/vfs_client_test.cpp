// The 9P-lite client over an in-process server on a real temporary tree, through a transport that
// records every request and can inject failures (lost requests, garbled or wrong replies, short
// writes): request numbering, the path model, whole-file reads and writes, staged writes and the
// name-space changes, and that nothing half-written stays on disk.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "mox_node_srv/vfs/vfs_batch.hpp"
#include "mox_node_srv/vfs/vfs_server.hpp"
#include "mox_node_srv/vfs/vfs_staged.hpp"
#include "temp_tree.hpp"

using namespace Vfs9p;
namespace VC = Vfs_client;
namespace fs = std::filesystem;

namespace {

// The reply the server gave, or what the test puts in its place.
using Inject_fn = std::function<std::optional<std::expected<std::string, std::string>>(const Vfs9pRequest&,
                                                                                       const std::string& reply)>;

struct Vfs_wire {
  Vfs_server::Server_ptr server;
  std::mutex mu;
  std::vector<Vfs9pRequest> sent;
  std::vector<std::uint16_t> tags;
  Inject_fn inject;  // after the server ran the request
  Inject_fn pre;     // instead of the server
  std::int64_t generation = 1;

  std::vector<Vfs9pRequest> log() {
    std::lock_guard g(mu);
    return sent;
  }
  void clear() {
    std::lock_guard g(mu);
    sent.clear();
  }
  template <class T>
  std::size_t count() {
    std::size_t n = 0;
    for (const auto& r : log()) n += std::holds_alternative<T>(r);
    return n;
  }
  std::vector<std::string> attaches() {
    std::vector<std::string> out;
    for (const auto& r : log())
      if (auto* a = std::get_if<Tattach>(&r)) out.push_back(a->subpath);
    return out;
  }
};

struct Client_fixture {
  Temp_tree t;
  std::shared_ptr<Vfs_wire> wire = std::make_shared<Vfs_wire>();
  VC::Client_ptr c;
  explicit Client_fixture(bool confined = false, bool writable = true) {
    wire->server = Vfs_server::create(confined, t.dir.string(), writable);
    auto w = wire;
    c = VC::create(
        "test",
        [w](std::string_view bytes) -> std::expected<std::string, std::string> {
          auto d = decode_req(bytes);
          if (!d) return std::unexpected(std::string("client sent bytes that are no request"));
          {
            std::lock_guard g(w->mu);
            w->sent.push_back(d->msg);
            w->tags.push_back(d->tag);
          }
          if (w->pre)
            if (auto r = w->pre(d->msg, {})) return *r;
          std::string reply = Vfs_server::handle_frame(*w->server, bytes);
          if (w->inject)
            if (auto r = w->inject(d->msg, reply)) return *r;
          return reply;
        },
        [w] { return w->generation; });
  }
  ~Client_fixture() {
    VC::close(*c);
    Vfs_server::close_all(*wire->server);
  }
  std::size_t server_fids() { return Vfs_server::open_fid_count(*wire->server); }
  // Only the cached root stays open between operations.
  void expect_no_leak() { EXPECT_LE(server_fids(), 1u); }
  std::string abs(const std::string& rel) const { return (t.dir / rel).string(); }
};

}  // namespace

TEST(VfsClientNumbering, TagsWrapAndFidsSkipTheLowNumbers) {
  Client_fixture f;
  for (int i = 1; i < 65535; ++i) (void)VC::alloc_tag(*f.c);
  VC::clunk(*f.c, 999);  // request 65,535
  VC::clunk(*f.c, 999);  // 65,536th
  VC::clunk(*f.c, 999);
  ASSERT_EQ(f.wire->tags.size(), 3u);
  EXPECT_EQ(f.wire->tags, (std::vector<std::uint16_t>{65535, 0, 1}));

  auto alloc = VC::make_default_fid_alloc();
  EXPECT_EQ(alloc(), 10u);
  EXPECT_EQ(alloc(), 11u);
  EXPECT_EQ(alloc(), 12u);
  auto wrapping = VC::make_default_fid_alloc(VC::fid_mask);
  EXPECT_EQ(wrapping(), VC::fid_mask);
  EXPECT_EQ(wrapping(), 10u);
  EXPECT_EQ(wrapping(), 11u);
}

TEST(VfsClientPaths, SplittingAndJoining) {
  EXPECT_EQ(VC::split_rel_components(" a\\b/./c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(VC::split_rel_components("a/../b"), (std::vector<std::string>{"a", "..", "b"}));
  struct Abs {
    std::string path, prefix;
    std::vector<std::string> comps;
  };
  const std::vector<Abs> abs = {{"/", "/", {}},           {"~", "~", {}},
                                {"/x//y/./z", "/", {"x", "y", "z"}}, {"~/a/b", "~", {"a", "b"}},
                                {"C:\\a\\b", "C:/", {"a", "b"}},    {"c:", "c:/", {}},
                                {"/a/../b", "/", {"b"}}};
  for (const auto& c : abs) {
    auto [p, comps] = VC::split_abs_prefix_and_tail(c.path);
    EXPECT_EQ(p, c.prefix) << c.path;
    EXPECT_EQ(comps, c.comps) << c.path;
  }
  EXPECT_EQ(VC::join_base_prefix("~", {"a"}), "~/a");
  EXPECT_EQ(VC::join_base_prefix("/", {"a", "b"}), "/a/b");
  EXPECT_EQ(VC::join_base_prefix("C:/", {"a"}), "C:/a");
  EXPECT_EQ(VC::join_base_prefix("/", {}), "/");
  for (std::string p : {"/x", "\\x", "~", "~/x", "~\\x", "C:", "c:/x"}) EXPECT_TRUE(VC::is_absolute_or_tilde(p)) << p;
  for (std::string p : {"", ".", "x/y", "~x", "c:x"}) EXPECT_FALSE(VC::is_absolute_or_tilde(p)) << p;

  struct Err {
    int n;
    std::string text, out;
  };
  for (const auto& e : std::vector<Err>{{5, "   ", "input/output error"}, {5, " x ", " x "}, {2, "", "no such file or directory"}})
    EXPECT_EQ(VC::err_to_string(VC::Vfs9pError{errno_of_u16(e.n), e.text}), e.out);
}

TEST(VfsClientRoot, CachedPerGenerationAndNeverReused) {
  Client_fixture f;
  f.t.file("a", "1");
  for (std::string p : {"", ".", "./"}) ASSERT_TRUE(VC::stat(*f.c, p)) << p;
  EXPECT_EQ(f.wire->attaches(), (std::vector<std::string>{""}));
  const auto first = std::get<Tattach>(f.wire->log().front()).fid;
  f.wire->clear();
  f.wire->generation = 2;
  ASSERT_TRUE(VC::read_file(*f.c, "a"));
  EXPECT_EQ(f.wire->attaches(), (std::vector<std::string>{""}));
  for (const auto& r : f.wire->log()) {
    if (auto* k = std::get_if<Tclunk>(&r)) {
      EXPECT_NE(k->fid, first);
    }
    if (auto* w = std::get_if<Twalk>(&r)) {
      EXPECT_NE(w->fid, first);
    }
  }
}

TEST(VfsClientAttach, DeepSearchFindsTheDeepestDirectory) {
  Client_fixture f;
  fs::create_directories(f.t.dir / "x");
  f.t.file("x/f", "file");
  struct Case {
    std::string path;
    std::vector<std::string> tried;
    std::vector<std::string> comps;
  };
  const std::vector<Case> cases = {
      {f.abs("x/y/z"), {f.abs("x/y"), f.abs("x")}, {"y", "z"}},
      {f.abs("x/f/g"), {f.abs("x/f"), f.abs("x")}, {"f", "g"}},
      {"/", {"/"}, {}},
  };
  for (const auto& c : cases) {
    f.wire->clear();
    auto a = VC::attach_for_path(*f.c, true, c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_TRUE(a->owned);
    EXPECT_EQ(a->comps, c.comps) << c.path;
    EXPECT_EQ(f.wire->attaches(), c.tried) << c.path;
    VC::clunk(*f.c, a->fid);
  }
  EXPECT_EQ(f.server_fids(), 0u);

  // A confined server refuses the first absolute attach: the search stops there.
  Client_fixture confined(true);
  auto a = VC::attach_for_path(*confined.c, true, "/x/y/z");
  ASSERT_FALSE(a);
  EXPECT_EQ(errno_to_u16(a.error().err), 1);
  EXPECT_EQ(confined.wire->attaches().size(), 1u);
}

TEST(VfsClientWalk, PartialWalksAndClones) {
  Client_fixture f;
  fs::create_directories(f.t.dir / "a");
  auto root = VC::ensure_root_fid(*f.c);
  ASSERT_TRUE(root);
  auto clone = VC::walk(*f.c, root->first, {});
  ASSERT_TRUE(clone);
  EXPECT_TRUE(clone->qids.empty());
  VC::clunk(*f.c, clone->fid);
  auto first_missing = VC::walk(*f.c, root->first, {"zz", "b"});
  EXPECT_EQ(first_missing.error(), (VC::Vfs9pError{Known_errno::enoent, "no such file or directory"}));
  auto last_missing = VC::walk(*f.c, root->first, {"a", "b"});
  EXPECT_EQ(last_missing.error(), (VC::Vfs9pError{Known_errno::enoent, "not found"}));
  EXPECT_EQ(f.server_fids(), 1u);
}

TEST(VfsClientTransport, FailuresGiveCleanErrorsAndLeakNoFid) {
  Client_fixture f;
  f.t.file("a", "content");
  ASSERT_TRUE(VC::stat(*f.c, "a"));
  struct Case {
    std::string name;
    Inject_fn inject;
    int err;
    std::string text;
  };
  auto on_stat = [](std::expected<std::string, std::string> r) -> Inject_fn {
    return [r](const Vfs9pRequest& q, const std::string&) -> std::optional<std::expected<std::string, std::string>> {
      if (std::holds_alternative<Tstat>(q)) return r;
      return std::nullopt;
    };
  };
  const std::vector<Case> cases = {
      {"lost", on_stat(std::unexpected(std::string("connection lost"))), 5, "connection lost"},
      {"garbled", on_stat(std::string("\x75\x01", 2)), 5, "malformed 9P-lite reply"},
      {"wrong kind", on_stat(encode_resp(1, Rclunk{})), 5, "unexpected reply to Tstat"},
      {"server error", on_stat(encode_resp(1, Rerror{Other_errno{1234}, ""})), 1234, "vfs error 1234"},
  };
  for (const auto& c : cases) {
    f.wire->inject = c.inject;
    auto s = VC::stat(*f.c, "a");
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.text) << c.name;
    f.wire->inject = nullptr;
    EXPECT_EQ(f.server_fids(), 1u) << c.name;
  }
  // A wrong reply to Tattach still lets go of the fid the server may have made.
  Client_fixture g;
  g.wire->inject = [](const Vfs9pRequest& q, const std::string&) -> std::optional<std::expected<std::string, std::string>> {
    if (std::holds_alternative<Tattach>(q)) return encode_resp(1, Rread{"?"});
    return std::nullopt;
  };
  auto a = VC::attach(*g.c);
  EXPECT_EQ(a.error().text, "unexpected reply to Tattach");
  EXPECT_EQ(g.server_fids(), 0u);
}

TEST(VfsClientFiles, ReadLimitsAndDirectories) {
  Client_fixture f;
  const std::int64_t L = 100'000;
  f.t.file("exact", std::string(L, 'e'));
  f.t.file("over", std::string(L + 1, 'o'));
  f.t.file("grows", std::string(10, 'g'));
  fs::create_directories(f.t.dir / "d");
  EXPECT_EQ(VC::read_file(*f.c, "exact", L)->size(), static_cast<std::size_t>(L));
  // The last request asks for one byte past the data and gets none.
  const auto reads = f.wire->log();
  ASSERT_FALSE(reads.empty());
  f.wire->clear();
  EXPECT_EQ(VC::read_file(*f.c, "over", L).error(), "file exceeds 100000-byte limit (100001 bytes)");
  EXPECT_EQ(f.wire->count<Tread>(), 0u);
  // A file that grows past the limit after its stat is caught by the read that overflows it.
  f.wire->inject = [&](const Vfs9pRequest& q, const std::string&) -> std::optional<std::expected<std::string, std::string>> {
    if (std::holds_alternative<Topen>(q)) f.t.file("grows", std::string(L + 5, 'G'));
    return std::nullopt;
  };
  EXPECT_EQ(VC::read_file(*f.c, "grows", L).error(), "file exceeds 100000-byte limit");
  f.wire->inject = nullptr;
  EXPECT_EQ(VC::read_file(*f.c, "d").error(), "is a directory");
  EXPECT_EQ(VC::list_dir(*f.c, "exact").error(), "not a directory");
  auto l = VC::list_dir(*f.c, "");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->front(), (VC::Dir_entry{"d", true, 0}));
  EXPECT_EQ(l->size(), 4u);
  f.expect_no_leak();
}

// Bytes that differ at every place, so that a chunk put at the wrong offset shows.
std::string patterned(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

TEST(VfsClientFiles, WholeReadsOfManyChunksAreByteExact) {
  const std::size_t chunk = VC::transfer_chunk(iounit);
  using Reply = std::optional<std::expected<std::string, std::string>>;
  auto read_at = [](std::int64_t off) {
    return [off](const Vfs9pRequest& q) {
      auto* r = std::get_if<Tread>(&q);
      return r && r->offset == off;
    };
  };
  struct Case {
    std::string name;
    std::size_t stated;       // the file's size when the read starts
    std::size_t now = 0;      // rewritten to this many other bytes right after the open, when not 0
    std::function<bool(const Vfs9pRequest&)> hit = nullptr;
    std::function<std::string(const std::string& reply)> instead = nullptr;
    std::string error = {};
    std::size_t reads = 0;  // Treads, when checked
  };
  const std::vector<Case> cases = {
      {"one chunk", chunk, 0, nullptr, nullptr, {}, 2},
      {"end on a chunk boundary", 3 * chunk, 0, nullptr, nullptr, {}, 4},
      {"a tail after the chunks", 3 * chunk + 17, 0, nullptr, nullptr, {}, 5},
      {"an error mid-file", 4 * chunk, 0, read_at(2 * chunk),
       [](const std::string&) { return encode_resp(1, Rerror{Known_errno::eio, "disk gone"}); }, "disk gone"},
      {"an error on the read past the end", 2 * chunk, 0, read_at(2 * chunk),
       [](const std::string&) { return encode_resp(1, Rerror{Known_errno::eio, "disk gone"}); }, "disk gone"},
      {"a short read mid-file", 3 * chunk + 5, 0, read_at(chunk),
       [](const std::string& reply) {
         auto d = decode_resp(reply);
         return encode_resp(1, Rread{std::get<Rread>(d->msg).data.substr(0, 1000)});
       }},
      {"shrinks after the stat", 3 * chunk, 2 * chunk + 5},
      {"shrinks to a chunk boundary", 3 * chunk + 9, 2 * chunk},
      {"grows after the stat", 2 * chunk, 3 * chunk + 100},
  };
  unsigned seed = 1;
  // Every way of reading (chunks in flight together after a slow open or on a transport that
  // serves requests side by side, or one after another) gives the same.
  struct Way {
    std::chrono::microseconds ahead_after;
    bool side_by_side;
  };
  const std::chrono::microseconds never = std::chrono::hours(24);
  for (const auto way : {Way{std::chrono::microseconds{0}, false}, Way{never, false}, Way{never, true}})
  for (const auto& c : cases) {
    Client_fixture f;
    f.c->read_ahead_after = way.ahead_after;
    if (way.side_by_side) f.c->serves_side_by_side = [] { return true; };
    const std::string stated = patterned(c.stated, seed++);
    const std::string now = c.now ? patterned(c.now, seed++) : stated;
    f.t.file("big", stated);
    f.wire->inject = [&](const Vfs9pRequest& q, const std::string& reply) -> Reply {
      if (c.now && std::holds_alternative<Topen>(q)) f.t.file("big", now);
      if (c.hit && c.hit(q)) return c.instead(reply);
      return std::nullopt;
    };
    auto got = VC::read_file(*f.c, "big", 16 * static_cast<std::int64_t>(chunk));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->size(), now.size()) << c.name;
      EXPECT_TRUE(*got == now) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
    if (c.reads) {
      EXPECT_EQ(f.wire->count<Tread>(), c.reads) << c.name;
    }
    f.wire->inject = nullptr;
    f.expect_no_leak();
  }
}

// A server may read less than asked, as a network or user-space file system does: the batched read
// of small files reads each on to its listed size or end of file, and none comes back cut.
TEST(VfsClientFiles, BatchedSmallFilesAreReadWholeFromAServerThatReadsShort) {
  Client_fixture f;
  struct Case {
    std::string name;
    std::size_t size;      // as listed and on disk
    std::size_t now = 0;   // rewritten to this many bytes right after the listing, when not 0
  };
  const std::vector<Case> cases = {
      {"one byte", 1}, {"a few bytes", 7}, {"a page", 4096}, {"the largest small file", VC::small_file_max},
      {"shrinks after the listing", 3000, 1200}, {"grows after the listing", 3000, 5000}, {"empty", 0},
  };
  std::vector<VC::Small_get> gets;
  std::vector<std::string> want;
  unsigned seed = 40;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(gets.size());
    f.t.file(name, patterned(c.size, seed++));
    gets.push_back({name, static_cast<std::int64_t>(c.size)});
    if (c.now) f.t.file(name, patterned(c.now, seed++));
    want.push_back(f.t.read(name));
  }
  // Every read gives at most a third of what it asked for, and at least one byte.
  f.wire->inject = [](const Vfs9pRequest& q, const std::string& reply) -> std::optional<std::expected<std::string, std::string>> {
    if (!std::holds_alternative<Tread>(q)) return std::nullopt;
    auto d = decode_resp(reply);
    auto* r = d ? std::get_if<Rread>(&d->msg) : nullptr;
    if (!r || r->data.size() < 2) return std::nullopt;
    return encode_resp(d->tag, Rread{r->data.substr(0, std::max<std::size_t>(1, r->data.size() / 3))});
  };
  auto got = VC::get_small_files(*f.c, "", gets);
  f.wire->inject = nullptr;
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(got[i]) << got[i].error();
    const bool grew = cases[i].now > cases[i].size;
    EXPECT_EQ(got[i]->whole, !grew);
    if (grew) {
      EXPECT_EQ(got[i]->data, want[i].substr(0, got[i]->data.size())) << "the first bytes of a file that grew";
      EXPECT_GT(got[i]->data.size(), cases[i].size);
    } else {
      EXPECT_EQ(got[i]->data.size(), want[i].size());
      EXPECT_TRUE(got[i]->data == want[i]);
    }
  }
  f.expect_no_leak();
}

// A file of a batch the server refuses to make (a directory closed to new files, a full disk) is
// reported and the rest still land with their modes; nothing meant for a file reaches the
// directory it was to be made in, whose mode a refused create left its fid naming.
TEST(VfsClientFiles, ABatchedPutWhoseCreateIsRefusedLeavesTheDirectoryAsItWas) {
  for (const bool set_mode : {true, false}) {
    SCOPED_TRACE(set_mode ? "modes set" : "modes left");
    Client_fixture f;
    f.t.file("d/keep", "x");
    ::chmod(f.abs("d").c_str(), 0751);
    std::vector<VC::Small_put> puts;
    for (int i = 0; i < 3; ++i) puts.push_back({"f" + std::to_string(i), 0640, set_mode, patterned(100 + i, 7 + i)});
    int creates = 0;
    f.wire->pre = [&](const Vfs9pRequest& q, const std::string&) -> std::optional<std::expected<std::string, std::string>> {
      if (!std::holds_alternative<Tcreate>(q) || ++creates != 2) return std::nullopt;
      return encode_resp(1, Rerror{Known_errno::eacces, "permission denied"});
    };
    auto got = VC::put_small_files(*f.c, "d", puts);
    f.wire->pre = nullptr;
    ASSERT_EQ(got.size(), puts.size());
    EXPECT_FALSE(got[1]);
    for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
      ASSERT_TRUE(got[i]) << got[i].error();
      EXPECT_TRUE(f.t.read("d/" + puts[i].name) == puts[i].data);
      struct stat st{};
      ASSERT_EQ(::stat(f.abs("d/" + puts[i].name).c_str(), &st), 0);
      if (set_mode) {
        EXPECT_EQ(st.st_mode & 0777, 0640u);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(f.abs("d/f1")));
    struct stat dir{};
    ASSERT_EQ(::stat(f.abs("d").c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0751u);
    EXPECT_TRUE(f.t.temps().empty());
    f.expect_no_leak();
  }
}

// Over a transport whose server serves requests side by side the chunk reads of a whole-file read
// are in flight together however fast it answers; over one that answers in turn they go one after
// another until a slow open shows a long path.
TEST(VfsClientFiles, WholeReadsKeepChunksInFlightWhereTheServerServesSideBySide) {
  const std::size_t chunk = VC::transfer_chunk(iounit);
  for (const bool side_by_side : {true, false}) {
    Client_fixture f;
    f.c->read_ahead_after = std::chrono::hours(24);
    f.c->serves_side_by_side = [side_by_side] { return side_by_side; };
    const std::string bytes = patterned(4 * chunk, 9);
    f.t.file("big", bytes);
    // Side by side, the first read waits for a second one to arrive (for a minute at most).
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0, in_flight = 0, most_in_flight = 0;
    f.wire->pre = [&](const Vfs9pRequest& q, const std::string&) -> std::optional<std::expected<std::string, std::string>> {
      if (!std::holds_alternative<Tread>(q)) return std::nullopt;
      std::unique_lock lk(mu);
      ++arrived;
      most_in_flight = std::max(most_in_flight, ++in_flight);
      cv.notify_all();
      if (arrived == 1 && side_by_side) (void)cv.wait_for(lk, std::chrono::minutes(1), [&] { return arrived > 1; });
      return std::nullopt;
    };
    f.wire->inject = [&](const Vfs9pRequest& q, const std::string&) -> std::optional<std::expected<std::string, std::string>> {
      if (!std::holds_alternative<Tread>(q)) return std::nullopt;
      std::lock_guard lk(mu);
      --in_flight;
      return std::nullopt;
    };
    auto got = VC::read_file(*f.c, "big");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == bytes) << side_by_side;
    EXPECT_EQ(most_in_flight > 1, side_by_side);
    f.wire->pre = nullptr;
    f.wire->inject = nullptr;
    f.expect_no_leak();
  }
}

TEST(VfsClientFiles, AtomicAndInPlaceWrites) {
  Client_fixture f;
  f.t.file("keep", "old");
  // Empty data: the file exists and is empty, no write request went out.
  ASSERT_EQ(VC::write_file(*f.c, "empty", ""), 0u);
  EXPECT_EQ(f.wire->count<Twrite>(), 0u);
  EXPECT_TRUE(fs::is_regular_file(f.t.dir / "empty"));
  // Missing parents are made with 0755.
  ASSERT_TRUE(VC::write_file(*f.c, "p/q/r.txt", "deep", 0600));
  EXPECT_EQ(f.t.read("p/q/r.txt"), "deep");
  EXPECT_EQ(fs::status(f.t.dir / "p/q").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(f.t.dir / "p/q/r.txt").permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_TRUE(VC::write_file(*f.c, "keep", std::string(3'000'000, 'n')));
  EXPECT_EQ(f.t.read("keep").size(), 3'000'000u);
  // Bad target names are refused before anything is created.
  for (std::string bad : {"p/..", "p/a:b", ""}) {
    f.wire->clear();
    EXPECT_EQ(VC::write_file(*f.c, bad, "x").error(), "invalid target filename") << bad;
    EXPECT_EQ(f.wire->count<Tcreate>(), 0u) << bad;
  }
  EXPECT_EQ(VC::write_file(*f.c, "keep", "x", 0644, false).error(), "already exists");
  EXPECT_EQ(f.t.read("keep").size(), 3'000'000u);
  ASSERT_EQ(VC::write_file(*f.c, "fresh", "in place", 0644, false), 8u);
  EXPECT_EQ(f.t.read("fresh"), "in place");
  EXPECT_TRUE(f.t.temps().empty());
  f.expect_no_leak();
}

TEST(VfsClientFiles, ShortAndFailingWritesLeaveNothingHalfWritten) {
  Client_fixture f;
  f.t.file("target", "original");
  const std::string data(20'000, 'd');
  // A server that takes half of each write gets the rest at the advanced offset.
  std::vector<std::int64_t> offsets;
  f.wire->inject = [&](const Vfs9pRequest& q, const std::string& reply) -> std::optional<std::expected<std::string, std::string>> {
    auto* w = std::get_if<Twrite>(&q);
    if (!w) return std::nullopt;
    offsets.push_back(w->offset);
    auto d = decode_resp(reply);
    const auto n = std::get<Rwrite>(d->msg).count;
    return encode_resp(d->tag, Rwrite{std::max<std::uint32_t>(1, n / 2)});
  };
  ASSERT_EQ(VC::write_file(*f.c, "halves", data), data.size());
  EXPECT_EQ(f.t.read("halves"), data);
  ASSERT_GE(offsets.size(), 2u);
  EXPECT_EQ(offsets[1], 10'000);

  struct Case {
    std::string name;
    Inject_fn inject;
    std::string text;
  };
  auto on = [](auto pred, std::expected<std::string, std::string> r) -> Inject_fn {
    return [pred, r](const Vfs9pRequest& q, const std::string&) -> std::optional<std::expected<std::string, std::string>> {
      if (pred(q)) return r;
      return std::nullopt;
    };
  };
  auto is_write = [](const Vfs9pRequest& q) { return std::holds_alternative<Twrite>(q); };
  auto is_rename = [](const Vfs9pRequest& q) { return std::holds_alternative<Trename>(q); };
  const std::vector<Case> cases = {
      {"zero accepted", on(is_write, encode_resp(1, Rwrite{0})), "short 9P-lite write"},
      {"lost write", on(is_write, std::unexpected(std::string("connection lost"))), "connection lost"},
      {"garbled write reply", on(is_write, std::string("\x6f", 1)), "malformed 9P-lite reply"},
      {"wrong write reply", on(is_write, encode_resp(1, Rstat{})), "unexpected reply to Twrite"},
      {"disk full", on(is_write, encode_resp(1, Rerror{Known_errno::enospc, ""})), "no space left on device"},
      {"rename refused", on(is_rename, encode_resp(1, Rerror{Known_errno::eacces, "nope"})), "nope"},
  };
  for (const auto& c : cases) {
    f.wire->pre = c.inject;
    auto w = VC::write_file(*f.c, "target", data);
    f.wire->pre = nullptr;
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error(), c.text) << c.name;
    EXPECT_EQ(f.t.read("target"), "original") << c.name;
    EXPECT_TRUE(f.t.temps().empty()) << c.name;
    f.expect_no_leak();
  }
  // The server renamed but its answer was lost: the new file stays, nothing is deleted.
  f.wire->inject = on(is_rename, std::unexpected(std::string("connection lost")));
  EXPECT_TRUE(VC::write_file(*f.c, "target", data));
  f.wire->inject = nullptr;
  EXPECT_EQ(f.t.read("target"), data);
  EXPECT_TRUE(f.t.temps().empty());
}

TEST(VfsClientFiles, ConcurrentClosesClunkOnce) {
  Client_fixture f;
  f.t.file("a", "x");
  auto of = VC::open_file_read(*f.c, "a");
  ASSERT_TRUE(of);
  f.wire->clear();
  VC::VfsOpenFile copy = *of;
  std::jthread t1([&] { VC::close_file(*of); });
  std::jthread t2([&] { VC::close_file(copy); });
  t1.join();
  t2.join();
  EXPECT_EQ(f.wire->count<Tclunk>(), 1u);
}

TEST(VfsClientStaged, CommitAbortAndOverwriteRules) {
  Client_fixture f;
  f.t.file("t", "old");
  auto s = VC::create_file_staged(*f.c, "t");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(VC::staged_write_at(*s, 0, "new content"));
  EXPECT_EQ(f.t.read("t"), "old");
  EXPECT_EQ(f.t.temps().size(), 1u);
  EXPECT_TRUE(fs::path(f.t.temps()[0]).filename().string().starts_with(".mox.xfer."));
  ASSERT_TRUE(VC::commit_staged(*s));
  EXPECT_EQ(f.t.read("t"), "new content");
  f.wire->clear();
  VC::abort_or_close_staged(*s);
  VC::abort_or_close_staged(*s);
  EXPECT_TRUE(f.wire->log().empty());
  EXPECT_EQ(VC::commit_staged(*s).error(), "staged file already closed");
  f.expect_no_leak();

  // Overwrite off: a target that appears meanwhile wins; abort removes the temporary.
  auto n = VC::create_file_staged(*f.c, "dir/u", 0644, false);
  ASSERT_TRUE(n);
  EXPECT_TRUE(fs::is_directory(f.t.dir / "dir"));
  f.t.file("dir/u", "theirs");
  ASSERT_TRUE(VC::staged_write_at(*n, 0, "mine"));
  EXPECT_EQ(VC::commit_staged(*n).error(), "already exists");
  VC::abort_or_close_staged(*n);
  EXPECT_EQ(f.t.read("dir/u"), "theirs");
  EXPECT_TRUE(f.t.temps().empty());
  EXPECT_EQ(VC::create_file_staged(*f.c, "dir/u", 0644, false).error(), "already exists");

  // Abort before commit: directories made at creation stay, nothing else.
  auto a = VC::create_file_staged(*f.c, "made/for/it");
  ASSERT_TRUE(a);
  VC::abort_or_close_staged(*a);
  EXPECT_TRUE(fs::is_directory(f.t.dir / "made/for"));
  EXPECT_FALSE(fs::exists(f.t.dir / "made/for/it"));
  EXPECT_TRUE(f.t.temps().empty());
  EXPECT_EQ(VC::commit_staged(*a).error(), "staged file already closed");
  EXPECT_EQ(VC::create_file_staged(*f.c, "x/..").error(), "invalid target filename");
  f.expect_no_leak();

  // The server committed but its answer was lost: the commit stands and abort deletes nothing.
  auto lost = VC::create_file_staged(*f.c, "t");
  ASSERT_TRUE(lost);
  ASSERT_TRUE(VC::staged_write_at(*lost, 0, "third"));
  f.wire->inject = [](const Vfs9pRequest& q, const std::string&) -> std::optional<std::expected<std::string, std::string>> {
    if (std::holds_alternative<Trename>(q)) return std::unexpected(std::string("connection lost"));
    return std::nullopt;
  };
  EXPECT_TRUE(VC::commit_staged(*lost));
  f.wire->inject = nullptr;
  VC::abort_or_close_staged(*lost);
  EXPECT_EQ(f.t.read("t"), "third");
  EXPECT_TRUE(f.t.temps().empty());
  f.expect_no_leak();
}

TEST(VfsClientNamespace, MkdirRemoveRename) {
  Client_fixture f;
  fs::create_directories(f.t.dir / "a");
  f.t.file("src/f", "moved");
  f.wire->clear();
  ASSERT_TRUE(VC::mkdir_p(*f.c, "a"));
  EXPECT_EQ(f.wire->count<Tcreate>(), 0u);
  ASSERT_TRUE(VC::mkdir_p(*f.c, "a/b/c", 0700));
  EXPECT_EQ(f.wire->count<Tcreate>(), 2u);
  EXPECT_EQ(fs::status(f.t.dir / "a/b/c").permissions() & fs::perms::all, fs::perms(0700));
  // A file in the chain is no directory, at its end or above it.
  for (const auto* taken : {"src/f", "src/f/below"}) {
    SCOPED_TRACE(taken);
    auto r = VC::mkdir_p(*f.c, taken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a directory");
  }
  EXPECT_EQ(f.t.read("src/f"), "moved");

  f.wire->clear();
  EXPECT_EQ(VC::remove(*f.c, "/").error(), "cannot remove root path");
  EXPECT_TRUE(f.wire->log().empty());
  EXPECT_EQ(VC::remove(*f.c, "").error(), "cannot remove attached root");
  EXPECT_EQ(VC::remove(*f.c, "a/b").error(), "directory not empty");
  ASSERT_TRUE(VC::remove(*f.c, "a/b/c"));
  EXPECT_FALSE(fs::exists(f.t.dir / "a/b/c"));
  ASSERT_TRUE(VC::remove(*f.c, f.abs("a/b")));
  EXPECT_FALSE(fs::exists(f.t.dir / "a/b"));

  EXPECT_EQ(VC::rename(*f.c, "~", "x").error(), "cannot rename root path");
  EXPECT_EQ(VC::rename(*f.c, "src/f", "").error(), "invalid destination filename");
  EXPECT_EQ(VC::rename(*f.c, "src/nope", "new/dirs/n").error(), "not found");
  EXPECT_FALSE(fs::exists(f.t.dir / "new"));
  ASSERT_TRUE(VC::rename(*f.c, "src/f", "new/dirs/n"));
  EXPECT_EQ(f.t.read("new/dirs/n"), "moved");
  EXPECT_FALSE(fs::exists(f.t.dir / "src/f"));
  f.expect_no_leak();
}

// Many directories at once, parents before children: where the server keeps a sending's order
// they all go in one sending, elsewhere one sending a depth; an existing directory counts as
// made, a name taken by a file (and all beneath it) fails, and no fid stays behind.
TEST(VfsClientNamespace, ManyDirectoriesInOneSendingOrOneADepth) {
  struct Mode {
    std::string name;
    bool in_order;
    std::size_t sendings;  // that waited for replies
  };
  for (const auto& mode : {Mode{"one at a time", false, 0}, Mode{"in order", true, 1}}) {
    SCOPED_TRACE(mode.name);
    Client_fixture f;
    fs::create_directories(f.t.dir / "base/old");
    f.t.file("base/taken", "a file");
    std::size_t sendings = 0;
    if (mode.in_order) {
      auto server = f.wire->server;
      f.c->send_batch = [server, &sendings](const std::vector<std::string>& frames, bool want) {
        if (want) ++sendings;
        std::vector<std::expected<std::string, std::string>> out;
        for (const auto& fr : frames) {
          auto r = Vfs_server::handle_frame(*server, fr);
          if (want) out.push_back(std::move(r));
        }
        return out;
      };
      f.c->batch_in_order = [] { return true; };
    }
    struct Dir {
      std::string rel;
      bool made;
    };
    const std::vector<Dir> dirs = {{"old", true},      {"a", true},         {"a/b", true},      {"a/b/c", true},
                                   {"a/d", true},      {"old/e", true},     {"taken", false},   {"taken/f", false},
                                   {"a/b/c/g", true},  {"", true}};
    std::vector<std::string> rel;
    for (const auto& d : dirs) rel.push_back(d.rel);
    f.wire->clear();
    auto got = VC::make_dirs(*f.c, "base", rel, 0750);
    ASSERT_EQ(got.size(), dirs.size());
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      SCOPED_TRACE(dirs[i].rel);
      EXPECT_EQ(got[i].has_value(), dirs[i].made);
      if (dirs[i].made) {
        EXPECT_TRUE(fs::is_directory(f.t.dir / "base" / dirs[i].rel));
      }
    }
    EXPECT_EQ(fs::status(f.t.dir / "base/a/b/c/g").permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_EQ(f.t.read("base/taken"), "a file");
    if (mode.in_order) {
      EXPECT_EQ(sendings, mode.sendings);
    }
    f.expect_no_leak();

    // Beneath a base that is not there, nothing is made.
    auto none = VC::make_dirs(*f.c, f.abs("nowhere"), {"x", "x/y"}, 0755);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_FALSE(none[0] || none[1]);
    EXPECT_FALSE(fs::exists(f.t.dir / "nowhere"));
    f.expect_no_leak();
  }
}

TEST(VfsClientLocal, InProcessPairClosesItsServer) {
  Temp_tree t;
  t.file("a", "local");
  auto c = VC::of_local(t.dir.string());
  EXPECT_EQ(VC::label(*c), "local");
  EXPECT_EQ(*VC::read_file(*c, (t.dir / "a").string()), "local");
  EXPECT_EQ(*VC::read_file(*c, "a"), "local");
  VC::close(*c);
  EXPECT_EQ(VC::read_file(*c, "a").error(), "vfs closed");
}
