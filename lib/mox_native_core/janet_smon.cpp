/*
 * Turns a binary system snapshot into nested Janet tables. One Reader walks the bytes front to
 * back, so the order of the reads in smon_to_janet is the format itself: header, cores, memory,
 * disks, nets, processes. The Reader remembers its first failure and returns zeros afterwards,
 * which lets a whole section be read before a single check. A section that ends early gives that
 * section's error text in place of a table, never a partly filled one.
 */
#include "mox_native_core/janet_smon.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "mox_native_core/janet_natives_common.hpp"

namespace Mox_janet_natives {
namespace {

constexpr std::string_view err_header = "mox/sysmon-capture: truncated SMON header";
constexpr std::string_view err_cores = "mox/sysmon-capture: truncated core counters";
constexpr std::string_view err_memory = "mox/sysmon-capture: truncated memory section";
constexpr std::string_view err_disk = "mox/sysmon-capture: truncated disk entry";
constexpr std::string_view err_nets_count = "mox/sysmon-capture: truncated nets count";
constexpr std::string_view err_net = "mox/sysmon-capture: truncated net entry";
constexpr std::string_view err_procs_count = "mox/sysmon-capture: truncated procs count";
constexpr std::string_view err_proc = "mox/sysmon-capture: truncated proc entry";
// 4 + 7 × 8 bytes.
constexpr size_t core_entry_bytes = 60;  // u32 id and seven i64 counters

// Little-endian reads; once one runs short every later one fails too.
class Reader {
 public:
  // Keeps a view, so the bytes must outlive the reader and the strings taken from it.
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  template <class T>
  T num() {
    // at_ never exceeds the size, so the subtraction cannot wrap; writing it as at_ + sizeof(T) >
    // size would lose that protection for large lengths in str and skip.
    if (!ok_ || b_.size() - at_ < sizeof(T)) return fail<T>();
    uint64_t bits = 0;
    // Assembling by shifts gives the same result on every host byte order: 2c 01 00 00 reads as
    // 300.
    for (size_t i = 0; i < sizeof(T); ++i) bits |= uint64_t(uint8_t(b_[at_ + i])) << (8 * i);
    at_ += sizeof(T);
    if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(bits);
    else return T(std::make_unsigned_t<T>(bits));
  }
  std::string_view str() {
    const uint32_t n = num<uint32_t>();
    // When the length itself could not be read, ok_ is already false and the result is empty.
    if (!ok_ || b_.size() - at_ < n) return fail<std::string_view>();
    const std::string_view s = b_.substr(at_, n);
    at_ += n;
    return s;
  }
  void skip(size_t n) {
    if (!ok_ || b_.size() - at_ < n) ok_ = false;
    else at_ += n;
  }

 private:
  template <class T>
  T fail() {
    ok_ = false;
    return T{};
  }
  std::string_view b_;
  size_t at_ = 0;
  bool ok_ = true;
};

Janet str(std::string_view s) {
  return janet_wrap_string(janet_string(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())));
}

using Mox_janet_natives::put;
// Sits beside the imported overload, so that numbers can be stored without wrapping them at each
// call.
void put(JanetTable* t, const char* k, double v) { put(t, k, janet_wrap_number(v)); }

}  // namespace

std::expected<Janet, std::string_view> smon_to_janet(std::string_view bytes) {
  Reader r(bytes);
  r.skip(4);
  // On input too short for this byte the read gives 0, which fails the same test.
  if (r.num<uint8_t>() != 1) return std::unexpected(err_header);
  JanetTable* t = janet_table(16);
  // Janet numbers are doubles, so integers from here on are exact up to 2^53.
  put(t, "mono-ns", double(r.num<int64_t>()));
  put(t, "wall-sec", double(r.num<int64_t>()));
  put(t, "hostname", str(r.str()));
  put(t, "os-arch", str(r.str()));
  put(t, "uptime-sec", r.num<double>());
  put(t, "ncpu", double(r.num<int32_t>()));
  (void)r.num<int32_t>();  // page size
  JanetArray* load = janet_array(3);
  for (int i = 0; i < 3; ++i) janet_array_push(load, janet_wrap_number(r.num<double>()));
  put(t, "load", janet_wrap_array(load));
  (void)r.num<int64_t>();  // context switches
  (void)r.num<int64_t>();  // interrupts
  JanetTable* cpu = janet_table(7);
  // The list order is the order of the counters in the stream; the same holds for the other key
  // lists below.
  for (const char* k : {"user-ns", "nice-ns", "sys-ns", "idle-ns", "iowait-ns", "irq-ns", "steal-ns"})
    put(cpu, k, double(r.num<int64_t>()));
  put(t, "cpu", janet_wrap_table(cpu));
  if (!r.ok()) return std::unexpected(err_header);

  const uint32_t cores = r.num<uint32_t>();
  // The per-core entries are stepped over and do not reach the table; eight cores skip 480 bytes.
  // The product is formed in size_t to keep a large count from wrapping in 32 bits.
  r.skip(size_t(cores) * core_entry_bytes);
  if (!r.ok()) return std::unexpected(err_cores);

  int64_t m[8];
  for (int64_t& v : m) v = r.num<int64_t>();
  if (!r.ok()) return std::unexpected(err_memory);
  JanetTable* mem = janet_table(8);
  put(mem, "total", double(m[0]));
  put(mem, "free", double(m[1]));
  put(mem, "avail", double(m[2]));
  // Derived as total minus available: 16 and 10 give 6. It is 0 when available is not below total.
  // m[5] is read to keep the position but is not put in the table.
  put(mem, "used", double(m[2] < m[0] ? m[0] - m[2] : 0));
  put(mem, "cached", double(m[3]));
  put(mem, "buffers", double(m[4]));
  put(mem, "swap-total", double(m[6]));
  put(mem, "swap-free", double(m[7]));
  put(t, "mem", janet_wrap_table(mem));

  const uint32_t n_disks = r.num<uint32_t>();
  if (!r.ok()) return std::unexpected(err_disk);
  // Starts empty instead of reserving n_disks, since the count comes from the input. A count
  // larger than the data ends at the first entry that runs short.
  JanetArray* disks = janet_array(0);
  for (uint32_t i = 0; i < n_disks; ++i) {
    JanetTable* d = janet_table(6);
    put(d, "name", str(r.str()));
    for (const char* k : {"reads", "read-bytes", "writes", "write-bytes", "io-ms"}) put(d, k, double(r.num<int64_t>()));
    if (!r.ok()) return std::unexpected(err_disk);
    janet_array_push(disks, janet_wrap_table(d));
  }
  put(t, "disks", janet_wrap_array(disks));

  const uint32_t n_nets = r.num<uint32_t>();
  if (!r.ok()) return std::unexpected(err_nets_count);
  JanetArray* nets = janet_array(0);
  for (uint32_t i = 0; i < n_nets; ++i) {
    JanetTable* n = janet_table(6);
    put(n, "name", str(r.str()));
    put(n, "loopback", janet_wrap_boolean(r.num<uint8_t>() != 0));
    put(n, "rx-bytes", double(r.num<int64_t>()));
    put(n, "rx-packets", double(r.num<int64_t>()));
    (void)r.num<int64_t>();
    put(n, "tx-bytes", double(r.num<int64_t>()));
    put(n, "tx-packets", double(r.num<int64_t>()));
    (void)r.num<int64_t>();
    // Checked before the push, once per entry, which also stops the loop early on a false count.
    if (!r.ok()) return std::unexpected(err_net);
    janet_array_push(nets, janet_wrap_table(n));
  }
  put(t, "nets", janet_wrap_array(nets));

  const uint32_t n_procs = r.num<uint32_t>();
  if (!r.ok()) return std::unexpected(err_procs_count);
  JanetArray* procs = janet_array(0);
  for (uint32_t i = 0; i < n_procs; ++i) {
    JanetTable* p = janet_table(16);
    put(p, "pid", double(r.num<int32_t>()));
    put(p, "ppid", double(r.num<int32_t>()));
    const char state = char(r.num<uint8_t>());
    // The state byte becomes a one-character string.
    put(p, "state", str(std::string_view(&state, 1)));
    put(p, "threads", double(r.num<int32_t>()));
    put(p, "user", str(r.str()));
    put(p, "name", str(r.str()));
    put(p, "cmd", str(r.str()));
    for (const char* k : {"cpu-user-ns", "cpu-sys-ns", "vsize", "rss", "disk-read-bytes", "disk-write-bytes",
                          "net-rx-bytes", "net-tx-bytes"})
      put(p, k, double(r.num<int64_t>()));
    put(p, "sockets", double(r.num<int32_t>()));
    if (!r.ok()) return std::unexpected(err_proc);
    janet_array_push(procs, janet_wrap_table(p));
  }
  put(t, "procs", janet_wrap_array(procs));
  return janet_wrap_table(t);
}

}  // namespace Mox_janet_natives
