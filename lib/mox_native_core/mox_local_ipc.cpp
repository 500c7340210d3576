/*
 * Exchanges length-prefixed frames and raw bytes over Unix-domain stream sockets whose files lie
 * in a private per-user directory. Accepted and connected descriptors both end up in a
 * mox_ipc_conn and are non-blocking from then on, so waiting happens in poll, where a deadline can
 * bound it. Sends, receives and waits take an I/O reference first and release it at the end; a
 * shutdown from another thread wakes them, and the last one out closes the descriptor. No lock
 * orders two senders or two receivers on one connection, so callers must keep frames from
 * interleaving themselves.
 */
#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_native_core/mox_local_ipc_stream.hpp"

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

// With 59 bytes, "/mox" makes a directory path of 63. The longest socket name, "/s-" and ".sock"
// around two ten-digit numbers and a dash, adds 29, so 92 bytes and the NUL fit into
// socket_path_cap.
constexpr size_t xdg_max_len = 59;
constexpr size_t socket_path_cap = 104;
constexpr int socket_name_attempts = 16;
constexpr int listen_backlog = 32;
// Once a frame has begun, each of its header and payload must arrive within this time,
// whatever the caller's time-out: a stalled peer cannot hold a reader forever mid-frame.
constexpr int64_t read_all_deadline_ms = 3000;
// The payload buffer starts this small and doubles as bytes arrive, so a length word alone
// never commits the reader to a large allocation.
constexpr uint32_t first_payload_chunk = 64 * 1024;

std::atomic<uint32_t> g_ipc_seq{0};

// The monotonic clock keeps deadlines right when the wall clock is set forward or back.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Callers pass a positive remainder: a negative one would make poll wait without limit.
int poll_wait_of(int64_t left_ms) { return left_ms > INT_MAX ? INT_MAX : int(left_ms); }

bool set_nonblock_cloexec(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
  const int fdf = fcntl(fd, F_GETFD);
  return fdf >= 0 && fcntl(fd, F_SETFD, fdf | FD_CLOEXEC) == 0;
}

bool private_dir_ok(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == getuid(); }

// An existing entry is accepted at first and then judged by what it is. lstat reports a symbolic
// link as itself, so a link fails the directory test even when it points to a directory of ours.
bool make_private_dir(const char* path) {
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (lstat(path, &st) != 0 || !private_dir_ok(st)) return false;
  if ((st.st_mode & 0777) != 0700) {
    // An existing directory may have a wider mode. After narrowing it, the second lstat confirms
    // that the change took effect and that the path still names our directory.
    if (chmod(path, 0700) != 0) return false;
    if (lstat(path, &st) != 0 || !private_dir_ok(st) || (st.st_mode & 0777) != 0700) return false;
  }
  return true;
}

// Reads exactly len bytes before the deadline.
bool posix_read_all(int fd, uint8_t* dst, size_t len, int64_t deadline) {
  size_t got = 0;
  while (got < len) {
    // Reading comes before polling, so bytes that already wait cost no extra system call, and the
    // deadline is looked at only once the socket is empty.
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
      // POLLHUP is not a failure here: bytes sent before the peer hung up can still be read, and
      // the read after them returns 0.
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

// Two counts with separate jobs. io_refs keeps the descriptor open: it starts at 1 for the
// connection itself, and the first shutdown drops that one. obj_refs keeps the memory: one
// reference is the owner's, the other belongs to the I/O side and goes when io_refs reaches 0.
// Closing during a receive takes io_refs from 2 to 1 and obj_refs from 2 to 1; the receive's
// release then closes the descriptor and deletes the object.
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

// The object may be deleted by the time this returns, so a caller without a reference of its own
// must not touch it afterwards.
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
    // A count of 0 means the descriptor is closed or about to be. It must not rise again, or the
    // close and the drop of the object reference would run twice.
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

// Takes over fd in every outcome: on failure it is closed here, so callers must not close it after
// a null result.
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

// Sends the pieces in order, waiting while the socket is full until the time-out (negative:
// none). 0 when all went out, -1 otherwise.
int send_iov(mox_ipc_conn* conn, iovec* cur, int pieces, int32_t timeout_ms) {
  const int fd = acquire_io(conn);
  if (fd < 0) return -1;
  // A time-out of 0 gives a deadline of now, yet the first sendmsg still runs, because the
  // deadline is checked only after the socket reports that it is full.
  const bool has_deadline = timeout_ms >= 0;
  const int64_t deadline = has_deadline ? now_ms() + timeout_ms : 0;
  while (!conn->closing.load()) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = size_t(pieces);
    // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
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
    // Skips the pieces that went out whole and then trims the one cut short. With pieces of 4, 10
    // and 100 bytes and 20 sent, 16 and then 6 remain to account for, so the next pass starts 6
    // bytes into the third piece with 94 left. The caller's iovec array is changed on the way.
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

}  // namespace

extern "C" {

int mox_runtime_dir(char out[MOX_RUNTIME_DIR_CAP]) {
  char cand[3][MOX_RUNTIME_DIR_CAP + 16] = {};
  int n = 0;
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && strlen(xdg) <= xdg_max_len) snprintf(cand[n++], sizeof cand[0], "%s/mox", xdg);
  snprintf(cand[n++], sizeof cand[0], "/tmp/mox-%u", unsigned(getuid()));
  // A host (or a container) without a writable /tmp still has the shared-memory file system.
  snprintf(cand[n++], sizeof cand[0], "/dev/shm/mox-%u", unsigned(getuid()));
  // The first candidate that passes the checks wins, so the answer depends on the environment:
  // processes with different XDG_RUNTIME_DIR values can end up in different directories.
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
  for (int attempt = 0; attempt < socket_name_attempts && !bound; ++attempt) {
    const unsigned seq = g_ipc_seq.fetch_add(1) + 1;
    const int len = snprintf(srv->path, sizeof srv->path, "%s/s-%u-%u.sock", dir, unsigned(getpid()), seq);
    // A cut name would bind a different path from the one meant, so it is never used.
    if (len <= 0 || len > int(socket_path_cap) - 1) continue;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, srv->path, size_t(len) + 1);
    // A failed bind leaves the socket unbound, so the same descriptor can try the next name. A
    // file left behind by an earlier process with the same id just costs one attempt; it is not
    // removed.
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
    // The bind has already created the file, so from here on a failure must remove it too.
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

// Connections already accepted have descriptors of their own and go on working after this.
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

int mox_ipc_server_fd(const mox_ipc_server* srv) { return srv ? srv->fd : -1; }

mox_ipc_conn* mox_ipc_connect(const char* addr) {
  if (!addr || !addr[0]) return nullptr;
  // Looking one byte past the limit tells a path of exactly 107 bytes, which is allowed, from a
  // longer one.
  const size_t len = strnlen(addr, MOX_IPC_MAX_ADDR + 1);
  if (len > MOX_IPC_MAX_ADDR) return nullptr;
  // Without SOCK_NONBLOCK the connect can wait for room in the listener's queue; wrap_fd makes the
  // descriptor non-blocking afterwards.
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
  // Only the first caller gets past this line, so the connection's own I/O reference is dropped
  // once however often shutdown and close are called.
  if (conn->closing.exchange(1) != 0) return;
  // Shutting down rather than closing wakes threads blocked in poll without freeing the
  // descriptor number while they may still pass it to the kernel.
  const int fd = conn->fd.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  release_io(conn);
}

// Call it once per connection. Operations already under way finish on their own references, but no
// thread may start a new one with this pointer afterwards.
void mox_ipc_conn_close(mox_ipc_conn* conn) {
  if (!conn) return;
  mox_ipc_conn_shutdown(conn);
  drop_obj_ref(conn);
}

int mox_ipc_send_timeout(mox_ipc_conn* conn, const void* data, uint32_t len, int32_t timeout_ms) {
  return mox_ipc_send_parts_timeout(conn, data, len, nullptr, 0, timeout_ms);
}

int mox_ipc_send_parts_timeout(mox_ipc_conn* conn, const void* head, uint32_t head_len, const void* body,
                               uint32_t body_len, int32_t timeout_ms) {
  if (!conn || (head_len > 0 && !head) || (body_len > 0 && !body)) return -1;
  // The sum is formed in 64 bits, because two 32-bit lengths could wrap round and slip under the
  // frame limit.
  const uint64_t len = uint64_t(head_len) + body_len;
  if (len > MOX_IPC_MAX_FRAME) return -1;
  // The length goes out lowest byte first, whatever the host's byte order: 300 becomes 2C 01 00
  // 00. mox_ipc_recv puts it together the same way.
  uint8_t header[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
  iovec iov[3] = {{header, sizeof header}, {}, {}};
  int pieces = 1;
  if (head_len) iov[pieces++] = {const_cast<void*>(head), head_len};
  if (body_len) iov[pieces++] = {const_cast<void*>(body), body_len};
  return send_iov(conn, iov, pieces, timeout_ms);
}

int mox_ipc_send_bytes_timeout(mox_ipc_conn* conn, const void* data, size_t len, int32_t timeout_ms) {
  if (!conn || (len > 0 && !data)) return -1;
  // send_iov takes a sendmsg result of 0 as a failure, so an empty request has to succeed before
  // it gets there.
  if (len == 0) return 0;
  iovec iov[1] = {{const_cast<void*>(data), len}};
  return send_iov(conn, iov, 1, timeout_ms);
}

int mox_ipc_wait_readable(mox_ipc_conn* conn, int32_t timeout_ms) {
  if (!conn) return -1;
  const int fd = acquire_io(conn);
  if (fd < 0) return -1;
  int result = -1;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A shutdown on another thread also makes this poll return; the closing test below then gives
    // -1 instead of reporting input.
    const int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) result = 0;
    // A hung-up peer reads as the end of the stream, which the caller's next read then sees.
    else if (r > 0 && !(p.revents & (POLLERR | POLLNVAL)) && !conn->closing.load()) result = 1;
    break;
  }
  release_io(conn);
  return result;
}

// No I/O reference is taken, so the number is good only while the caller keeps the connection from
// being shut down.
int mox_ipc_conn_fd(mox_ipc_conn* conn) {
  if (!conn || conn->closing.load()) return -1;
  return conn->fd.load();
}

int mox_ipc_conn_peer_uid(mox_ipc_conn* conn, uint32_t* uid) {
  if (!conn || !uid) return -1;
  const int fd = acquire_io(conn);
  if (fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  const int r = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  release_io(conn);
  if (r != 0 || len != sizeof cred) return -1;
  *uid = uint32_t(cred.uid);
  return 0;
}

int mox_ipc_send(mox_ipc_conn* conn, const void* data, uint32_t len) {
  return mox_ipc_send_timeout(conn, data, len, MOX_IPC_SEND_TIMEOUT_MS);
}

int mox_ipc_recv(mox_ipc_conn* conn, uint8_t** buf, int32_t timeout_ms) {
  if (!buf) return -1;
  *buf = nullptr;
  if (!conn) return -1;
  const int fd = acquire_io(conn);
  if (fd < 0) return -1;
  // Only a positive time-out needs a deadline; 0 and negative values go to poll unchanged, where
  // they mean no wait and no limit.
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
    // POLLHUP is let through so that a last frame from a peer that has already hung up is still
    // received.
    if (p.revents & (POLLERR | POLLNVAL)) break;
    uint8_t header[4];
    // Failing from here on leaves the stream in the middle of a frame, so after -1 the connection
    // cannot be used for further frames.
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
        // Doubles until half the length is passed and then takes the exact length. For 200000
        // bytes the capacity goes 65536, 131072, 200000.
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
    // An empty frame also returns 0; the non-null *buf tells it from a time-out.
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
  // The result stays 0 for an empty request and for a full socket buffer. A short write is normal,
  // and the caller goes on from data plus the returned count.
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
  // Starting from -1 covers the end of the stream, where recv returns 0; the 0 returned to the
  // caller means that nothing is waiting yet.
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
