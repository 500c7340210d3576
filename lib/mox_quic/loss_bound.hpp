#pragma once
// A bound on the bytes a connection keeps in flight, set from the loss it sees per round trip.
//
// The QUIC library's BBR leaves its start-up only when the delivery rate stops growing, judged on
// samples the sender was not short of data for; its exit on loss never fires (the rate sample it
// reads the loss from carries none). A sender that has data in bursts — a tree of small files,
// each batch waiting on its reply — thus stays in start-up for the whole copy, sending each burst
// at almost three times the path's rate, and a path with a short queue drops a fifth of its
// packets. This bound stands in for that exit: a round that loses more than 2 % of what it sent
// caps what may be in flight below where the loss began, and while the cap stands new data leaves
// at no more than a quarter above the best rate the path delivered (a burst after a pause would
// otherwise still go out at the start-up's rate and overrun the queue). Rounds without loss let the
// cap grow again, and a long run of them lifts it. It never goes below what the path was seen to
// carry in one round trip, so random loss on a long path costs no rate.
#include <array>
#include <cstdint>
#include <limits>

namespace Mox_quic::detail {

class Loss_bound {
 public:
  // What the connection reports of itself; counters only ever grow. Times in nanoseconds.
  struct Reading {
    std::uint64_t now = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_lost = 0;
    std::uint64_t pkts_lost = 0;
    std::uint64_t in_flight = 0;
    std::uint64_t smoothed_rtt = 0;
    std::uint64_t min_rtt = 0;
  };
  static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

  void observe(const Reading& r);
  // Whether a packet of new data may leave now.
  bool allows(std::uint64_t in_flight, std::uint64_t now);
  // A packet of `bytes` with new data left; counted only while capped.
  void spent(std::uint64_t bytes) {
    if (bound_ != none) tokens_ -= std::int64_t(bytes);
  }
  // When the release rate lets the next packet go (after a refusal by allows).
  std::uint64_t ready_at() const;
  // The cap on bytes in flight; `none` while there is no cap.
  std::uint64_t bound() const { return bound_; }
  // Bytes per second new data may leave at while the cap stands.
  std::uint64_t rate() const { return rate_; }

 private:
  void start_round(const Reading& r);
  void refill(std::uint64_t now);

  bool started_ = false;
  std::uint64_t round_start_ = 0;
  std::uint64_t sent0_ = 0, lost0_ = 0, pkts_lost0_ = 0, delivered0_ = 0;
  std::uint64_t peak_ = 0;
  // The delivery rate of the last rounds (bytes per second), for the floor.
  std::array<std::uint64_t, 10> rates_{};
  std::size_t next_rate_ = 0;
  std::uint64_t bound_ = none;
  int clean_rounds_ = 0;
  std::uint64_t rate_ = 0;
  std::int64_t tokens_ = 0;
  std::uint64_t refilled_ = 0;
};

}  // namespace Mox_quic::detail
