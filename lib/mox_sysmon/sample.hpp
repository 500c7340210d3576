#pragma once
// SMON: the one binary snapshot of a machine. A node sends its capture's bytes unchanged; the
// polling side decodes them. Every counter is cumulative; reports come from two samples.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mox_sysmon {

// Processor nanoseconds since boot.
struct smon_cpu_t {
  int64_t user_ns = 0;
  int64_t nice_ns = 0;
  int64_t sys_ns = 0;
  int64_t idle_ns = 0;
  int64_t iowait_ns = 0;
  int64_t irq_ns = 0;  // hardware and soft interrupts together
  int64_t steal_ns = 0;
  bool operator==(const smon_cpu_t&) const = default;
};

struct smon_disk_t {
  std::string name;
  int64_t reads_completed = 0;
  int64_t read_bytes = 0;
  int64_t writes_completed = 0;
  int64_t write_bytes = 0;
  int64_t io_ms = 0;
  bool operator==(const smon_disk_t&) const = default;
};

struct smon_net_t {
  std::string name;
  bool is_loopback = false;
  int64_t rx_bytes = 0;
  int64_t rx_packets = 0;
  int64_t rx_errors = 0;  // errors and drops
  int64_t tx_bytes = 0;
  int64_t tx_packets = 0;
  int64_t tx_errors = 0;
  bool operator==(const smon_net_t&) const = default;
};

struct smon_proc_t {
  int pid = 0;
  int ppid = 0;
  char state = '?';
  int threads = 1;
  std::string user;
  std::string name;
  std::string cmdline;
  int64_t cpu_user_ns = 0;
  int64_t cpu_sys_ns = 0;
  int64_t vsize_bytes = 0;
  int64_t rss_bytes = 0;
  int64_t disk_read_bytes = 0;
  int64_t disk_write_bytes = 0;
  int64_t net_rx_bytes = 0;
  int64_t net_tx_bytes = 0;
  int net_sockets = 0;
  bool operator==(const smon_proc_t&) const = default;
};

struct SysmonSample {
  int64_t mono_ns = 0;
  int64_t wall_sec = 0;
  std::string hostname;
  std::string os_arch;
  double uptime_sec = 0;
  int ncpu = 1;
  int page_size = 1;
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  int64_t ctxt_sw = 0;
  int64_t intr_tot = 0;
  smon_cpu_t agg_cpu;
  std::vector<std::pair<int, smon_cpu_t>> cores;
  int64_t mem_total = 0;
  int64_t mem_free = 0;
  int64_t mem_available = 0;
  int64_t mem_cached = 0;
  int64_t mem_buffers = 0;
  int64_t mem_slab = 0;
  int64_t swap_total = 0;
  int64_t swap_free = 0;
  std::vector<smon_disk_t> disks;
  std::vector<smon_net_t> nets;
  std::vector<smon_proc_t> procs;
  bool operator==(const SysmonSample&) const = default;
};

namespace smon_limits {
inline constexpr uint32_t version = 1;
inline constexpr size_t encode_str_bytes = 4096;
inline constexpr size_t decode_str_bytes = 65536;
inline constexpr size_t decode_list_entries = 256;  // cores, disks, nets
inline constexpr size_t decode_procs = 16384;
inline constexpr size_t encode_start_cap = 32768;
}  // namespace smon_limits

// Nothing for short, foreign, newer-version or inconsistent bytes; never throws.
std::optional<SysmonSample> decode_raw_sample(std::string_view bytes);
std::string encode_raw_sample(const SysmonSample& s);

}  // namespace mox_sysmon
