#pragma once
// The descriptors this process can spare, counted in one place for everything that holds many at
// once. The node's file service shares them out among its sessions, each up to an equal share;
// the system capture keeps /proc files open between captures, but only from what the budget can
// spare, so that a cache never leaves a client without descriptors.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace Mox_native_core {

// Descriptors the process keeps for itself (links, accepts, logs, children's pipes).
inline constexpr std::int64_t fd_reserve = 128;

class Fd_budget {
 public:
  // limit: the descriptors all holders together may hold.
  explicit Fd_budget(std::int64_t limit) : limit_(limit) {}
  Fd_budget(const Fd_budget&) = delete;
  Fd_budget& operator=(const Fd_budget&) = delete;

  // The process's budget, sized from the soft descriptor limit at its first use, less the reserve.
  static Fd_budget& process();

  // Sessions share the budget equally among themselves.
  void join() { sessions_.fetch_add(1); }
  void leave() { sessions_.fetch_sub(1); }
  // Takes n for a session that holds `held` now; false when the session's share or the whole
  // budget would be passed.
  bool acquire(std::int64_t held, std::int64_t n);
  // Takes n for a cache, which can do without them: only while half the budget stays free, so
  // that sessions never find it taken by what a cache could have reopened.
  bool acquire_spare(std::int64_t n);
  void release(std::int64_t n) { used_.fetch_sub(n); }

  std::int64_t limit() const { return limit_; }
  std::int64_t used() const { return used_.load(); }
  std::int64_t share() const;

 private:
  bool take_below(std::int64_t ceiling, std::int64_t n);

  std::int64_t limit_;
  std::atomic<std::int64_t> used_{0};
  std::atomic<std::int64_t> sessions_{0};
};

// Raises the soft descriptor limit to the hard one; the answer is the new soft limit.
std::expected<std::int64_t, std::string> raise_descriptor_limit();

}  // namespace Mox_native_core
