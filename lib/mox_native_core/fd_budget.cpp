/*
 * Keeps one atomic count of descriptors in use, on which sessions and caches both draw. Each
 * request is tested against a ceiling, and take_below adds to the count only if the sum stays
 * within it. The process budget is sized once, so raise_descriptor_limit must run before the first
 * call of process() to have an effect on it.
 */
#include "mox_native_core/fd_budget.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/resource.h>

namespace Mox_native_core {

namespace {

// The least budget a process gets, however low its limit: a few holders can still work.
constexpr std::int64_t min_budget = 32;

std::int64_t soft_nofile() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::int64_t>(rl.rlim_cur);
}

}  // namespace

Fd_budget& Fd_budget::process() {
  // A soft limit of 1024 gives 896; one of 140 would give 12 and is lifted to 32.
  static Fd_budget budget(std::max<std::int64_t>(soft_nofile() - fd_reserve, min_budget));
  return budget;
}

// With no session joined the divisor is 1, which avoids a division by zero.
std::int64_t Fd_budget::share() const { return limit_ / std::max<std::int64_t>(1, sessions_.load()); }

bool Fd_budget::take_below(std::int64_t ceiling, std::int64_t n) {
  std::int64_t cur = used_.load();
  do {
    if (cur + n > ceiling) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  return true;
}

bool Fd_budget::acquire(std::int64_t held, std::int64_t n) {
  if (held + n > share()) return false;
  return take_below(limit_, n);
}

// With a limit of 896, caches stop once total use, sessions included, would pass 448.
bool Fd_budget::acquire_spare(std::int64_t n) { return take_below(limit_ - limit_ / 2, n); }

std::expected<std::int64_t, std::string> raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::unexpected(std::string(std::strerror(errno)));
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::int64_t{1} << 20 : static_cast<std::int64_t>(rl.rlim_cur);
}

}  // namespace Mox_native_core
