/*
 * Writes, reads and removes one-line secret files. The writer's mode 0600 satisfies the reader's
 * permission check, and the newline it adds is trimmed again on reading, along with any blanks at
 * the ends of the secret. Secret_file holds only a path: a move empties the source, so the removal
 * passes to the new holder.
 */
#include "mox_node_srv/srv_common/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "mox_native_core/fd.hpp"
#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"

namespace Srv_common {

namespace {

// A token is a short line; anything much longer is not one.
constexpr std::size_t secret_read_cap = 4096;

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blank = " \t\r\n";
  const auto b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

}  // namespace

std::optional<std::string> private_runtime_dir() {
  char dir[MOX_RUNTIME_DIR_CAP] = {};
  if (mox_runtime_dir(dir) != 0) return std::nullopt;
  return std::string(dir);
}

std::expected<void, std::string> write_secret_file(const std::string& path, std::string_view secret) {
  std::string line(secret);
  line.push_back('\n');
  auto w = write_file_atomic(path, line, 0600);
  if (!w) return std::unexpected(w.error().message);
  return {};
}

std::optional<std::string> read_secret_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then refuses it.
  Mox_native_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
  // Asks the open descriptor and not the path, so the file checked is the one read. Mode 0600
  // passes, 0640 does not.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  std::string buf(secret_read_cap, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  const std::string_view t = trimmed(std::string_view(buf).substr(0, got));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The file held so far is removed before the new path is taken; without the self test, a self-move
// would delete the file it still names.
Secret_file& Secret_file::operator=(Secret_file&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) remove_noerr(path_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

Secret_file::~Secret_file() {
  if (!path_.empty()) remove_noerr(path_);
}

}  // namespace Srv_common
