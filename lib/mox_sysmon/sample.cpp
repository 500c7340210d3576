/*
 * Turns a SysmonSample into one flat byte string and back. The encoder writes the magic and a
 * version byte, then the fields in a fixed order with no tags, so the decoder has to read in
 * exactly the same order and a change on one side needs its twin on the other. Strings and lists
 * carry a length or count first, which the decoder checks against its limits before it takes
 * memory. Decoding runs through a Reader whose failure flag stays set, so the field reads follow
 * one another unchecked and are judged once at the end.
 */
#include "mox_sysmon/sample.hpp"

#include "mox_proto/wire.hpp"

#include <algorithm>

namespace mox_sysmon {
namespace {

using namespace smon_limits;
namespace wire = Mox_proto;

constexpr std::string_view magic = "SMON";

// Smallest encodings, used to cap a reservation by what the remaining bytes can really hold.
constexpr size_t core_entry_bytes = 60;
// A length field of 4 bytes for an empty name plus five 8-byte counters: 4 + 40 = 44. A new field
// in the entry must be added here too.
constexpr size_t disk_entry_bytes = 44;
// 4 for the name length, 1 for the loopback flag and six 8-byte counters: 4 + 1 + 48 = 53.
constexpr size_t net_entry_bytes = 53;
// Four 4-byte integers, one state byte, three empty strings at 4 each and eight 8-byte counters:
// 16 + 1 + 12 + 64 = 93.
constexpr size_t proc_entry_bytes = 93;

// Longer text is cut to encode_str_bytes, counted in bytes. That limit lies below
// decode_str_bytes, so a string written here cannot fail the decoder's length check.
void add_str(std::string& out, std::string_view s) {
  size_t n = std::min(s.size(), encode_str_bytes);
  wire::add_u32(out, static_cast<int64_t>(n));
  out.append(s.substr(0, n));
}

// The order of the seven values is the wire order and must match Reader::cpu.
void add_cpu(std::string& out, const smon_cpu_t& c) {
  for (int64_t v : {c.user_ns, c.nice_ns, c.sys_ns, c.idle_ns, c.iowait_ns, c.irq_ns, c.steal_ns})
    wire::add_i64(out, v);
}

// A cursor over the sample; the first reader that runs out of bytes fails the whole decode.
struct Reader {
  // A view of the caller's bytes, which must outlive the Reader; str() copies, so the decoded
  // sample does not depend on them.
  std::string_view b;
  size_t off = 0;
  // Goes from true to false and never back; after that each read gives zero or an empty value and
  // off stays put.
  bool ok = true;

  // Shared tail of the number reads: moves off to the position the wire function reports, or
  // records the failure and hands back a default value without moving.
  template <typename T>
  T take(std::optional<wire::Read<T>> r) {
    if (!ok || !r) {
      ok = false;
      return T{};
    }
    off = r->next;
    return std::move(r->value);
  }
  uint8_t u8() { return ok ? take(wire::rd_u8(b, off)) : 0; }
  int u32() { return ok ? static_cast<int>(take(wire::rd_u32(b, off))) : 0; }
  int32_t i32() { return ok ? take(wire::rd_i32(b, off)) : 0; }
  int64_t i64() { return ok ? take(wire::rd_i64(b, off)) : 0; }
  double f64() { return ok ? take(wire::rd_f64(b, off)) : 0.0; }
  // The comparison keeps the unsigned subtraction from wrapping to a huge count if off ever lies
  // past the end.
  size_t left() const { return off <= b.size() ? b.size() - off : 0; }

  std::string str() {
    // A negative int turns into a huge size_t here, so the limit test below refuses it as well.
    size_t n = static_cast<size_t>(u32());
    if (!ok || n > decode_str_bytes || n > left()) {
      ok = false;
      return {};
    }
    std::string s(b.substr(off, n));
    off += n;
    return s;
  }

  // One statement per field keeps the reads in wire order.
  smon_cpu_t cpu() {
    smon_cpu_t c;
    c.user_ns = i64();
    c.nice_ns = i64();
    c.sys_ns = i64();
    c.idle_ns = i64();
    c.iowait_ns = i64();
    c.irq_ns = i64();
    c.steal_ns = i64();
    return c;
  }

  // Reads a count and then that many entries through the callback, which advances this same
  // Reader. An entry that fails midway is still pushed with default values; the loop then stops
  // and decode_raw_sample discards the whole sample.
  template <typename T, typename F>
  std::vector<T> list(size_t max_count, size_t min_entry, F entry) {
    std::vector<T> out;
    size_t n = static_cast<size_t>(u32());
    if (!ok || n > max_count) {
      ok = false;
      return out;
    }
    // A count alone cannot force a big allocation: 256 claimed cores with 120 bytes left reserve
    // room for 120 / 60 = 2.
    out.reserve(std::min(n, left() / min_entry));
    for (size_t i = 0; i < n && ok; ++i) out.push_back(entry());
    return out;
  }
};

// Keeps printable ASCII only, so 'R' stays and byte 10 becomes '?'.
char state_of_byte(uint8_t b) { return b >= 32 && b <= 126 ? static_cast<char>(b) : '?'; }

}  // namespace

std::string encode_raw_sample(const SysmonSample& s) {
  std::string out;
  out.reserve(encode_start_cap);
  out.append(magic);
  wire::add_u8(out, version);
  wire::add_i64(out, s.mono_ns);
  wire::add_i64(out, s.wall_sec);
  add_str(out, s.hostname);
  add_str(out, s.os_arch);
  wire::add_f64(out, s.uptime_sec);
  // The decoder applies the same lower bound of 1, so a count of 0 comes back as 1 and not as it
  // was.
  wire::add_u32(out, std::max(1, s.ncpu));
  wire::add_u32(out, std::max(1, s.page_size));
  wire::add_f64(out, s.load1);
  wire::add_f64(out, s.load5);
  wire::add_f64(out, s.load15);
  wire::add_i64(out, s.ctxt_sw);
  wire::add_i64(out, s.intr_tot);
  add_cpu(out, s.agg_cpu);
  wire::add_u32(out, static_cast<int64_t>(s.cores.size()));
  for (const auto& [idx, c] : s.cores) {
    wire::add_u32(out, idx);
    add_cpu(out, c);
  }
  for (int64_t v : {s.mem_total, s.mem_free, s.mem_available, s.mem_cached, s.mem_buffers, s.mem_slab,
                    s.swap_total, s.swap_free})
    wire::add_i64(out, v);
  wire::add_u32(out, static_cast<int64_t>(s.disks.size()));
  for (const auto& d : s.disks) {
    add_str(out, d.name);
    for (int64_t v : {d.reads_completed, d.read_bytes, d.writes_completed, d.write_bytes, d.io_ms})
      wire::add_i64(out, v);
  }
  wire::add_u32(out, static_cast<int64_t>(s.nets.size()));
  for (const auto& n : s.nets) {
    add_str(out, n.name);
    wire::add_u8(out, n.is_loopback ? 1 : 0);
    for (int64_t v : {n.rx_bytes, n.rx_packets, n.rx_errors, n.tx_bytes, n.tx_packets, n.tx_errors})
      wire::add_i64(out, v);
  }
  wire::add_u32(out, static_cast<int64_t>(s.procs.size()));
  for (const auto& p : s.procs) {
    wire::add_u32(out, p.pid);
    wire::add_u32(out, p.ppid);
    // Where char is signed, the cast keeps a byte above 127 from being passed on as a negative
    // number.
    wire::add_u8(out, static_cast<unsigned char>(p.state));
    wire::add_u32(out, p.threads);
    add_str(out, p.user);
    add_str(out, p.name);
    add_str(out, p.cmdline);
    for (int64_t v : {p.cpu_user_ns, p.cpu_sys_ns, p.vsize_bytes, p.rss_bytes, p.disk_read_bytes,
                      p.disk_write_bytes, p.net_rx_bytes, p.net_tx_bytes})
      wire::add_i64(out, v);
    wire::add_u32(out, p.net_sockets);
  }
  return out;
}

std::optional<SysmonSample> decode_raw_sample(std::string_view bytes) {
  // The size test must come first, as it makes the read of bytes[4] valid. The version has to be
  // equal, so older and newer numbers are both refused.
  if (bytes.size() < 5 || bytes.substr(0, 4) != magic || static_cast<uint8_t>(bytes[4]) != version)
    return std::nullopt;
  // Reading starts behind the four magic bytes and the version byte.
  Reader r{bytes, 5};
  SysmonSample s;
  s.mono_ns = r.i64();
  s.wall_sec = r.i64();
  s.hostname = r.str();
  s.os_arch = r.str();
  s.uptime_sec = r.f64();
  // After a failed read u32 gives 0, which becomes 1 here; the sample is dropped at the end in
  // that case.
  s.ncpu = std::max(1, r.u32());
  s.page_size = std::max(1, r.u32());
  s.load1 = r.f64();
  s.load5 = r.f64();
  s.load15 = r.f64();
  s.ctxt_sw = r.i64();
  s.intr_tot = r.i64();
  s.agg_cpu = r.cpu();
  s.cores = r.list<std::pair<int, smon_cpu_t>>(decode_list_entries, core_entry_bytes, [&] {
    int idx = r.u32();
    return std::pair{idx, r.cpu()};
  });
  s.mem_total = r.i64();
  s.mem_free = r.i64();
  s.mem_available = r.i64();
  s.mem_cached = r.i64();
  s.mem_buffers = r.i64();
  s.mem_slab = r.i64();
  s.swap_total = r.i64();
  s.swap_free = r.i64();
  s.disks = r.list<smon_disk_t>(decode_list_entries, disk_entry_bytes, [&] {
    smon_disk_t d;
    d.name = r.str();
    d.reads_completed = r.i64();
    d.read_bytes = r.i64();
    d.writes_completed = r.i64();
    d.write_bytes = r.i64();
    d.io_ms = r.i64();
    return d;
  });
  s.nets = r.list<smon_net_t>(decode_list_entries, net_entry_bytes, [&] {
    smon_net_t n;
    n.name = r.str();
    n.is_loopback = r.u8() != 0;
    n.rx_bytes = r.i64();
    n.rx_packets = r.i64();
    n.rx_errors = r.i64();
    n.tx_bytes = r.i64();
    n.tx_packets = r.i64();
    n.tx_errors = r.i64();
    return n;
  });
  // Processes have their own, much higher limit than the other lists; a count above it fails the
  // decode instead of shortening the list.
  s.procs = r.list<smon_proc_t>(decode_procs, proc_entry_bytes, [&] {
    smon_proc_t p;
    p.pid = r.i32();
    p.ppid = r.i32();
    p.state = state_of_byte(r.u8());
    p.threads = r.u32();
    p.user = r.str();
    p.name = r.str();
    p.cmdline = r.str();
    p.cpu_user_ns = r.i64();
    p.cpu_sys_ns = r.i64();
    p.vsize_bytes = r.i64();
    p.rss_bytes = r.i64();
    p.disk_read_bytes = r.i64();
    p.disk_write_bytes = r.i64();
    p.net_rx_bytes = r.i64();
    p.net_tx_bytes = r.i64();
    p.net_sockets = r.u32();
    return p;
  });
  // The one place where failed reads are noticed, so no partly filled sample gets out.
  if (!r.ok) return std::nullopt;
  return s;
}

}  // namespace mox_sysmon
