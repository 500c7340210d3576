/*
 * Turns cumulative counters into rates by subtracting the older sample from the newer and dividing
 * by one shared interval. The interval is settled first, then processor, memory, disk, network and
 * process figures are filled into the same report; memory has to precede processes, whose memory
 * share divides by its total. Devices, cores and processes are paired with their older records
 * through lookup maps, and those for devices and processes point into the older sample. With no
 * older sample the interval is the uptime, so device rates become averages since boot.
 */
#include "mox_sysmon/report.hpp"

#include "mox_native_core/sysmon.hpp"
#include "mox_sysmon/safe_text.hpp"

#include <algorithm>
#include <map>
#include <string_view>

namespace mox_sysmon {
namespace {

constexpr double ns_per_sec = 1e9;

// The argument order matters for NaN: std::max returns its first argument when the comparison is
// false, so NaN becomes 0.
double clamp_pct(double v) { return std::min(100.0, std::max(0.0, v)); }

// A counter that went down (reboot, reset, wrapped device counter, reused pid) adds nothing.
// The difference is taken in unsigned arithmetic so that it stays exact for any pair of i64.
double delta_nonneg(int64_t a, int64_t b) {
  if (a <= b) return 0.0;
  return static_cast<double>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

double nonneg(int64_t v) { return v > 0 ? static_cast<double>(v) : 0.0; }
int64_t at_least_zero(int64_t v) { return v > 0 ? v : 0; }

// A null older record is valid and selects ratios over the counters' whole life.
CpuUsage compute_cpu_usage(const smon_cpu_t* older, const smon_cpu_t& newer) {
  double user, sys, iowait, irq, steal, idle;
  if (older) {
    // Nice time is folded into user time and has no figure of its own.
    user = delta_nonneg(newer.user_ns, older->user_ns) + delta_nonneg(newer.nice_ns, older->nice_ns);
    sys = delta_nonneg(newer.sys_ns, older->sys_ns);
    iowait = delta_nonneg(newer.iowait_ns, older->iowait_ns);
    irq = delta_nonneg(newer.irq_ns, older->irq_ns);
    steal = delta_nonneg(newer.steal_ns, older->steal_ns);
    idle = delta_nonneg(newer.idle_ns, older->idle_ns);
  } else {
    // Without an older record the ratios are since boot.
    user = static_cast<double>(newer.user_ns) + static_cast<double>(newer.nice_ns);
    sys = static_cast<double>(newer.sys_ns);
    iowait = static_cast<double>(newer.iowait_ns);
    irq = static_cast<double>(newer.irq_ns);
    steal = static_cast<double>(newer.steal_ns);
    idle = static_cast<double>(newer.idle_ns);
  }
  double total = user + sys + iowait + irq + steal + idle;
  CpuUsage u;
  // Two identical records give a total of 0; reporting a fully idle processor avoids dividing by
  // it. The negated test would catch NaN too.
  if (!(total > 0)) {
    u.idle_pct = 100;
    return u;
  }
  u.user_pct = clamp_pct(100 * user / total);
  u.sys_pct = clamp_pct(100 * sys / total);
  u.iowait_pct = clamp_pct(100 * iowait / total);
  u.irq_pct = clamp_pct(100 * irq / total);
  u.steal_pct = clamp_pct(100 * steal / total);
  u.idle_pct = clamp_pct(100 * idle / total);
  // Busy is everything except idle, so waiting for I/O and stolen time count: user 30, sys 10,
  // iowait 20 and idle 40 give 60 percent busy.
  u.busy_pct = clamp_pct(100 - u.idle_pct);
  return u;
}

double interval_sec(const std::optional<SysmonSample>& prev, const SysmonSample& cur) {
  // At least one second, so that a machine sampled right after boot does not show inflated rates.
  if (!prev) return std::max(1.0, cur.uptime_sec);
  int64_t a = cur.mono_ns, b = prev->mono_ns;
  // A monotonic clock that stood still or went back, as after a reboot, gives no usable span, so
  // one second stands in.
  if (a <= b) return 1.0;
  double d = static_cast<double>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  // The floor keeps the result a usable divisor even for samples taken nanoseconds apart.
  return std::max(0.0001, d / ns_per_sec);
}

MemUsage compute_mem(const SysmonSample& s) {
  MemUsage m;
  m.total = at_least_zero(s.mem_total);
  // Capping at the total keeps used from going negative. Used is derived from available, not from
  // free: a total of 8 GB with 6 GB available gives 2 GB used, 25 percent.
  m.available = std::min(at_least_zero(s.mem_available), m.total);
  m.used = m.total - m.available;
  m.free = at_least_zero(s.mem_free);
  m.cached = at_least_zero(s.mem_cached);
  m.buffers = at_least_zero(s.mem_buffers);
  m.slab = at_least_zero(s.mem_slab);
  m.used_pct = m.total > 0 ? clamp_pct(100.0 * static_cast<double>(m.used) / static_cast<double>(m.total)) : 0;
  m.swap_total = at_least_zero(s.swap_total);
  m.swap_free = std::min(at_least_zero(s.swap_free), m.swap_total);
  m.swap_used = m.swap_total - m.swap_free;
  m.swap_pct = m.swap_total > 0
                   ? clamp_pct(100.0 * static_cast<double>(m.swap_used) / static_cast<double>(m.swap_total))
                   : 0;
  return m;
}

void compute_disks(const std::optional<SysmonSample>& prev, const SysmonSample& cur, double dt,
                   SysmonReport& r) {
  // Keyed by the raw name, not the display text, because different raw names can turn into the
  // same display text. The keys are views, so the older sample must outlive the map.
  std::map<std::string_view, const smon_disk_t*> older;
  if (prev)
    for (const auto& d : prev->disks) older[d.name] = &d;
  r.disks.reserve(cur.disks.size());
  for (const auto& d : cur.disks) {
    DiskRow row;
    row.name = safe_display_text(d.name);
    // A disk absent from the older sample keeps rates of 0 for this interval, so its lifetime
    // totals do not appear as a burst.
    if (prev) {
      auto it = older.find(d.name);
      if (it != older.end()) {
        // For the busy share below, a rise of 500 ms in io_ms over 2 s gives 500 / 20 = 25
        // percent.
        const smon_disk_t& o = *it->second;
        row.read_bps = delta_nonneg(d.read_bytes, o.read_bytes) / dt;
        row.write_bps = delta_nonneg(d.write_bytes, o.write_bytes) / dt;
        row.read_ops_per_sec = delta_nonneg(d.reads_completed, o.reads_completed) / dt;
        row.write_ops_per_sec = delta_nonneg(d.writes_completed, o.writes_completed) / dt;
        // Milliseconds busy per second of interval, as a percentage.
        row.busy_pct = clamp_pct(delta_nonneg(d.io_ms, o.io_ms) / (10 * dt));
      }
    } else {
      // Here dt is derived from the uptime. Operation rates and the busy share stay 0 without an
      // older sample.
      row.read_bps = static_cast<double>(d.read_bytes) / dt;
      row.write_bps = static_cast<double>(d.write_bytes) / dt;
    }
    row.read_bytes = d.read_bytes;
    row.write_bytes = d.write_bytes;
    r.disks.push_back(std::move(row));
  }
  // Highest combined throughput first; disks with equal rates keep the sample's order.
  std::stable_sort(r.disks.begin(), r.disks.end(), [](const DiskRow& a, const DiskRow& b) {
    return a.read_bps + a.write_bps > b.read_bps + b.write_bps;
  });
  for (const auto& row : r.disks) {
    r.disk_read_bps += row.read_bps;
    r.disk_write_bps += row.write_bps;
    r.disk_iops += row.read_ops_per_sec + row.write_ops_per_sec;
  }
}

void compute_nets(const std::optional<SysmonSample>& prev, const SysmonSample& cur, double dt,
                  SysmonReport& r) {
  // Same pairing by raw name as for disks, with the same lifetime requirement on the older sample.
  std::map<std::string_view, const smon_net_t*> older;
  if (prev)
    for (const auto& n : prev->nets) older[n.name] = &n;
  r.nets.reserve(cur.nets.size());
  for (const auto& n : cur.nets) {
    NetRow row;
    row.name = safe_display_text(n.name);
    row.is_loopback = n.is_loopback;
    if (prev) {
      // An interface that has just appeared is listed with rates of 0 until the next sample gives
      // it a baseline.
      auto it = older.find(n.name);
      if (it != older.end()) {
        const smon_net_t& o = *it->second;
        row.rx_bps = delta_nonneg(n.rx_bytes, o.rx_bytes) / dt;
        row.tx_bps = delta_nonneg(n.tx_bytes, o.tx_bytes) / dt;
        row.rx_pps = delta_nonneg(n.rx_packets, o.rx_packets) / dt;
        row.tx_pps = delta_nonneg(n.tx_packets, o.tx_packets) / dt;
        row.err_per_sec = (delta_nonneg(n.rx_errors, o.rx_errors) + delta_nonneg(n.tx_errors, o.tx_errors)) / dt;
      }
    } else {
      row.rx_bps = static_cast<double>(n.rx_bytes) / dt;
      row.tx_bps = static_cast<double>(n.tx_bytes) / dt;
    }
    row.rx_bytes = n.rx_bytes;
    row.tx_bytes = n.tx_bytes;
    r.nets.push_back(std::move(row));
  }
  std::stable_sort(r.nets.begin(), r.nets.end(), [](const NetRow& a, const NetRow& b) {
    return a.rx_bps + a.tx_bps > b.rx_bps + b.tx_bps;
  });
  // Loopback traffic is the machine talking to itself; it counts only when nothing else exists.
  bool any_real = std::any_of(r.nets.begin(), r.nets.end(), [](const NetRow& n) { return !n.is_loopback; });
  for (const auto& row : r.nets) {
    // Skipped for the totals only; the loopback row itself stays in the list.
    if (any_real && row.is_loopback) continue;
    r.net_rx_bps += row.rx_bps;
    r.net_tx_bps += row.tx_bps;
    r.net_pps += row.rx_pps + row.tx_pps;
  }
}

void count_state(char state, ProcCounts& c) {
  // Counted before the switch, so a state without a case still enters the total and the named
  // counts may add up to less.
  ++c.total;
  switch (state) {
    case 'R': ++c.running; break;
    case 'S':
    case 'I': ++c.sleeping; break;
    case 'D': ++c.disk_wait; break;
    case 'Z': ++c.zombie; break;
    default: break;
  }
}

// A kernel worker names the work queue it serves after a "-", and takes another queue from one
// capture to the next: matched by name alone it would look new each time and its whole life's
// processor time would count against one interval (a single thread at several hundred percent).
bool same_program(const smon_proc_t& older, const smon_proc_t& newer) {
  if (older.name == newer.name) return true;
  constexpr std::string_view worker = "kworker/";
  // Kernel threads have no user address space, so a nonzero size means an ordinary program that
  // merely carries such a name.
  if (older.vsize_bytes != 0 || newer.vsize_bytes != 0) return false;
  if (!older.name.starts_with(worker) || !newer.name.starts_with(worker)) return false;
  // "kworker/0:1-events" and "kworker/0:1-mm" both reduce to "kworker/0:1" and match. Without a
  // "-", find returns npos and substr keeps the whole name.
  auto head = [](std::string_view n) { return n.substr(0, n.find('-')); };
  return head(older.name) == head(newer.name);
}

// Expects r.mem to be filled already and adds to r.counts.
void compute_procs(const std::optional<SysmonSample>& prev, const SysmonSample& cur, double dt,
                   SysmonReport& r) {
  const double dt_ns = dt * ns_per_sec;
  // A process may use every processor, so its share may pass 100.
  const double cap = 100.0 * std::max(1, cur.ncpu);
  // The floor of 1 keeps the divisor nonzero when the memory total is unknown.
  const double mem_base = std::max(1.0, static_cast<double>(r.mem.total));
  std::map<int, const smon_proc_t*> older;
  if (prev)
    for (const auto& p : prev->procs) older[p.pid] = &p;
  double sys_total = 0, user_total = 0;
  r.procs.reserve(cur.procs.size());
  for (const auto& p : cur.procs) {
    count_state(p.state, r.counts);
    // Stays null for a process with no usable baseline: no older sample, a new pid, or a pid now
    // held by another program.
    const smon_proc_t* q = nullptr;
    if (prev) {
      auto it = older.find(p.pid);
      // A recycled pid running another program is a new process.
      if (it != older.end() && same_program(*it->second, p)) q = it->second;
    }
    ProcRow row;
    double d_user, d_sys;
    if (q) {
      d_user = delta_nonneg(p.cpu_user_ns, q->cpu_user_ns);
      d_sys = delta_nonneg(p.cpu_sys_ns, q->cpu_sys_ns);
      row.disk_read_bps = delta_nonneg(p.disk_read_bytes, q->disk_read_bytes) / dt;
      row.disk_write_bps = delta_nonneg(p.disk_write_bytes, q->disk_write_bytes) / dt;
      row.net_rx_bps = delta_nonneg(p.net_rx_bytes, q->net_rx_bytes) / dt;
      row.net_tx_bps = delta_nonneg(p.net_tx_bytes, q->net_tx_bytes) / dt;
    } else {
      // A process that started within the interval spent all its processor time there, so its full
      // counters are the difference.
      d_user = nonneg(p.cpu_user_ns);
      d_sys = nonneg(p.cpu_sys_ns);
      // On a first sample the processes' disk and network rates stay 0, while their processor
      // share is averaged over the uptime.
      if (prev) {
        row.disk_read_bps = nonneg(p.disk_read_bytes) / dt;
        row.disk_write_bps = nonneg(p.disk_write_bytes) / dt;
        row.net_rx_bps = nonneg(p.net_rx_bytes) / dt;
        row.net_tx_bps = nonneg(p.net_tx_bytes) / dt;
      }
    }
    // Summed before the per-row cap is applied. Processes that ended before the newer sample have
    // no row and contribute nothing.
    sys_total += d_sys;
    user_total += d_user;
    row.pid = p.pid;
    row.ppid = p.ppid;
    row.state = p.state;
    row.threads = p.threads;
    row.user = safe_display_text(p.user);
    row.name = safe_display_text(p.name);
    row.cmdline = safe_display_text(p.cmdline);
    // 1.5e9 ns of user time in a 1 s interval is 150 percent, which stands on two processors (cap
    // 200) but is cut to 100 on one.
    row.user_pct = std::min(cap, std::max(0.0, 100 * d_user / dt_ns));
    row.sys_pct = std::min(cap, std::max(0.0, 100 * d_sys / dt_ns));
    // Capped again because two shares that each fit under the cap can exceed it together.
    row.cpu_pct = std::min(cap, row.user_pct + row.sys_pct);
    // Lifetime processor time, independent of the interval; it breaks ties when rows are sorted by
    // processor share.
    row.cpu_time_sec = (static_cast<double>(p.cpu_sys_ns) + static_cast<double>(p.cpu_user_ns)) / ns_per_sec;
    row.vsize_bytes = p.vsize_bytes;
    row.rss_bytes = p.rss_bytes;
    row.mem_pct = r.mem.total > 0 ? clamp_pct(100 * static_cast<double>(p.rss_bytes) / mem_base) : 0;
    row.disk_bps = row.disk_read_bps + row.disk_write_bps;
    row.disk_read_bytes = p.disk_read_bytes;
    row.disk_write_bytes = p.disk_write_bytes;
    row.net_bps = row.net_rx_bps + row.net_tx_bps;
    row.net_sockets = p.net_sockets;
    r.procs.push_back(std::move(row));
  }
  r.sys_cpu_sec = sys_total / ns_per_sec;
  r.user_cpu_sec = user_total / ns_per_sec;
}

}  // namespace

std::expected<SysmonSample, CaptureError> capture_local() {
  // Any failure to decode the captured text is reported as the single error value, without a
  // cause.
  auto s = decode_raw_sample(Mox_native_core::Sysmon::capture_wire());
  if (!s) return std::unexpected(CaptureError::Capture_failed);
  return std::move(*s);
}

SysmonReport compute_report(const std::optional<SysmonSample>& prev, const SysmonSample& cur) {
  SysmonReport r;
  r.hostname = safe_display_text(cur.hostname);
  r.os_arch = safe_display_text(cur.os_arch);
  r.wall_sec = cur.wall_sec;
  r.uptime_sec = cur.uptime_sec;
  // Must come before all rates below, since each divides by it; interval_sec never returns 0.
  r.dt_sec = interval_sec(prev, cur);
  r.ncpu = cur.ncpu;
  r.load1 = cur.load1;
  r.load5 = cur.load5;
  r.load15 = cur.load15;
  // Without an older sample both rates keep their default of 0 rather than an average since boot.
  if (prev) {
    r.ctxt_per_sec = delta_nonneg(cur.ctxt_sw, prev->ctxt_sw) / r.dt_sec;
    r.intr_per_sec = delta_nonneg(cur.intr_tot, prev->intr_tot) / r.dt_sec;
  }
  r.cpu = compute_cpu_usage(prev ? &prev->agg_cpu : nullptr, cur.agg_cpu);
  std::map<int, smon_cpu_t> older_cores;
  if (prev)
    for (const auto& [idx, c] : prev->cores) older_cores[idx] = c;
  r.per_cpu.reserve(cur.cores.size());
  for (const auto& [idx, c] : cur.cores) {
    // Cores are paired by index, not position, so one going offline does not shift the others. A
    // core with no older record shows ratios since boot.
    auto it = older_cores.find(idx);
    r.per_cpu.emplace_back(idx, compute_cpu_usage(it == older_cores.end() ? nullptr : &it->second, c));
  }
  // Has to run before compute_procs, which reads r.mem.total.
  r.mem = compute_mem(cur);
  compute_disks(prev, cur, r.dt_sec, r);
  compute_nets(prev, cur, r.dt_sec, r);
  compute_procs(prev, cur, r.dt_sec, r);
  return r;
}

}  // namespace mox_sysmon
