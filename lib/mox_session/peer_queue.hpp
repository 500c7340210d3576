#pragma once
// The bytes one IPC peer has queued and not yet written, counted into a total for every peer of
// the process: a bound per peer alone lets many peers that stop reading take memory without end.

#include <cstdint>
#include <utility>

namespace Session_state {

class Peer_queue_bytes {
 public:
  Peer_queue_bytes() = default;
  Peer_queue_bytes(Peer_queue_bytes&& o) noexcept : n_(std::exchange(o.n_, 0)) {}
  Peer_queue_bytes& operator=(Peer_queue_bytes&& o) noexcept;
  Peer_queue_bytes(const Peer_queue_bytes&) = delete;
  Peer_queue_bytes& operator=(const Peer_queue_bytes&) = delete;
  ~Peer_queue_bytes() { set(0); }

  std::int64_t value() const { return n_; }
  void set(std::int64_t bytes);
  void add(std::int64_t bytes) { set(n_ + bytes); }

  // What all peers of the process have queued together.
  static std::int64_t total();

 private:
  std::int64_t n_ = 0;
};

}  // namespace Session_state
