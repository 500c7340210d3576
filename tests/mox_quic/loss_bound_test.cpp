#include "mox_quic/loss_bound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Mox_quic::detail::Loss_bound;

constexpr std::uint64_t ms = 1'000'000;

// Feeds a bound round after round of 50 ms, as the connection's counters would show them: what
// was sent is what arrived, what was lost and what is still in flight.
struct Path {
  Loss_bound b;
  Loss_bound::Reading r{0, 0, 0, 0, 0, 50 * ms, 50 * ms};
  std::uint64_t delivered = 0;
  Path() { b.observe(r); }
  void set_in_flight(std::uint64_t n) {
    if (n < r.in_flight) delivered += r.in_flight - n;  // what left the flight arrived
    r.in_flight = n;
    r.bytes_sent = delivered + r.bytes_lost + n;
  }
  // One round trip that delivered `got` bytes with `in_flight` at its peak and lost `lost_pkts`
  // packets of 1,200 bytes.
  void round(std::uint64_t got, std::uint64_t in_flight, std::uint64_t lost_pkts) {
    set_in_flight(in_flight);
    b.observe(r);
    r.now += 50 * ms;
    delivered += got;
    r.bytes_lost += lost_pkts * 1200;
    r.pkts_lost += lost_pkts;
    set_in_flight(in_flight);
    b.observe(r);
  }
};

TEST(MoxQuicLossBound, CapsBelowWhereLossBeganAndNeverBelowWhatThePathCarried) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> lost_per_round;  // packets lost in each round of 1 MB sent at 1.4 MB in flight
    std::uint64_t want;
  };
  // 1 MB per 50 ms delivered is 1 MB carried per round trip: the floor is 1.25 MB.
  for (const Case& c : {Case{"no loss", {0, 0, 0, 0}, Loss_bound::none},
                        Case{"a lone drop is no full queue", {6, 0, 6, 0}, Loss_bound::none},
                        Case{"under 2 % of what was sent", {16, 16, 16}, Loss_bound::none},
                        Case{"a lossy round caps at the floor", {100}, 1'250'000},
                        Case{"a second lossy round does not go lower", {100, 100}, 1'250'000}}) {
    Path p;
    for (auto lost : c.lost_per_round) p.round(1'000'000, 1'400'000, lost);
    EXPECT_EQ(p.b.bound(), c.want) << c.name;
  }
  // A path that carried less than the peak gets a cap below where the loss began, and a further
  // lossy round at the cap lowers it again.
  Path p;
  p.round(400'000, 1'400'000, 0);
  p.round(400'000, 1'400'000, 100);
  EXPECT_EQ(p.b.bound(), 1'400'000u * 80 / 100);
  EXPECT_FALSE(p.b.allows(1'120'000, p.r.now + ms));
  EXPECT_TRUE(p.b.allows(1'119'999, p.r.now + ms));
  p.round(400'000, 1'120'000, 0);
  p.round(400'000, 1'120'000, 100);
  EXPECT_EQ(p.b.bound(), 1'120'000u * 80 / 100);
  // With loss in every round, as on a path that drops at random, the cap follows what the path
  // carries up rather than staying where the first lossy round left it.
  p.round(2'000'000, 1'120'000, 100);
  EXPECT_EQ(p.b.bound(), 2'500'000u);
}

TEST(MoxQuicLossBound, WhileCappedNewDataLeavesAtTheRateThePathDelivered) {
  Path p;
  p.round(400'000, 1'400'000, 0);
  p.round(400'000, 1'400'000, 100);
  // 400 kB per 50 ms delivered: 8 MB/s, released at 10 MB/s.
  ASSERT_EQ(p.b.rate(), 10'000'000u);
  const std::uint64_t t = p.r.now + ms;
  EXPECT_TRUE(p.b.allows(0, t)) << "1 ms of rate is 10 kB";
  p.b.spent(65'536);
  EXPECT_FALSE(p.b.allows(0, t));
  const std::uint64_t ready = p.b.ready_at();
  EXPECT_GT(ready, t + 5 * ms);
  EXPECT_LT(ready, t + 6 * ms);
  EXPECT_TRUE(p.b.allows(0, ready));
  // A long pause earns no more than one burst.
  p.b.spent(1);
  EXPECT_TRUE(p.b.allows(0, ready + 1'000 * ms));
  p.b.spent(65'536);
  EXPECT_FALSE(p.b.allows(0, ready + 1'000 * ms));
}

TEST(MoxQuicLossBound, GrowsAgainWhileReachedAndIsLiftedAfterALongCleanRun) {
  Path p;
  p.round(400'000, 1'400'000, 0);
  p.round(400'000, 1'400'000, 100);
  const std::uint64_t cap = p.b.bound();
  for (int i = 0; i < 7; ++i) p.round(400'000, cap, 0);
  EXPECT_EQ(p.b.bound(), cap) << "held for a few clean rounds";
  p.round(400'000, cap, 0);
  EXPECT_EQ(p.b.bound(), cap + cap / 16) << "then grows while reached";
  p.round(400'000, cap / 4, 0);  // a round begins where the last one ended, at the cap
  const std::uint64_t grown = p.b.bound();
  p.round(400'000, cap / 4, 0);
  EXPECT_EQ(p.b.bound(), grown) << "not while the sender stays well below it";
  for (int i = 0; i < 100 && p.b.bound() != Loss_bound::none; ++i) p.round(400'000, 100'000, 0);
  EXPECT_EQ(p.b.bound(), Loss_bound::none);
  EXPECT_TRUE(p.b.allows(1'000'000'000, p.r.now));
}

TEST(MoxQuicLossBound, RoundsOnLoopbackAreLongEnoughToJudge) {
  Loss_bound b;
  Loss_bound::Reading r{0, 0, 0, 0, 0, 50'000, 20'000};
  b.observe(r);
  // Twenty readings 50 us apart, the last ten each with 5 packets lost: one round of 1 ms, not
  // twenty of 50 us with too few packets each to tell.
  for (int i = 1; i <= 20; ++i) {
    r.now += 50'000;
    r.bytes_sent += 100'000;
    if (i > 10) {
      r.bytes_lost += 5 * 1200;
      r.pkts_lost += 5;
    }
    r.in_flight = 200'000;
    b.observe(r);
  }
  EXPECT_EQ(b.bound(), 200'000u * 80 / 100);
}

}  // namespace
