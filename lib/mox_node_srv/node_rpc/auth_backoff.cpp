#include "mox_node_srv/node_rpc/auth_backoff.hpp"

#include <algorithm>

namespace Node_rpc {

namespace {

// Addresses remembered at most; beyond it the ones without a recent failure go first.
constexpr std::size_t max_remembered_addrs = 4'096;

}  // namespace

Auth_backoff& Auth_backoff::process() {
  static Auth_backoff* const shared = new Auth_backoff;  // never destroyed: listener threads may outlive exit
  return *shared;
}

std::optional<bool> Auth_backoff::try_check(const std::string& addr, Steady::time_point now,
                                            const std::function<bool()>& check) {
  std::lock_guard lk(mu_);
  if (auto it = by_addr_.find(addr); it != by_addr_.end() && now < it->second.next) return std::nullopt;
  const bool ok = check();
  record(addr, ok, now);
  return ok;
}

std::optional<Steady::time_point> Auth_backoff::next_check(const std::string& addr) const {
  std::lock_guard lk(mu_);
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end()) return std::nullopt;
  return it->second.next;
}

void Auth_backoff::record(const std::string& addr, bool admitted, Steady::time_point now) {
  if (admitted) {
    by_addr_.erase(addr);
    return;
  }
  if (by_addr_.size() >= max_remembered_addrs && !by_addr_.contains(addr)) prune(now);
  Entry& e = by_addr_[addr];
  if (e.failures > 0 && now - e.last > auth_failure_memory) e.failures = 0;
  e.failures += 1;
  e.last = now;
  const int over = e.failures - auth_free_failures;
  if (over <= 0) {
    e.next = now;
    return;
  }
  const std::chrono::milliseconds delay(auth_backoff_first.count() << std::min(over - 1, 16));
  e.next = now + std::min(delay, auth_backoff_max);
}

void Auth_backoff::prune(Steady::time_point now) {
  std::erase_if(by_addr_, [&](const auto& kv) { return now - kv.second.last > auth_failure_memory; });
  // Still full: forgetting everyone costs the guessers their back-off, never a user their access.
  if (by_addr_.size() >= max_remembered_addrs) by_addr_.clear();
}

}  // namespace Node_rpc
