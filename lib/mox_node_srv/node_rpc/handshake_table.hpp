#pragma once
// Which unauthenticated connections a listener keeps while their tokens come in, on the rules the
// trusted daemons follow: each source address first gets a bounded share, and as the table fills
// new connections from the addresses that hold many are dropped at random (early drop), rather
// than the oldest ones being evicted. A client that connects once from an address of its own is
// therefore kept until its handshake ends, however many others keep connecting. TCP and QUIC
// admission share it; it does no I/O and is used under its owner's lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace Node_rpc {

// Handshakes one listener keeps at once.
inline constexpr std::size_t max_pending_handshakes = 512;
// Handshakes one source address keeps at once: it takes at most a quarter of the table.
inline constexpr std::size_t max_pending_per_address = 128;
// From this many handshakes on, new connections are dropped at random, more often as the table
// fills, unless their address holds fewer than early_drop_exempt handshakes yet.
inline constexpr std::size_t early_drop_start = max_pending_handshakes / 2;
inline constexpr std::size_t early_drop_exempt = 8;

class Handshake_table {
 public:
  using Id = std::uint64_t;
  struct Decision {
    bool taken = false;
    std::optional<Id> evicted;  // taken in its place: its connection is closed
  };

  Handshake_table();
  // A newcomer from addr: whether it is kept, and which handshake makes room for it.
  Decision enter(Id id, const std::string& addr);
  void leave(Id id);
  // Its token was wrong and it waits for its refusal: it is never evicted to make room, since a
  // guesser would then learn its answer early by connecting again.
  void mark_refusing(Id id);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string addr;
    bool refusing = false;
  };
  // A random one of the address's handshakes that may make room; none when all wait for refusal.
  std::optional<Id> victim_of(const std::string& addr);

  std::unordered_map<Id, Entry> entries_;
  std::unordered_map<std::string, std::vector<Id>> by_addr_;
  std::minstd_rand rng_;
};

}  // namespace Node_rpc
