#pragma once
// Copying files and trees between hosts: the file operations of one host (FsOps) and the copy
// engine over two of them. A file lands under a temporary name and is renamed into place once
// whole, so a cancelled or failed copy never leaves a partial target file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace File_transfer {

struct Stat {
  bool is_dir = false;
  std::int64_t size = 0;
  std::uint32_t mode = 0644;
};

struct Entry {
  std::string name;
  bool is_dir = false;
};

template <class T>
using Result = std::expected<T, std::string>;

// One host's files. Paths are the host's own (absolute, or relative to its root).
struct FsOps {
  std::string label;
  std::function<Result<std::optional<Stat>>(const std::string& path)> stat;  // nothing: no such file
  std::function<Result<std::vector<Entry>>(const std::string& path)> list_dir;
  std::function<Result<bool>(const std::string& path)> make_dir;  // true when it was created
  std::function<Result<std::string>(const std::string& path, std::int64_t offset, std::int64_t max)> read_at;
  // A write goes to a temporary file named by the token until finish_write commits or drops it.
  std::function<Result<std::string>(const std::string& path)> begin_write;
  std::function<Result<void>(const std::string& token, std::string_view data)> write_more;
  std::function<Result<void>(const std::string& token, const std::string& path, std::optional<std::uint32_t> mode,
                             bool commit)>
      finish_write;
  std::function<void()> close;
};

FsOps local_ops(std::string label, std::string root);
// For a host whose file service this build cannot reach: every operation answers the message.
FsOps unavailable_ops(std::string label, std::string message);

namespace Status {
struct Running {
  bool operator==(const Running&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace Status
using CopyStatus = std::variant<Status::Running, Status::Done, Status::Cancelled, Status::Error>;

struct CopyProgress {
  std::string phase = "scanning";
  std::int64_t total_files = 0;
  std::int64_t done_files = 0;
  std::int64_t skipped_files = 0;
  std::int64_t total_bytes = 0;
  std::int64_t done_bytes = 0;
  std::int64_t dirs_created = 0;
  std::string current_path;
  CopyStatus status = Status::Running{};
};

struct CopyOptions {
  bool overwrite = true;
  bool preserve_mode = true;
  std::vector<std::string> exclude;  // shell patterns matched against each name
};

inline constexpr std::int64_t chunk_bytes = 1 << 20;

// Copies each source (a file or a tree) to the destination: into it when it ends in "/" or is a
// directory, else (one source) onto that path. The cancel flag is read between chunks.
Result<CopyProgress> copy_many(const std::atomic<bool>& cancel, const std::function<void(const CopyProgress&)>& on_progress,
                               const CopyOptions& opts, const FsOps& src, const std::vector<std::string>& src_paths,
                               const FsOps& dst, const std::string& dst_path);

}  // namespace File_transfer
