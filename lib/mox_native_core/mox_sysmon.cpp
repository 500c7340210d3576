// One pass over /proc into an SMON sample. Every call owns its buffers; what the capture of /proc
// reuses from the one before (socket tables, command lines, user names) is held by one call at a time.

#include "mox_native_core/mox_sysmon.hpp"
#include "mox_native_core/mox_sysmon_internal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace mox_sysmon_detail {
namespace {


constexpr uint64_t ns_per_sec = 1000000000ull;
constexpr uint64_t counter_mask = ~(1ull << 63);

// Closes a stdio stream on every path out of a reader.
struct File {
  FILE* f;
  explicit File(const char* path) : f(std::fopen(path, "r")) {}
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

struct Dir {
  DIR* d;
  explicit Dir(const char* path) : d(opendir(path)) {}
  explicit Dir(DIR* adopted) : d(adopted) {}
  ~Dir() {
    if (d) closedir(d);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

smon_cpu_t cpu_of_ticks(const unsigned long long v[8], uint64_t hz) {
  smon_cpu_t c{};
  c.user_ns = ticks_to_ns(v[0], hz);
  c.nice_ns = ticks_to_ns(v[1], hz);
  c.sys_ns = ticks_to_ns(v[2], hz);
  c.idle_ns = ticks_to_ns(v[3], hz);
  c.iowait_ns = ticks_to_ns(v[4], hz);
  c.irq_ns = ticks_to_ns(v[5] + v[6], hz);
  c.steal_ns = ticks_to_ns(v[7], hz);
  return c;
}

// ---- the output writer ----

bool sb_init(smon_buf_t& b) {
  b = {};
  b.data = static_cast<uint8_t*>(std::malloc(sample_start_cap));
  if (!b.data) return false;
  b.cap = sample_start_cap;
  return true;
}

bool sb_reserve(smon_buf_t& b, size_t extra) {
  if (b.oom) return false;
  if (b.len + extra <= b.cap) return true;
  size_t cap = b.cap ? b.cap * 2 : sample_regrow_cap;
  while (b.len + extra > cap) cap *= 2;
  auto* grown = static_cast<uint8_t*>(std::realloc(b.data, cap));
  if (!grown) {
    b.oom = 1;
    return false;
  }
  b.data = grown;
  b.cap = cap;
  return true;
}

void sb_bytes(smon_buf_t& b, const void* p, size_t n) {
  if (!sb_reserve(b, n)) return;
  if (n) std::memcpy(b.data + b.len, p, n);
  b.len += n;
}

void sb_u8(smon_buf_t& b, uint8_t v) { sb_bytes(b, &v, 1); }

void sb_u32(smon_buf_t& b, uint32_t v) {
  uint8_t o[4];
  for (int i = 0; i < 4; ++i) o[i] = static_cast<uint8_t>(v >> (8 * i));
  sb_bytes(b, o, 4);
}

void sb_u64(smon_buf_t& b, uint64_t v) {
  uint8_t o[8];
  for (int i = 0; i < 8; ++i) o[i] = static_cast<uint8_t>(v >> (8 * i));
  sb_bytes(b, o, 8);
}

void sb_i32(smon_buf_t& b, int32_t v) { sb_u32(b, static_cast<uint32_t>(v)); }
void sb_i64(smon_buf_t& b, int64_t v) { sb_u64(b, static_cast<uint64_t>(v)); }

void sb_f64(smon_buf_t& b, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  sb_u64(b, bits);
}

// Counters go out with bit 63 cleared so that every reader sees a non-negative i64.
void sb_counter(smon_buf_t& b, uint64_t v) { sb_u64(b, v & counter_mask); }

void sb_str(smon_buf_t& b, const char* s) {
  size_t n = std::strlen(s);
  if (n > max_str_bytes) n = max_str_bytes;
  sb_u32(b, static_cast<uint32_t>(n));
  sb_bytes(b, s, n);
}

void sb_cpu(smon_buf_t& b, const smon_cpu_t& c) {
  sb_counter(b, c.user_ns);
  sb_counter(b, c.nice_ns);
  sb_counter(b, c.sys_ns);
  sb_counter(b, c.idle_ns);
  sb_counter(b, c.iowait_ns);
  sb_counter(b, c.irq_ns);
  sb_counter(b, c.steal_ns);
}

void write_sample(smon_buf_t& b, const Capture_state& st) {
  for (char c : {'S', 'M', 'O', 'N'}) sb_u8(b, static_cast<uint8_t>(c));
  sb_u8(b, 1);
  sb_i64(b, st.mono_ns);
  sb_i64(b, st.wall_sec);
  sb_str(b, st.hostname);
  sb_str(b, st.os_arch);
  sb_f64(b, st.uptime_sec);
  sb_u32(b, st.ncpu);
  sb_u32(b, st.page_size);
  for (double l : st.loads) sb_f64(b, l);
  sb_counter(b, st.ctxt_sw);
  sb_counter(b, st.intr_tot);
  sb_cpu(b, st.agg_cpu);
  sb_u32(b, st.core_count);
  for (uint32_t i = 0; i < st.core_count; ++i) {
    sb_u32(b, st.core_ids[i]);
    sb_cpu(b, st.cores[i]);
  }
  for (uint64_t m : st.mem) sb_counter(b, m);
  sb_u32(b, st.disk_count);
  for (uint32_t i = 0; i < st.disk_count; ++i) {
    const smon_disk_t& d = st.disks[i];
    sb_str(b, d.name);
    sb_counter(b, d.reads_completed);
    sb_counter(b, d.read_bytes);
    sb_counter(b, d.writes_completed);
    sb_counter(b, d.write_bytes);
    sb_counter(b, d.io_ms);
  }
  sb_u32(b, st.net_count);
  for (uint32_t i = 0; i < st.net_count; ++i) {
    const smon_net_t& n = st.nets[i];
    sb_str(b, n.name);
    sb_u8(b, n.is_loopback);
    sb_counter(b, n.rx_bytes);
    sb_counter(b, n.rx_packets);
    sb_counter(b, n.rx_errors);
    sb_counter(b, n.tx_bytes);
    sb_counter(b, n.tx_packets);
    sb_counter(b, n.tx_errors);
  }
  sb_u32(b, static_cast<uint32_t>(st.procs.len));
  for (size_t i = 0; i < st.procs.len; ++i) {
    const smon_proc_t& p = st.procs.items[i];
    sb_i32(b, p.pid);
    sb_i32(b, p.ppid);
    sb_u8(b, p.state);
    sb_u32(b, p.threads);
    sb_str(b, p.user);
    sb_str(b, p.name);
    sb_str(b, p.cmdline);
    sb_counter(b, p.cpu_user_ns);
    sb_counter(b, p.cpu_sys_ns);
    sb_counter(b, p.vsize_bytes);
    sb_counter(b, p.rss_bytes);
    sb_counter(b, p.disk_read_bytes);
    sb_counter(b, p.disk_write_bytes);
    sb_counter(b, p.net_rx_bytes);
    sb_counter(b, p.net_tx_bytes);
    sb_u32(b, p.net_sockets);
  }
}

// ---- the process table ----

constexpr int sock_slots = 8192;
constexpr int sock_probe = 32;
constexpr int uid_slots = 64;
constexpr int uid_probe = 8;
constexpr int max_fd_entries = 256;
constexpr int socket_count_groups = 16;
constexpr size_t socket_chunk_bytes = 65536;

int sock_slot(uint64_t inode) {
  return static_cast<int>((inode * 0x9E3779B97F4A7C15ull) >> 51);
}

// Returns whether the inode was stored now.
bool sock_insert(uint64_t* ht, uint64_t inode) {
  if (inode == 0) return false;
  int s = sock_slot(inode);
  for (int i = 0; i < sock_probe; ++i, s = (s + 1) % sock_slots) {
    if (ht[s] == 0) {
      ht[s] = inode;
      return true;
    }
    if (ht[s] == inode) return false;
  }
  return false;
}

bool sock_has(const uint64_t* ht, uint64_t inode) {
  if (inode == 0) return false;
  int s = sock_slot(inode);
  for (int i = 0; i < sock_probe; ++i, s = (s + 1) % sock_slots) {
    if (ht[s] == inode) return true;
    if (ht[s] == 0) return false;
  }
  return false;
}

void add_socket_line(char* line, uint64_t* ht, size_t& stored) {
  int field = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(line, " \t\n", &save); tok; tok = strtok_r(nullptr, " \t\n", &save)) {
    if (++field == 10) {
      stored += sock_insert(ht, std::strtoull(tok, nullptr, 10)) ? 1 : 0;
      return;
    }
  }
}

// Reads one socket table in large chunks and returns how many inodes were stored. Every read of
// these files walks the kernel's whole connection hash table, however few sockets it holds, so the
// file is read in as few reads as possible and a short read is taken as its end.
size_t load_proc_net_inodes(const char* path, uint64_t* ht, char* buf, size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t stored = 0, have = 0;
  bool header = true, eof = false;
  while (!eof) {
    size_t want = cap - 1 - have;
    ssize_t r = ::read(fd, buf + have, want);
    if (r <= 0 || static_cast<size_t>(r) < want) eof = true;
    if (r > 0) have += static_cast<size_t>(r);
    size_t start = 0;
    while (start < have) {
      auto* nl = static_cast<char*>(std::memchr(buf + start, '\n', have - start));
      // The last line may lack its line feed; a line filling the whole buffer is taken as it is.
      if (!nl && !eof && !(start == 0 && have == cap - 1)) break;
      size_t end = nl ? static_cast<size_t>(nl - buf) : have;
      buf[end] = '\0';
      if (!header) add_socket_line(buf + start, ht, stored);
      header = false;
      start = end + 1;
    }
    if (start >= have) {
      have = 0;
    } else {
      std::memmove(buf, buf + start, have - start);
      have -= start;
    }
  }
  ::close(fd);
  return stored;
}

struct smon_uid_entry_t {
  uid_t uid;
  int used;
  char name[32];
};

const char* lookup_uid_cached(smon_uid_entry_t* cache, uid_t uid, char* fallback) {
  unsigned slot = (static_cast<uint32_t>(uid) * 0x9E3779B1u) & (uid_slots - 1);
  for (int i = 0; i < uid_probe; ++i, slot = (slot + 1) % uid_slots) {
    smon_uid_entry_t& e = cache[slot];
    if (e.used && e.uid == uid) return e.name;
    if (!e.used) {
      passwd pw;
      passwd* found = nullptr;
      char work[1024];
      if (getpwuid_r(uid, &pw, work, sizeof work, &found) == 0 && found && found->pw_name &&
          found->pw_name[0]) {
        std::snprintf(e.name, sizeof e.name, "%.31s", found->pw_name);
      } else {
        std::snprintf(e.name, sizeof e.name, "%u", static_cast<unsigned>(uid));
      }
      e.uid = uid;
      e.used = 1;
      return e.name;
    }
  }
  std::snprintf(fallback, 32, "%u", static_cast<unsigned>(uid));
  return fallback;
}

bool pvec_push(smon_proc_vec_t& v, const smon_proc_t& p) {
  if (v.len >= max_procs) return false;
  if (v.len == v.cap) {
    size_t cap = v.cap ? v.cap * 2 : first_proc_room;
    auto* grown = static_cast<smon_proc_t*>(std::realloc(v.items, cap * sizeof(smon_proc_t)));
    if (!grown) return false;
    v.items = grown;
    v.cap = cap;
  }
  v.items[v.len++] = p;
  return true;
}

// "key: number" at the start of a line; the number as "%llu" would read it.
bool key_number(const char* line, const char* key, unsigned long long& out) {
  size_t n = std::strlen(key);
  if (std::strncmp(line, key, n) != 0) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(line + n, &end, 10);
  if (end == line + n) return false;
  out = v;
  return true;
}

// The files of one process, named below the /proc descriptor as "<pid>/<file>": one open each,
// with no descriptor of the process's directory to open and close around them.
struct Proc_files {
  int root_fd;
  char path[40];
  size_t base;
  Proc_files(int root, const char* pid_name) : root_fd(root) {
    int n = std::snprintf(path, sizeof path, "%.24s/", pid_name);
    base = n > 0 ? static_cast<size_t>(n) : 0;
  }
  const char* at(const char* file) {
    std::snprintf(path + base, sizeof path - base, "%s", file);
    return path;
  }
};

// Reads one file of a process through its kept descriptor while that still reads; else by name,
// keeping the new descriptor when there is a keeper with room.
long read_proc_file(Proc_files& files, const char* file, char* buf, size_t cap, Kept_fd* kept, Fd_keeper* keeper) {
  if (kept && kept->valid()) {
    long n = read_open_file(kept->get(), buf, cap);
    if (n >= 0) return n;
    kept->reset();
  }
  if (!kept || !keeper) return read_small_file_at(files.root_fd, files.at(file), buf, cap);
  Mox_native_core::Fd fd(::openat(files.root_fd, files.at(file), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  long n = read_open_file(fd.get(), buf, cap);
  if (n < 0) return 0;
  if (kept->keep(*keeper, fd.get())) fd.release();
  return n;
}

void read_proc_io(Proc_files& files, smon_proc_t& p, uint64_t& rchar, uint64_t& wchar, Kept_fd* kept,
                  Fd_keeper* keeper) {
  char buf[1024];
  unsigned long long r = 0, w = 0, rb = 0, wb = 0;
  if (read_proc_file(files, "io", buf, sizeof buf, kept, keeper) >= 0) {
    char* save = nullptr;
    for (char* line = strtok_r(buf, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
      if (key_number(line, "rchar:", r)) continue;
      if (key_number(line, "wchar:", w)) continue;
      if (key_number(line, "read_bytes:", rb)) continue;
      key_number(line, "write_bytes:", wb);
    }
  }
  p.disk_read_bytes = rb;
  p.disk_write_bytes = wb;
  rchar = r;
  wchar = w;
}

// The resident size from statm, where the kernel sums its per-processor counts: the stat line's
// is its running estimate, which lags behind by the pages each processor has not folded in yet
// (hundreds of KiB on a small machine, megabytes on a large one), while ps and top show the sum.
// Kept as it was when statm does not read.
void read_resident(Proc_files& files, uint64_t page_size, smon_proc_t& p, Kept_fd* kept, Fd_keeper* keeper) {
  char buf[128];
  if (read_proc_file(files, "statm", buf, sizeof buf, kept, keeper) <= 0) return;
  char* end = nullptr;
  (void)std::strtoull(buf, &end, 10);  // the size of the whole program
  if (end == buf) return;
  const char* at = end;
  const unsigned long long resident = std::strtoull(at, &end, 10);
  if (end == at) return;
  p.rss_bytes = static_cast<uint64_t>(resident) * page_size;
}

// Converts the numbers after the state letter one by one, as sscanf would with "%c %d ... %lld",
// and stops at the first that does not convert. Hand-made because this runs for every process of
// every capture and a 22-conversion sscanf costs more than the read that fetched the line.
struct Stat_fields {
  char state = 0;
  long long v[21] = {};
  int converted = 0;  // the state letter included
};

void scan_stat_fields(const char* s, Stat_fields& f) {
  // Signed conversions (%d, %lld) at these positions; the rest are unsigned (%u, %llu).
  static constexpr bool is_signed[21] = {true,  true,  true,  true,  true,  false, false,
                                         false, false, false, false, false, true,  true,
                                         true,  true,  true,  true,  false, false, true};
  if (*s == '\0') return;
  f.state = *s++;
  f.converted = 1;
  for (int i = 0; i < 21; ++i) {
    char* end = nullptr;
    long long v = is_signed[i] ? std::strtoll(s, &end, 10) : static_cast<long long>(std::strtoull(s, &end, 10));
    if (end == s) return;
    f.v[i] = v;
    f.converted = i + 2;
    s = end;
  }
}

// Counts the descriptors whose socket is in ht; every socket inode met goes into `inodes` when given.
uint32_t count_sockets(Proc_files& files, const uint64_t* ht, std::vector<uint64_t>* inodes = nullptr) {
  int fd = ::openat(files.root_fd, files.at("fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  Dir d(fdopendir(fd));
  if (!d.d) {
    ::close(fd);
    return 0;
  }
  int dfd = dirfd(d.d);
  uint32_t n = 0;
  int examined = 0;
  while (dirent* e = readdir(d.d)) {
    if (e->d_name[0] == '.') continue;
    if (examined++ >= max_fd_entries) break;
    char target[64];
    ssize_t len = readlinkat(dfd, e->d_name, target, 63);
    // Where one link is denied every other one of the process is too.
    if (len < 0 && (errno == EACCES || errno == EPERM)) break;
    if (len < 10) continue;
    target[len] = '\0';
    if (!starts_with(target, "socket:[")) continue;
    uint64_t inode = std::strtoull(target + 8, nullptr, 10);
    if (inodes) inodes->push_back(inode);
    if (sock_has(ht, inode)) ++n;
  }
  return n;
}

// The user names of one capture: from the cache when there is one, else from a table of its own.
struct User_names {
  Capture_cache* cache;
  smon_uid_entry_t* table;
  const char* of(uid_t uid, char* fallback) {
    if (!cache) return lookup_uid_cached(table, uid, fallback);
    auto [it, added] = cache->users.try_emplace(static_cast<uint32_t>(uid));
    if (added) {
      smon_uid_entry_t one[uid_slots] = {};
      it->second = lookup_uid_cached(one, uid, fallback);
    }
    return it->second.c_str();
  }
};

void read_cmdline(Proc_files& files, const char* name, char (&out)[164]) {
  char cmd[164];
  long n = read_small_file_at(files.root_fd, files.at("cmdline"), cmd, 163);
  if (n < 0) n = 0;
  cmd[n] = '\0';
  for (long i = 0; i < n; ++i)
    if (cmd[i] == '\0') cmd[i] = ' ';
  sanitize_line_ascii(cmd, sizeof cmd);
  if (cmd[0])
    std::snprintf(out, sizeof out, "%.160s", cmd);
  else
    std::snprintf(out, sizeof out, "[%.56s]", name);
}

bool read_one_proc(int root_fd, const char* pid_name, long pid, uint64_t hz, uint64_t page_size,
                   const uint64_t* ht, User_names& users, Capture_cache* cache, int64_t now_ns, smon_proc_t& p) {
  struct stat sb;
  if (::fstatat(root_fd, pid_name, &sb, 0) != 0) return false;
  Proc_files files(root_fd, pid_name);
  // A memo made here for a process that turns out unreadable leaves at the end of the capture,
  // unseen.
  Capture_cache::Proc_memo* memo = cache ? &cache->procs[static_cast<int32_t>(pid)] : nullptr;
  Fd_keeper* keeper = cache ? &cache->fds : nullptr;
  char statbuf[2048];
  if (read_proc_file(files, "stat", statbuf, sizeof statbuf, memo ? &memo->stat_fd : nullptr, keeper) <= 0)
    return false;
  char* lp = std::strchr(statbuf, '(');
  char* rp = std::strrchr(statbuf, ')');
  if (!lp || !rp || rp < lp || rp[1] == '\0') return false;

  p = {};
  p.pid = static_cast<int32_t>(pid);
  char fallback[32];
  std::snprintf(p.user, sizeof p.user, "%s", users.of(sb.st_uid, fallback));
  size_t name_len = static_cast<size_t>(rp - lp - 1);
  if (name_len > 63) name_len = 63;
  std::memcpy(p.name, lp + 1, name_len);
  p.name[name_len] = '\0';
  sanitize_line_ascii(p.name, sizeof p.name);

  // state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime, stime,
  // cutime, cstime, priority, nice, threads, itreal, starttime, vsize, rss pages
  Stat_fields f;
  scan_stat_fields(rp + 2, f);
  if (f.converted < 20) return false;
  char state = f.state;
  int ppid = static_cast<int>(f.v[0]);
  auto utime = static_cast<unsigned long long>(f.v[10]);
  auto stime = static_cast<unsigned long long>(f.v[11]);
  long long nthreads = f.v[16];
  auto vsize = static_cast<unsigned long long>(f.v[19]);
  long long rss_pages = f.v[20];
  p.state = static_cast<uint8_t>(state);
  p.ppid = ppid;
  p.threads = nthreads > 0 ? static_cast<uint32_t>(nthreads) : 1;
  p.cpu_user_ns = ticks_to_ns(utime, hz);
  p.cpu_sys_ns = ticks_to_ns(stime, hz);
  p.vsize_bytes = vsize;
  p.rss_bytes = rss_pages > 0 ? static_cast<uint64_t>(rss_pages) * page_size : 0;

  const long long start_ticks = f.v[18];
  if (memo) {
    if (memo->seen == 0 || memo->start_ticks != start_ticks || std::strcmp(memo->name, p.name) != 0) {
      // The descriptors that just read are this process's: a stale one has failed and been
      // reopened by name.
      Kept_fd stat_fd = std::move(memo->stat_fd), statm_fd = std::move(memo->statm_fd), io_fd = std::move(memo->io_fd);
      *memo = {};
      memo->stat_fd = std::move(stat_fd);
      memo->statm_fd = std::move(statm_fd);
      memo->io_fd = std::move(io_fd);
      memo->start_ticks = start_ticks;
      std::memcpy(memo->name, p.name, sizeof memo->name);
      read_cmdline(files, p.name, memo->cmdline);
    }
    memo->seen = cache->generation;
    std::memcpy(p.cmdline, memo->cmdline, sizeof p.cmdline);
  } else {
    read_cmdline(files, p.name, p.cmdline);
  }

  // Kernel threads have no address space: no I/O file worth reading and no descriptors.
  if (p.vsize_bytes != 0) {
    read_resident(files, page_size, p, memo ? &memo->statm_fd : nullptr, keeper);
    uint64_t rchar = 0, wchar = 0;
    read_proc_io(files, p, rchar, wchar, memo ? &memo->io_fd : nullptr, keeper);
    if (ht && memo) {
      // A process's descriptors are listed again once the list is as old as a socket table may
      // be, or, while the process has done nothing since, as old as an idle one's may be; in
      // between, the socket inodes of the list are looked up in the current table. The first count is dated back by a share of that age chosen by the pid, so that the
      // processes seen together do not all come due in the same capture afterwards.
      const uint64_t cpu_ns = p.cpu_user_ns + p.cpu_sys_ns;
      const bool idle = memo->sockets_counted && cpu_ns == memo->counted_cpu_ns && rchar == memo->counted_rchar &&
                        wchar == memo->counted_wchar;
      const int64_t max_age = idle ? cache->idle_descriptor_scan_max_age_ns : cache->socket_table_max_age_ns;
      if (!memo->sockets_counted || now_ns - memo->sockets_counted_ns >= max_age) {
        memo->socket_inodes.clear();
        p.net_sockets = count_sockets(files, ht, &memo->socket_inodes);
        memo->counted_cpu_ns = cpu_ns;
        memo->counted_rchar = rchar;
        memo->counted_wchar = wchar;
        memo->sockets_counted_ns =
            now_ns - (memo->sockets_counted ? 0 : (p.pid % socket_count_groups) * (cache->socket_table_max_age_ns / socket_count_groups));
        memo->sockets_counted = true;
      } else {
        for (uint64_t inode : memo->socket_inodes) p.net_sockets += sock_has(ht, inode) ? 1 : 0;
      }
    } else if (ht) {
      p.net_sockets = count_sockets(files, ht);
    }
    if (p.net_sockets > 0) {
      // What a process read or wrote beyond its storage traffic is taken for network traffic.
      p.net_rx_bytes = rchar > p.disk_read_bytes ? rchar - p.disk_read_bytes : 0;
      p.net_tx_bytes = wchar > p.disk_write_bytes ? wchar - p.disk_write_bytes : 0;
    }
  }
  return true;
}

bool parse_pid(const char* name, long& pid) {
  if (!is_digit(name[0])) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(name, &end, 10);
  if (errno != 0 || *end != '\0' || v <= 0) return false;
  pid = v;
  return true;
}

// Reads a machine-wide file below root whose relative name is rel.
void path_of(char* out, size_t cap, const char* root, const char* rel) {
  std::snprintf(out, cap, "%s/%s", root, rel);
}

}  // namespace

uint64_t ticks_to_ns(uint64_t t, uint64_t hz) {
  return (t / hz) * ns_per_sec + ((t % hz) * ns_per_sec) / hz;
}

long read_small_file(const char* path, char* buf, size_t cap) {
  return read_small_file_at(AT_FDCWD, path, buf, cap);
}

long read_small_file_at(int dirfd, const char* name, char* buf, size_t cap) {
  if (cap == 0) return -1;
  Mox_native_core::Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  long n = read_open_file(fd.get(), buf, cap);
  return n < 0 ? 0 : n;
}

long read_open_file(int fd, char* buf, size_t cap) {
  if (cap == 0) return -1;
  size_t n = 0;
  while (n < cap - 1) {
    size_t want = cap - 1 - n;
    ssize_t r = ::pread(fd, buf + n, want, static_cast<off_t>(n));
    if (r < 0 && n == 0) {
      buf[0] = '\0';
      return -1;
    }
    if (r <= 0) break;
    n += static_cast<size_t>(r);
    // A /proc file hands over everything it has in one read when the buffer is large enough,
    // so a short read is its end; asking again would only cost a system call per file.
    if (static_cast<size_t>(r) < want) break;
  }
  buf[n] = '\0';
  return static_cast<long>(n);
}

bool Fd_keeper::take() {
  if (!budget || held >= cap || !budget->acquire_spare(1)) return false;
  ++held;
  return true;
}

void Fd_keeper::give() {
  --held;
  budget->release(1);
}

bool Kept_fd::keep(Fd_keeper& keeper, int fd) {
  reset();
  if (!keeper.take()) return false;
  fd_.reset(fd);
  keeper_ = &keeper;
  return true;
}

void Kept_fd::reset() {
  if (fd_.valid() && keeper_) keeper_->give();
  fd_.reset();
  keeper_ = nullptr;
}

void sanitize_line_ascii(char* text, size_t limit) {
  if (limit == 0) return;
  size_t i = 0;
  bool met_nul = false;
  for (; i < limit - 1; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) {
      met_nul = true;
      break;
    }
    if (c < 0x20 || c == 0x7F) text[i] = ' ';
  }
  if (!met_nul) text[limit - 1] = '\0';
  size_t end = met_nul ? i : limit - 1;
  while (end > 0 && text[end - 1] == ' ') text[--end] = '\0';
}

bool is_partition_of_existing(const Capture_state& st, const char* name) {
  size_t nlen = std::strlen(name);
  for (uint32_t i = 0; i < st.disk_count; ++i) {
    const char* d = st.disks[i].name;
    size_t dlen = std::strlen(d);
    if (dlen == 0 || nlen <= dlen || std::strncmp(name, d, dlen) != 0) continue;
    char next = name[dlen];
    if (is_digit(next)) return true;
    if ((starts_with(d, "nvme") || starts_with(d, "mmcblk")) && next == 'p' &&
        is_digit(name[dlen + 1]))
      return true;
  }
  return false;
}

void read_stat(const char* path, uint64_t hz, Capture_state& st) {
  File f(path);
  if (!f.f) return;
  char line[512];
  while (std::fgets(line, sizeof line, f.f)) {
    unsigned long long v[8] = {};
    if (starts_with(line, "cpu ")) {
      int n = std::sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                          &v[3], &v[4], &v[5], &v[6], &v[7]);
      if (n >= 4) st.agg_cpu = cpu_of_ticks(v, hz);
    } else if (starts_with(line, "cpu") && is_digit(line[3])) {
      if (st.core_count >= max_cores) continue;
      unsigned idx = 0;
      int n = std::sscanf(line + 3, "%u %llu %llu %llu %llu %llu %llu %llu %llu", &idx, &v[0],
                          &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
      if (n < 5) continue;
      st.core_ids[st.core_count] = idx;
      st.cores[st.core_count] = cpu_of_ticks(v, hz);
      ++st.core_count;
    } else if (starts_with(line, "ctxt ")) {
      unsigned long long x = 0;
      if (std::sscanf(line + 5, "%llu", &x) == 1) st.ctxt_sw = x;
    } else if (starts_with(line, "intr ")) {
      unsigned long long x = 0;
      if (std::sscanf(line + 5, "%llu", &x) == 1) st.intr_tot = x;
    }
  }
}

void read_meminfo(const char* path, Capture_state& st) {
  File f(path);
  if (!f.f) return;
  enum { total, free_, available, cached, buffers, slab, swap_total, swap_free };
  bool have_available = false;
  uint64_t sreclaimable = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f.f)) {
    char key[64];
    unsigned long long kib = 0;
    if (std::sscanf(line, "%63[^:]: %llu", key, &kib) != 2) continue;
    uint64_t bytes = static_cast<uint64_t>(kib) * 1024;
    if (!std::strcmp(key, "MemTotal")) st.mem[total] = bytes;
    else if (!std::strcmp(key, "MemFree")) st.mem[free_] = bytes;
    else if (!std::strcmp(key, "MemAvailable")) {
      st.mem[available] = bytes;
      have_available = true;
    } else if (!std::strcmp(key, "Cached")) st.mem[cached] = bytes;
    else if (!std::strcmp(key, "Buffers")) st.mem[buffers] = bytes;
    else if (!std::strcmp(key, "Slab")) st.mem[slab] = bytes;
    else if (!std::strcmp(key, "SReclaimable")) sreclaimable = bytes;
    else if (!std::strcmp(key, "SwapTotal")) st.mem[swap_total] = bytes;
    else if (!std::strcmp(key, "SwapFree")) st.mem[swap_free] = bytes;
  }
  if (st.mem[slab] == 0 && sreclaimable != 0) st.mem[slab] = sreclaimable;
  if (!have_available) st.mem[available] = st.mem[free_] + st.mem[cached] + st.mem[buffers];
}

void read_diskstats(const char* path, Capture_state& st) {
  File f(path);
  if (!f.f) return;
  char line[512];
  while (st.disk_count < max_disks && std::fgets(line, sizeof line, f.f)) {
    unsigned major = 0, minor = 0;
    char name[64];
    unsigned long long v[10] = {};
    int n = std::sscanf(line, "%u %u %63s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                        &major, &minor, name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                        &v[7], &v[8], &v[9]);
    if (n != 13) continue;
    if (starts_with(name, "loop") || starts_with(name, "ram") || starts_with(name, "zram") ||
        starts_with(name, "sr") || starts_with(name, "fd"))
      continue;
    if (v[0] == 0 && v[4] == 0) continue;
    if (is_partition_of_existing(st, name)) continue;
    smon_disk_t& d = st.disks[st.disk_count++];
    d = {};
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.reads_completed = v[0];
    d.read_bytes = v[2] * 512;
    d.writes_completed = v[4];
    d.write_bytes = v[6] * 512;
    d.io_ms = v[9];
  }
}

void read_net_dev(const char* path, Capture_state& st) {
  File f(path);
  if (!f.f) return;
  char line[512];
  int lineno = 0;
  while (st.net_count < max_nets && std::fgets(line, sizeof line, f.f)) {
    if (++lineno <= 2) continue;
    char* colon = std::strchr(line, ':');
    if (!colon) continue;
    char* b = line;
    char* e = colon;
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    unsigned long long v[12] = {};
    int n = std::sscanf(colon + 1,
                        "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0],
                        &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                        &v[11]);
    if (n < 11) continue;
    smon_net_t& net = st.nets[st.net_count++];
    net = {};
    size_t len = static_cast<size_t>(e - b);
    if (len > 63) len = 63;
    std::memcpy(net.name, b, len);
    net.name[len] = '\0';
    net.is_loopback = std::strcmp(net.name, "lo") == 0 ? 1 : 0;
    net.rx_bytes = v[0];
    net.rx_packets = v[1];
    net.rx_errors = v[2] + v[3];
    net.tx_bytes = v[8];
    net.tx_packets = v[9];
    net.tx_errors = v[10] + v[11];
  }
}

namespace {

// Loads the TCP and UDP tables into ht (sock_slots entries, zeroed) and returns how many inodes it holds.
size_t load_socket_tables(const char* root, uint64_t* ht) {
  size_t sockets = 0;
  char* chunk = static_cast<char*>(std::malloc(socket_chunk_bytes));
  if (!chunk) return 0;
  char path[256];
  for (const char* rel : {"net/tcp", "net/tcp6", "net/udp", "net/udp6"}) {
    path_of(path, sizeof path, root, rel);
    sockets += load_proc_net_inodes(path, ht, chunk, socket_chunk_bytes);
  }
  std::free(chunk);
  return sockets;
}

}  // namespace

void read_proc_table(const char* root, uint64_t hz, uint64_t page_size, smon_proc_vec_t& out, Capture_cache* cache,
                     int64_t now_ns) {
  std::vector<uint64_t> own;
  const uint64_t* ht = nullptr;
  size_t sockets = 0;
  if (cache && !cache->sockets.empty() && now_ns - cache->sockets_loaded_ns < cache->socket_table_max_age_ns) {
    ht = cache->sockets.data();
    sockets = cache->socket_count;
  } else {
    std::vector<uint64_t>& table = cache ? cache->sockets : own;
    table.assign(sock_slots, 0);
    sockets = load_socket_tables(root, table.data());
    ht = table.data();
    if (cache) {
      cache->socket_count = sockets;
      cache->sockets_loaded_ns = now_ns;
      cache->users.clear();
    }
  }
  // With no TCP or UDP socket on the machine no descriptor can match: skip every descriptor scan.
  const uint64_t* scan_ht = sockets > 0 ? ht : nullptr;
  smon_uid_entry_t uids[uid_slots] = {};
  User_names users{cache, uids};
  if (cache && ++cache->generation == 0) ++cache->generation;  // 0 marks a memo never seen
  {
    Dir d(root);
    if (d.d) {
      while (dirent* e = readdir(d.d)) {
        long pid = 0;
        if (!parse_pid(e->d_name, pid)) continue;
        smon_proc_t p;
        if (read_one_proc(dirfd(d.d), e->d_name, pid, hz, page_size, scan_ht, users, cache, now_ns, p)) pvec_push(out, p);
      }
    }
  }
  // Processes gone since the last capture leave the cache.
  if (cache) std::erase_if(cache->procs, [g = cache->generation](const auto& kv) { return kv.second.seen != g; });
}

void free_proc_vec(smon_proc_vec_t& v) {
  std::free(v.items);
  v = {};
}

uint8_t* capture_wire_at(const char* root, size_t* out_len, Capture_cache* cache) {
  if (out_len) *out_len = 0;
  // Heap, not stack: the per-processor, disk and interface arrays make the state ~20 KiB.
  auto* st = static_cast<Capture_state*>(std::calloc(1, sizeof(Capture_state)));
  if (!st) return nullptr;

  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
    st->mono_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
  st->wall_sec = static_cast<int64_t>(std::time(nullptr));

  utsname u;
  if (uname(&u) == 0) {
    std::snprintf(st->hostname, sizeof st->hostname, "%.120s", u.nodename);
    std::snprintf(st->os_arch, sizeof st->os_arch, "linux/%.48s", u.machine);
  } else {
    std::snprintf(st->hostname, sizeof st->hostname, "localhost");
    std::snprintf(st->os_arch, sizeof st->os_arch, "linux");
  }

  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  if (ncpu <= 0) ncpu = 1;
  st->page_size = static_cast<uint32_t>(page);
  st->ncpu = static_cast<uint32_t>(ncpu);

  char path[256];
  char small[4096];
  path_of(path, sizeof path, root, "uptime");
  if (read_small_file(path, small, sizeof small) > 0) std::sscanf(small, "%lf", &st->uptime_sec);
  path_of(path, sizeof path, root, "loadavg");
  if (read_small_file(path, small, sizeof small) > 0) {
    double l[3] = {};
    std::sscanf(small, "%lf %lf %lf", &l[0], &l[1], &l[2]);
    for (int i = 0; i < 3; ++i) st->loads[i] = l[i];
  }
  path_of(path, sizeof path, root, "stat");
  read_stat(path, static_cast<uint64_t>(hz), *st);
  path_of(path, sizeof path, root, "meminfo");
  read_meminfo(path, *st);
  path_of(path, sizeof path, root, "diskstats");
  read_diskstats(path, *st);
  path_of(path, sizeof path, root, "net/dev");
  read_net_dev(path, *st);
  read_proc_table(root, static_cast<uint64_t>(hz), static_cast<uint64_t>(page), st->procs, cache, st->mono_ns);

  smon_buf_t b;
  if (!sb_init(b)) {
    free_proc_vec(st->procs);
    std::free(st);
    return nullptr;
  }
  write_sample(b, *st);
  free_proc_vec(st->procs);
  std::free(st);
  if (b.oom) {
    std::free(b.data);
    return nullptr;
  }
  if (out_len) *out_len = b.len;
  return b.data;
}

}  // namespace mox_sysmon_detail

extern "C" {

uint8_t* mox_sysmon_capture_wire(size_t* out_len) {
  // Captures may run on several threads at once: the one holding the cache reuses it and the
  // others read everything afresh rather than wait.
  static std::mutex lock;
  // Made before the cache, so that it outlives the descriptors the cache keeps.
  static Mox_native_core::Fd_budget& budget = Mox_native_core::Fd_budget::process();
  static mox_sysmon_detail::Capture_cache cache;
  std::unique_lock<std::mutex> held(lock, std::try_to_lock);
  if (held.owns_lock() && !cache.fds.budget) cache.fds = {.budget = &budget, .cap = mox_sysmon_detail::max_kept_fds};
  return mox_sysmon_detail::capture_wire_at("/proc", out_len, held.owns_lock() ? &cache : nullptr);
}

int32_t mox_sysmon_current_pid(void) { return static_cast<int32_t>(getpid()); }

int32_t mox_sysmon_send_signal(int32_t pid, int32_t sig_kind) {
  // Kind codes are what travel; the numbers are this kernel's.
  static constexpr int numbers[] = {SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGSTOP, SIGCONT, SIGUSR1,
                                    SIGUSR2};
  if (pid <= 1) return -1;
  if (sig_kind < 1 || sig_kind > 8) return -1;
  if (::kill(pid, numbers[sig_kind - 1]) == 0) return 0;
  switch (errno) {
    case ESRCH: return -2;
    case EPERM: return -3;
    case EINVAL: return -1;
    default: return -5;
  }
}
}
