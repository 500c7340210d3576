#include "mox_native_core/mox_local_ipc.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t xdg_max_len = 59;
constexpr size_t socket_path_cap = 104;
constexpr int name_attempts = 16;
constexpr int listen_backlog = 32;
constexpr int32_t default_send_timeout_ms = 1500;
// Once a frame has begun, each of its header and payload must arrive within this time,
// whatever the caller's time-out: a stalled peer cannot hold a reader forever mid-frame.
constexpr int64_t read_all_deadline_ms = 3000;
// The payload buffer starts this small and doubles as bytes arrive, so a length word alone
// never commits the reader to a large allocation.
constexpr uint32_t first_payload_chunk = 64 * 1024;

std::atomic<uint32_t> g_ipc_seq{0};

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int poll_wait_of(int64_t left_ms) { return left_ms > INT_MAX ? INT_MAX : int(left_ms); }

bool set_nonblock_cloexec(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
  const int fdf = fcntl(fd, F_GETFD);
  return fdf >= 0 && fcntl(fd, F_SETFD, fdf | FD_CLOEXEC) == 0;
}

bool private_dir_ok(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == getuid(); }

bool make_private_dir(const char* path) {
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (lstat(path, &st) != 0 || !private_dir_ok(st)) return false;
  if ((st.st_mode & 0777) != 0700) {
    if (chmod(path, 0700) != 0) return false;
    if (lstat(path, &st) != 0 || !private_dir_ok(st) || (st.st_mode & 0777) != 0700) return false;
  }
  return true;
}

// Reads exactly len bytes before the deadline.
bool posix_read_all(int fd, uint8_t* dst, size_t len, int64_t deadline) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, dst + got, len - got);
    if (n > 0) {
      got += size_t(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    for (;;) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, poll_wait_of(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
      break;
    }
  }
  return true;
}

}  // namespace

struct mox_ipc_server {
  int fd = -1;
  char path[socket_path_cap] = {};
};

struct mox_ipc_conn {
  std::atomic<int> fd;
  std::atomic<uint32_t> closing{0};
  std::atomic<uint32_t> io_refs{1};
  std::atomic<uint32_t> obj_refs{2};
  explicit mox_ipc_conn(int f) : fd(f) {}
};

namespace {

void drop_obj_ref(mox_ipc_conn* c) {
  if (c->obj_refs.fetch_sub(1) == 1) delete c;
}

void release_io(mox_ipc_conn* c) {
  if (c->io_refs.fetch_sub(1) == 1) {
    const int old = c->fd.exchange(-1);
    if (old >= 0) close(old);
    drop_obj_ref(c);
  }
}

// Takes an I/O reference; the descriptor stays open until the matching release_io.
int acquire_io(mox_ipc_conn* c) {
  if (c->closing.load()) return -1;
  uint32_t refs = c->io_refs.load();
  for (;;) {
    if (refs == 0 || c->closing.load()) return -1;
    if (c->io_refs.compare_exchange_weak(refs, refs + 1)) break;
  }
  const int fd = c->fd.load();
  if (fd < 0) {
    release_io(c);
    return -1;
  }
  return fd;
}

// Frames of several MiB go out in fewer passes of a server that never waits for its peer; the
// kernel caps the request at its own maximum.
constexpr int wanted_send_buffer = 4 * 1024 * 1024;

mox_ipc_conn* wrap_fd(int fd) {
  const int sndbuf = wanted_send_buffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (!set_nonblock_cloexec(fd)) {
    close(fd);
    return nullptr;
  }
  auto* c = new (std::nothrow) mox_ipc_conn(fd);
  if (!c) close(fd);
  return c;
}

}  // namespace

extern "C" {

int mox_runtime_dir(char out[MOX_RUNTIME_DIR_CAP]) {
  char cand[2][MOX_RUNTIME_DIR_CAP + 16] = {};
  int n = 0;
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && strlen(xdg) <= xdg_max_len) snprintf(cand[n++], sizeof cand[0], "%s/mox", xdg);
  snprintf(cand[n++], sizeof cand[0], "/tmp/mox-%u", unsigned(getuid()));
  for (int i = 0; i < n; ++i) {
    if (!make_private_dir(cand[i])) continue;
    if (strlen(cand[i]) + 1 <= MOX_RUNTIME_DIR_CAP) {
      memcpy(out, cand[i], strlen(cand[i]) + 1);
      return 0;
    }
  }
  return -1;
}

mox_ipc_server* mox_ipc_listen(char* addr_out, size_t cap) {
  char dir[MOX_RUNTIME_DIR_CAP];
  if (mox_runtime_dir(dir) != 0) return nullptr;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto* srv = new (std::nothrow) mox_ipc_server;
  if (!srv) {
    close(fd);
    return nullptr;
  }
  bool bound = false;
  for (int attempt = 0; attempt < name_attempts && !bound; ++attempt) {
    const unsigned seq = g_ipc_seq.fetch_add(1) + 1;
    const int len = snprintf(srv->path, sizeof srv->path, "%s/s-%u-%u.sock", dir, unsigned(getpid()), seq);
    if (len <= 0 || len > int(socket_path_cap) - 1) continue;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, srv->path, size_t(len) + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bound = true;
    } else if (errno != EADDRINUSE && errno != EEXIST) {
      break;
    }
  }
  if (!bound) {
    close(fd);
    delete srv;
    return nullptr;
  }
  if (listen(fd, listen_backlog) != 0) {
    close(fd);
    unlink(srv->path);
    delete srv;
    return nullptr;
  }
  chmod(srv->path, 0600);
  srv->fd = fd;
  if (addr_out && cap) {
    const size_t n = strnlen(srv->path, sizeof srv->path);
    const size_t k = n < cap - 1 ? n : cap - 1;
    memcpy(addr_out, srv->path, k);
    addr_out[k] = '\0';
  }
  return srv;
}

void mox_ipc_server_close(mox_ipc_server* srv) {
  if (!srv) return;
  if (srv->fd >= 0) close(srv->fd);
  if (srv->path[0]) unlink(srv->path);
  delete srv;
}

mox_ipc_conn* mox_ipc_accept(mox_ipc_server* srv) {
  if (!srv || srv->fd < 0) return nullptr;
  int fd;
  do {
    fd = accept4(srv->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? nullptr : wrap_fd(fd);
}

mox_ipc_conn* mox_ipc_connect(const char* addr) {
  if (!addr || !addr[0]) return nullptr;
  const size_t len = strnlen(addr, MOX_IPC_MAX_ADDR + 1);
  if (len > MOX_IPC_MAX_ADDR) return nullptr;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, addr, len);
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    close(fd);
    return nullptr;
  }
  return wrap_fd(fd);
}

void mox_ipc_conn_shutdown(mox_ipc_conn* conn) {
  if (!conn) return;
  if (conn->closing.exchange(1) != 0) return;
  // Shutting down rather than closing wakes threads blocked in poll without freeing the
  // descriptor number while they may still pass it to the kernel.
  const int fd = conn->fd.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  release_io(conn);
}

void mox_ipc_conn_close(mox_ipc_conn* conn) {
  if (!conn) return;
  mox_ipc_conn_shutdown(conn);
  drop_obj_ref(conn);
}

int mox_ipc_send_timeout(mox_ipc_conn* conn, const void* data, uint32_t len, int32_t timeout_ms) {
  if (!conn || len > MOX_IPC_MAX_FRAME || (len > 0 && !data)) return -1;
  const int fd = acquire_io(conn);
  if (fd < 0) return -1;
  uint8_t header[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
  iovec iov[2] = {{header, sizeof header}, {const_cast<void*>(data), len}};
  int pieces = len ? 2 : 1;
  iovec* cur = iov;
  const bool has_deadline = timeout_ms >= 0;
  const int64_t deadline = has_deadline ? now_ms() + timeout_ms : 0;
  while (!conn->closing.load()) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = size_t(pieces);
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      bool writable = false;
      for (;;) {
        int wait = -1;
        if (has_deadline) {
          const int64_t left = deadline - now_ms();
          if (left <= 0) break;
          wait = poll_wait_of(left);
        }
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        writable = r > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
        break;
      }
      if (!writable) break;
      continue;
    }
    if (n == 0) break;
    size_t done = size_t(n);
    while (pieces > 0 && done >= cur->iov_len) {
      done -= cur->iov_len;
      ++cur;
      --pieces;
    }
    if (pieces == 0) {
      release_io(conn);
      return 0;
    }
    cur->iov_base = static_cast<uint8_t*>(cur->iov_base) + done;
    cur->iov_len -= done;
  }
  release_io(conn);
  return -1;
}

int mox_ipc_send(mox_ipc_conn* conn, const void* data, uint32_t len) {
  return mox_ipc_send_timeout(conn, data, len, default_send_timeout_ms);
}

int mox_ipc_recv(mox_ipc_conn* conn, uint8_t** buf, int32_t timeout_ms) {
  if (!buf) return -1;
  *buf = nullptr;
  if (!conn) return -1;
  const int fd = acquire_io(conn);
  if (fd < 0) return -1;
  const bool has_deadline = timeout_ms > 0;
  const int64_t deadline = has_deadline ? now_ms() + timeout_ms : 0;
  int result = -1;
  while (!conn->closing.load()) {
    int wait = timeout_ms;
    if (has_deadline) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) {
        result = 0;
        break;
      }
      wait = poll_wait_of(left);
    }
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) {
        if (timeout_ms == 0) {
          result = 0;
          break;
        }
        continue;
      }
      break;
    }
    if (r == 0) {
      result = 0;
      break;
    }
    if (p.revents & (POLLERR | POLLNVAL)) break;
    uint8_t header[4];
    if (!posix_read_all(fd, header, sizeof header, now_ms() + read_all_deadline_ms)) break;
    const uint32_t len = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                         uint32_t(header[3]) << 24;
    if (len > MOX_IPC_MAX_FRAME) break;
    // The buffer grows as the payload arrives, so a header alone never commits us to a
    // large allocation; it ends at exactly len bytes (1 for an empty frame).
    uint32_t cap = len == 0 ? 1 : (len < first_payload_chunk ? len : first_payload_chunk);
    auto* payload = static_cast<uint8_t*>(malloc(cap));
    if (!payload) break;
    const int64_t payload_deadline = now_ms() + read_all_deadline_ms;
    uint32_t got = 0;
    bool ok = true;
    while (got < len) {
      if (got == cap) {
        const uint32_t next = cap > len / 2 ? len : cap * 2;
        auto* grown = static_cast<uint8_t*>(realloc(payload, next));
        if (!grown) {
          ok = false;
          break;
        }
        payload = grown;
        cap = next;
      }
      if (!posix_read_all(fd, payload + got, cap - got, payload_deadline)) {
        ok = false;
        break;
      }
      got = cap;
    }
    if (!ok) {
      free(payload);
      break;
    }
    *buf = payload;
    result = int(len);
    break;
  }
  release_io(conn);
  return result;
}

int64_t mox_ipc_write_some(mox_ipc_conn* conn, const void* data, size_t len) {
  if (!conn || (len > 0 && !data)) return -1;
  const int fd = acquire_io(conn);
  if (fd < 0) return -1;
  int64_t result = 0;
  while (len > 0) {
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      result = n;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) result = -1;
    break;
  }
  release_io(conn);
  return result;
}

int64_t mox_ipc_read_some(mox_ipc_conn* conn, void* buf, size_t cap) {
  if (!conn || !buf || cap == 0) return -1;
  const int fd = acquire_io(conn);
  if (fd < 0) return -1;
  int64_t result = -1;
  for (;;) {
    const ssize_t n = recv(fd, buf, cap, MSG_DONTWAIT);
    if (n > 0) {
      result = n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      result = 0;
    }
    break;
  }
  release_io(conn);
  return result;
}

}  // extern "C"

// ---- Shm_chan

static_assert(sizeof(mox_shm_input_ev_t) == 32);
static_assert(offsetof(mox_shm_chan_mem_t, gpu_cache_epoch) == 8);
static_assert(offsetof(mox_shm_chan_mem_t, closed) == 16);
static_assert(offsetof(mox_shm_chan_mem_t, published_seq) == 32);
static_assert(offsetof(mox_shm_chan_mem_t, acked_ring) == 40);
static_assert(offsetof(mox_shm_chan_mem_t, slot_len) == 72);
static_assert(offsetof(mox_shm_chan_mem_t, slot_h) == 96);
static_assert(offsetof(mox_shm_chan_mem_t, in_write_pos) == 112);
static_assert(offsetof(mox_shm_chan_mem_t, input_ring) == 128);
static_assert(offsetof(mox_shm_chan_mem_t, slots) == 8320);
static_assert(sizeof(mox_shm_chan_mem_t) == MOX_SHM_SEGMENT_BYTES);

struct mox_shm_chan {
  int is_owner = 0;
  int close_delivered = 0;
  uint32_t ack_slot = 0;
  char name[128] = {};
  mox_shm_chan_mem_t* mem = nullptr;
  uint64_t last_seen_seq = 0;
  int fd = -1;
};

namespace {

// "MOXGAME3" read as a little-endian u64, so that it can be stored and loaded atomically.
constexpr uint64_t shm_magic = 0x33454D4147584F4Dull;
constexpr size_t shm_header_zeroed = 1024;
constexpr uint64_t epoch_mix = 0x9E3779B97F4A7C15ull;

std::atomic<uint32_t> g_shm_seq{0};

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free,
              "the segment's counters are shared between processes and must be lock-free");

// The segment is shared with another process: every counter access goes through an atomic
// reference with the ordering the protocol needs.
template <class T>
std::atomic_ref<T> at(T& field) {
  return std::atomic_ref<T>(field);
}

void unmap_and_free(mox_shm_chan* ch) {
  if (ch->mem) munmap(ch->mem, MOX_SHM_SEGMENT_BYTES);
  ch->mem = nullptr;
  if (ch->fd >= 0) close(ch->fd);
  ch->fd = -1;
  delete ch;
}

void clear_hold(mox_shm_chan_mem_t* m) { at(m->hold_slot).store(MOX_SHM_NO_SLOT, std::memory_order_release); }

}  // namespace

extern "C" {

mox_shm_chan* mox_shm_chan_create(char* name_out, size_t cap) {
  auto* ch = new (std::nothrow) mox_shm_chan;
  if (!ch) return nullptr;
  ch->is_owner = 1;
  uint32_t seq = g_shm_seq.fetch_add(1) + 1;
  const pid_t pid = getpid();
  char dir[MOX_RUNTIME_DIR_CAP];
  if (mox_runtime_dir(dir) != 0) {
    delete ch;
    return nullptr;
  }
  int fd = -1;
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    snprintf(ch->name, sizeof ch->name, "%s/m-%u-%u.bin", dir, unsigned(pid), unsigned(seq));
    fd = open(ch->name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    seq = g_shm_seq.fetch_add(1) + 1;
  }
  if (fd < 0) {
    delete ch;
    return nullptr;
  }
  ch->fd = fd;
  void* p = MAP_FAILED;
  if (ftruncate(fd, off_t(MOX_SHM_SEGMENT_BYTES)) == 0)
    p = mmap(nullptr, MOX_SHM_SEGMENT_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    unlink(ch->name);
    unmap_and_free(ch);
    return nullptr;
  }
  auto* m = static_cast<mox_shm_chan_mem_t*>(p);
  ch->mem = m;
  memset(m, 0, shm_header_zeroed);
  uint64_t epoch = ((uint64_t(uint32_t(pid)) << 32) ^ epoch_mix) + seq;
  m->gpu_cache_epoch = epoch ? epoch : 1;
  m->published_slot = MOX_SHM_NO_SLOT;
  m->hold_slot = MOX_SHM_NO_SLOT;
  m->track_ack = 1;
  // The magic goes last: an opener that sees it sees a ready header.
  at(m->magic).store(shm_magic, std::memory_order_release);
  if (name_out && cap) {
    const size_t n = strnlen(ch->name, sizeof ch->name);
    const size_t k = n < cap - 1 ? n : cap - 1;
    memcpy(name_out, ch->name, k);
    name_out[k] = '\0';
  }
  return ch;
}

mox_shm_chan* mox_shm_chan_open(const char* name) {
  if (!name || !name[0]) return nullptr;
  auto* ch = new (std::nothrow) mox_shm_chan;
  if (!ch) return nullptr;
  const size_t n = strnlen(name, sizeof ch->name - 1);
  memcpy(ch->name, name, n);
  ch->name[n] = '\0';
  ch->fd = open(ch->name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  if (ch->fd < 0 || fstat(ch->fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) < MOX_SHM_SEGMENT_BYTES) {
    unmap_and_free(ch);
    return nullptr;
  }
  void* p = mmap(nullptr, MOX_SHM_SEGMENT_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, ch->fd, 0);
  if (p == MAP_FAILED) {
    unmap_and_free(ch);
    return nullptr;
  }
  ch->mem = static_cast<mox_shm_chan_mem_t*>(p);
  if (at(ch->mem->magic).load(std::memory_order_acquire) != shm_magic) {
    unmap_and_free(ch);
    return nullptr;
  }
  return ch;
}

void mox_shm_chan_close(mox_shm_chan* ch) {
  if (!ch) return;
  if (ch->mem && ch->is_owner) at(ch->mem->closed).store(1, std::memory_order_release);
  const bool remove = ch->is_owner && ch->name[0];
  char name[sizeof ch->name];
  memcpy(name, ch->name, sizeof name);
  unmap_and_free(ch);
  if (remove) unlink(name);
}

uint64_t mox_shm_chan_epoch(const mox_shm_chan* ch) {
  return ch && ch->mem ? at(ch->mem->gpu_cache_epoch).load(std::memory_order_acquire) : 0;
}

uint64_t mox_shm_chan_published_seq(const mox_shm_chan* ch) {
  return ch && ch->mem ? at(ch->mem->published_seq).load(std::memory_order_acquire) : 0;
}

uint64_t mox_shm_chan_last_seen_seq(const mox_shm_chan* ch) { return ch ? ch->last_seen_seq : 0; }

int mox_shm_chan_seq_acked(const mox_shm_chan* ch, uint64_t seq) {
  if (!ch || !ch->mem || seq == 0) return 0;
  for (uint64_t& e : ch->mem->acked_ring)
    if (at(e).load(std::memory_order_acquire) == seq) return 1;
  return 0;
}

void mox_shm_chan_ack_seq(mox_shm_chan* ch, uint64_t seq) {
  if (!ch || !ch->mem || seq == 0) return;
  if (at(ch->mem->track_ack).load(std::memory_order_acquire) == 0) return;
  at(ch->mem->acked_ring[ch->ack_slot % 4]).store(seq, std::memory_order_release);
  ++ch->ack_slot;
}

void mox_shm_chan_ack_last_seen(mox_shm_chan* ch) {
  if (ch) mox_shm_chan_ack_seq(ch, ch->last_seen_seq);
}

void mox_shm_chan_bump_epoch(mox_shm_chan* ch) {
  if (!ch || !ch->mem) return;
  mox_shm_chan_mem_t* m = ch->mem;
  const uint64_t e = at(m->gpu_cache_epoch).load(std::memory_order_acquire);
  for (uint64_t& a : m->acked_ring) at(a).store(0, std::memory_order_release);
  at(m->gpu_cache_epoch).store(e == UINT64_MAX ? 1 : e + 1, std::memory_order_release);
}

void mox_shm_chan_set_track_ack(mox_shm_chan* ch, int flag) {
  if (ch && ch->mem) at(ch->mem->track_ack).store(flag ? 1 : 0, std::memory_order_release);
}

int mox_shm_chan_publish_frame(mox_shm_chan* ch, uint32_t width, uint32_t height, const void* data, uint32_t len) {
  if (!ch || !ch->mem || !data || len > MOX_SHM_SLOT_BYTES) return -1;
  mox_shm_chan_mem_t* m = ch->mem;
  if (at(m->closed).load(std::memory_order_acquire)) return -2;
  // Paired with the consumer's fence between storing hold_slot and re-reading
  // published_slot: either we see its hold, or it sees that the slot was replaced.
  const uint32_t published = at(m->published_slot).load(std::memory_order_acquire);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint32_t held = at(m->hold_slot).load(std::memory_order_acquire);
  uint32_t slot = 0;
  while (slot == published || slot == held) ++slot;
  memcpy(m->slots[slot], data, len);
  at(m->slot_len[slot]).store(len, std::memory_order_relaxed);
  at(m->slot_w[slot]).store(width, std::memory_order_relaxed);
  at(m->slot_h[slot]).store(height, std::memory_order_relaxed);
  const uint64_t seq = at(m->published_seq).load(std::memory_order_relaxed);
  at(m->published_slot).store(slot, std::memory_order_release);
  at(m->published_seq).store(seq + 1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return 0;
}

int mox_shm_chan_acquire_view(mox_shm_chan* ch, uint32_t* width, uint32_t* height, const uint8_t** data,
                              uint32_t* len) {
  if (!ch || !ch->mem || !data || !len) return -1;
  mox_shm_chan_mem_t* m = ch->mem;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t seq = at(m->published_seq).load(std::memory_order_acquire);
    if (seq == 0 || seq == ch->last_seen_seq) {
      clear_hold(m);
      return 0;
    }
    const uint32_t slot = at(m->published_slot).load(std::memory_order_acquire);
    if (slot >= MOX_SHM_SLOTS) {
      clear_hold(m);
      return 0;
    }
    at(m->hold_slot).store(slot, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (at(m->published_slot).load(std::memory_order_acquire) != slot ||
        at(m->published_seq).load(std::memory_order_acquire) != seq)
      continue;
    const uint32_t n = at(m->slot_len[slot]).load(std::memory_order_relaxed);
    if (n > MOX_SHM_SLOT_BYTES) {
      clear_hold(m);
      return -1;
    }
    if (width) *width = at(m->slot_w[slot]).load(std::memory_order_relaxed);
    if (height) *height = at(m->slot_h[slot]).load(std::memory_order_relaxed);
    *data = m->slots[slot];
    *len = n;
    ch->last_seen_seq = seq;
    return 1;
  }
  clear_hold(m);
  return 0;
}

void mox_shm_chan_release_view(mox_shm_chan* ch) {
  if (ch && ch->mem) clear_hold(ch->mem);
}

int mox_shm_chan_push_input(mox_shm_chan* ch, const mox_shm_input_ev_t* ev) {
  if (!ch || !ch->mem || !ev) return -1;
  mox_shm_chan_mem_t* m = ch->mem;
  const uint64_t w = at(m->in_write_pos).load(std::memory_order_relaxed);
  const uint64_t r = at(m->in_read_pos).load(std::memory_order_acquire);
  if (w - r >= MOX_SHM_RING_EVENTS) return 0;
  memcpy(&m->input_ring[w % MOX_SHM_RING_EVENTS], ev, sizeof *ev);
  at(m->in_write_pos).store(w + 1, std::memory_order_release);
  return 1;
}

int mox_shm_chan_poll_input(mox_shm_chan* ch, mox_shm_input_ev_t* ev) {
  if (!ch || !ch->mem || !ev) return -1;
  mox_shm_chan_mem_t* m = ch->mem;
  if (at(m->closed).load(std::memory_order_acquire)) {
    if (ch->close_delivered) return 0;
    ch->close_delivered = 1;
    *ev = mox_shm_input_ev_t{MOX_SHM_EV_CLOSE, 0, 0, 0, 0, 0, 0, 0};
    return 1;
  }
  const uint64_t r = at(m->in_read_pos).load(std::memory_order_relaxed);
  const uint64_t w = at(m->in_write_pos).load(std::memory_order_acquire);
  if (r == w) return 0;
  memcpy(ev, &m->input_ring[r % MOX_SHM_RING_EVENTS], sizeof *ev);
  at(m->in_read_pos).store(r + 1, std::memory_order_release);
  if (ev->kind == MOX_SHM_EV_CLOSE) ch->close_delivered = 1;
  return 1;
}

}  // extern "C"
