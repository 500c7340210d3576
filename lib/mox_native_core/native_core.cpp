/*
 * Offers independent helpers that share no state: hashing, the build platform, detaching from a
 * terminal and waiting on one descriptor.
 */
#include "mox_native_core/native_core.hpp"

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "mox_blake3/mox_blake3.hpp"

namespace Mox_native_core {

std::string blake3_string(std::string_view bytes) {
  std::string out(32, '\0');
  mox_blake3_hash(bytes.data(), bytes.size(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string blake3_bigstring(std::string_view bytes, long long offset, long long length) {
  // Subtracting avoids the overflow that offset + length could have: with 10 bytes and offset 8, a
  // length of 3 exceeds the 2 left and throws.
  if (offset < 0 || length < 0 || static_cast<unsigned long long>(offset) > bytes.size() ||
      static_cast<unsigned long long>(length) > bytes.size() - static_cast<size_t>(offset))
    throw std::invalid_argument("Mox_native_core.blake3_bigstring: slice out of bounds");
  return blake3_string(bytes.substr(size_t(offset), size_t(length)));
}

std::pair<std::string, std::string> host_os_arch() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "macos";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  std::string arch = "x86_64";
#elif defined(__aarch64__)
  std::string arch = "aarch64";
#else
  std::string arch = "unknown";
#endif
  return {os, arch};
}

// setsid fails for a process group leader; that result is ignored.
void detach_daemon() {
  (void)setsid();
  signal(SIGHUP, SIG_IGN);
  // Writing to a closed pipe or socket now fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

Poll_result poll_fd(int fd, bool want_write, int timeout_ms) {
  // poll skips negative descriptors, so without this test a call with no limit would wait forever.
  if (fd < 0) return Poll_result::Error;
  pollfd p{fd, short(want_write ? POLLOUT : POLLIN), 0};
  const int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (r < 0) return errno == EINTR ? Poll_result::Timeout : Poll_result::Error;
  if (r == 0) return Poll_result::Timeout;
  short bad = POLLERR | POLLNVAL;
  // After a hang-up nothing more can be written, while a reader may still have buffered data to
  // take.
  if (want_write) bad |= POLLHUP;
  return (p.revents & bad) ? Poll_result::Error : Poll_result::Ready;
}

}  // namespace Mox_native_core
