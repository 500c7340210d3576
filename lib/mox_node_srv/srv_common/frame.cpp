/*
 * Carries frames, a four-byte length followed by the payload, over fiber streams and over plain
 * descriptors, and holds a few helpers for descriptors and child status. Both readers take the
 * length apart with frame_length and refuse one above max_frame_payload before asking for the
 * body. The descriptor functions turn an optional timeout into one absolute deadline, then poll
 * before every read or write; without a timeout they go straight to the call.
 */
#include "mox_node_srv/srv_common/frame.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>

#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_native_core/native_core.hpp"
#include "mox_node_srv/srv_common/clock.hpp"

namespace Srv_common {

namespace {

constexpr std::size_t fd_read_chunk = 65536;

Io_error io_error_of(const Fiber::Flow_error& e, const char* call) {
  if (e.end_of_stream()) return End_of_stream{};
  return Sys_error{e.code, call};
}

}  // namespace

// The header must hold at least four bytes, lowest first: 05 01 00 00 is 5 + 256 = 261. The casts
// to unsigned char keep a byte such as 0xff from being sign-extended over the higher ones.
std::uint32_t frame_length(std::string_view header) {
  auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 24;
  // The top bit is dropped, so 0x80000005 reads as 5 and the result fits in a signed 32-bit
  // number.
  return v & 0x7fffffffu;
}

std::optional<Read<std::int64_t>> rd_i32(std::string_view b, std::size_t off) {
  auto r = Mox_proto::rd_i32(b, off);
  if (!r) return std::nullopt;
  return Read<std::int64_t>{r->value, r->next};
}

std::string frame_bytes(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  add_u32(out, static_cast<std::int64_t>(payload.size() & 0xffffffffu));
  out.append(payload);
  return out;
}

// The payload is taken by value, so the task owns its bytes even if it runs after the caller's
// buffer has gone.
Fiber::Task<std::expected<void, Io_error>> write_frame(Fiber::Stream& sink, std::string payload) {
  std::string bytes = frame_bytes(payload);
  auto r = co_await sink.write(bytes);
  if (!r) co_return std::unexpected(io_error_of(r.error(), "write"));
  co_return std::expected<void, Io_error>{};
}

Fiber::Task<std::expected<std::string, Io_error>> read_frame(Fiber::Buf_reader& reader) {
  auto header = co_await reader.read_exact(4);
  if (!header) co_return std::unexpected(io_error_of(header.error(), "read"));
  std::uint32_t n = frame_length(*header);
  // The body is left unread, so the stream now stands inside a frame and the next four bytes would
  // not be a header.
  if (n > max_frame_payload) co_return std::unexpected(End_of_stream{});
  auto body = co_await reader.read_exact(n);
  if (!body) co_return std::unexpected(io_error_of(body.error(), "read"));
  co_return std::move(*body);
}

// With the signal ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
// the process. The setting holds for the whole process and passes through exec to programs it
// starts.
void ignore_sigpipe_once() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<double> deadline_of_timeout(std::optional<int> timeout_ms) {
  if (!timeout_ms) return std::nullopt;
  // Zero and negative timeouts are raised to 1 ms; 250 gives a deadline 0.25 seconds from now. No
  // timeout gives no deadline, which callers take as waiting without limit.
  return wall_now() + std::max(*timeout_ms, 1) / 1000.0;
}

Mox_native_core::Poll_result poll_fd_deadline(bool want_write, double deadline, int fd) {
  for (;;) {
    // Fractions are cut off, so less than a whole millisecond left counts as a timeout.
    const double remaining = std::trunc((deadline - wall_now()) * 1000.0);
    if (remaining <= 0) return Mox_native_core::Poll_result::Timeout;
    // The cap keeps the wait within an int. A deadline further away is reached in several rounds,
    // because a poll that times out early goes back to the loop.
    const int ms = remaining > 2'000'000'000.0 ? 2'000'000'000 : static_cast<int>(remaining);
    if (auto r = Mox_native_core::poll_fd(fd, want_write, ms); r != Mox_native_core::Poll_result::Timeout) return r;
  }
}

// A timeout and a failed poll both come out as End_of_stream, so the caller cannot tell them from
// a peer that closed.
std::expected<void, Io_error> wait_fd_deadline(bool want_write, double deadline, int fd) {
  if (poll_fd_deadline(want_write, deadline, fd) == Mox_native_core::Poll_result::Ready) return {};
  return std::unexpected(End_of_stream{});
}

std::expected<std::string, Io_error> read_exact_fd(std::optional<int> timeout_ms, int fd, std::size_t n) {
  // One deadline covers the whole read, however many pieces the bytes arrive in.
  std::optional<double> deadline = deadline_of_timeout(timeout_ms);
  std::string out;
  // The room grows with the bytes that arrive (n may come from the peer), and reads land in it
  // directly.
  std::size_t room = std::min(n, fd_read_chunk);
  while (out.size() < n) {
    if (deadline)
      if (auto w = wait_fd_deadline(false, *deadline, fd); !w) return std::unexpected(w.error());
    // For n = 200000 the room goes 65536, 131072, 200000. The cap at n also keeps the read from
    // taking bytes of the next frame.
    if (out.size() == room) room = std::min(n, room * 2);
    const std::size_t have = out.size();
    ssize_t got = 0;
    out.resize_and_overwrite(room, [&](char* p, std::size_t cap) {
      got = ::read(fd, p + have, cap - have);
      // A failed read adds nothing, so the string keeps the length it had and the loop can try
      // again.
      return have + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // Trying again makes sense with a deadline, as the next round waits in poll first. Without
      // one the loop would spin, so the error is returned.
      if ((err == EAGAIN || err == EWOULDBLOCK) && deadline) continue;
      return std::unexpected(Sys_error{err, "read"});
    }
    // The peer closed before n bytes came; the part that did arrive is dropped.
    if (got == 0) return std::unexpected(End_of_stream{});
  }
  return out;
}

std::expected<void, Io_error> write_all_fd(std::optional<int> timeout_ms, int fd, std::string_view bytes) {
  std::optional<double> deadline = deadline_of_timeout(timeout_ms);
  while (!bytes.empty()) {
    if (deadline)
      if (auto w = wait_fd_deadline(true, *deadline, fd); !w) return std::unexpected(w.error());
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && deadline) continue;
      return std::unexpected(Sys_error{err, "write"});
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, Io_error> write_frame_fd(std::optional<int> timeout_ms, int fd, std::string_view payload) {
  return write_frame_parts_fd(timeout_ms, fd, payload, {});
}

std::expected<void, Io_error> write_frame_parts_fd(std::optional<int> timeout_ms, int fd, std::string_view head,
                                                   std::string_view body) {
  // A small frame is joined: one buffer costs less than a gathered write of three.
  if (head.size() + body.size() <= fd_read_chunk) {
    std::string bytes;
    bytes.reserve(4 + head.size() + body.size());
    add_u32(bytes, static_cast<std::int64_t>((head.size() + body.size()) & 0xffffffffu));
    bytes.append(head);
    bytes.append(body);
    return write_all_fd(timeout_ms, fd, bytes);
  }
  // A larger frame goes out with writev straight from the caller's memory, which saves copying the
  // payload. The views in parts shrink as bytes leave, and first moves past those that are used
  // up.
  std::string len;
  add_u32(len, static_cast<std::int64_t>((head.size() + body.size()) & 0xffffffffu));
  std::optional<double> deadline = deadline_of_timeout(timeout_ms);
  std::string_view parts[3] = {len, head, body};
  std::size_t first = 0;
  while (first < 3) {
    if (parts[first].empty()) {
      ++first;
      continue;
    }
    if (deadline)
      if (auto w = wait_fd_deadline(true, *deadline, fd); !w) return std::unexpected(w.error());
    iovec iov[3];
    int n = 0;
    for (std::size_t i = first; i < 3; ++i)
      iov[n++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    ssize_t put = ::writev(fd, iov, n);
    if (put < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && deadline) continue;
      return std::unexpected(Sys_error{err, "write"});
    }
    auto left = static_cast<std::size_t>(put);
    // writev may stop anywhere, even inside a part. With 4 bytes of length, 10 of head and a long
    // body, a result of 20 uses up the first two and takes 6 off the body.
    for (std::size_t i = first; i < 3 && left > 0; ++i) {
      const std::size_t k = std::min(left, parts[i].size());
      parts[i].remove_prefix(k);
      left -= k;
    }
  }
  return {};
}

std::expected<std::string, Io_error> read_frame_fd(std::optional<int> timeout_ms, int fd) {
  auto header = read_exact_fd(timeout_ms, fd, 4);
  if (!header) return std::unexpected(header.error());
  std::uint32_t n = frame_length(*header);
  if (n > max_frame_payload) return std::unexpected(End_of_stream{});
  // The body gets a fresh deadline from the same timeout, so a whole frame may take up to about
  // twice that time.
  return read_exact_fd(timeout_ms, fd, n);
}

void close_fd_noerr(int fd) { (void)::close(fd); }

// Gives the process id with its raw wait status, which exit_code_of_status can turn into a number.
std::expected<std::pair<pid_t, int>, Sys_error> waitpid_nointr(pid_t pid) {
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, 0);
    if (r >= 0) return std::pair{r, status};
    if (errno != EINTR) return std::unexpected(Sys_error{errno, "waitpid"});
  }
}

// Follows the shell's convention of 128 plus the signal number: a child killed by SIGKILL, signal
// 9, gives 137, while a normal exit keeps its own code.
int exit_code_of_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WIFSTOPPED(status)) return 128 + WSTOPSIG(status);
  return 128;
}

}  // namespace Srv_common
