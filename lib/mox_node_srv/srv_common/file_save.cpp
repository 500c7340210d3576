#include "mox_node_srv/srv_common/file_save.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Srv_common {

namespace {

using detail::sys_message;
using Mox_native_core::Fd;

bool may(const std::string& path, int what) { return ::faccessat(AT_FDCWD, path.c_str(), what, AT_EACCESS) == 0; }

}  // namespace

Save_way choose_save_way(const Save_facts& f) {
  if (!f.exists) return Save_way::Replace;
  if (!f.regular) return Save_way::Not_regular;
  if (!f.writable) return Save_way::Read_only;
  return f.owned && f.single_link && f.dir_writable ? Save_way::Replace : Save_way::In_place;
}

Save_facts save_facts_of(const std::string& path) {
  Save_facts f;
  const std::string dir = detail::dirname(path);
  f.dir_writable = may(dir, W_OK | X_OK);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.regular = S_ISREG(st.st_mode);
  f.writable = may(path, W_OK);
  f.single_link = st.st_nlink == 1;
  // A new file takes the directory's group where the directory says so, else the process's.
  struct stat ds{};
  const bool dir_group = ::stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_ISGID) != 0;
  const gid_t new_group = dir_group ? ds.st_gid : ::getegid();
  f.owned = st.st_uid == ::geteuid() && st.st_gid == new_group;
  return f;
}

std::expected<void, File_error> write_file_in_place(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(File_error{sys_message(path, errno)});
  const auto len = static_cast<off_t>(data.size());
#if defined(__linux__)
  // Only room is taken: neither the size nor a byte changes. A file system without the call is
  // written as it is.
  if (len > 0 && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, len) != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
    return std::unexpected(File_error{sys_message(path, errno)});
#endif
  errno = 0;
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 || !detail::write_all(fd.get(), data) || ::ftruncate(fd.get(), len) != 0 ||
      ::fsync(fd.get()) != 0)
    return std::unexpected(File_error{sys_message(path, errno ? errno : EIO)});
  if (fd.close_now() != 0) return std::unexpected(File_error{sys_message(path, errno)});
  return {};
}

}  // namespace Srv_common
