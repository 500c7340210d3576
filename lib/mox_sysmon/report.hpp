#pragma once
// Two samples of one machine (the older one may be missing) become percentages, rates and rows.

#include "mox_sysmon/sample.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mox_sysmon {

struct ProcCounts {
  int total = 0;
  int running = 0;
  int sleeping = 0;
  int disk_wait = 0;
  int zombie = 0;
};

struct CpuUsage {
  double user_pct = 0;
  double sys_pct = 0;
  double iowait_pct = 0;
  double irq_pct = 0;
  double steal_pct = 0;
  double idle_pct = 0;
  double busy_pct = 0;
};

struct MemUsage {
  int64_t total = 0;
  int64_t used = 0;
  int64_t free = 0;
  int64_t available = 0;
  int64_t cached = 0;
  int64_t buffers = 0;
  int64_t slab = 0;
  double used_pct = 0;
  int64_t swap_total = 0;
  int64_t swap_used = 0;
  int64_t swap_free = 0;
  double swap_pct = 0;
};

struct DiskRow {
  std::string name;
  double read_bps = 0;
  double write_bps = 0;
  double read_ops_per_sec = 0;
  double write_ops_per_sec = 0;
  double busy_pct = 0;
  int64_t read_bytes = 0;
  int64_t write_bytes = 0;
};

struct NetRow {
  std::string name;
  bool is_loopback = false;
  double rx_bps = 0;
  double tx_bps = 0;
  double rx_pps = 0;
  double tx_pps = 0;
  double err_per_sec = 0;
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
};

struct ProcRow {
  int pid = 0;
  int ppid = 0;
  char state = '?';
  int threads = 1;
  std::string user;
  std::string name;
  std::string cmdline;
  double user_pct = 0;
  double sys_pct = 0;
  double cpu_pct = 0;
  double cpu_time_sec = 0;
  int64_t vsize_bytes = 0;
  int64_t rss_bytes = 0;
  double mem_pct = 0;
  double disk_read_bps = 0;
  double disk_write_bps = 0;
  double disk_bps = 0;
  int64_t disk_read_bytes = 0;
  int64_t disk_write_bytes = 0;
  double net_rx_bps = 0;
  double net_tx_bps = 0;
  double net_bps = 0;
  int net_sockets = 0;
};

struct SysmonReport {
  std::string hostname;
  std::string os_arch;
  int64_t wall_sec = 0;
  double uptime_sec = 0;
  double dt_sec = 1;
  int ncpu = 1;
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  double ctxt_per_sec = 0;
  double intr_per_sec = 0;
  ProcCounts counts;
  double sys_cpu_sec = 0;
  double user_cpu_sec = 0;
  CpuUsage cpu;
  std::vector<std::pair<int, CpuUsage>> per_cpu;
  MemUsage mem;
  std::vector<DiskRow> disks;
  double disk_read_bps = 0;
  double disk_write_bps = 0;
  double disk_iops = 0;
  std::vector<NetRow> nets;
  double net_rx_bps = 0;
  double net_tx_bps = 0;
  double net_pps = 0;
  std::vector<ProcRow> procs;
};

enum class CaptureError { Capture_failed };

// One local /proc capture, decoded.
std::expected<SysmonSample, CaptureError> capture_local();

// A pure function of its arguments. Text that came from the observed machine (host, device,
// interface, user and process names, command lines) is made safe for a terminal on the way in.
SysmonReport compute_report(const std::optional<SysmonSample>& previous, const SysmonSample& newer);

}  // namespace mox_sysmon
