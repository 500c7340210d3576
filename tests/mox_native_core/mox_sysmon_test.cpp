// The capture's stages fed hand-made /proc files.

#include "mox_native_core/mox_sysmon.hpp"
#include "mox_native_core/mox_sysmon_internal.hpp"
#include "mox_sysmon/sample.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace mox_sysmon_detail;

namespace {

// Gives each test an empty directory of its own that stands in for /proc. Tests write only the
// files they need and pass paths below root to the readers, so the results do not depend on the
// processes of the machine.
class Fake_proc : public ::testing::Test {
 protected:
  fs::path root;

  void SetUp() override {
    // Memory-backed when possible: one case writes 8,193 process directories.
    char shm[] = "/dev/shm/mox_sysmon_procXXXXXX";
    char tmp[] = "/tmp/mox_sysmon_procXXXXXX";
    // mkdtemp writes the chosen name over the X characters, so both templates are writable arrays.
    // If the first directory cannot be made, the second template is tried.
    const char* made = mkdtemp(shm);
    if (!made) made = mkdtemp(tmp);
    ASSERT_NE(made, nullptr);
    root = made;
  }
  void TearDown() override { fs::remove_all(root); }

  // Creates parent directories as needed and replaces earlier content. The file is truncated in
  // place, not exchanged for a new one, so a descriptor already open on it reads the new text; the
  // kept-descriptor test depends on this. NUL bytes in text are written too.
  void write(const fs::path& rel, std::string_view text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  std::string path(const fs::path& rel) { return (root / rel).string(); }

  // A stat line with the fields the capture reads; everything else 0.
  static std::string stat_line(int pid, std::string_view name, char state, int ppid, unsigned long long utime,
                               unsigned long long stime, long long threads, unsigned long long vsize,
                               long long rss_pages) {
    // Position matters here: counted from 1, the user and system times are fields 14 and 15, the
    // thread count 20, the start time 22, the virtual size 23 and the resident pages 24. The cache
    // test finds the start time by its text, 12345, and replaces it.
    return std::to_string(pid) + " (" + std::string(name) + ") " + state + " " + std::to_string(ppid) +
           " 0 0 0 0 0 0 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 " +
           std::to_string(threads) + " 0 12345 " + std::to_string(vsize) + " " + std::to_string(rss_pages) +
           " 0 0 0\n";
  }

  // Without a command line the cmdline file exists but is empty, and the capture then shows the
  // name in square brackets.
  void add_proc(int pid, const std::string& stat, std::string_view cmdline = {}) {
    write(std::to_string(pid) + "/stat", stat);
    write(std::to_string(pid) + "/cmdline", cmdline);
  }

  // Runs one pass over the tree with fixed units, 100 ticks per second and 4096-byte pages, so
  // expected values are the same on each machine. Passing the same cache to several calls, with
  // now_ns as the clock, imitates successive captures.
  std::vector<smon_proc_t> procs(Capture_cache* cache = nullptr, int64_t now_ns = 0) {
    smon_proc_vec_t v{};
    read_proc_table(root.c_str(), 100, 4096, v, cache, now_ns);
    // The copies are read after free_proc_vec, so a record must hold its texts inside itself.
    std::vector<smon_proc_t> out(v.items, v.items + v.len);
    free_proc_vec(v);
    return out;
  }

  // The pointer leads into the caller's vector and is good only while that vector lives unchanged;
  // null means that the pid was not captured.
  static const smon_proc_t* find(const std::vector<smon_proc_t>& ps, int pid) {
    for (const auto& p : ps)
      if (p.pid == pid) return &p;
    return nullptr;
  }
};

TEST(CaptureHelpers, TicksToNanoseconds) {
  // 12345 ticks at 100 per second are 123 whole seconds and 45 ticks over, thus 123 s + 450 ms. In
  // the next line, 7 ticks at 3 per second leave a remainder of 1, and its third of a second is
  // rounded down.
  EXPECT_EQ(ticks_to_ns(12345, 100), 123450000000ull);
  EXPECT_EQ(ticks_to_ns(7, 3), 2333333333ull);
  // Large tick counts stay exact because the division comes first.
  EXPECT_EQ(ticks_to_ns(1ull << 40, 100), (1ull << 40) / 100 * 1000000000ull + ((1ull << 40) % 100) * 10000000ull);
}

TEST(CaptureHelpers, SanitizeLineAscii) {
  // Control characters become blanks and trailing blanks go, while bytes above 0x7F stay, which
  // keeps the UTF-8 letter whole. Trimming comes after the cut: "ab  cdef" with a limit of 5 is
  // first cut to "ab" and two blanks, then to "ab".
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"a\tb\x1b[31m", 64, "a b [31m"},
      {"trail   ", 64, "trail"},
      {"caf\xc3\xa9\x7f", 64, "caf\xc3\xa9"},
      {"abcdefgh", 5, "abcd"},  // no NUL within the limit: the terminator lands at limit - 1
      {"ab  cdef", 5, "ab"},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.in.begin(), c.in.end());
    // The limit may exceed the text, as with 64 here, so the buffer is padded with NULs to cover
    // it, plus one byte that ends the string in any case.
    buf.resize(std::max(buf.size(), c.limit) + 1, '\0');
    sanitize_line_ascii(buf.data(), c.limit);
    EXPECT_EQ(std::string(buf.data()), c.want) << c.in;
  }
}

TEST_F(Fake_proc, MeminfoFallbacks) {
  // The two fallbacks differ. Available memory is put together from free, cached and buffers only
  // when its line is missing: 100 + 20 + 3 = 123 kB; a line that says 0 is believed. Slab falls
  // back to SReclaimable even when its line says 0, giving 123 * 1024 = 125952.
  struct Case {
    std::string text;
    uint64_t available, slab;
  } cases[] = {
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nCached: 20 kB\nBuffers: 3 kB\n", (100 + 20 + 3) * 1024ull, 0},
      {"MemTotal: 1000 kB\nMemAvailable: 0 kB\nSlab: 0 kB\nSReclaimable: 123 kB\n", 0, 125952},
      {"MemTotal: 1000 kB\nMemAvailable: 500 kB\nSlab: 7 kB\nSReclaimable: 123 kB\n", 500 * 1024ull, 7 * 1024},
  };
  for (const auto& c : cases) {
    write("meminfo", c.text);
    // A fresh state for each case, so that a value from the case before cannot pass for a
    // fallback.
    Capture_state st{};
    read_meminfo(path("meminfo").c_str(), st);
    EXPECT_EQ(st.mem[0], 1000 * 1024ull);
    EXPECT_EQ(st.mem[2], c.available) << c.text;
    EXPECT_EQ(st.mem[5], c.slab) << c.text;
  }
}

TEST_F(Fake_proc, StatKeepsSixtyFourCoresAndReadsCounters) {
  std::string text = "cpu  100 2 30 400 5 6 7 8 0 0\n";
  // Four numbers are the fewest a core line may have. Of the 80 cores the first 64 are kept, so
  // the last id is 63.
  for (int i = 0; i < 80; ++i) text += "cpu" + std::to_string(i) + " 1 0 1 10\n";
  text += "cpu99 1 2 3\n";  // fewer than four numbers: ignored (and past the 64 held anyway)
  text += "intr 9876 1 2 3\nctxt 5555\nbtime 1\n";
  write("stat", text);
  Capture_state st{};
  read_stat(path("stat").c_str(), 100, st);
  EXPECT_EQ(st.core_count, 64u);
  EXPECT_EQ(st.core_ids[63], 63u);
  // One tick is 10 ms at 100 per second, so 10 idle ticks make 100 ms.
  EXPECT_EQ(st.cores[5].idle_ns, 100000000ull);
  EXPECT_EQ(st.agg_cpu.user_ns, 1000000000ull);
  EXPECT_EQ(st.agg_cpu.irq_ns, 130000000ull);  // irq and softirq together
  EXPECT_EQ(st.agg_cpu.steal_ns, 80000000ull);
  EXPECT_EQ(st.ctxt_sw, 5555u);
  // Only the first number of the intr line is the total; the ones after it are not added.
  EXPECT_EQ(st.intr_tot, 9876u);
}

TEST_F(Fake_proc, DiskstatsDropsPartitionsAndVirtualDevices) {
  // Each line reports 16 sectors read, 32 written and 77 ms of activity, whatever its name; only
  // the operation counts vary. The checks on the first kept disk therefore fit every case.
  auto line = [](std::string_view name, int reads, int writes) {
    return "   8       0 " + std::string(name) + " " + std::to_string(reads) + " 0 16 0 " + std::to_string(writes) +
           " 0 32 0 0 77 0\n";
  };
  // A partition is dropped when its whole disk is kept, since its traffic would count twice. A
  // disk without operations is dropped itself, and its partitions then stay: sdb with 0 leaves
  // sdb1 and sdb2. Of the virtual devices only dm-0 remains.
  struct Case {
    std::vector<std::pair<std::string, int>> devices;  // name, operations
    std::vector<std::string> kept;
  } cases[] = {
      {{{"sda", 1}, {"sda1", 1}, {"sda2", 1}}, {"sda"}},
      {{{"nvme0n1", 1}, {"nvme0n1p1", 1}}, {"nvme0n1"}},
      {{{"mmcblk0", 1}, {"mmcblk0p1", 1}}, {"mmcblk0"}},
      {{{"loop0", 1}, {"ram0", 1}, {"zram0", 1}, {"sr0", 1}, {"fd0", 1}, {"dm-0", 1}}, {"dm-0"}},
      {{{"sdb", 0}, {"sdb1", 1}, {"sdb2", 1}}, {"sdb1", "sdb2"}},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& [name, ops] : c.devices) text += line(name, ops, ops);
    write("diskstats", text);
    Capture_state st{};
    read_diskstats(path("diskstats").c_str(), st);
    std::vector<std::string> kept;
    for (uint32_t i = 0; i < st.disk_count; ++i) kept.emplace_back(st.disks[i].name);
    EXPECT_EQ(kept, c.kept) << text;
    if (st.disk_count > 0) {
      // The file counts in sectors of 512 bytes.
      EXPECT_EQ(st.disks[0].read_bytes, 16u * 512);
      EXPECT_EQ(st.disks[0].write_bytes, 32u * 512);
      EXPECT_EQ(st.disks[0].io_ms, 77u);
    }
  }
}

TEST_F(Fake_proc, NetDevInterfaces) {
  // The first two lines are headings. A line without a colon or with too few numbers is passed
  // over and does not end the reading.
  write("net/dev",
        "Inter-|   Receive |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n"
        "    lo: 50 1 0 0 0 0 0 0 50 1 0 0 0 0 0 0\n"
        "  eth0: 100 2 1 3 0 0 0 0 200 4 5 6 0 0 0 0\n"
        "no colon here\n"
        "short: 1 2 3\n");
  Capture_state st{};
  read_net_dev(path("net/dev").c_str(), st);
  ASSERT_EQ(st.net_count, 2u);
  EXPECT_STREQ(st.nets[0].name, "lo");
  EXPECT_EQ(st.nets[0].is_loopback, 1);
  const smon_net_t& e = st.nets[1];
  EXPECT_STREQ(e.name, "eth0");
  EXPECT_EQ(e.is_loopback, 0);
  EXPECT_EQ(e.rx_bytes, 100u);
  EXPECT_EQ(e.rx_packets, 2u);
  // Errors and drops are added together: 1 + 3 received here, 5 + 6 = 11 sent below.
  EXPECT_EQ(e.rx_errors, 4u);
  EXPECT_EQ(e.tx_bytes, 200u);
  EXPECT_EQ(e.tx_packets, 4u);
  EXPECT_EQ(e.tx_errors, 11u);
}

TEST_F(Fake_proc, ProcessRecords) {
  // The name contains a closing bracket and a blank, which would shift the fields of a parser that
  // stopped at the first bracket. At 100 ticks per second, 150 and 50 ticks are 1.5 s and 0.5 s.
  add_proc(100, stat_line(100, "a) b", 'S', 1, 150, 50, 3, 1 << 20, 10), std::string("/bin/a\0-x\0", 10));
  // Values out of range are corrected: 0 threads are reported as 1, and -4 resident pages as 0
  // bytes.
  add_proc(101, stat_line(101, "tab\tname  ", 'R', 100, 0, 0, 0, 1 << 20, -4));
  add_proc(2, stat_line(2, "kthreadd", 'S', 0, 1, 1, 1, 0, 0));
  // The io file has no read_bytes and the process has no sockets, so the 999 must show up neither
  // as disk nor as network traffic.
  write("2/io", "rchar: 999\n");
  std::string long_cmd;
  // Each argument takes 10 bytes with its NUL, so 30 of them make 300 bytes, well over the 160
  // that are kept.
  for (int i = 0; i < 30; ++i) long_cmd += std::string("argument") + std::to_string(i % 10) + '\0';
  add_proc(102, stat_line(102, "long", 'S', 1, 0, 0, 1, 1 << 20, 1), long_cmd);
  // The resident count statm sums stands where it reads; the stat line's is the kernel's estimate.
  write("102/statm", "300 12 5 1 0 40 0\n");
  // An unreadable statm falls back to the stat line, whose negative count then gives 0.
  write("101/statm", "garbage\n");
  // This entry, the next one and the one whose directory name is not a number must each be skipped
  // without stopping the pass, which leaves 4 of the 7 directories.
  write("103/stat", "103 no parentheses S 1\n");
  write("104/stat", "104 (short) S 1 0 0\n");
  write("notapid/stat", stat_line(5, "x", 'S', 1, 0, 0, 1, 1, 1));

  auto ps = procs();
  EXPECT_EQ(ps.size(), 4u);
  const smon_proc_t* a = find(ps, 100);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "a) b");  // first "(" to last ")"
  EXPECT_STREQ(a->cmdline, "/bin/a -x");
  EXPECT_EQ(a->state, 'S');
  EXPECT_EQ(a->ppid, 1);
  EXPECT_EQ(a->threads, 3u);
  EXPECT_EQ(a->cpu_user_ns, 1500000000ull);
  EXPECT_EQ(a->cpu_sys_ns, 500000000ull);
  EXPECT_EQ(a->vsize_bytes, 1u << 20);
  EXPECT_EQ(a->rss_bytes, 10u * 4096);

  const smon_proc_t* t = find(ps, 101);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "tab name");
  EXPECT_STREQ(t->cmdline, "[tab name]");
  EXPECT_EQ(t->threads, 1u);
  EXPECT_EQ(t->rss_bytes, 0u);

  const smon_proc_t* k = find(ps, 2);
  ASSERT_NE(k, nullptr);
  EXPECT_STREQ(k->cmdline, "[kthreadd]");
  EXPECT_EQ(k->disk_read_bytes, 0u);
  EXPECT_EQ(k->net_rx_bytes, 0u);
  EXPECT_EQ(k->net_sockets, 0u);

  const smon_proc_t* l = find(ps, 102);
  ASSERT_NE(l, nullptr);
  std::string want;
  for (char c : long_cmd) want += c ? c : ' ';
  // The cut falls right after the sixteenth argument, so the expected text ends with the blank
  // that replaced its NUL.
  EXPECT_EQ(std::string(l->cmdline), want.substr(0, 160));
  EXPECT_EQ(l->rss_bytes, 12u * 4096);
}

TEST_F(Fake_proc, SocketsAndNetworkEstimate) {
  // Inodes 7001 (tcp) and 7002 (udp6) are network sockets; 7003 is a Unix-domain socket.
  write("net/tcp", "  sl  local rem st tx rx tr retr uid timeout inode\n"
                   "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 7001 1 0\n");
  write("net/udp6", "  sl  local rem st tx rx tr retr uid timeout inode\n"
                    "   0: 00:0 00:0 07 00000000:00000000 00:00000000 00000000 0 0 7002 2 0\n");
  add_proc(200, stat_line(200, "server", 'S', 1, 0, 0, 1, 1 << 20, 1), "server");
  write("200/io", "rchar: 10000\nwchar: 100\nsyscr: 5\nread_bytes: 4096\nwrite_bytes: 8192\n");
  fs::create_directories(root / "200/fd");
  fs::create_symlink("socket:[7001]", root / "200/fd/3");
  fs::create_symlink("socket:[7002]", root / "200/fd/4");
  fs::create_symlink("socket:[7003]", root / "200/fd/5");
  // A descriptor that is not a socket must not be counted. Neither must 7003, whose inode appears
  // in no network table, so two of the four links remain.
  fs::create_symlink("/dev/null", root / "200/fd/0");
  add_proc(201, stat_line(201, "quiet", 'S', 1, 0, 0, 1, 1 << 20, 1), "quiet");
  write("201/io", "rchar: 10000\nread_bytes: 4096\n");

  auto ps = procs();
  const smon_proc_t* s = find(ps, 200);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->net_sockets, 2u);
  EXPECT_EQ(s->disk_read_bytes, 4096u);
  EXPECT_EQ(s->disk_write_bytes, 8192u);
  // The estimate is what was read beyond the disk: 10000 - 4096 = 5904. For writing, 100 - 8192
  // would be negative and is held at 0 instead of wrapping round.
  EXPECT_EQ(s->net_rx_bytes, 5904u);
  EXPECT_EQ(s->net_tx_bytes, 0u);  // wchar below write_bytes
  const smon_proc_t* q = find(ps, 201);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->net_sockets, 0u);
  EXPECT_EQ(q->net_rx_bytes, 0u);  // no sockets: no network estimate
}

TEST_F(Fake_proc, SocketTableLargerThanOneRead) {
  // 3,000 lines of about 150 bytes: several chunks, lines cut at chunk edges, no final line feed.
  std::string table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Row i has inode 900000 + i, so the rows cover 900001 to 903000.
  for (int i = 1; i <= 3000; ++i) {
    table += "  " + std::to_string(i) + ": 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 " +
             std::to_string(900000 + i) + " 1 0000000000000000 100 0 0 10 0";
    if (i < 3000) table += "\n";
  }
  write("net/tcp6", table);
  add_proc(500, stat_line(500, "many", 'S', 1, 0, 0, 1, 1 << 20, 1), "many");
  fs::create_directories(root / "500/fd");
  int n = 0;
  // Takes the first and last rows and some between them. 903000 stands on the line without a line
  // feed, so it is found only if the rest after the last chunk is parsed too.
  for (int inode : {900001, 900437, 900438, 901999, 902500, 903000, 903001}) {
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", root / "500/fd" / std::to_string(n++));
  }
  auto ps = procs();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].net_sockets, 6u);  // 903001 is in no table
}

// Captures one after another reuse a process's command line while its pid, start time and name
// stay, and the socket tables and its descriptor list while they are younger than the cache allows
// (longer for a process that has not run since).
TEST_F(Fake_proc, CacheKeepsWhatCannotChangeAndRereadsTheRest) {
  const std::string table_head = "  sl  local rem st tx rx tr retr uid timeout inode\n";
  const std::string tcp_7001 = table_head + "   0: 0100007F:0277 00000000:0000 0A 0:0 00:0 0 0 0 7001 1 0\n";
  // Builds the line of pid 400 with a chosen start time, because pid and start time together tell
  // one process from a later one with the same number. A changed utime marks the process as having
  // run.
  auto stat_of = [](std::string_view name, std::string_view start, unsigned long long utime = 0) {
    std::string line = stat_line(400, name, 'S', 1, utime, 0, 1, 1 << 20, 1);
    line.replace(line.find(" 12345 "), 7, " " + std::string(start) + " ");
    return line;
  };
  write("net/tcp", tcp_7001);
  add_proc(400, stat_of("srv", "12345"), std::string("srv\0--a\0", 8));
  fs::create_directories(root / "400/fd");
  fs::create_symlink("socket:[7001]", root / "400/fd/3");

  Capture_cache cache;
  constexpr int64_t second = 1000000000;
  // The steps share one cache and run in order, each building on the files and ages left by those
  // before. The table read at 5 s still serves at 5.5 s, so the closed socket counts until 6 s.
  // The descriptor list read at 8.5 s is kept at 12 s, when it is 3.5 s old, and read again at 14
  // s, when it is 5.5 s old.
  struct Step {
    std::string what;
    std::function<void()> change;
    int64_t now_ns;
    std::string cmdline;
    uint32_t sockets;
  } steps[] = {
      {"first capture", [] {}, 5 * second, "srv --a", 1},
      {"argv rewritten, socket closed, within the table's age",
       [&] {
         write("400/cmdline", std::string("srv\0--b\0", 8));
         write("net/tcp", table_head);
       },
       5 * second + second / 2, "srv --a", 1},
      {"the table is a second old", [] {}, 6 * second, "srv --a", 0},
      {"exec gives the process a new name", [&] { write("400/stat", stat_of("srv2", "12345")); }, 6 * second,
       "srv --b", 0},
      {"the pid is reused by a later process",
       [&] {
         write("400/stat", stat_of("srv2", "99999"));
         write("400/cmdline", std::string("other\0", 6));
         write("net/tcp", tcp_7001);
       },
       7 * second, "other", 1},
      {"a descriptor opened within the count's age",
       [&] { fs::create_symlink("socket:[7001]", root / "400/fd/4"); }, 7 * second + second / 2, "other", 1},
      {"the count is a second old but the process has not run", [] {}, 8 * second, "other", 1},
      {"the process ran and the count is a second old", [&] { write("400/stat", stat_of("other", "99999", 5)); },
       8 * second + second / 2, "other", 2},
      {"an idle process's descriptor opened within five seconds",
       [&] { fs::create_symlink("socket:[7001]", root / "400/fd/5"); }, 12 * second, "other", 2},
      {"its sockets looked up in a new table meanwhile", [&] { write("net/tcp", table_head); }, 13 * second, "other", 0},
      {"the idle process's list is five seconds old", [&] { write("net/tcp", tcp_7001); }, 14 * second, "other", 3},
  };
  for (const auto& step : steps) {
    // The files change before the capture, so an old value in the result can only have come from
    // the cache.
    step.change();
    auto ps = procs(&cache, step.now_ns);
    ASSERT_EQ(ps.size(), 1u) << step.what;
    EXPECT_STREQ(ps[0].cmdline, step.cmdline.c_str()) << step.what;
    EXPECT_EQ(ps[0].net_sockets, step.sockets) << step.what;
  }

  // Without a cache nothing is reused.
  write("400/cmdline", std::string("fresh\0", 6));
  // The cache still holds "other" for this pid; the new text shows that a pass without one goes to
  // the file.
  auto uncached = procs();
  ASSERT_EQ(uncached.size(), 1u);
  EXPECT_STREQ(uncached[0].cmdline, "fresh");

  // A process that is gone leaves the cache.
  fs::remove_all(root / "400");
  // The pass itself drops the entries of pids it no longer finds; otherwise the cache would grow
  // with each process that ends.
  EXPECT_TRUE(procs(&cache, 15 * second).empty());
  EXPECT_TRUE(cache.procs.empty());
}

// Kept descriptors read what the files hold now; the keeper holds no more than its cap and the
// budget spares, the rest are read by name, and every count goes back when a process leaves.
TEST_F(Fake_proc, KeptDescriptorsReadCurrentFilesWithinTheirBudget) {
  // The pid is added to each figure below, so a descriptor kept for the wrong process would give a
  // wrong number.
  auto io_of = [](int read_bytes) { return "rchar: 0\nwchar: 0\nread_bytes: " + std::to_string(read_bytes) + "\n"; };
  const int pids[] = {600, 601, 602};
  auto fill = [&](unsigned long long utime, int read_bytes) {
    for (int pid : pids) {
      add_proc(pid, stat_line(pid, "p" + std::to_string(pid), 'S', 1, utime, 0, 1, 1 << 20, 1), "p");
      write(std::to_string(pid) + "/io", io_of(read_bytes + pid));
    }
    // The kernel thread gets no io file, which is why four stat files but only three io files can
    // be kept.
    add_proc(2, stat_line(2, "kthreadd", 'S', 0, utime, 0, 1, 0, 0));
  };
  // kept is the smallest of three limits: the 7 files there are, the cap, and half of the budget.
  // A budget of 10 thus allows 5, and the other files are opened by name on each pass.
  struct Case {
    std::string what;
    std::int64_t budget, cap, kept;
  } cases[] = {
      {"room for every file: three io and four stat", 100, 100, 7},
      {"the keeper's cap", 100, 3, 3},
      {"the budget spares only half of itself", 10, 100, 5},
  };
  for (const auto& c : cases) {
    // Declared outside the inner block so that it outlives the cache, whose destruction must give
    // back what it still holds; the check after the block expects 0.
    Mox_native_core::Fd_budget budget(c.budget);
    {
      Capture_cache cache;
      cache.fds = {.budget = &budget, .cap = c.cap};
      // The first round opens the files and the second finds them rewritten. A kept descriptor has
      // to deliver the new numbers, and the held count must not grow.
      for (auto [utime, read_bytes] : {std::pair{10ull, 1000}, std::pair{20ull, 5000}}) {
        fill(utime, read_bytes);
        auto ps = procs(&cache);
        ASSERT_EQ(ps.size(), 4u) << c.what;
        for (int pid : pids) {
          const smon_proc_t* p = find(ps, pid);
          ASSERT_NE(p, nullptr) << c.what;
          EXPECT_EQ(p->cpu_user_ns, utime * 10000000ull) << c.what << " " << pid;
          EXPECT_EQ(p->disk_read_bytes, static_cast<uint64_t>(read_bytes + pid)) << c.what << " " << pid;
        }
        EXPECT_EQ(cache.fds.held, c.kept) << c.what;
        EXPECT_EQ(budget.used(), c.kept) << c.what;
      }
      // The room this process frees may go to a file that had been left out, so the check below
      // allows up to the old count. The next case's fill creates the directory again.
      fs::remove_all(root / "601");
      EXPECT_EQ(procs(&cache).size(), 3u) << c.what;
      EXPECT_LE(cache.fds.held, c.kept) << c.what;
      EXPECT_EQ(budget.used(), cache.fds.held) << c.what;
    }
    EXPECT_EQ(budget.used(), 0) << c.what;
  }
}

TEST_F(Fake_proc, ProcessTableHoldsAtMost8192) {
  // One more than the table holds. Only the count is checked, not which process is left out.
  for (int pid = 1; pid <= 8193; ++pid) write(std::to_string(pid) + "/stat", stat_line(pid, "p", 'S', 1, 0, 0, 1, 0, 0));
  EXPECT_EQ(procs().size(), 8192u);
}

TEST_F(Fake_proc, UnknownUidGivesDecimalUser) {
  add_proc(300, stat_line(300, "orphan", 'S', 1, 0, 0, 1, 0, 0));
  if (geteuid() != 0) GTEST_SKIP() << "changing a file owner needs root";
  // The directory is given away, not the files in it, so the owner of the directory decides the
  // user. A uid without an account is shown as its number.
  ASSERT_EQ(chown((root / "300").c_str(), 54321, 54321), 0);
  auto ps = procs();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_STREQ(ps[0].user, "54321");
}

TEST_F(Fake_proc, WholeCaptureDecodesToTheTreesValues) {
  write("uptime", "93784.50 12345.00\n");
  write("loadavg", "1.25 0.75 0.50 2/300 4000\n");
  // The core numbers have a gap, which shows that an id is taken from the name of the line: the
  // second core must report 3, not 1.
  write("stat", "cpu  100 0 50 800 0 0 0 0\ncpu0 50 0 25 400\ncpu3 50 0 25 400 0 0 0 0\nctxt 77\nintr 88 1\n");
  write("meminfo", "MemTotal: 8 kB\nMemFree: 1 kB\nMemAvailable: 5 kB\nSwapTotal: 2 kB\nSwapFree: 2 kB\n");
  write("diskstats", "   8 0 sda 10 0 8 0 20 0 16 0 0 30 0\n");
  write("net/dev", "h1\nh2\n  lo: 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n");
  add_proc(77, stat_line(77, "worker", 'R', 1, 300, 100, 4, 1 << 22, 25), std::string("worker\0--fast\0", 14));
  // A wrong start value: decoding works only if the capture stores the real length.
  size_t len = 99;
  uint8_t* buf = capture_wire_at(root.c_str(), &len);
  ASSERT_NE(buf, nullptr);
  auto s = mox_sysmon::decode_raw_sample(std::string_view(reinterpret_cast<char*>(buf), len));
  // The buffer is freed before the sample is looked at, so the decoded sample must own its texts.
  std::free(buf);
  ASSERT_TRUE(s);
  // The whole capture asks the system for tick rate and page size, so the expected values are
  // computed from the same source and not from the fixed 100 and 4096.
  long hz = sysconf(_SC_CLK_TCK);
  EXPECT_DOUBLE_EQ(s->uptime_sec, 93784.5);
  EXPECT_DOUBLE_EQ(s->load1, 1.25);
  EXPECT_DOUBLE_EQ(s->load15, 0.5);
  EXPECT_EQ(s->ctxt_sw, 77);
  EXPECT_EQ(s->intr_tot, 88);
  EXPECT_EQ(s->agg_cpu.idle_ns, static_cast<int64_t>(ticks_to_ns(800, hz)));
  ASSERT_EQ(s->cores.size(), 2u);
  EXPECT_EQ(s->cores[1].first, 3);
  EXPECT_EQ(s->mem_total, 8192);
  EXPECT_EQ(s->mem_available, 5120);
  EXPECT_EQ(s->swap_free, 2048);
  ASSERT_EQ(s->disks.size(), 1u);
  EXPECT_EQ(s->disks[0].write_bytes, 16 * 512);
  ASSERT_EQ(s->nets.size(), 1u);
  EXPECT_TRUE(s->nets[0].is_loopback);
  EXPECT_EQ(s->nets[0].tx_packets, 4);
  ASSERT_EQ(s->procs.size(), 1u);
  const auto& p = s->procs[0];
  EXPECT_EQ(p.pid, 77);
  EXPECT_EQ(p.state, 'R');
  EXPECT_EQ(p.threads, 4);
  EXPECT_EQ(p.cmdline, "worker --fast");
  EXPECT_EQ(p.cpu_user_ns, static_cast<int64_t>(ticks_to_ns(300, hz)));
  EXPECT_EQ(p.rss_bytes, 25 * sysconf(_SC_PAGESIZE));
  // The processor count comes from the running system; the tree lists just two cores.
  EXPECT_EQ(s->ncpu, sysconf(_SC_NPROCESSORS_ONLN));
}

TEST_F(Fake_proc, MissingSourcesGiveZerosAndStillASample) {
  // An empty tree: every file is missing, the sample is produced with zeros and empty lists.
  size_t len = 0;
  uint8_t* buf = capture_wire_at(root.c_str(), &len);
  ASSERT_NE(buf, nullptr);
  auto s = mox_sysmon::decode_raw_sample(std::string_view(reinterpret_cast<char*>(buf), len));
  std::free(buf);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->uptime_sec, 0);
  EXPECT_EQ(s->load1, 0);
  EXPECT_EQ(s->mem_total, 0);
  EXPECT_EQ(s->mem_available, 0);
  EXPECT_EQ(s->agg_cpu, mox_sysmon::smon_cpu_t{});
  EXPECT_TRUE(s->cores.empty() && s->disks.empty() && s->nets.empty() && s->procs.empty());
  // Host name and platform do not come from the tree, so they are present even when it is empty.
  EXPECT_FALSE(s->hostname.empty());
  EXPECT_EQ(s->os_arch.rfind("linux/", 0), 0u);
}

// On the real /proc a descriptor outlives its process: reading it fails once the process is
// reaped, even when its pid has gone to another, and the capture reads that pid's files by name.
TEST(CaptureWire, StaleKeptDescriptorIsDroppedForTheFileByName) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  const std::string stat_path = "/proc/" + std::to_string(child) + "/stat";
  // Opened while the child lives, since the file can no longer be opened by name after the child
  // is reaped.
  int stale = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  kill(child, SIGKILL);
  // Until it is reaped, a killed child still has its /proc entry, and reading the descriptor would
  // succeed. The result of the open is asserted only afterwards, so a failure leaves no child
  // behind.
  waitpid(child, nullptr, 0);
  ASSERT_GE(stale, 0);

  Mox_native_core::Fd_budget budget(100);
  Capture_cache cache;
  cache.fds = {.budget = &budget, .cap = 4};
  // This process's memo holds the dead child's descriptor, as if the pid had been reused.
  auto& memo = cache.procs[static_cast<int32_t>(getpid())];
  // From here the cache owns the descriptor and counts it against the budget, so the test does not
  // close it.
  ASSERT_TRUE(memo.stat_fd.keep(cache.fds, stale));
  smon_proc_vec_t v{};
  read_proc_table("/proc", 100, 4096, v, &cache, 0);
  const smon_proc_t* self = nullptr;
  for (size_t i = 0; i < v.len; ++i)
    if (v.items[i].pid == getpid()) self = &v.items[i];
  ASSERT_NE(self, nullptr);
  char comm[64] = {};
  std::ifstream("/proc/self/comm").getline(comm, sizeof comm);
  // The kernel puts the same short name into comm and into the brackets of the stat line, so the
  // two can be compared directly.
  EXPECT_STREQ(self->name, comm);
  EXPECT_EQ(self->ppid, getppid());
  // A valid descriptor alone proves little, as the stale one was valid too. Reading it settles the
  // matter: the stat line begins with the pid, atoi stops at the blank, and the number must be
  // this process's own.
  ASSERT_TRUE(memo.stat_fd.valid());
  EXPECT_EQ(budget.used(), cache.fds.held);
  char buf[2048];
  ASSERT_GT(read_open_file(memo.stat_fd.get(), buf, sizeof buf), 0);
  EXPECT_EQ(std::atoi(buf), getpid());
  free_proc_vec(v);
}

TEST(CaptureWire, NullLengthIsAccepted) {
  // A caller that passes null gives up learning the size, so only the first five bytes are
  // compared here.
  uint8_t* buf = mox_sysmon_capture_wire(nullptr);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::memcmp(buf, "SMON\x01", 5), 0);
  std::free(buf);
  EXPECT_GT(mox_sysmon_current_pid(), 1);
}

}  // namespace
