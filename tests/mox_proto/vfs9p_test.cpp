// The 9P-lite codec against the golden byte fixtures in tests/fixtures/vfs9p, which the server and
// the client tests share, and the decoders' handling of short, malformed and surplus bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "byte_list.hpp"
#include "hex_fixture.hpp"
#include "mox_proto/vfs9p.hpp"
#include "test_paths.hpp"

using namespace Vfs9p;
namespace fs = std::filesystem;

namespace {

std::string read_fixture(const std::string& name) {
  const fs::path p = fs::path(MOX_SOURCE_DIR) / "tests/fixtures/vfs9p" / name;
  // Names a missing fixture in the failure, but isn't fatal: the read below still runs.
  EXPECT_TRUE(std::ifstream(p).good()) << name;
  return read_hex_fixture(p);
}

using Mox_test::bytes;

using K = Decode_error::Kind;

}  // namespace

TEST(Vfs9pGolden, RequestsEncodeAndDecodeToTheFixtureBytes) {
  struct Case {
    std::string file;
    std::uint16_t tag;
    Vfs9pRequest msg;
  };
  const std::vector<Case> cases = {
      {"tclunk.hex", 1, Tclunk{7}},
      {"tattach.hex", 5, Tattach{10, 0, "a/b"}},
      {"twalk.hex", 2, Twalk{10, 11, {"a", "bc"}}},
      {"tcreate.hex", 9, Tcreate{3, "f", 0644, 66, false}},
      {"tread.hex", 3, Tread{4, 16, 4096}},
      {"twrite.hex", 4, Twrite{4, 0, "hi"}},
      {"twstat.hex", 6, Twstat{4, 0600, 0}},
      {"trename.hex", 7, Trename{5, 3, "n"}},
  };
  for (const auto& c : cases) {
    const auto golden = read_fixture(c.file);
    // Both directions are held to the stored bytes and not to each other, so a mistake that the
    // encoder and decoder share still shows.
    EXPECT_EQ(encode_req(c.tag, c.msg), golden) << c.file;
    auto d = decode_req(golden);
    ASSERT_TRUE(d) << c.file;
    EXPECT_EQ(d->tag, c.tag) << c.file;
    EXPECT_EQ(d->msg, c.msg) << c.file;
    // next is the offset just past the message; equal to the size, it shows that no byte was left
    // over.
    EXPECT_EQ(d->next, golden.size()) << c.file;
  }
}

TEST(Vfs9pGolden, RepliesEncodeAndDecodeToTheFixtureBytes) {
  struct Case {
    std::string file;
    std::uint16_t tag;
    Vfs9pReply msg;
  };
  // ropen.hex holds the codec's own iounit constant, so changing that constant breaks the fixture.
  const std::vector<Case> cases = {
      {"rclunk.hex", 1, Rclunk{}},
      {"rerror.hex", 0, Rerror{Known_errno::enoent, "x"}},
      {"rerror_malformed.hex", 0, Rerror{Known_errno::einval, "malformed 9P-lite request"}},
      {"rwalk.hex", 2, Rwalk{{Qid{true, 1, 2}}}},
      {"ropen.hex", 8, Ropen{Qid{false, -1, 7}, iounit}},
      {"rstat.hex", 1, Rstat{Vfs9pStat{"f", Qid{false, 1, 2}, 0644, 3, 1'000'000'000}}},
      {"rattach.hex", 1, Rattach{Qid{true, 0, 1}, 7}},
  };
  for (const auto& c : cases) {
    const auto golden = read_fixture(c.file);
    EXPECT_EQ(encode_resp(c.tag, c.msg), golden) << c.file;
    auto d = decode_resp(golden);
    ASSERT_TRUE(d) << c.file;
    EXPECT_EQ(d->tag, c.tag) << c.file;
    EXPECT_EQ(d->msg, c.msg) << c.file;
    EXPECT_EQ(d->next, golden.size()) << c.file;
  }
}

TEST(Vfs9pGolden, DirectoryListingMatchesTheFixture) {
  const std::vector<Vfs9pStat> one = {Vfs9pStat{"d", Qid{true, 0, 9}, 0755, 0, 0}};
  const auto golden = read_fixture("listing.hex");
  EXPECT_EQ(encode_dir_entries(one), golden);
  EXPECT_EQ(decode_dir_entries(golden), one);
  // Stray bytes after the last entry are ignored.
  EXPECT_EQ(decode_dir_entries(golden + "zz"), one);
  // Empty input is an empty listing and not a truncated one, though a listing cut by one byte is
  // an error, as the last check shows.
  EXPECT_EQ(decode_dir_entries(""), std::vector<Vfs9pStat>{});
  std::string too_many;
  Vfs9p::add_u32(too_many, 262'145);
  // 262,145 is 2^18 + 1. Only the count's four bytes are present, so count_too_large, and not
  // truncated, shows that the count is judged before any entry is read.
  EXPECT_EQ(decode_dir_entries(too_many).error().kind, K::count_too_large);
  EXPECT_EQ(decode_dir_entries(golden.substr(0, golden.size() - 1)).error().kind, K::truncated);
}

// The names of what a listing leaves out ride after its last entry: a reader of the listing alone
// sees the entries it always saw, and a cut or foreign tail reads as naming nothing.
TEST(Vfs9pListing, UnlistedTrailerAfterTheEntries) {
  const std::vector<Vfs9pStat> one = {Vfs9pStat{"d", Qid{true, 0, 9}, 0755, 0, 0}};
  // Three entries were left out but two are named, so the count may exceed the names; the reverse
  // is refused further down.
  const Unlisted_trailer t{3, {{"link", true}, {"fifo", false}}};
  // This local string hides the bytes() helper for the rest of the test.
  std::string bytes = encode_dir_entries(one);
  const std::size_t end = bytes.size();
  add_unlisted_trailer(bytes, t);
  EXPECT_EQ(decode_dir_entries(bytes), one);
  // decode_dir_entries_at also gives the offset where the entries stop, and
  // decode_unlisted_trailer takes that offset to find the trailer.
  auto at = decode_dir_entries_at(bytes);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->next, end);
  EXPECT_EQ(decode_unlisted_trailer(bytes, at->next), t);

  std::string none = encode_dir_entries(one);
  add_unlisted_trailer(none, Unlisted_trailer{});
  EXPECT_EQ(none.size(), end) << "nothing is added when nothing was left out";
  struct Case {
    std::string name;
    std::string tail;
  };
  // The trailer opens with MOXU, then the number left out, then the number named: here 1 and 2.
  std::string more_named_than_counted = "MOXU";
  Vfs9p::add_u32(more_named_than_counted, 1);
  Vfs9p::add_u32(more_named_than_counted, 2);
  const std::vector<Case> refused = {
      {"no tail", ""},
      {"another tail", "zz"},
      {"cut inside a name", bytes.substr(end, bytes.size() - end - 1)},
      {"more named than counted", more_named_than_counted},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_unlisted_trailer(encode_dir_entries(one) + c.tail, end), std::nullopt);
  }
  // A start beyond the end of the bytes must give std::nullopt as well.
  EXPECT_EQ(decode_unlisted_trailer(bytes, bytes.size() + 5), std::nullopt);
}

TEST(Vfs9pRoundTrip, EveryKindSurvivesEncodeThenDecode) {
  // Several values sit at the edges of their fields: 0x7FFFFFFF is the largest count a u32 keeps,
  // 1 << 40 needs more than 32 bits, and 70,000 bytes of data are more than a str16 could hold.
  // Twstat appears with neither of its optional fields and with each one alone.
  const std::vector<Vfs9pRequest> reqs = {
      Tattach{1, -5, "~/x"}, Twalk{1, 2, {}}, Topen{3, 0xFF}, Tcreate{4, "d", 0755, 33, true},
      Tread{5, (std::int64_t{1} << 40), 0x7FFFFFFF}, Twrite{6, 7, std::string(70'000, 'w')}, Tclunk{8},
      Tstat{9}, Twstat{10, std::nullopt, std::nullopt}, Twstat{10, 0777, std::nullopt},
      Twstat{10, std::nullopt, -1}, Tremove{11}, Trename{12, 13, "new"}};
  for (const auto& r : reqs) {
    auto d = decode_req(encode_req(65535, r));
    ASSERT_TRUE(d) << r.index();
    EXPECT_EQ(d->tag, 65535);
    EXPECT_EQ(d->msg, r) << r.index();
  }
  const std::vector<Vfs9pReply> reps = {
      Rattach{Qid{false, 3, -4}, 9}, Rwalk{{}}, Rcreate{Qid{true, 0, 0}, 4096}, Rread{"bytes"}, Rwrite{12},
      Rwstat{}, Rremove{}, Rrename{}, Rerror{Other_errno{1234}, "odd"}};
  for (const auto& r : reps) {
    auto d = decode_resp(encode_resp(3, r));
    ASSERT_TRUE(d) << r.index();
    EXPECT_EQ(d->msg, r) << r.index();
  }
}

TEST(Vfs9pDecode, ErrorKindsForShortAndMalformedBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    bool reply;
    K kind;
    std::uint8_t byte;
  };
  std::string qid40 = bytes({101, 1, 0, 0x40});
  qid40 += std::string(12, '\0');
  qid40 += '\x07';
  // The type and the two-byte tag must both be present before the type is judged: 114 alone is
  // truncated, while 114 with a tag is an invalid byte. Direction matters as well: 112 starts a
  // Tclunk request but is refused as a reply, and 113 is refused as a request. The two length
  // cases claim more than follows: 5 bytes where 1 is present, and 3 where 2 are.
  const std::vector<Case> cases = {
      {"empty", "", false, K::truncated, 0},
      {"type 114 alone", bytes({114}), false, K::truncated, 0},
      {"type 114 with tag", bytes({114, 0, 0}), false, K::invalid_byte, 114},
      {"type 115 with tag", bytes({115, 1, 0}), false, K::invalid_byte, 115},
      {"type 200 with tag", bytes({200, 1, 0}), false, K::invalid_byte, 200},
      {"reply type 114", bytes({114, 0, 0}), true, K::invalid_byte, 114},
      {"a request code as reply", bytes({112, 0, 0, 7, 0, 0, 0}), true, K::invalid_byte, 112},
      {"a reply code as request", bytes({113, 1, 0}), false, K::invalid_byte, 113},
      {"Tclunk short fid", bytes({112, 1, 0, 7, 0, 0}), false, K::truncated, 0},
      {"qid type 0x40", qid40, true, K::invalid_byte, 0x40},
      {"str16 past the end", bytes({100, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 'a'}), false, K::truncated,
       0},
      {"Rread length past the end", bytes({109, 0, 0, 3, 0, 0, 0, 'a', 'b'}), true, K::truncated, 0},
  };
  for (const auto& c : cases) {
    Decode_error e;
    if (c.reply) {
      auto d = decode_resp(c.bytes);
      ASSERT_FALSE(d) << c.name;
      e = d.error();
    } else {
      auto d = decode_req(c.bytes);
      ASSERT_FALSE(d) << c.name;
      e = d.error();
    }
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.byte, c.byte) << c.name;
  }
}

TEST(Vfs9pDecode, WalkCountLimitIsTheDecodersNotTheEncoders) {
  // 128 names is the most the decoder takes. The encoder writes 129 all the same, which lets the
  // test build the refused message.
  for (std::size_t n : {128u, 129u}) {
    Twalk w{1, 2, std::vector<std::string>(n, "a")};
    const auto b = encode_req(1, w);
    auto d = decode_req(b);
    if (n == 128) {
      ASSERT_TRUE(d);
      EXPECT_EQ(std::get<Twalk>(d->msg).names.size(), 128u);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind, K::count_too_large);
    }
  }
  Rwalk r{std::vector<Qid>(129)};
  auto d = decode_resp(encode_resp(1, r));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, K::count_too_large);
  // The count is judged before any element is read.
  auto bare = decode_req(bytes({102, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0x81, 0}));
  // 0x81 then 0 is 129 in little-endian order with no names behind it, so a decoder that read
  // names first would have reported truncated.
  EXPECT_EQ(bare.error().kind, K::count_too_large);
}

TEST(Vfs9pDecode, FieldsAreReducedAsTheWireDefines) {
  // Tcreate: a directory byte other than 0 is true, perm keeps nine bits.
  std::string c = bytes({106, 0, 0, 1, 0, 0, 0, 1, 0, 'x'});
  Vfs9p::add_u32(c, 01777);
  // The flags byte is 1 and the directory byte is 2, which decodes to true. The perm before them,
  // 01777, loses its top bit and reads as 0777.
  c += bytes({1, 2});
  auto dc = decode_req(c);
  ASSERT_TRUE(dc);
  EXPECT_EQ(std::get<Tcreate>(dc->msg), (Tcreate{1, "x", 0777, 1, true}));

  // Twstat: mask 0xFC carries nothing and consumes fid and mask only; mask 3 reads mode then size.
  auto w0 = decode_req(bytes({118, 0, 0, 4, 0, 0, 0, 0xFC, 9, 9, 9}));
  ASSERT_TRUE(w0);
  EXPECT_EQ(std::get<Twstat>(w0->msg), (Twstat{4, std::nullopt, std::nullopt}));
  // Type 1, tag 2, fid 4 and mask 1 make 8 bytes; the three 9s after them stay unread.
  EXPECT_EQ(w0->next, 8u);
  auto w3 = decode_req(bytes({118, 0, 0, 4, 0, 0, 0, 3, 0xFF, 0x0F, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(w3);
  // The mode bytes FF 0F 00 00 are 07777 and lose all but nine bits, leaving 0777; the eight bytes
  // after them are the size, 5.
  EXPECT_EQ(std::get<Twstat>(w3->msg), (Twstat{4, 0777, 5}));

  // A u32 keeps its low 31 bits.
  std::string r = bytes({108, 0, 0, 1, 0, 0, 0});
  Vfs9p::add_i64(r, 0);
  Vfs9p::add_u32(r, 0x80000010);
  // Without its top bit 0x80000010 is 0x10, or 16.
  EXPECT_EQ(std::get<Tread>(decode_req(r)->msg).count, 16u);

  // Encoding cuts a str16 to 65,535 bytes.
  const auto a = encode_req(0, Tattach{1, 0, std::string(70'000, 's')});
  // Type 1 and tag 2, fid 4, the 64-bit number 8, the length 2 and the cut text make 65,552 bytes
  // in all.
  EXPECT_EQ(a.size(), 3u + 4 + 8 + 2 + 65'535);
  EXPECT_EQ(std::get<Tattach>(decode_req(a)->msg).subpath.size(), 65'535u);

  // Tcreate's perm and Twstat's mode are masked before they are written.
  const auto enc = encode_req(0, Tcreate{1, "x", 07777, 0, false});
  // perm starts at offset 10, after type 1, tag 2, fid 4, name length 2 and the one-byte name.
  // 07777 is cut to 0777, which is 0x1FF and gives FF 01 in little-endian order.
  EXPECT_EQ(enc.substr(10, 4), bytes({0xFF, 0x01, 0, 0}));
}

TEST(Vfs9pErrnoTable, KnownAndOtherValues) {
  struct Case {
    std::int64_t wire;
    std::string text;
    bool known;
  };
  // A number without a known errno, such as 0 or 24, gets a text made from the number, and the
  // number itself is kept for the way back.
  const std::vector<Case> cases = {
      {1, "operation not permitted", true},   {2, "no such file or directory", true},
      {5, "input/output error", true},        {9, "bad file descriptor", true},
      {13, "permission denied", true},        {17, "file exists", true},
      {20, "not a directory", true},          {21, "is a directory", true},
      {22, "invalid argument", true},         {27, "file too large", true},
      {28, "no space left on device", true},  {36, "file name too long", true},
      {39, "directory not empty", true},      {75, "value too large", true},
      {95, "operation not supported", true},  {0, "vfs error 0", false},
      {1234, "vfs error 1234", false},        {24, "vfs error 24", false},
  };
  for (const auto& c : cases) {
    const auto e = errno_of_u16(c.wire);
    EXPECT_EQ(std::holds_alternative<Known_errno>(e), c.known) << c.wire;
    EXPECT_EQ(errno_to_string(e), c.text) << c.wire;
    EXPECT_EQ(errno_to_u16(e), c.wire) << c.wire;
  }
  // Either sign is taken: -2 and 13 both give a known errno.
  EXPECT_EQ(errno_of_neg_int(-2), Vfs9pErrno(Known_errno::enoent));
  EXPECT_EQ(errno_of_neg_int(13), Vfs9pErrno(Known_errno::eacces));
  // Only the low 16 bits are kept, so 0x10005 becomes 5.
  EXPECT_EQ(errno_to_u16(Other_errno{0x10005}), 5);
  // An unknown errno in an error reply survives a decode and a re-encode.
  const auto b = encode_resp(0, Rerror{Other_errno{1234}, "t"});
  auto d = decode_resp(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(encode_resp(0, d->msg), b);
}

TEST(Vfs9pRange, CheckIoRange) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t off, count;
    bool ok;
  };
  // The range may end exactly at max: max - 1 plus 1 is allowed, and plus 2 is refused. Adding
  // those last two would overflow a signed 64-bit number, so the check can't rest on a plain sum.
  // A zero count at max is allowed, and a negative offset or count is refused.
  const std::vector<Case> cases = {{-1, 0, false}, {0, -1, false}, {max - 1, 1, true}, {max - 1, 2, false},
                                   {0, max, true},  {max, 0, true},  {max, 1, false}};
  for (const auto& c : cases) EXPECT_EQ(check_io_range(c.off, c.count), c.ok) << c.off << " " << c.count;
}
