#pragma once
// The capture's own records and stages, open to the tests so that each stage can be fed a
// hand-made /proc tree. Nothing outside this library and its tests includes this header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mox_native_core/fd.hpp"
#include "mox_native_core/fd_budget.hpp"

namespace mox_sysmon_detail {

inline constexpr int max_cores = 64;
inline constexpr int max_disks = 64;
inline constexpr int max_nets = 64;
inline constexpr size_t max_procs = 8192;
inline constexpr size_t first_proc_room = 256;
inline constexpr size_t sample_start_cap = 131072;
inline constexpr size_t sample_regrow_cap = 65536;
inline constexpr uint32_t max_str_bytes = 4096;
// A stat, a statm and an io file for each of a thousand processes.
inline constexpr std::int64_t max_kept_fds = 3000;

struct smon_cpu_t {
  uint64_t user_ns, nice_ns, sys_ns, idle_ns, iowait_ns, irq_ns, steal_ns;
};

struct smon_disk_t {
  char name[64];
  uint64_t reads_completed, read_bytes, writes_completed, write_bytes, io_ms;
};

struct smon_net_t {
  char name[64];
  uint8_t is_loopback;
  uint64_t rx_bytes, rx_packets, rx_errors, tx_bytes, tx_packets, tx_errors;
};

struct smon_proc_t {
  int32_t pid;
  int32_t ppid;
  uint8_t state;
  uint32_t threads;
  char user[32];
  char name[64];
  char cmdline[164];
  uint64_t cpu_user_ns, cpu_sys_ns, vsize_bytes, rss_bytes;
  uint64_t disk_read_bytes, disk_write_bytes, net_rx_bytes, net_tx_bytes;
  uint32_t net_sockets;
};

struct smon_proc_vec_t {
  smon_proc_t* items;
  size_t len;
  size_t cap;
};

struct Capture_state {
  int64_t mono_ns;
  int64_t wall_sec;
  char hostname[128];
  char os_arch[64];
  double uptime_sec;
  uint32_t ncpu;
  uint32_t page_size;
  double loads[3];
  uint64_t ctxt_sw;
  uint64_t intr_tot;
  smon_cpu_t agg_cpu;
  smon_cpu_t cores[max_cores];
  uint32_t core_ids[max_cores];
  uint32_t core_count;
  uint64_t mem[8];
  smon_disk_t disks[max_disks];
  uint32_t disk_count;
  smon_net_t nets[max_nets];
  uint32_t net_count;
  smon_proc_vec_t procs;
};

struct smon_buf_t {
  uint8_t* data;
  size_t len;
  size_t cap;
  int oom;
};

uint64_t ticks_to_ns(uint64_t t, uint64_t hz);
long read_small_file(const char* path, char* buf, size_t cap);
long read_small_file_at(int dirfd, const char* name, char* buf, size_t cap);
// read_small_file's reading, from the start of a file already open.
long read_open_file(int fd, char* buf, size_t cap);
void sanitize_line_ascii(char* text, size_t limit);
bool is_partition_of_existing(const Capture_state& st, const char* name);

void read_stat(const char* path, uint64_t hz, Capture_state& st);
void read_meminfo(const char* path, Capture_state& st);
void read_diskstats(const char* path, Capture_state& st);
void read_net_dev(const char* path, Capture_state& st);
// The /proc files a capture keeps open for the next: at most `cap`, each one lent by the
// budget, which lends only what it can spare. Without a budget nothing is kept.
struct Fd_keeper {
  Mox_native_core::Fd_budget* budget = nullptr;
  std::int64_t cap = 0;
  std::int64_t held = 0;
  bool take();
  void give();
};

// One kept descriptor, its count given back to the keeper (which outlives it) when it closes.
class Kept_fd {
 public:
  Kept_fd() = default;
  Kept_fd(Kept_fd&& other) noexcept : fd_(std::move(other.fd_)), keeper_(std::exchange(other.keeper_, nullptr)) {}
  Kept_fd& operator=(Kept_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::move(other.fd_);
      keeper_ = std::exchange(other.keeper_, nullptr);
    }
    return *this;
  }
  ~Kept_fd() { reset(); }

  bool valid() const { return fd_.valid(); }
  int get() const { return fd_.get(); }
  // Keeps fd when the keeper has room; otherwise it is left to the caller.
  bool keep(Fd_keeper& keeper, int fd);
  void reset();

 private:
  Mox_native_core::Fd fd_;
  Fd_keeper* keeper_ = nullptr;
};

// What a capture may take over from the captures before it on the same root. One capture at a
// time uses it; the capture on /proc keeps one for the life of the process.
struct Capture_cache {
  Capture_cache() = default;
  // Its kept descriptors count against its own keeper: it stays where it was made.
  Capture_cache(const Capture_cache&) = delete;
  Capture_cache& operator=(const Capture_cache&) = delete;

  // Opening a process's stat, statm and io files by name costs three times what reading them
  // through a descriptor kept open does: the descriptors stay open while the process lives, three
  // for each of up to a thousand processes, as long as the budget can spare them. A read that
  // fails (the process gone, its pid taken by another) drops the descriptor and opens by name.
  Fd_keeper fds;
  // Reading a socket table walks the kernel's whole connection table, however few sockets it
  // holds: the tables (and the user names, which change as rarely) are read again only this late,
  // and so is each process's descriptor scan, which costs as much as the rest of its record.
  int64_t socket_table_max_age_ns = 1000000000;
  // A process that has used no processor time and read or written nothing since its descriptors
  // were listed has, but for a rare descriptor passed without a byte of I/O, the same ones: they
  // are listed again only this late, and meanwhile its socket inodes are looked up in each new
  // table. Descriptor scans are most of a capture's kernel time.
  int64_t idle_descriptor_scan_max_age_ns = 5000000000;
  std::vector<uint64_t> sockets;  // the inode hash table; empty until the first load
  size_t socket_count = 0;
  int64_t sockets_loaded_ns = 0;
  std::unordered_map<uint32_t, std::string> users;
  // A command line is read once for a (pid, start time, name): the name changes at every exec.
  // Its sockets are counted again once the count is as old as a socket table may be.
  struct Proc_memo {
    long long start_ticks = 0;
    char name[64] = {};
    char cmdline[164] = {};
    uint32_t seen = 0;
    bool sockets_counted = false;
    int64_t sockets_counted_ns = 0;
    // The socket inodes behind its descriptors at that scan, and what it had done by then:
    // processor time and characters read and written.
    std::vector<uint64_t> socket_inodes;
    uint64_t counted_cpu_ns = 0;
    uint64_t counted_rchar = 0;
    uint64_t counted_wchar = 0;
    Kept_fd stat_fd;
    Kept_fd statm_fd;
    Kept_fd io_fd;
  };
  std::unordered_map<int32_t, Proc_memo> procs;
  uint32_t generation = 0;
};

// now_ns is the capture's monotonic time, which ages the cache's socket tables.
void read_proc_table(const char* root, uint64_t hz, uint64_t page_size, smon_proc_vec_t& out,
                     Capture_cache* cache = nullptr, int64_t now_ns = 0);
void free_proc_vec(smon_proc_vec_t& v);

// Captures with every /proc file read below root; null only when the output buffer fails.
uint8_t* capture_wire_at(const char* root, size_t* out_len, Capture_cache* cache = nullptr);

}  // namespace mox_sysmon_detail
