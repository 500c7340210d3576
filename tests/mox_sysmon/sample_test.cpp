// The SMON codec against fixed bytes written from the layout, its limits, and its strictness.

#include "mox_sysmon/report.hpp"
#include "mox_native_core/sysmon.hpp"
#include "mox_sysmon/sample.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include "sysmon_fixture.hpp"
#include "test_paths.hpp"

using namespace mox_sysmon;

namespace {

using sysmon_test::fixture;

// Lowest byte first, as the codec stores its integers: 4096 becomes 00 10 00 00. The tests use it
// to patch lengths and counts into encoded bytes.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Picks values that a careless codec would lose: negative numbers, -0.0, 1e300, counters beyond 32
// bits, a gap in the core numbers and an all-default process after a full one.
SysmonSample rich_sample() {
  SysmonSample s;
  s.mono_ns = -7;
  s.wall_sec = 1765800000;
  // The length is given because the string holds a zero byte, where the constructor would
  // otherwise stop.
  s.hostname = std::string("h\0st\xff", 5);
  s.os_arch = "linux/aarch64";
  s.uptime_sec = 12.5;
  s.ncpu = 3;
  s.page_size = 16384;
  s.load1 = 0.1;
  s.load5 = -0.0;
  s.load15 = 1e300;
  s.ctxt_sw = 1ll << 62;
  s.intr_tot = -1;
  s.agg_cpu = {1, 2, 3, 4, 5, 6, 7};
  s.cores = {{0, {1, 1, 1, 1, 1, 1, 1}}, {7, {9, 8, 7, 6, 5, 4, 3}}};
  s.mem_total = 100;
  s.swap_free = 5;
  s.disks = {{"sda", 1, 2, 3, 4, 5}};
  s.nets = {{"lo", true, 1, 2, 3, 4, 5, 6}, {"eth0", false, 6, 5, 4, 3, 2, 1}};
  smon_proc_t p;
  p.pid = -1;
  p.ppid = 2147483647;
  p.state = 'Z';
  p.threads = 12;
  p.user = "root";
  p.name = "x";
  // The longest command line the encoder keeps whole; a longer one would be cut and the round trip
  // would no longer compare equal.
  p.cmdline = std::string(4096, 'c');
  p.cpu_user_ns = 11;
  p.net_tx_bytes = 1ll << 40;
  p.net_sockets = 3;
  s.procs = {p, smon_proc_t{}};
  return s;
}

// With empty strings and lists only the fixed fields, the lengths and the counts remain. Other
// tests patch bytes at offsets that rest on this size.
TEST(SmonCodec, EmptySampleIs221Bytes) {
  SysmonSample empty;
  std::string bytes = encode_raw_sample(empty);
  ASSERT_EQ(bytes.size(), 221u);
  auto back = decode_raw_sample(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->cores.empty() && back->disks.empty() && back->nets.empty() && back->procs.empty());
  EXPECT_EQ(*back, empty);
}

TEST(SmonCodec, RoundTripsFieldForField) {
  SysmonSample s = rich_sample();
  auto back = decode_raw_sample(encode_raw_sample(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// A round trip alone would not notice a layout change made in encoder and decoder alike; stored
// bytes do.
TEST(SmonCodec, FixedBytesDecodeAndEncodeBack) {
  for (const char* name : {"older.smon", "newer.smon"}) {
    std::string bytes = fixture(name);
    ASSERT_FALSE(bytes.empty()) << name;
    auto s = decode_raw_sample(bytes);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(encode_raw_sample(*s), bytes) << name;
    EXPECT_EQ(s->os_arch, "linux/x86_64");
    EXPECT_EQ(s->ncpu, 4);
    EXPECT_EQ(s->cores.size(), 4u);
    EXPECT_EQ(s->disks.size(), 3u);
    EXPECT_EQ(s->nets.size(), 3u);
    EXPECT_TRUE(s->nets[0].is_loopback);
    EXPECT_EQ(s->procs[1].name, "nginx");
    EXPECT_EQ(s->procs[1].net_sockets, 32);
  }
}

// Each shorter prefix must be refused as a whole, never returned as a partly filled sample.
TEST(SmonCodec, EveryTruncationDecodesToNothing) {
  std::string bytes = fixture("newer.smon");
  ASSERT_TRUE(decode_raw_sample(bytes));
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_raw_sample(bytes.substr(0, n))) << n;
  EXPECT_TRUE(decode_raw_sample(bytes + "trailing bytes are ignored"));
}

// The first four bytes must be "SMON" and the next one holds the version, so a 2 there is refused.
// "SMON" alone passes the mark but ends too early.
TEST(SmonCodec, ForeignOrNewerBytesDecodeToNothing) {
  std::string good = encode_raw_sample(SysmonSample{});
  std::string v2 = good;
  v2[4] = 2;
  std::string wrong = good;
  wrong[0] = 'X';
  for (const std::string& b : {v2, wrong, std::string("SMON"), std::string("abcd"), std::string()})
    EXPECT_FALSE(decode_raw_sample(b));
}

TEST(SmonCodec, StringLengthLimit) {
  std::string empty = encode_raw_sample(SysmonSample{});
  for (uint32_t n : {65536u, 65537u}) {
    // The host name's length follows 4 bytes of mark, 1 of version and two 8-byte times, hence
    // offset 21. The new length and text replace the empty name, and the rest goes on at 25.
    std::string b = empty.substr(0, 21) + le32(n) + std::string(n, 'h') + empty.substr(25);
    auto s = decode_raw_sample(b);
    EXPECT_EQ(s.has_value(), n == 65536u) << n;
    if (s) {
      EXPECT_EQ(s->hostname.size(), 65536u);
    }
  }
}

// The limits are 256 cores and 16,384 processes. The encoder does not trim longer lists to them,
// so the decoder has to refuse the result.
TEST(SmonCodec, ListCountLimits) {
  struct Case {
    size_t cores, procs;
    bool ok;
  } cases[] = {{256, 0, true}, {257, 0, false}, {0, 16384, true}, {0, 16385, false}};
  for (const auto& c : cases) {
    SysmonSample s;
    s.cores.resize(c.cores);
    s.procs.resize(c.procs);
    EXPECT_EQ(decode_raw_sample(encode_raw_sample(s)).has_value(), c.ok) << c.cores << " " << c.procs;
  }
}

TEST(SmonCodec, HugeCountWithFewBytesFailsWithoutAllocating) {
  // A count at the limit with no entries behind it must fail, not reserve room for 16,384 records.
  std::string empty = encode_raw_sample(SysmonSample{});
  // The process count is the last field of an empty sample, at bytes 217 to 220.
  std::string b = empty.substr(0, 217) + le32(16384);
  EXPECT_FALSE(decode_raw_sample(b));
}

// Odd values are repaired instead of refused: a processor count of 0 becomes 1, any nonzero flag
// byte reads as true, and an unprintable state becomes "?".
TEST(SmonCodec, DecodedValuesAreNormalised) {
  SysmonSample s;
  s.nets = {{"", false}};
  smon_proc_t p;
  p.state = '\x07';
  s.procs = {p};
  std::string b = encode_raw_sample(s);
  b.replace(37, 4, le32(0));  // ncpu
  // A bool cannot hold 2, so the byte is patched. The interface starts at 217 with the 4-byte
  // length of its empty name, which puts the flag at 221.
  b[221] = 2;                 // is_loopback of the first interface
  auto d = decode_raw_sample(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ncpu, 1);
  EXPECT_TRUE(d->nets[0].is_loopback);
  EXPECT_EQ(d->procs[0].state, '?');
}

TEST(SmonCodec, EncoderLimitsAndSignedFields) {
  SysmonSample s;
  smon_proc_t p;
  p.pid = -1;
  p.cmdline = std::string(5000, 'a');
  s.procs = {p};
  std::string b = encode_raw_sample(s);
  // The lists before it are empty, so the first process starts right at 221. Its pid of -1 is
  // stored in two's complement.
  EXPECT_EQ(b.substr(221, 4), std::string("\xff\xff\xff\xff", 4));
  // pid, ppid, state, threads, user "", name "", then the command line's length.
  EXPECT_EQ(b.substr(221 + 13 + 8, 4), le32(4096));
  auto d = decode_raw_sample(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->procs[0].pid, -1);
  EXPECT_EQ(d->procs[0].cmdline, std::string(4096, 'a'));
}

// Bytes captured by the native core pass through this decoder and encoder, so any difference
// between the two layouts shows up here.
TEST(SmonCodec, LocalCaptureEncodesBackToTheSameBytes) {
  std::string bytes = Mox_native_core::Sysmon::capture_wire();
  ASSERT_GE(bytes.size(), 221u);
  auto s = decode_raw_sample(bytes);
  ASSERT_TRUE(s);
  EXPECT_EQ(encode_raw_sample(*s), bytes);
  EXPECT_FALSE(s->procs.empty());
  EXPECT_TRUE(capture_local().has_value());
}

}  // namespace
