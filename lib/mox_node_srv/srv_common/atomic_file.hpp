#pragma once
// A file written beside its target under a temporary name and renamed over the target once it is
// whole and on disk: until then the target keeps its old content, whatever happens to the writer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"

namespace Srv_common {

class Atomic_file {
 public:
  // Creates "%s.%d.%d.tmp" (temp_name_for) beside path, exclusively, without following links and
  // with the final mode (sanitize_perm) from its first byte; the target's directory is made first.
  static std::expected<Atomic_file, File_error> create(const std::string& path, int mode = 0600);

  Atomic_file(Atomic_file&& other) noexcept;
  Atomic_file& operator=(Atomic_file&&) = delete;
  Atomic_file(const Atomic_file&) = delete;
  Atomic_file& operator=(const Atomic_file&) = delete;
  // A file never committed is removed: the target stays as it was.
  ~Atomic_file();

  // Appends data. The disk starts on each stretch as soon as it is written, while the rest is
  // still being copied in, so that the sync of commit finds little left to do.
  std::expected<void, File_error> write(std::string_view data);
  // Syncs the file, closes it and renames it over the target.
  std::expected<void, File_error> commit();

  const std::string& temp_path() const { return tmp_; }

 private:
  Atomic_file(std::string path, std::string tmp, Mox_native_core::Fd fd);
  std::unexpected<File_error> fail(int err);

  std::string path_;
  std::string tmp_;
  Mox_native_core::Fd fd_;
  std::int64_t written_ = 0;
  std::int64_t flushed_ = 0;  // the bytes whose writeback has been started
  bool open_ = true;          // the temporary file still exists and is ours to remove
};

}  // namespace Srv_common
