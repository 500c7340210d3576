/*
 * Each change to one peer's count moves the process total by the same difference, so the total
 * stays the sum of the live counters.
 */
#include "mox_session/peer_queue.hpp"

#include <algorithm>
#include <atomic>

namespace Session_state {

namespace {
std::atomic<std::int64_t> all_queued{0};
}  // namespace

Peer_queue_bytes& Peer_queue_bytes::operator=(Peer_queue_bytes&& o) noexcept {
  if (this != &o) {
    set(0);
    // The total stays untouched here, as the bytes merely change owner.
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void Peer_queue_bytes::set(std::int64_t bytes) {
  bytes = std::max<std::int64_t>(0, bytes);
  all_queued.fetch_add(bytes - n_, std::memory_order_relaxed);
  n_ = bytes;
}

std::int64_t Peer_queue_bytes::total() { return all_queued.load(std::memory_order_relaxed); }

}  // namespace Session_state
