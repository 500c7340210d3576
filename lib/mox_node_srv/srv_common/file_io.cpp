/*
 * Reads files whole or hashes them piece by piece, creates directories, and replaces a file's
 * content through Atomic_file. The reads share read_retry, so a signal does not break them off,
 * and differ in how they report failure: an error text, an empty string or nothing. The one piece
 * of shared state is the temporary-name counter, which is atomic so that threads get different
 * numbers.
 */
#include "mox_node_srv/srv_common/file_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <format>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_native_core/fd.hpp"
#include "mox_blake3/mox_blake3.hpp"
#include "mox_proto/digest.hpp"
#include "mox_node_srv/srv_common/atomic_file.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Srv_common {

namespace {

using detail::sys_message;
using Mox_native_core::Fd;

constexpr std::size_t read_chunk = 65536;
constexpr std::size_t digest_read_chunk = 1 << 20;
constexpr std::size_t unknown_size_initial = 4096;
std::atomic<std::int64_t> temp_counter{0};

// May still return fewer bytes than asked for, so callers loop until they have enough or see 0,
// the end of the file.
ssize_t read_retry(int fd, char* buf, std::size_t n) {
  ssize_t r;
  do r = ::read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

// Size of a regular file, 0 for anything that has none (a pipe, a device).
std::int64_t size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

}  // namespace

std::expected<std::string, std::string> read_file_capped_res(const std::string& path, std::int64_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(sys_message(path, errno));
  std::int64_t size = size_of(fd.get());
  // Refuses a file known to be too long before reading it. The loop checks again, because a file
  // can grow after this point or report no size at all.
  if (size > max) return std::unexpected(std::format("file exceeds {}-byte limit ({} bytes)", max, size));
  std::string out;
  out.reserve(size == 0 ? unknown_size_initial : std::min<std::size_t>(static_cast<std::size_t>(size), read_chunk));
  std::string chunk(read_chunk, '\0');
  while (true) {
    // One byte past the cap is enough to tell that the file is too long.
    std::int64_t room = max - static_cast<std::int64_t>(out.size()) + 1;
    // With max 10 and 10 bytes already read, room is 1: a read of 0 then proves the end, while one
    // more byte leads to the error below.
    std::size_t want = static_cast<std::size_t>(std::clamp<std::int64_t>(room, 0, read_chunk));
    ssize_t n = read_retry(fd.get(), chunk.data(), want);
    if (n < 0) return std::unexpected(sys_message(path, errno));
    if (n == 0) return out;
    if (static_cast<std::int64_t>(out.size()) + n > max)
      return std::unexpected(std::format("file exceeds {}-byte limit", max));
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

std::optional<std::string> blake3_file_hex(std::optional<int> n, const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  Mox_blake3_stream stream;
  std::string chunk(digest_read_chunk, '\0');
  for (;;) {
    const ssize_t got = read_retry(fd.get(), chunk.data(), chunk.size());
    // An error part way gives nothing rather than the hash of the part read so far.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    stream.update(chunk.data(), static_cast<std::size_t>(got));
  }
  Mox_proto::Digest::Bytes bytes;
  stream.finish(bytes.data());
  std::string hex = Mox_proto::to_hex(Mox_proto::Digest(bytes));
  // n cuts the hex text, not the bytes: 12 keeps the first 12 digits. A negative n, or one past
  // the end, leaves the whole digest.
  if (n && *n >= 0 && static_cast<std::size_t>(*n) < hex.size()) hex.resize(static_cast<std::size_t>(*n));
  return hex;
}

std::string read_file_capped(const std::string& path, std::int64_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  std::size_t want = static_cast<std::size_t>(std::clamp<std::int64_t>(std::min(size_of(fd.get()), max), 0, max));
  std::string out(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = read_retry(fd.get(), out.data() + got, want - got);
    if (n < 0) return "";
    if (n == 0) break;  // shrank under us: give what there is
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> read_file_full(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // The size is only a first guess: pipes and /proc files report none, and a file may grow. The
  // reads fill the buffer themselves (no zeroing pass), and room for one byte past the guess
  // finds the end of a file that kept its size without growing, and so copying, the buffer.
  std::string out;
  // Lives outside the loop because each growth keeps the bytes read so far and goes on filling
  // after them.
  std::size_t got = 0;
  bool failed = false;
  // A file of 100 bytes gets room for 101: the reads bring 100, the next gives 0, and one pass is
  // enough. A pipe starts with room for 1 byte and goes on with 65537.
  for (std::size_t room = static_cast<std::size_t>(size_of(fd.get())) + 1;; room = got + read_chunk) {
    bool at_end = false;
    out.resize_and_overwrite(room, [&](char* p, std::size_t n) {
      while (got < n) {
        const ssize_t r = read_retry(fd.get(), p + got, n - got);
        if (r <= 0) {
          failed = r < 0;
          at_end = true;
          break;
        }
        got += static_cast<std::size_t>(r);
      }
      // The returned count becomes the string's length, so unused room does not show up in the
      // result.
      return got;
    });
    if (failed) return std::nullopt;
    if (at_end) return out;
  }
}

void remove_noerr(const std::string& path) { (void)::unlink(path.c_str()); }

void mkdir_p(const std::string& dir, int mode) {
  if (dir.empty() || dir == "." || dir == "/") return;
  struct stat st {};
  // Anything already at the path ends the recursion, even a plain file, since lstat does not look
  // at the kind.
  if (::lstat(dir.c_str(), &st) == 0) return;
  std::string parent = detail::dirname(dir);
  // Parents come first, as mkdir makes one level. The comparison stops the recursion should a path
  // be its own parent.
  if (parent != dir) mkdir_p(parent, mode);
  (void)::mkdir(dir.c_str(), static_cast<mode_t>(sanitize_perm(mode)));
}

std::int64_t next_temp_id() { return temp_counter.fetch_add(1); }

// temp_name_parts in file_save.cpp takes this form apart again to find what killed writers left,
// so the two must change together. For a.txt, process 41 and counter 0 it is a.txt.41.0.tmp.
std::string temp_name_for(const std::string& path, long pid, std::int64_t n) {
  return std::format("{}.{}.{}.tmp", path, pid, n);
}

std::expected<void, File_error> write_file_atomic(const std::string& path, std::string_view data, int mode) {
  auto f = Atomic_file::create(path, mode);
  if (!f) return std::unexpected(f.error());
  // A failed write returns before commit, the step that would put the new content at path.
  if (auto w = f->write(data); !w) return w;
  return f->commit();
}

}  // namespace Srv_common
