#pragma once
// The node's descriptors shared out among its file-service sessions. Every fid holds up to two
// open descriptors, so 1,024 fids of one client could take a whole default descriptor limit and
// leave nothing for accepting links or for the other clients: each session may hold at most an
// equal share of what the process can spare, and a request past it is refused on its own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace Vfs_server {

// Descriptors the process keeps for itself (links, accepts, logs, children's pipes).
inline constexpr std::int64_t fd_reserve = 128;
// What one fid may hold: its object and its parent directory.
inline constexpr std::int64_t fds_per_fid = 2;

class Fd_budget {
 public:
  // limit: the descriptors all sessions together may hold.
  explicit Fd_budget(std::int64_t limit) : limit_(limit) {}
  Fd_budget(const Fd_budget&) = delete;
  Fd_budget& operator=(const Fd_budget&) = delete;

  // The process's budget, sized from the soft descriptor limit at its first use, less the reserve.
  static Fd_budget& process();

  void join() { sessions_.fetch_add(1); }
  void leave() { sessions_.fetch_sub(1); }
  // Takes n for a session that holds `held` now; false when the session's share or the whole
  // budget would be passed.
  bool acquire(std::int64_t held, std::int64_t n);
  void release(std::int64_t n) { used_.fetch_sub(n); }

  std::int64_t limit() const { return limit_; }
  std::int64_t used() const { return used_.load(); }
  std::int64_t share() const;

 private:
  std::int64_t limit_;
  std::atomic<std::int64_t> used_{0};
  std::atomic<std::int64_t> sessions_{0};
};

// Raises the soft descriptor limit to the hard one; the answer is the new soft limit.
std::expected<std::int64_t, std::string> raise_descriptor_limit();

}  // namespace Vfs_server
