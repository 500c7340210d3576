// The unit formatters of the text page and the parts of the page that depend on its options.

#include "mox_sysmon/safe_text.hpp"
#include "mox_sysmon/text_format.hpp"
#include "mox_sysmon/text_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mox_sysmon;
using namespace mox_sysmon::text_format;

namespace {

// Steps are 1024, with one decimal from K and two at T. The unit is picked before rounding, so
// 1,048,575 still shows as 1024.0K. Negative sizes show as 0B.
TEST(TextFormat, Bytes) {
  struct Case {
    int64_t v;
    const char* want;
  } cases[] = {{0, "0B"},         {1023, "1023B"},         {1024, "1.0K"},
               {1048575, "1024.0K"}, {1073741824, "1.0G"}, {1ll << 40, "1.00T"},
               {-5, "0B"},        {5ll << 20, "5.0M"}};
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.v), c.want) << c.v;
}

// Byte rates step by 1024 and plain rates by 1000: 2,500,000 is 2.4M/s in bytes but 2.5M/s as a
// count. Byte rates end at G and counts at M, so larger values only grow in digits. NaN and
// negative rates show as 0.
TEST(TextFormat, Rates) {
  struct Case {
    double v;
    const char* bps;
    const char* num;
  } cases[] = {{0.4, "0B/s", "0/s"},       {1, "1B/s", "1/s"},
               {999, "999B/s", "999/s"},   {1000, "1000B/s", "1.0K/s"},
               {1536, "1.5K/s", "1.5K/s"}, {2500000, "2.4M/s", "2.5M/s"},
               {1073741824.0, "1.00G/s", "1073.7M/s"},
               {1099511627776.0 * 4, "4096.00G/s", "4398046.5M/s"},  // no T step
               {-3, "0B/s", "0/s"},        {std::nan(""), "0B/s", "0/s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_bps(c.v), c.bps) << c.v;
    EXPECT_EQ(format_rate_num(c.v), c.num) << c.v;
  }
}

// Fractions of a second are cut: 93784.5 is one day plus 2 h, 3 min and 4 s. Huge values are
// capped at 1e15 s, as turning a double that does not fit into an integer is undefined.
TEST(TextFormat, Durations) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{59.9, "00:00:59"}, {86400, "1d 00:00:00"}, {-3, "00:00:00"},
               {93784.5, "1d 02:03:04"}, {std::nan(""), "00:00:00"}, {1e300, "11574074074d 01:46:40"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.v), c.want) << c.v;
}

// Two units at most: seconds with two decimals below a minute, then minutes and seconds, then
// hours and minutes. 7265 s is 2h01m, and the last 5 s are dropped.
TEST(TextFormat, CpuTimes) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{59.994, "59.99s"}, {60, "1m00s"}, {3600, "1h00m"}, {119.7, "1m60s"},
               {0.48, "0.48s"},    {7265, "2h01m"}};
  for (const auto& c : cases) EXPECT_EQ(format_cpu_time(c.v), c.want) << c.v;
}

TEST(TextFormat, WallTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(format_wall_time(0), "1970-01-01 00:00:00");
  EXPECT_EQ(format_wall_time(1765800002), "2025-12-15 12:00:02");
  // The year of this time does not fit the C library's calendar struct, so the conversion fails
  // and the fixed zero text stands in.
  EXPECT_EQ(format_wall_time(std::numeric_limits<int64_t>::max()), "0000-00-00 00:00:00");
}

// A cut text ends in "~" within the width, but at width 1 there is no room for the mark. Bars
// round to the nearest cell: 4 % of 12 is 0.48 and fills none, 5 % is 0.6 and fills one.
TEST(TextFormat, PadTruncAndBars) {
  EXPECT_EQ(pad_or_trunc(11, "abcdefghijklmno"), "abcdefghij~");
  EXPECT_EQ(pad_or_trunc(11, "abc"), "abc        ");
  EXPECT_EQ(pad_or_trunc(3, "abc"), "abc");
  EXPECT_EQ(pad_or_trunc(1, "abc"), "a");
  EXPECT_EQ(pad_or_trunc(2, "\xc3\xa9\xc3\xa9"), "\xc3~");  // widths are bytes
  EXPECT_EQ(ascii_bar(12, 50), "[######......]");
  EXPECT_EQ(ascii_bar(12, 4), "[............]");
  EXPECT_EQ(ascii_bar(12, 5), "[#...........]");
  EXPECT_EQ(ascii_bar(12, 150), "[############]");
  EXPECT_EQ(ascii_bar(12, -20), "[............]");
  EXPECT_EQ(ascii_bar(12, std::nan("")), "[............]");
}

// Bytes without a short escape are written as three decimal digits, not octal: 0xC3 is 195 and
// 0xA9 is 169.
TEST(TextFormat, QuotedLiteral) {
  EXPECT_EQ(quoted_literal("a\"b\\c\n\t\r\b\x01\xc3\xa9"), "\"a\\\"b\\\\c\\n\\t\\r\\b\\001\\195\\169\"");
}

// Each byte of a broken sequence gives its own "?", while a well-formed C1 control of two bytes
// gives a single one. U+00A0 is the first code point after the C1 range and passes.
TEST(SafeText, ControlsAndBrokenUtf8NeverPass) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"\x1b[31mred\x1b[0m", " [31mred [0m"},
      {"bell\x07tab\tdel\x7f", "bell tab del "},
      {"csi\xc2\x9b" "2J", "csi?2J"},          // C1 control written as UTF-8
      {"raw\x9b" "2J", "raw?2J"},              // a lone C1 byte
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"over\xc0\xaf", "over??"},              // overlong form
      {"cut\xe2\x82", "cut??"},                // truncated sequence
      {"sur\xed\xa0\x80", "sur???"},           // surrogate
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_display_text(c.in), c.want) << c.in;
}

// Only names and numbers are set, so cores and disks have no activity. That matters for which
// disks the page lists.
SysmonReport small_report(int nprocs, int ncores, int ndisks) {
  SysmonReport r;
  r.hostname = "h";
  for (int i = 0; i < nprocs; ++i) {
    ProcRow p;
    p.pid = 100 + i;
    p.name = "proc";
    p.cmdline = "proc";
    r.procs.push_back(p);
  }
  for (int i = 0; i < ncores; ++i) r.per_cpu.push_back({i, CpuUsage{}});
  for (int i = 0; i < ndisks; ++i) r.disks.push_back({"disk" + std::to_string(i)});
  return r;
}

// Moves on by one byte after each hit, so overlapping hits count too.
int count(const std::string& page, const std::string& what) {
  int n = 0;
  for (size_t i = page.find(what); i != std::string::npos; i = page.find(what, i + 1)) ++n;
  return n;
}

// Offset 95 is pulled back to show rows 81 to 100. A blank filter is treated as none and left out
// of the banner. Two idle disks are both listed, but of three idle ones none is, although
// max_disks would allow them.
TEST(AtopPage, OptionsShapeThePage) {
  struct Case {
    int nprocs, ncores, ndisks, max_cpus, max_disks, offset, limit;
    std::optional<std::string> filter;
    int cpu_cells, disk_lines;
    std::string banner;
    int proc_lines;
  } cases[] = {
      {100, 2, 2, 4, 3, 95, 20, std::nullopt, 2, 2, " [rows 81-100 of 100] ", 20},
      {3, 2, 3, 0, 3, 0, 20, "   ", 0, 0, " [rows 1-3 of 3] ", 3},
      {3, 8, 3, 4, 3, 0, 0, "zzz", 4, 0, " [rows 0-0 of 0 \xc2\xb7 filter:\"zzz\"] ", 0},
  };
  for (const auto& c : cases) {
    Atop_text_options o;
    o.max_cpus = c.max_cpus;
    o.max_disks = c.max_disks;
    o.offset = c.offset;
    o.filter = c.filter;
    std::string page = render_atop_text(SysmonSortKey::pid, c.limit, small_report(c.nprocs, c.ncores, c.ndisks), o);
    // Core numbers below 10 are printed with a leading zero, so this text is found once for every
    // core shown: 2 of 2, or 4 of 8 under max_cpus 4.
    EXPECT_EQ(count(page, " cpu0"), c.cpu_cells) << page;
    EXPECT_EQ(count(page, "dsk | disk"), c.disk_lines) << page;
    EXPECT_EQ(count(page, c.banner), 1) << page;
    EXPECT_EQ(count(page, " proc "), c.proc_lines) << page;
    EXPECT_EQ(page.find('\x1b'), std::string::npos);
  }
}

}  // namespace
