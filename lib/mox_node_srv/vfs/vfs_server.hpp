#pragma once
// The 9P-lite file server of one connection: capabilities, the fid table and every message,
// over the confined file layer, which opens each name beneath its parent without following links.
//
// Locks: one server lock for the tables and one lock per fid for its node. File work runs under
// the fid lock only; the server lock is never held while waiting for a fid lock, except that
// Twalk registers its new fid under the server lock while holding the walked fid's lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mox_native_core/vfs.hpp"
#include "mox_node_srv/vfs/fd_budget.hpp"
#include "mox_proto/vfs9p.hpp"

namespace Vfs_server {

struct VfsCapability {
  std::string root;
  int rights = 0;
  bool confined = true;
  std::optional<double> expiry;  // wall-clock seconds since the epoch
};

// The bytes of directory listings the fids of one session may hold between reads; past it a
// listing is refused unless it is the session's only one.
inline constexpr std::int64_t max_listing_bytes = 16 * 1024 * 1024;
inline constexpr int errno_listing_share = 28;
inline constexpr std::string_view msg_listing_share =
    "directory listing share exceeded: too many directories open for reading on this link";

// A directory listing kept by a fid so that later reads see the entries of the first one; its
// bytes count against the session's share while it lives.
class Dir_listing {
 public:
  using Counter = std::shared_ptr<std::atomic<std::int64_t>>;
  // None when the session's share cannot take it.
  static std::optional<Dir_listing> take(std::string bytes, const Counter& held);
  Dir_listing(Dir_listing&& o) noexcept : bytes_(std::move(o.bytes_)), held_(std::move(o.held_)) {}
  Dir_listing& operator=(Dir_listing&&) = delete;
  Dir_listing(const Dir_listing&) = delete;
  ~Dir_listing();
  const std::string& bytes() const { return bytes_; }

 private:
  Dir_listing(std::string bytes, Counter held) : bytes_(std::move(bytes)), held_(std::move(held)) {}
  std::string bytes_;
  Counter held_;
};

struct VfsFidEntry {
  Mox_native_core::Vfs::Node node;
  int rights = 0;
  std::string name;
  bool attach_root = false;
  bool directory = false;
  bool open = false;
  std::optional<Dir_listing> snapshot;
  std::mutex lock;
};

struct VfsServer {
  std::string root;
  bool confined = true;
  bool writable = false;
  std::mutex lock;
  std::unordered_map<std::uint32_t, std::shared_ptr<VfsFidEntry>> fids;
  std::map<std::int64_t, VfsCapability> caps;
  std::int64_t next_cap = 1;
  std::atomic<bool> closed{false};
  Fd_budget* budget = nullptr;
  std::int64_t fds_held = 0;  // under lock
  Dir_listing::Counter listing_bytes = std::make_shared<std::atomic<std::int64_t>>(0);
  std::atomic<std::int64_t> last_listing_bytes{0};  // the size of the latest listing made

  VfsServer() = default;
  VfsServer(const VfsServer&) = delete;
  VfsServer& operator=(const VfsServer&) = delete;
  ~VfsServer();
};

using Server_ptr = std::shared_ptr<VfsServer>;

// Refusal of a session that has used up its descriptor share (EMFILE).
inline constexpr int errno_fd_share = 24;
inline constexpr std::string_view msg_fd_share = "descriptor share exceeded: too many open fids on this node";

// budget: the descriptor budget the session draws from; the process's when null.
Server_ptr create(bool confined, std::string root, bool writable, Fd_budget* budget = nullptr);
std::int64_t mint_capability(VfsServer& s, bool confined, std::optional<double> ttl_seconds, std::string root,
                             int rights);
void revoke_capability(VfsServer& s, std::int64_t id);
std::size_t open_fid_count(VfsServer& s);
void close_all(VfsServer& s);
Vfs9p::Vfs9pReply handle_req(VfsServer& s, const Vfs9p::Vfs9pRequest& req);
std::string handle_frame(VfsServer& s, std::string_view bytes);
// The answer after reply_prefix (the carrier's own header), in one buffer.
std::string handle_frame(VfsServer& s, std::string_view bytes, std::string_view reply_prefix);

Vfs9p::Qid qid_of_fd_stat(const Mox_native_core::VfsStat& st);
Vfs9p::Vfs9pStat stat_of_fd_stat(std::string name, const Mox_native_core::VfsStat& st);
Vfs9p::Vfs9pReply rerr(int code, std::string_view text);
Vfs9p::Vfs9pReply rerr_code(int n);

}  // namespace Vfs_server
