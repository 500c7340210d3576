#pragma once
// Path-level reads and writes of the 9P-lite client: stat, listings, open files, whole-file
// reads under a size limit, and whole-file writes in place or atomically through a temporary
// file beside the target. Failures are plain texts.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/vfs/vfs_client.hpp"

namespace Vfs_client {

inline constexpr std::int64_t default_read_limit = 8'388'608;
inline constexpr std::uint32_t default_file_perm = 0644;
inline constexpr std::uint32_t default_dir_perm = 0755;
// Reads of one whole-file read in flight at once: each holds at most one chunk.
inline constexpr std::size_t read_ahead_depth = 4;

template <class T>
using Text_result = std::expected<T, std::string>;

struct VfsOpenFile {
  VfsClient* client = nullptr;
  std::uint32_t fid = 0;
  Vfs9p::Vfs9pStat stat;
  std::uint32_t iounit = 0;
  // Shared by copies, so that of several closers exactly one clunks.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

struct Dir_entry {
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  friend bool operator==(const Dir_entry&, const Dir_entry&) = default;
};

// A rename whose answer was lost or garbled (errno 5) may still have been done by the server; the
// fid then already names the target, and removing it would delete the new file. True when so.
bool renamed_despite(VfsClient& c, std::uint32_t fid, std::string_view target, const Vfs9pError& e);
// Bytes per request: the server's iounit within the protocol's bounds.
std::uint32_t transfer_chunk(std::uint32_t iounit);
// ".mox.<pid>.<n>.tmp"
std::string atomic_temp_name();

Text_result<Vfs9p::Vfs9pStat> stat(VfsClient& c, std::string_view path);
Text_result<std::vector<Dir_entry>> list_dir(VfsClient& c, std::string_view path);
// The stats of a directory's entries, in the server's order.
Text_result<std::vector<Vfs9p::Vfs9pStat>> list_dir_stats(VfsClient& c, std::string_view path);
// The same, and the entries the server named but does not serve (none from a server that names
// none).
struct Full_listing {
  std::vector<Vfs9p::Vfs9pStat> entries;
  Vfs9p::Unlisted_trailer unlisted;
};
Text_result<Full_listing> list_dir_full(VfsClient& c, std::string_view path);
Text_result<VfsOpenFile> open_file_read(VfsClient& c, std::string_view path);
// A file whose stat a listing already gave: walked and opened without asking for it again; the
// handle's qid is the open's.
Text_result<VfsOpenFile> open_file_read_listed(VfsClient& c, std::string_view path, Vfs9p::Vfs9pStat listed);
Text_result<VfsOpenFile> create_file_write(VfsClient& c, std::string_view path, std::uint32_t perm = default_file_perm,
                                           bool overwrite = true);
void close_file(const VfsOpenFile& f);
const Vfs9p::Vfs9pStat& file_stat(const VfsOpenFile& f);
std::uint32_t file_iounit(const VfsOpenFile& f);
Text_result<std::string> read_at(const VfsOpenFile& f, std::int64_t offset, std::uint32_t count);
Text_result<std::uint32_t> write_at(const VfsOpenFile& f, std::int64_t offset, std::string data);
Text_result<void> set_mode(const VfsOpenFile& f, std::uint32_t perm);
// A file of a chunk or more on a slow path, or over a transport whose server serves requests side
// by side, is read several chunks at a time (the requests go out from threads of the call's own);
// the result is what reading it chunk after chunk would give.
Text_result<std::string> read_file(VfsClient& c, std::string_view path, std::int64_t limit = default_read_limit);
// Hands the sink each piece of the file in order as it arrives, to the end of the file whatever
// its size (a few chunks in flight at once); a sink answering false stops the read, which then
// fails with msg_sink_stopped. The answer is the number of bytes handed on.
inline constexpr std::string_view msg_sink_stopped = "output refused";
Text_result<std::int64_t> read_file_chunks(VfsClient& c, std::string_view path,
                                           const std::function<bool(std::string_view)>& sink);
Text_result<std::size_t> write_chunks_to_fid(VfsClient& c, std::uint32_t fid, std::uint32_t iounit,
                                             std::string_view data);
Text_result<std::size_t> write_file(VfsClient& c, std::string_view path, std::string_view data,
                                    std::uint32_t perm = default_file_perm, bool atomic = true);

}  // namespace Vfs_client
