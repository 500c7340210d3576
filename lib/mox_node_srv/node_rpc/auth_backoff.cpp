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

Steady::time_point Auth_backoff::refuse_at(const std::string& addr, Steady::time_point now) {
  std::lock_guard lk(mu_);
  if (by_addr_.size() >= max_remembered_addrs && !by_addr_.contains(addr)) prune(now);
  Entry& e = by_addr_[addr];
  if (e.failures > 0 && now - e.last > auth_failure_memory) e = Entry{};
  e.failures += 1;
  e.last = now;
  const int over = e.failures - auth_free_failures;
  if (over <= 0) {
    e.last_refusal = std::max(e.last_refusal, now);
    return e.last_refusal;
  }
  const auto delay = std::min(std::chrono::milliseconds(auth_backoff_first.count() << std::min(over - 1, 16)),
                              auth_backoff_max);
  // Spaced from the refusal before it too: guesses sent side by side are answered one by one.
  e.last_refusal = std::max(now, e.last_refusal) + delay;
  return e.last_refusal;
}

void Auth_backoff::prune(Steady::time_point now) {
  std::erase_if(by_addr_, [&](const auto& kv) { return now - kv.second.last > auth_failure_memory; });
  // Still full: forgetting everyone costs the guessers their back-off, never a user their access.
  if (by_addr_.size() >= max_remembered_addrs) by_addr_.clear();
}

}  // namespace Node_rpc
