#pragma once
// Copying files and trees between hosts: the file operations of one host (FsOps), seen the same
// way whether the bytes are local, behind a 9P-lite client or on an old node, and the copy engine
// over two of them. A file lands under a staged temporary name and is committed once whole, so a
// cancelled or failed copy never leaves a partial target file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mox_node_srv/vfs/vfs_batch.hpp"
#include "mox_node_srv/vfs/vfs_client.hpp"

namespace File_transfer {

template <class T>
using Result = std::expected<T, std::string>;

struct Dir_entry {
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // permission bits; 0: the listing did not say
  std::int64_t id = 0;     // qid path; 0: unknown
  // Not a regular file nor a directory, so not served and never copied: 1 a symbolic link, 2 a
  // device, pipe or socket. An unlisted entry with no name stands for as many as its size says,
  // which the listing only counted.
  std::uint8_t unlisted = 0;
};

namespace Probe {
struct Missing {
  bool operator==(const Missing&) const = default;
};
struct Dir {
  bool operator==(const Dir&) const = default;
};
struct File {
  std::int64_t size = 0;
  bool operator==(const File&) const = default;
};
}  // namespace Probe
using ProbeKind = std::variant<Probe::Missing, Probe::Dir, Probe::File>;

struct FileReader {
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // 0: unknown
  std::int64_t id = 0;     // qid path; 0: unknown
  std::uint32_t iounit = 0;
  // An empty answer is the end of the file.
  std::function<Result<std::string>(std::int64_t offset, std::int64_t count)> read_at;
  std::function<void()> close;
};

struct FileWriter {
  std::uint32_t iounit = 0;
  // Writes must come one after another, each at the end of the last: no window of them at once.
  bool in_order = false;
  std::function<Result<std::int64_t>(std::int64_t offset, std::string_view data)> write_at;
  std::function<Result<void>(std::uint32_t mode)> set_mode;
  std::function<Result<void>()> commit;
  // Discards an uncommitted file, or only releases a committed one.
  std::function<void()> abort_or_close;
};

struct FsOps {
  std::string label;
  std::string fs_key;  // equal keys: the two sides may name the same file
  std::function<Result<std::vector<Dir_entry>>(const std::string& path)> list_dir;
  std::function<ProbeKind(const std::string& path)> probe_kind;
  std::function<std::optional<std::int64_t>(const std::string& path)> stat_id;
  std::function<Result<void>(const std::string& path)> mkdir_p;
  std::function<Result<FileReader>(const std::string& path)> open_read;
  // Opens a file its listing entry already described (size, mode, id), without asking for them
  // again; may be empty, and is used only for entries whose mode the listing gave.
  std::function<Result<FileReader>(const std::string& path, const Dir_entry& listed)> open_listed;
  // With overwrite false an existing target fails with exactly msg_already_exists.
  std::function<Result<FileWriter>(std::uint32_t mode, bool overwrite, const std::string& path)> create_write;
  // Whole small files of one directory, a few round trips for all of them (vfs_batch.hpp); empty
  // where the host's transport cannot carry requests together. A failed file, and one read as
  // not whole, is then copied the long way.
  std::function<std::vector<Result<Vfs_client::Small_got>>(const std::string& dir,
                                                           const std::vector<Vfs_client::Small_get>& files)>
      get_files;
  std::function<std::vector<Result<void>>(const std::string& dir, const std::vector<Vfs_client::Small_put>& files)>
      put_files;
  // Directories beneath an existing one, named relative to it, parents first, a few round trips
  // for all of them (vfs_batch.hpp); empty where the transport cannot carry requests together. A
  // directory that failed is made again the long way, which words the error.
  std::function<std::vector<Result<void>>(const std::string& base, const std::vector<std::string>& rel)> make_dirs;
  std::function<void()> close;
};

// Performs a node call on the thread that owns the connection; one that cannot get the call run
// there (its bridge was closed) leaves it unrun, and the call fails as the bridge does.
struct CopyRunner {
  std::function<void(const std::function<void()>&)> run;
  // What a call left unrun fails with.
  std::string unrun_error;
};
// Calls the thunk where it is called: for a caller that already owns the connection.
CopyRunner direct_runner();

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
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
}  // namespace Status
using CopyStatus = std::variant<Status::Running, Status::Done, Status::Cancelled, Status::Failed>;

struct CopyProgress {
  std::string phase = "scanning";  // "scanning", "copying", "done", "error", "cancelled"
  std::int64_t total_files = 0;
  std::int64_t done_files = 0;
  std::int64_t skipped_files = 0;
  std::int64_t total_bytes = 0;
  std::int64_t done_bytes = 0;
  std::int64_t dirs_created = 0;
  std::string current_path;  // a directory's path ends in "/"
  CopyStatus status = Status::Running{};
  // Entries of the source trees that cannot be copied (symbolic links are not followed, devices,
  // pipes and sockets not served); each also counts as a skipped file. The first ones by name,
  // "PATH (symbolic link)".
  std::int64_t not_copied = 0;
  std::vector<std::string> not_copied_named;
};

struct CopyOptions {
  bool overwrite = true;
  std::vector<std::string> exclude;  // whole names, case-sensitive
  bool preserve_mode = true;
  std::int64_t chunk_size = 524'288;
};
inline const CopyOptions default_copy_options{};

inline constexpr std::int64_t min_chunk = 4096;
inline constexpr std::int64_t max_chunk = 2'097'152;
inline constexpr int max_depth = 32;
inline constexpr std::size_t max_not_copied_named = 100;
// Files copied at once: each waits on its own round trips while the others go on.
inline constexpr int files_in_flight = 48;
// Blocks of one file read and written at once, and the extra threads all files of one copy may
// use for that together.
inline constexpr int blocks_in_flight = 8;
inline constexpr int block_helpers = 16;
// Small files of one directory copied together, and such groups in flight at once: each group
// holds a fid per file and one for the directory on each side, and a server grants 1,024, so 24
// groups hold at most 792. Each group waits two round trips on its write, so across a long path
// the groups in flight are what keeps it busy: 24 groups of files of a few KiB hold some 3.5 MB,
// several times what 50 ms at 100 Mbit/s carries (0.6 MB), where 12 left it idle for a good part
// of each round trip.
inline constexpr std::size_t small_batch_files = 32;
inline constexpr std::int64_t small_batch_bytes = 1'048'576;
inline constexpr int small_batches_in_flight = 24;
// Directories made in one sending: each holds a fid until its reply is in.
inline constexpr std::size_t dirs_per_batch = 256;
inline constexpr std::uint32_t dir_mode = 0755;
inline constexpr std::uint32_t default_file_mode = 0644;
inline constexpr std::uint32_t legacy_iounit = 524'288;
inline constexpr std::string_view msg_already_exists = "already exists";
inline constexpr std::string_view msg_sequential = "legacy v1.0 remote requires sequential writes";

using Progress_fn = std::function<void(const CopyProgress&)>;

FsOps of_vfs(std::optional<std::string> key, Vfs_client::Client_ptr client);
FsOps local_ops(std::string root, std::string label = "local");
// The calls a copy makes to a node, over the node client's connection (which the calls keep
// alive): its 9P-lite frames, and the whole-file operations of a node without 9P-lite.
struct Remote_node {
  std::string endpoint;
  bool legacy = false;  // known from the start to have no 9P-lite
  Vfs_client::Send_fn vfs_rpc;
  Vfs_client::Generation_fn generation;
  Vfs_client::Fid_alloc_fn alloc_fid;
  // Several 9P-lite frames in one write, their replies (when wanted) in order; nothing when the
  // link cannot send them together, and the caller sends them one by one.
  std::function<std::optional<std::vector<Result<std::string>>>(const std::vector<std::string>& frames, bool want)>
      vfs_rpc_batch;
  // True when the node works on one batch's requests in their order.
  std::function<bool()> batch_in_order;
  std::function<Result<std::vector<Dir_entry>>(const std::string& path)> list_dir_legacy;
  std::function<Result<std::string>(const std::string& path)> read_file_legacy;
  std::function<Result<void>(const std::string& path, const std::string& data)> put_file_legacy;
  // Runs a shell command in the node's root, for what the legacy operations cannot do.
  std::function<void(const std::string& command)> exec;
};
// A node without 9P-lite is reached through the legacy whole-file operations from the first
// refusal on.
FsOps remote_ops(std::string label, CopyRunner runner, Remote_node node);
// For a host whose file service this build cannot reach: every operation answers the message.
FsOps unavailable_ops(std::string label, std::string message);

// Both '/' and '\' separate.
std::string strip_trailing_slash(std::string_view p);
std::string path_join(std::string_view a, std::string_view b);
std::string path_basename(std::string_view p);
// True when the text says the node has no 9P-lite session.
bool signals_no_vfs(std::string_view text);

// The final progress on success and on cancellation; the error text otherwise. Directories are
// made first, then several files are copied at once, a large one several blocks at a time; the
// callback gets the progress record on this thread (a copy of the live one) as it changes.
Result<CopyProgress> copy_many(const std::atomic<bool>* cancel, const Progress_fn& on_progress, const CopyOptions& opts,
                               const FsOps& src, const std::vector<std::string>& src_paths, const FsOps& dst,
                               const std::string& dst_path);
Result<CopyProgress> copy(const std::atomic<bool>* cancel, const Progress_fn& on_progress, const CopyOptions& opts,
                          const FsOps& src, const std::string& src_path, const FsOps& dst, const std::string& dst_path);

}  // namespace File_transfer
