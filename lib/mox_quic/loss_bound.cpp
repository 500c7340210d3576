#include "mox_quic/loss_bound.hpp"

#include <algorithm>

namespace Mox_quic::detail {

namespace {

// A round loses "too much" as the controller itself would judge it: over 2 % of the bytes it sent,
// in more than 6 packets (a lone drop on a quiet link is no sign of a full queue).
constexpr std::uint64_t loss_percent = 2;
constexpr std::uint64_t min_lost_packets = 7;
// Where the cap goes after such a round, as a share of the most that was in flight in it.
constexpr std::uint64_t backoff_percent = 80;
// The cap never falls below this share of what the path carried per round trip, nor below a few
// dozen packets.
constexpr std::uint64_t floor_percent = 125;
constexpr std::uint64_t min_bound = 64 * 1024;
// Rounds without loss before the cap, while reached, grows by a sixteenth each round; and rounds
// without loss after which it is lifted.
constexpr int grow_after = 8;
constexpr int lift_after = 100;
// While capped, new data leaves at this share of the best delivery rate of the last rounds, in
// bursts of at most a couple of milliseconds of it (and never less than one segmented send).
constexpr std::uint64_t rate_percent = 125;
constexpr std::uint64_t burst_ns = 2'000'000;
constexpr std::uint64_t min_burst = 64 * 1024;
// Rounds are never shorter than this, so that on loopback a round holds enough packets to judge.
constexpr std::uint64_t min_round_ns = 1'000'000;

}  // namespace

void Loss_bound::start_round(const Reading& r) {
  round_start_ = r.now;
  sent0_ = r.bytes_sent;
  lost0_ = r.bytes_lost;
  pkts_lost0_ = r.pkts_lost;
  delivered0_ = r.bytes_sent - std::min(r.bytes_sent, r.bytes_lost + r.in_flight);
  peak_ = r.in_flight;
}

void Loss_bound::refill(std::uint64_t now) {
  // Whole microseconds only, the rest left for the next call: one per packet would otherwise
  // lose up to a microsecond of rate each.
  if (now <= refilled_) return;
  const std::uint64_t us = (now - refilled_) / 1000;
  if (us == 0) return;
  const std::uint64_t per_ms = std::max<std::uint64_t>(rate_ / 1000, 1);
  const std::uint64_t burst = std::max(min_burst, per_ms * (burst_ns / 1'000'000));
  const std::uint64_t add = std::min(burst, per_ms * std::min<std::uint64_t>(us, 1'000'000'000) / 1000);
  tokens_ = std::min<std::int64_t>(std::int64_t(burst), tokens_ + std::int64_t(add));
  refilled_ += us * 1000;
}

bool Loss_bound::allows(std::uint64_t in_flight, std::uint64_t now) {
  if (bound_ == none) return true;
  if (in_flight >= bound_) return false;
  if (rate_ == 0) return true;
  refill(now);
  return tokens_ > 0;
}

std::uint64_t Loss_bound::ready_at() const {
  if (bound_ == none || rate_ == 0 || tokens_ > 0) return refilled_;
  // In whole microseconds, as refill counts them, and one more.
  const std::uint64_t need = std::uint64_t(-tokens_) + 1;
  const std::uint64_t per_ms = std::max<std::uint64_t>(rate_ / 1000, 1);
  return refilled_ + ((need * 1000 + per_ms - 1) / per_ms + 1) * 1000;
}

void Loss_bound::observe(const Reading& r) {
  if (!started_) {
    started_ = true;
    start_round(r);
    return;
  }
  peak_ = std::max(peak_, r.in_flight);
  const std::uint64_t length = std::max(r.smoothed_rtt, min_round_ns);
  if (r.now < round_start_ + length) return;

  const std::uint64_t delivered = r.bytes_sent - std::min(r.bytes_sent, r.bytes_lost + r.in_flight);
  const std::uint64_t elapsed = r.now - round_start_;
  const std::uint64_t got = delivered > delivered0_ ? delivered - delivered0_ : 0;
  rates_[next_rate_] = got * 1'000'000'000ULL / elapsed;
  next_rate_ = (next_rate_ + 1) % rates_.size();
  const std::uint64_t rate = *std::max_element(rates_.begin(), rates_.end());
  const std::uint64_t min_rtt = r.min_rtt == none ? 0 : r.min_rtt;  // none: no sample yet
  const std::uint64_t carried = rate / 1000 * (min_rtt / 1000) / 1000;  // bytes per min_rtt

  const std::uint64_t sent = r.bytes_sent - sent0_;
  const std::uint64_t lost = r.bytes_lost - lost0_;
  const bool lossy = r.pkts_lost - pkts_lost0_ >= min_lost_packets && lost * 100 > sent * loss_percent;
  if (lossy) {
    // Lower than before, but never below the floor, which rises with what the path carries: with
    // random loss every round is lossy, and a cap that could only fall would pin a long path to
    // the rate of its first lossy rounds.
    const std::uint64_t floor = std::max(min_bound, carried * floor_percent / 100);
    if (bound_ == none) {
      tokens_ = 0;
      refilled_ = r.now;
    }
    bound_ = std::max(floor, std::min(bound_, peak_ * backoff_percent / 100));
    clean_rounds_ = 0;
  } else if (bound_ != none) {
    ++clean_rounds_;
    if (clean_rounds_ >= lift_after) {
      bound_ = none;
      rate_ = 0;
    } else if (clean_rounds_ >= grow_after && peak_ * 10 >= bound_ * 9) {
      bound_ += bound_ / 16;
    }
  }
  if (bound_ != none) rate_ = rate * rate_percent / 100;
  start_round(r);
}

}  // namespace Mox_quic::detail
