/*
 * Decides how a save should write a file, writes it in place where a replacement would change more
 * than its content, and clears away temporaries of writers that died. save_facts_of asks the file
 * system, and choose_save_way turns those facts into a way without touching the disk. The two
 * removal functions share one test: the name must have the form of temp_name_for, and its process
 * must be gone.
 */
#include "mox_node_srv/srv_common/file_save.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Srv_common {

namespace {

using detail::sys_message;
using Mox_native_core::Fd;

// AT_EACCESS checks with the effective ids, which are the ones a later open is judged by; plain
// access would use the real ids.
bool may(const std::string& path, int what) { return ::faccessat(AT_FDCWD, path.c_str(), what, AT_EACCESS) == 0; }

bool digits(std::string_view t) {
  // Eighteen digits fit in a long long, so std::stoll on an accepted text cannot overflow and
  // throw.
  return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string_view::npos;
}

// The base and writer's process id of a name "<base>.<pid>.<n>.tmp" (temp_name_for), or nothing.
std::optional<std::pair<std::string_view, long long>> temp_name_parts(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  // Read from the right, because the base may hold dots itself: a.b.txt.41.7.tmp gives the base
  // a.b.txt and process 41. Ruling out position 0 keeps n_dot - 1 below from wrapping round.
  const size_t n_dot = name.rfind('.');
  if (n_dot == std::string_view::npos || n_dot == 0 || !digits(name.substr(n_dot + 1))) return std::nullopt;
  const size_t pid_dot = name.rfind('.', n_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  const auto pid_text = name.substr(pid_dot + 1, n_dot - pid_dot - 1);
  if (!digits(pid_text)) return std::nullopt;
  return std::pair{name.substr(0, pid_dot), std::stoll(std::string(pid_text))};
}

// Removes the temporary file when its writer is dead and it is this user's plain file.
bool remove_if_writer_dead(const std::filesystem::path& p, long long pid) {
  // For kill, 0 and negative numbers mean process groups, and a number beyond pid_t would be
  // changed by the cast into another process's.
  if (pid <= 0 || pid == ::getpid() || pid > std::numeric_limits<pid_t>::max()) return false;
  // A process that runs, or that this one may not signal, may still be writing.
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::unlink(p.c_str()) == 0;
}

}  // namespace

Save_way choose_save_way(const Save_facts& f) {
  if (!f.exists) return Save_way::Replace;
  if (!f.regular) return Save_way::Not_regular;
  if (!f.writable) return Save_way::Read_only;
  // Replacement needs all three facts. A writable file with two hard links is written in place,
  // since a rename would leave the other name with the old content.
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
  // The group counts as well as the owner: a file of group 50 saved by a process of group 100, in
  // a directory without the set-group-ID bit, is not owned in this sense.
  f.owned = st.st_uid == ::geteuid() && st.st_gid == new_group;
  return f;
}

std::expected<void, File_error> write_file_in_place(const std::string& path, std::string_view data) {
  // Opened without O_TRUNC, so the old content is still there if taking room fails, and without
  // O_CREAT, so a missing file is an error.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(File_error{sys_message(path, errno)});
  const auto len = static_cast<off_t>(data.size());
#if defined(__linux__)
  // Only room is taken: neither the size nor a byte changes. A file system without the call is
  // written as it is.
  if (len > 0 && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, len) != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
    return std::unexpected(File_error{sys_message(path, errno)});
#endif
  // Cleared so that a step failing without setting errno is reported as EIO and not with a stale
  // reason.
  errno = 0;
  // The cut comes after the write and removes the old tail: 4 new bytes over 10 old ones leave 4.
  // fsync comes last so that it covers the new length too.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 || !detail::write_all(fd.get(), data) || ::ftruncate(fd.get(), len) != 0 ||
      ::fsync(fd.get()) != 0)
    return std::unexpected(File_error{sys_message(path, errno ? errno : EIO)});
  // Some file systems report a failed write as late as close, so its result counts.
  if (fd.close_now() != 0) return std::unexpected(File_error{sys_message(path, errno)});
  return {};
}

int remove_dead_temp_files_of(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const std::string base = p.filename().string();
  if (base.empty()) return 0;
  std::error_code ec;
  fs::directory_iterator it(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  if (ec) return 0;
  int removed = 0;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    auto parts = temp_name_parts(name);
    if (parts && parts->first == base && remove_if_writer_dead(e.path(), parts->second)) ++removed;
  }
  return removed;
}

int remove_dead_temp_files_under(const std::string& root, int max_entries) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  int removed = 0;
  // Directories count towards max_entries too, and an error while stepping ends the walk with what
  // was removed so far.
  for (int seen = 0; !ec && it != fs::recursive_directory_iterator() && seen < max_entries; it.increment(ec), ++seen) {
    const auto& e = *it;
    const std::string name = e.path().filename().string();
    std::error_code kind_ec;
    if (e.is_directory(kind_ec)) {
      // The .git directory is counted as an entry but not entered.
      if (name == ".git") it.disable_recursion_pending();
      continue;
    }
    auto parts = temp_name_parts(name);
    // Only a file's own temporary: its base is there beside it.
    if (!parts || !fs::exists(e.path().parent_path() / std::string(parts->first), kind_ec)) continue;
    if (remove_if_writer_dead(e.path(), parts->second)) ++removed;
  }
  return removed;
}

}  // namespace Srv_common
