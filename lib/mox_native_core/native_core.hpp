#pragma once
// The small process services and digests of the native services layer.

#include <string>
#include <string_view>
#include <utility>

namespace Mox_native_core {

// The 32-byte BLAKE3 digest of all the bytes.
std::string blake3_string(std::string_view bytes);
// The digest of bytes[offset, offset + length); a negative offset or length, or a slice
// past the end, throws std::invalid_argument.
std::string blake3_bigstring(std::string_view bytes, long long offset, long long length);

// (operating system, architecture) this program was built for.
std::pair<std::string, std::string> host_os_arch();

// Leaves the controlling terminal and process group and ignores SIGHUP and SIGPIPE. The
// caller was already started as a process of its own: no fork, no chdir, no closing.
void detach_daemon();

// Descriptors are plain numbers here; the pair names the hand-over points, such as adopting the
// descriptors inherited across an in-place executable hand-off.
constexpr int fd_to_int(int fd) { return fd; }
constexpr int int_to_fd(int n) { return n; }

enum class Poll_result { Ready, Timeout, Error };

// Waits for one descriptor to become readable (or writable) for at most timeout_ms
// (negative: no limit). A signal counts as a time-out; a hang-up while waiting to read is
// Ready, so the next read sees the end of the stream.
Poll_result poll_fd(int fd, bool want_write, int timeout_ms);

}  // namespace Mox_native_core
