#include "mox_node_srv/srv_common/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_node_srv/srv_common/text_util.hpp"

namespace Srv_common {

namespace {

using detail::sys_message;
using Mox_native_core::Fd;

// Temporary names tried before a write gives up when every one of them is taken.
constexpr int temp_name_attempts = 64;
// The stretch handed to the disk at a time. Small enough that the disk starts soon after the
// first bytes, large enough that starting it costs nothing next to the copy.
constexpr std::int64_t writeback_stretch = 1 << 20;

}  // namespace

Atomic_file::Atomic_file(std::string path, std::string tmp, Fd fd)
    : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}

Atomic_file::Atomic_file(Atomic_file&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::move(other.fd_)),
      written_(other.written_),
      flushed_(other.flushed_),
      open_(std::exchange(other.open_, false)) {}

Atomic_file::~Atomic_file() {
  if (!open_) return;
  fd_.reset();
  remove_noerr(tmp_);
}

std::expected<Atomic_file, File_error> Atomic_file::create(const std::string& path, int mode) {
  mkdir_p(detail::dirname(path), 0700);
  const mode_t perm = static_cast<mode_t>(sanitize_perm(mode));
  // A file or link planted at the predictable temporary name is never written through: the next
  // name is tried instead. Created with the final mode (narrowed by the umask, never wider), then
  // set to exactly that mode before the first byte.
  for (int attempt = 0;; ++attempt) {
    auto tmp = temp_name_for(path, static_cast<long>(::getpid()), next_temp_id());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.get() < 0) {
      if (errno != EEXIST || attempt + 1 >= temp_name_attempts)
        return std::unexpected(File_error{sys_message(tmp, errno)});
      continue;
    }
    (void)::fchmod(fd.get(), perm);  // a failure leaves the narrower umask-reduced mode
    return Atomic_file(path, std::move(tmp), std::move(fd));
  }
}

std::unexpected<File_error> Atomic_file::fail(int err) {
  fd_.reset();
  if (std::exchange(open_, false)) remove_noerr(tmp_);
  return std::unexpected(File_error{sys_message(tmp_, err)});
}

std::expected<void, File_error> Atomic_file::write(std::string_view data) {
  if (!open_ || !fd_) return std::unexpected(File_error{sys_message(tmp_, EBADF)});
  while (!data.empty()) {
    const auto room = static_cast<std::size_t>(writeback_stretch - (written_ - flushed_));
    const auto piece = data.substr(0, std::min(room, data.size()));
    errno = 0;
    if (!detail::write_all(fd_.get(), piece)) return fail(errno ? errno : EIO);
    written_ += static_cast<std::int64_t>(piece.size());
    data.remove_prefix(piece.size());
    if (written_ - flushed_ < writeback_stretch) continue;
#if defined(__linux__)
    // Only a start: the file system may decline it, and commit's sync is what makes it durable.
    (void)::sync_file_range(fd_.get(), flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
#endif
    flushed_ = written_;
  }
  return {};
}

std::expected<void, File_error> Atomic_file::commit() {
  if (!open_ || !fd_) return std::unexpected(File_error{sys_message(tmp_, EBADF)});
  if (::fsync(fd_.get()) != 0) return fail(errno);
  if (fd_.close_now() != 0) return fail(errno);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    open_ = false;
    remove_noerr(tmp_);
    return std::unexpected(File_error{sys_message(path_, err)});
  }
  open_ = false;
  return {};
}

}  // namespace Srv_common
