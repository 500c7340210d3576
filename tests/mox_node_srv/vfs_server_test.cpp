// The 9P-lite server in process over a real temporary tree: capabilities, confinement, the fid
// table and its quota, every file operation and the descriptor shares between sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_node_srv/vfs/vfs_server.hpp"
#include "temp_tree.hpp"

using namespace Vfs9p;
namespace fs = std::filesystem;

namespace {

// One server session over `root`, called like a function with a request and giving back the
// decoded reply. Each object has its own fid table, so two of them in a test can both use fid 1. A
// test that passes a `Fd_budget` declares it before the `Srv`: locals are destroyed in reverse
// order, and the destructor here still hands descriptors back to that budget.
struct Srv {
  Vfs_server::Server_ptr s;
  explicit Srv(const fs::path& root, bool writable = true, bool confined = true, Vfs_server::Fd_budget* b = nullptr)
      : s(Vfs_server::create(confined, root.string(), writable, b)) {}
  // Runs before the member `s` is released. Tests that call `close_all` themselves reach it a
  // second time here, so closing an already closed session has to stay harmless.
  ~Srv() { Vfs_server::close_all(*s); }
  Vfs9pReply operator()(const Vfs9pRequest& r) {
    // Through the wire form, as a client reaches it.
    auto d = decode_resp(Vfs_server::handle_frame(*s, encode_req(1, r)));
    EXPECT_TRUE(d);
    return d->msg;
  }
};

// Flattens a reply to an errno number and text. A reply that is not an `Rerror` becomes {0, ""},
// which lets the case tables write success as `0, ""` and compare both outcomes with one
// expectation.
std::pair<int, std::string> err_of(const Vfs9pReply& r) {
  if (auto* e = std::get_if<Rerror>(&r)) return {errno_to_u16(e->err), e->text};
  return {0, ""};
}

// Reads an open fid from offset 0 to its end in pieces of at most `chunk` bytes. An empty `Rread`
// is the end mark; a short one is not, and the loop goes on after it.
std::string read_all(Srv& srv, std::uint32_t fid, std::uint32_t chunk) {
  std::string out;
  for (;;) {
    // The offset is the number of bytes gathered so far, so a reply shorter than `chunk` leaves
    // neither a gap nor an overlap.
    auto r = srv(Tread{fid, static_cast<std::int64_t>(out.size()), chunk});
    auto* d = std::get_if<Rread>(&r);
    if (!d) {
      // `ASSERT_*` cannot be used in a function that returns a value, so the failure is recorded
      // here and the bytes read so far go back to the caller.
      ADD_FAILURE() << err_of(r).second;
      return out;
    }
    if (d->data.empty()) return out;
    out += d->data;
  }
}

}  // namespace

// Rights are a bit set. Attaching with id 0 gives the session's own rights: 1 when read-only, 7
// (1+2+4) when writable. Minted ids are counted per server.
TEST(VfsServerCapabilities, RightsIdsAndExpiry) {
  Temp_tree t;
  Srv ro(t.dir, false), rw(t.dir, true);
  EXPECT_EQ(std::get<Rattach>(ro(Tattach{1, 0, ""})).rights, 1);
  EXPECT_EQ(std::get<Rattach>(rw(Tattach{1, 0, ""})).rights, 7);

  const auto id1 = Vfs_server::mint_capability(*ro.s, true, std::nullopt, t.dir.string(), 15);
  EXPECT_EQ(id1, 1);
  // The capability asked for 15 (1+2+4+8), but a read-only server drops bits 2 and 4, which leaves
  // 9. A capability cannot bring write access to a read-only session.
  EXPECT_EQ(std::get<Rattach>(ro(Tattach{2, id1, ""})).rights, 9);
  EXPECT_EQ(Vfs_server::mint_capability(*ro.s, true, std::nullopt, t.dir.string(), 1), 2);
  Vfs_server::revoke_capability(*ro.s, id1);
  // The revoked id 1 is not handed out again; the counter moves on to 3. With reuse, a client
  // still holding the old id would attach with somebody else's newer capability.
  EXPECT_EQ(Vfs_server::mint_capability(*ro.s, true, std::nullopt, t.dir.string(), 1), 3);
  EXPECT_EQ(err_of(ro(Tattach{3, id1, ""})), std::make_pair(13, std::string("invalid capability id")));

  // A capability whose time has run out is refused once as expired, then is unknown.
  const auto gone = Vfs_server::mint_capability(*rw.s, true, -1.0, t.dir.string(), 7);
  // The lifetime of -1.0 seconds is over at minting. This first attach finds the entry and drops
  // it while refusing, so the identical request after it gets a different text; the two
  // expectations cannot be swapped.
  EXPECT_EQ(err_of(rw(Tattach{3, gone, ""})), std::make_pair(13, std::string("capability expired")));
  EXPECT_EQ(err_of(rw(Tattach{3, gone, ""})), std::make_pair(13, std::string("invalid capability id")));
  const auto live = Vfs_server::mint_capability(*rw.s, true, 3600.0, t.dir.string(), 5);
  EXPECT_EQ(std::get<Rattach>(rw(Tattach{4, live, ""})).rights, 5);
}

TEST(VfsServerConfinement, SubpathRefusalsAndAccepted) {
  Temp_tree t;
  t.file("a/b/f", "x");
  t.file("outside_target", "secret");
  // One link stays inside the tree and the other leaves it. Both are refused below, so the rule is
  // that an attach follows no symlink, wherever it points.
  fs::create_symlink(t.dir / "a", t.dir / "link");
  fs::create_symlink("/etc", t.dir / "etc_link");
  Srv srv(t.dir);
  struct Case {
    std::string sub;
    int err;
    std::string text;
  };
  // The absolute forms, home and drive-letter spellings included, are judged before the single
  // components: "C:" answers 1 (EPERM), while the colon in "a/x:y" answers 22 (EINVAL). Neither of
  // those errors needs the path to exist; "missing" is well formed and fails with 2 (ENOENT).
  const std::vector<Case> cases = {
      {"/etc", 1, "absolute subpath denied in confined mode"},
      {"~", 1, "absolute subpath denied in confined mode"},
      {"~/x", 1, "absolute subpath denied in confined mode"},
      {"C:", 1, "absolute subpath denied in confined mode"},
      {"c:\\x", 1, "absolute subpath denied in confined mode"},
      {"\\x", 1, "absolute subpath denied in confined mode"},
      {"a/../b", 22, "invalid subpath component"},
      {"..", 22, "invalid subpath component"},
      {"a/x:y", 22, "invalid subpath component"},
      {"link", 1, "operation not permitted"},
      {"link/b", 1, "operation not permitted"},
      {"etc_link", 1, "operation not permitted"},
      {"missing", 2, "no such file or directory"},
  };
  std::uint32_t fid = 100;
  for (const auto& c : cases) EXPECT_EQ(err_of(srv(Tattach{fid++, 0, c.sub})), std::make_pair(c.err, c.text)) << c.sub;
  // Each case used a fresh fid, and a refused attach must leave none of them in the table.
  EXPECT_EQ(Vfs_server::open_fid_count(*srv.s), 0u);

  // Outer blanks are trimmed and the "." and empty components dropped, so this attaches a/b. The
  // walk to "f" below proves which directory was reached.
  auto ok = srv(Tattach{1, 0, " ./a//b/ "});
  ASSERT_TRUE(std::holds_alternative<Rattach>(ok)) << err_of(ok).second;
  EXPECT_TRUE(std::get<Rattach>(ok).qid.is_dir);
  // An attach root reports "/" as its name; the directory's real name, "b", is not shown to the
  // client.
  EXPECT_EQ(std::get<Rstat>(srv(Tstat{1})).stat.name, "/");
  EXPECT_EQ(std::get<Rwalk>(srv(Twalk{1, 2, {"f"}})).qids.size(), 1u);
}

// A bind mount is no symlink, so a check for links alone would let it through. Crossing into it
// has to fail both when it is the attach point and when a walk from the root meets it.
TEST(VfsServerConfinement, BindMountCrossingRefused) {
  Temp_tree t, other;
  other.file("inner", "x");
  fs::create_directories(t.dir / "mnt");
  if (::geteuid() != 0 || std::system(("mount --bind " + other.dir.string() + " " + (t.dir / "mnt").string() +
                                       " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "bind mounts need root and a mount namespace that allows them";
  // Declared before `srv`, so it is destroyed after it: the session gives up its descriptors
  // first, since an open one inside the mount would make umount fail as busy. The unmount still
  // comes before the two trees are destroyed.
  struct Unmount {
    fs::path p;
    ~Unmount() { (void)std::system(("umount " + p.string()).c_str()); }
  } um{t.dir / "mnt"};
  Srv srv(t.dir);
  EXPECT_EQ(err_of(srv(Tattach{1, 0, "mnt"})).first, 1);
  ASSERT_TRUE(std::holds_alternative<Rattach>(srv(Tattach{2, 0, ""})));
  EXPECT_EQ(err_of(srv(Twalk{2, 3, {"mnt", "inner"}})).first, 1);
}

// Without confinement an absolute path is accepted, and the attach point may be a plain file,
// which then opens and reads like any other fid.
TEST(VfsServerUnconfined, AbsoluteAttachAndMissing) {
  Temp_tree t;
  t.file("f", "data");
  Srv srv(t.dir, true, false);
  auto a = srv(Tattach{1, 0, (t.dir / "f").string()});
  ASSERT_TRUE(std::holds_alternative<Rattach>(a)) << err_of(a).second;
  EXPECT_FALSE(std::get<Rattach>(a).qid.is_dir);
  EXPECT_TRUE(std::holds_alternative<Ropen>(srv(Topen{1, 0})));
  EXPECT_EQ(std::get<Rread>(srv(Tread{1, 0, 100})).data, "data");
  // Files reopen for writing through their parent; a file attach point has none.
  auto a2 = srv(Tattach{2, 0, (t.dir / "f").string()});
  ASSERT_TRUE(std::holds_alternative<Rattach>(a2));
  EXPECT_EQ(err_of(srv(Topen{2, 2})).first, 1);
  const std::string missing = (t.dir / "nope").string();
  // The text repeats the path without the blanks around it, which shows that trimming happens
  // before the lookup.
  EXPECT_EQ(err_of(srv(Tattach{3, 0, " " + missing + " "})), std::make_pair(2, "not found: " + missing));
  // The explicit length 3 keeps the zero byte in the string; built from the bare literal it would
  // end after "a" and test an ordinary missing name.
  EXPECT_EQ(err_of(srv(Tattach{3, 0, std::string("a\0b", 3)})), std::make_pair(2, std::string("invalid path")));
}

TEST(VfsServerFids, InUseQuotaWalksAndClones) {
  Temp_tree t;
  t.file("a/b/c", "x");
  t.file("a/d", "y");
  // A budget of its own: the quota under test must not meet the machine's descriptor limit first.
  Vfs_server::Fd_budget budget(4 * max_fids * Vfs_server::fds_per_fid);
  Srv srv(t.dir, true, true, &budget);
  ASSERT_TRUE(std::holds_alternative<Rattach>(srv(Tattach{1, 0, ""})));
  // The fid number alone decides: asking for a different path does not make a used fid acceptable.
  EXPECT_EQ(err_of(srv(Tattach{1, 0, "a"})), std::make_pair(22, std::string("fid already in use")));
  EXPECT_TRUE(std::get<Rattach>(srv(Tattach{1000, 0, ""})).qid.is_dir == true);
  srv(Tclunk{1000});

  // Partial walks: a missing first name is an error, a later one answers the qids so far.
  EXPECT_EQ(err_of(srv(Twalk{1, 2, {"zz", "b"}})), std::make_pair(2, std::string("no such file or directory")));
  EXPECT_EQ(std::get<Rwalk>(srv(Twalk{1, 2, {"a", "zz", "c"}})).qids.size(), 1u);
  // The walk before it got one qid for three names, and a partial walk must not bind its newfid.
  EXPECT_EQ(err_of(srv(Tstat{2})).second, "unknown fid");
  // The codec refuses 129 names already; the handler refuses them too.
  EXPECT_EQ(err_of(Vfs_server::handle_req(*srv.s, Twalk{1, 2, std::vector<std::string>(129, "a")})),
            std::make_pair(22, std::string("too many walk components")));
  // "a" exists, yet the answer is an error and not one qid, so the names are checked before the
  // first step is taken.
  EXPECT_EQ(err_of(srv(Twalk{1, 2, {"a", ".."}})), std::make_pair(22, std::string("invalid walk component")));

  // A clone of an attach point is itself an attach root and opens on its own.
  ASSERT_TRUE(std::get<Rwalk>(srv(Twalk{1, 3, {}})).qids.empty());
  EXPECT_EQ(err_of(srv(Tremove{3})).second, "cannot remove attached root");
  // The same newfid can be bound again because the refused `Tremove` above still released fid 3.
  ASSERT_TRUE(std::get<Rwalk>(srv(Twalk{1, 3, {}})).qids.empty());
  // Mode 33 is 32+1: 32 demands a directory and 1 opens it for reading.
  EXPECT_TRUE(std::holds_alternative<Ropen>(srv(Topen{3, 33})));
  EXPECT_EQ(err_of(srv(Twalk{3, 4, {"a"}})).second, "cannot walk an open fid");
  EXPECT_EQ(err_of(srv(Twalk{1, 3, {"a"}})).second, "newfid already in use");

  // Walking a fid onto itself renames what it names.
  ASSERT_EQ(std::get<Rwalk>(srv(Twalk{1, 5, {}})).qids.size(), 0u);
  // With fid and newfid equal there is no "already in use" error; fid 5 moves from the root to a/b
  // in place.
  ASSERT_EQ(std::get<Rwalk>(srv(Twalk{5, 5, {"a", "b"}})).qids.size(), 2u);
  EXPECT_EQ(std::get<Rstat>(srv(Tstat{5})).stat.name, "b");
  ASSERT_EQ(std::get<Rwalk>(srv(Twalk{5, 6, {"c"}})).qids.size(), 1u);
  EXPECT_EQ(err_of(srv(Twalk{6, 7, {"x"}})), std::make_pair(20, std::string("cannot walk non-directory fid")));

  // Fill the table to the quota.
  for (std::uint32_t f = 10; Vfs_server::open_fid_count(*srv.s) < max_fids; ++f)
    ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, f, {}}))) << f;
  // Attach and clone both add a table entry, so both meet the quota and answer 28 (ENOSPC).
  EXPECT_EQ(err_of(srv(Tattach{5000, 0, ""})), std::make_pair(28, std::string("fid quota exceeded")));
  EXPECT_EQ(err_of(srv(Twalk{1, 5001, {}})), std::make_pair(28, std::string("fid quota exceeded")));
  // A walk in place replaces its own entry and needs no free slot, so it works even with a full
  // table. Fid 5 goes from a/b to a/b/c and the count stays at `max_fids`.
  EXPECT_EQ(std::get<Rwalk>(srv(Twalk{5, 5, {"c"}})).qids.size(), 1u);
  EXPECT_EQ(Vfs_server::open_fid_count(*srv.s), max_fids);

  Vfs_server::close_all(*srv.s);
  EXPECT_EQ(Vfs_server::open_fid_count(*srv.s), 0u);
  // After closing, requests that would make a fid say "vfs closed", while one that looks up an old
  // fid, such as the stat below, finds an empty table and says "unknown fid".
  EXPECT_EQ(err_of(srv(Tattach{1, 0, ""})).second, "vfs closed");
  EXPECT_EQ(err_of(srv(Twalk{1, 2, {}})).second, "vfs closed");
  EXPECT_EQ(err_of(srv(Tstat{6})).second, "unknown fid");
}

TEST(VfsServerFrames, MalformedBytesAnswerUnderTagZero) {
  Temp_tree t;
  Srv srv(t.dir);
  // The length 7 is given because the header holds zero bytes, and a plain literal would stop at
  // the first of them.
  const std::string expect = std::string("\x7f\x00\x00\x16\x00\x19\x00", 7) + "malformed 9P-lite request";
  // A lone byte, an empty frame and a frame cut short: all must produce the same reply, byte for
  // byte.
  for (const std::string& bad : {std::string("\x70", 1), std::string(), std::string("\x72\x05\x00", 3)})
    EXPECT_EQ(Vfs_server::handle_frame(*srv.s, bad), expect);
  // Bytes after a whole request are ignored.
  const auto r = decode_resp(Vfs_server::handle_frame(*srv.s, encode_req(9, Tattach{1, 0, ""}) + "junk"));
  ASSERT_TRUE(r);
  // A request that decodes is answered under its own tag, unlike the malformed ones above.
  EXPECT_EQ(r->tag, 9);
  EXPECT_TRUE(std::holds_alternative<Rattach>(r->msg));
}

TEST(VfsServerFileOps, OpenModesAndRights) {
  Temp_tree t;
  t.file("f", "hello");
  t.file("d/x", "");
  Srv ro(t.dir, false), rw(t.dir, true);
  ASSERT_TRUE(std::holds_alternative<Rattach>(ro(Tattach{1, 0, ""})));
  ASSERT_TRUE(std::holds_alternative<Rattach>(rw(Tattach{1, 0, ""})));
  struct Case {
    bool writable;
    std::string name;
    int mode;
    int err;
    std::string text;
  };
  // Rights come before file type: on the read-only session, mode 2 (write) and mode 16 (truncate)
  // both need the write right, even though 16 has no write bit. On the writable one, a directory
  // refuses mode 2 with 21 (EISDIR), and a file refuses 32 with 20 (ENOTDIR). Mode 3 opens for
  // reading and writing.
  const std::vector<Case> cases = {
      {false, "f", 0, 0, ""},
      {false, "f", 2, 13, "read-only: write right not granted"},
      {false, "f", 16, 13, "read-only: write right not granted"},
      {true, "d", 2, 21, "is a directory"},
      {true, "f", 32, 20, "not a directory"},
      {true, "d", 33, 0, ""},
      {true, "f", 3, 0, ""},
  };
  // Every case walks to a fid of its own, since a successful open cannot be repeated on the same
  // fid.
  std::uint32_t fid = 10;
  for (const auto& c : cases) {
    Srv& srv = c.writable ? rw : ro;
    ASSERT_EQ(std::get<Rwalk>(srv(Twalk{1, fid, {c.name}})).qids.size(), 1u);
    EXPECT_EQ(err_of(srv(Topen{fid, c.mode})), std::make_pair(c.err, c.text)) << c.name << " " << c.mode;
    if (c.err == 0) {
      EXPECT_EQ(err_of(srv(Topen{fid, c.mode})).second, "fid already open");
    }
    ++fid;
  }
  // Mode 16 empties the file.
  ASSERT_EQ(std::get<Rwalk>(rw(Twalk{1, 50, {"f"}})).qids.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Ropen>(rw(Topen{50, 16})));
  EXPECT_EQ(t.read("f"), "");
  // A file opened for reading refuses writes in the file layer.
  ASSERT_EQ(std::get<Rwalk>(rw(Twalk{1, 51, {"f"}})).qids.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Ropen>(rw(Topen{51, 0})));
  // 9 is EBADF. The session does hold the write right here; it is the way this fid was opened that
  // forbids the write.
  EXPECT_EQ(err_of(rw(Twrite{51, 0, "x"})).first, 9);
  // Fid 52 does not exist yet. After the walk below, the same read fails for the next reason
  // instead: the fid is known but was not opened.
  EXPECT_EQ(err_of(rw(Tread{52, 0, 1})).second, "unknown fid");
  ASSERT_EQ(std::get<Rwalk>(rw(Twalk{1, 52, {"f"}})).qids.size(), 1u);
  EXPECT_EQ(err_of(rw(Tread{52, 0, 1})).second, "fid not open");
  EXPECT_EQ(err_of(rw(Twrite{52, 0, "x"})).second, "fid not open");
}

TEST(VfsServerFileOps, CreateRulesAndRights) {
  Temp_tree t;
  t.file("old", "previous");
  Srv srv(t.dir);
  ASSERT_TRUE(std::holds_alternative<Rattach>(srv(Tattach{1, 0, ""})));
  // Rights 5 are 1+4, without the write bit 2. This separates the two: making a directory needs 4,
  // while making a file for writing needs 2 as well.
  const auto rc5 = Vfs_server::mint_capability(*srv.s, true, std::nullopt, t.dir.string(), 5);
  ASSERT_TRUE(std::holds_alternative<Rattach>(srv(Tattach{2, rc5, ""})));
  struct Case {
    std::uint32_t base;
    std::string name;
    int mode;
    bool dir;
    int err;
    std::string text;
  };
  // The order matters, as later cases rely on "newdir" from the first. Bit 64 makes creation
  // exclusive: 66 (64+2) on "old" and 33|64 on "newdir" answer 17 (EEXIST), whereas 2 and 33
  // without it accept what is already there.
  const std::vector<Case> cases = {
      {2, "newdir", 33, true, 0, ""},
      {2, "newfile", 2, false, 13, "read-only: write right not granted"},
      {1, "..", 2, false, 22, "invalid create filename"},
      {1, "a:b", 2, false, 22, "invalid create filename"},
      {1, "old", 66, false, 17, "file exists"},
      {1, "newdir", 33 | 64, true, 17, "file exists"},
      {1, "newdir", 33, true, 0, ""},
      {1, "old", 2, false, 0, ""},
  };
  std::uint32_t fid = 10;
  for (const auto& c : cases) {
    // A successful create turns the fid from the parent directory into the new entry, so each case
    // spends a clone and leaves fids 1 and 2 usable as bases.
    ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{c.base, fid, {}})));
    EXPECT_EQ(err_of(srv(Tcreate{fid, c.name, 0, c.mode, c.dir})), std::make_pair(c.err, c.text)) << c.name;
    ++fid;
  }
  EXPECT_TRUE(fs::is_directory(t.dir / "newdir"));
  EXPECT_EQ(t.read("old"), "");  // mode 2 truncates an existing file
  // The cases pass 0 as permissions, and the directory still gets 0755; the explicit 0600 for "rw"
  // further down is taken as given.
  EXPECT_EQ(fs::status(t.dir / "newdir").permissions() & fs::perms::all, fs::perms(0755));

  // Mode 3: the fid is the new file, open for both; a created fid cannot be walked from.
  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 30, {}})));
  ASSERT_TRUE(std::holds_alternative<Rcreate>(srv(Tcreate{30, "rw", 0600, 3, false})));
  EXPECT_EQ(std::get<Rwrite>(srv(Twrite{30, 0, "abc"})).count, 3u);
  EXPECT_EQ(std::get<Rread>(srv(Tread{30, 1, 10})).data, "bc");
  EXPECT_EQ(err_of(srv(Twalk{30, 31, {}})).second, "cannot walk an open fid");
  EXPECT_EQ(err_of(srv(Tcreate{30, "x", 0, 2, false})).second, "fid already open");
  EXPECT_EQ(fs::status(t.dir / "rw").permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 32, {"rw"}})));
  // Fid 32 names a file and is not open, so this reaches the directory check (20, ENOTDIR) and not
  // the "already open" refusal above.
  EXPECT_EQ(err_of(srv(Tcreate{32, "x", 0, 2, false})), std::make_pair(20, std::string("cannot create in file")));

  Srv ro(t.dir, false);
  ASSERT_TRUE(std::holds_alternative<Rattach>(ro(Tattach{1, 0, ""})));
  EXPECT_EQ(err_of(ro(Tcreate{1, "x", 0, 33, true})).second, "read-only: create right not granted");
}

TEST(VfsServerFileOps, ReadsAndListings) {
  Temp_tree t;
  t.file("big", std::string(3'000'000, 'q'));
  t.file("dir/b", "1");
  fs::create_directories(t.dir / "dir/z");
  fs::create_directories(t.dir / "dir/a");
  fs::create_symlink("b", t.dir / "dir/l");
  Srv srv(t.dir);
  ASSERT_TRUE(std::holds_alternative<Rattach>(srv(Tattach{1, 0, ""})));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 2, {"big"}})));
  ASSERT_TRUE(std::holds_alternative<Ropen>(srv(Topen{2, 1})));
  // An oversized read is cut to `max_io` and answered, so a client has to go by the size of the
  // data it receives. An oversized write is refused outright further down.
  EXPECT_EQ(std::get<Rread>(srv(Tread{2, 0, 3'000'000})).data.size(), max_io);
  // Reading at the very end of the file gives an empty reply, not an error; `read_all` depends on
  // this to stop.
  EXPECT_TRUE(std::get<Rread>(srv(Tread{2, 3'000'000, 10})).data.empty());
  EXPECT_EQ(err_of(srv(Tread{2, -1, 1})).second, "invalid or overflowing read range");
  // Fid 99 does not exist, yet the range error wins: the range is checked before the fid is looked
  // up. The largest 64-bit offset plus 2 would overflow.
  EXPECT_EQ(err_of(srv(Tread{99, std::numeric_limits<std::int64_t>::max(), 2})).second,
            "invalid or overflowing read range");
  EXPECT_EQ(err_of(srv(Twrite{99, 0, std::string(max_io + 1, 'w')})).second, "invalid or overflowing write range");

  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 3, {"dir"}})));
  ASSERT_TRUE(std::holds_alternative<Ropen>(srv(Topen{3, 33})));
  const auto whole = read_all(srv, 3, 1 << 20);
  // Ten-byte reads may cut through the middle of an entry. The pieces must still join to the same
  // bytes, so a listing is served as a plain byte stream and decoded only once complete.
  const auto chunked = read_all(srv, 3, 10);
  EXPECT_EQ(whole, chunked);
  auto list = decode_dir_entries(whole);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // Directories come first, then files, each group by name: "a" and "z" go before "b".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "z", "b"}));  // no link in a listing

  // A read past offset 0 on a fid without a snapshot takes one.
  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 4, {"dir"}})));
  ASSERT_TRUE(std::holds_alternative<Ropen>(srv(Topen{4, 33})));
  // The first read on this fid starts at 10 and must give the same bytes as the other fid's
  // listing from there on, so two snapshots of an unchanged directory are identical.
  EXPECT_EQ(std::get<Rread>(srv(Tread{4, 10, 1 << 20})).data, whole.substr(10));
  EXPECT_EQ(err_of(srv(Twrite{4, 0, "x"})), std::make_pair(21, std::string("cannot write to directory")));
}

TEST(VfsServerFileOps, WstatNeedsAWriteHandleForSize) {
  Temp_tree t;
  t.file("f", "0123456789");
  Srv srv(t.dir);
  ASSERT_TRUE(std::holds_alternative<Rattach>(srv(Tattach{1, 0, ""})));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 2, {"f"}})));
  // Changing permissions works on a fid that was walked to but not opened.
  EXPECT_TRUE(std::holds_alternative<Rwstat>(srv(Twstat{2, 0600, std::nullopt})));
  EXPECT_EQ(fs::status(t.dir / "f").permissions() & fs::perms::all, fs::perms(0600));
  // Changing the size does not: it needs a fid open for writing. The content check after it makes
  // sure the refusal came before any change.
  EXPECT_NE(err_of(srv(Twstat{2, std::nullopt, 0})).first, 0);
  EXPECT_EQ(t.read("f"), "0123456789");
  // Opening with mode 2 keeps the content, unlike `Tcreate` with mode 2. Had it emptied the file,
  // growing it to 4 would give zero bytes and not "0123".
  ASSERT_TRUE(std::holds_alternative<Ropen>(srv(Topen{2, 2})));
  EXPECT_TRUE(std::holds_alternative<Rwstat>(srv(Twstat{2, std::nullopt, 4})));
  EXPECT_EQ(t.read("f"), "0123");
  EXPECT_EQ(err_of(srv(Twstat{2, std::nullopt, -1})).first, 22);

  Srv ro(t.dir, false);
  ASSERT_TRUE(std::holds_alternative<Rattach>(ro(Tattach{1, 0, ""})));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(ro(Twalk{1, 2, {"f"}})));
  EXPECT_EQ(err_of(ro(Twstat{2, 0777, std::nullopt})).second, "read-only: write right not granted");
}

TEST(VfsServerFileOps, RenameAndRemoveRules) {
  Temp_tree t;
  t.file("src/f", "data");
  t.file("dst/existing", "old");
  fs::create_directories(t.dir / "full/sub");
  fs::create_symlink("/etc/passwd", t.dir / "dst/trap");
  Srv srv(t.dir);
  ASSERT_TRUE(std::holds_alternative<Rattach>(srv(Tattach{1, 0, ""})));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 5, {"src", "f"}})));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 3, {"dst"}})));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 4, {"src"}})));
  struct Case {
    std::uint32_t fid, dir;
    std::string name;
    int err;
    std::string text;
  };
  // Fid 5 is src/f, 4 is src, 3 is dst and 1 the root. These run before the real rename because
  // they need fid 5 to name src/f still. A file as destination gives 20 (ENOTDIR), and a symlink
  // at the target name is refused rather than replaced.
  const std::vector<Case> refusals = {
      {5, 3, "..", 22, "invalid rename target name"},
      {5, 5, "x", 22, "cannot rename fid onto itself"},
      {5, 77, "x", 9, "unknown fid"},
      {1, 3, "x", 1, "cannot rename attached root"},
      {4, 5, "x", 20, "rename destination is not a directory"},
      {5, 3, "trap", 1, "operation not permitted"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(err_of(srv(Trename{c.fid, c.dir, c.name})), std::make_pair(c.err, c.text)) << c.name;
  // Rename replaces an existing file, keeps the fid naming the moved file.
  ASSERT_TRUE(std::holds_alternative<Rrename>(srv(Trename{5, 3, "existing"})));
  EXPECT_EQ(t.read("dst/existing"), "data");
  EXPECT_FALSE(fs::exists(t.dir / "src/f"));
  EXPECT_TRUE(fs::is_symlink(t.dir / "dst/trap"));
  // Fid 5 was not walked again; the rename itself updated the name it holds.
  EXPECT_EQ(std::get<Rstat>(srv(Tstat{5})).stat.name, "existing");

  // A second session over the same tree, with its own fids: it sees the renamed file but may not
  // change it.
  Srv ro(t.dir, false);
  ASSERT_TRUE(std::holds_alternative<Rattach>(ro(Tattach{1, 0, ""})));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(ro(Twalk{1, 2, {"dst", "existing"}})));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(ro(Twalk{1, 3, {"src"}})));
  EXPECT_EQ(err_of(ro(Trename{2, 3, "n"})).second, "read-only: rename right not granted");
  EXPECT_EQ(err_of(ro(Tremove{2})), std::make_pair(13, std::string("read-only: write right not granted")));
  EXPECT_EQ(err_of(ro(Tclunk{2})).second, "unknown fid");  // Tremove released it anyway
  EXPECT_TRUE(fs::exists(t.dir / "dst/existing"));

  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 6, {"full"}})));
  // 39 is ENOTEMPTY: removal is not recursive. The failed attempt also releases fid 6, which is
  // why the next walk can bind it again.
  EXPECT_EQ(err_of(srv(Tremove{6})).first, 39);
  EXPECT_TRUE(fs::exists(t.dir / "full"));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(srv(Twalk{1, 6, {"full", "sub"}})));
  EXPECT_TRUE(std::holds_alternative<Rremove>(srv(Tremove{6})));
  EXPECT_FALSE(fs::exists(t.dir / "full/sub"));
  EXPECT_EQ(err_of(srv(Tremove{1})).second, "cannot remove attached root");
}

TEST(VfsServerDescriptors, OneSessionCannotTakeAnothersShare) {
  Temp_tree t;
  // Room for ten fids in all: two sessions get five each.
  Vfs_server::Fd_budget budget(10 * Vfs_server::fds_per_fid);
  // Both sessions exist before `a` starts filling up, because the share depends on how many
  // sessions use the budget.
  Srv a(t.dir, true, true, &budget), b(t.dir, true, true, &budget);
  ASSERT_TRUE(std::holds_alternative<Rattach>(a(Tattach{1, 0, ""})));
  for (std::uint32_t f = 2; f <= 5; ++f) ASSERT_TRUE(std::holds_alternative<Rwalk>(a(Twalk{1, f, {}}))) << f;
  // `a` holds fids 1 to 5, its whole share, so a sixth is refused although the budget has room for
  // five more. A clone and an attach meet the same limit.
  EXPECT_EQ(err_of(a(Twalk{1, 6, {}})), std::make_pair(Vfs_server::errno_fd_share, std::string(Vfs_server::msg_fd_share)));
  EXPECT_EQ(err_of(a(Tattach{6, 0, ""})).first, Vfs_server::errno_fd_share);
  EXPECT_EQ(Vfs_server::open_fid_count(*a.s), 5u);
  // The other session still gets its fids.
  ASSERT_TRUE(std::holds_alternative<Rattach>(b(Tattach{1, 0, ""})));
  ASSERT_TRUE(std::holds_alternative<Rwalk>(b(Twalk{1, 2, {}})));
  // What a session gives back is free again.
  a(Tclunk{5});
  // Fid 6 was refused a moment ago; the clunk of fid 5 makes room for it within the same share.
  EXPECT_TRUE(std::holds_alternative<Rwalk>(a(Twalk{1, 6, {}})));
  Vfs_server::close_all(*a.s);
  // Closing `a` returns all it held, so what remains in use are the two fids of `b`.
  EXPECT_EQ(budget.used(), 2 * Vfs_server::fds_per_fid);
}

// The limit belongs to the whole process, so it stays raised for tests that run afterwards. An
// unprivileged process may raise its soft limit up to the hard one.
TEST(VfsServerDescriptors, SoftLimitRaisedToTheHardOne) {
  auto raised = Vfs_server::raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error();
  rlimit rl{};
  // Asks the kernel for the limit in force instead of relying on the value the call returned.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
}
