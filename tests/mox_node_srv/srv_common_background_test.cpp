#include "mox_node_srv/srv_common/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
using Srv_common::run_in_background_domain;

TEST(Background, BlocksOutsideTheScheduler) {
  auto main_id = std::this_thread::get_id();
  auto id = run_in_background_domain([] { return std::this_thread::get_id(); }).get();
  EXPECT_NE(id, main_id);
  EXPECT_THROW(run_in_background_domain([]() -> int { throw std::runtime_error("x"); }).get(), std::runtime_error);
  int hits = 0;
  run_in_background_domain([&] { ++hits; }).get();
  EXPECT_EQ(hits, 1);
}

TEST(Background, FibersAwaitWithoutStallingTheLoop) {
  Fiber::run([]() -> Fiber::Task<void> {
    std::atomic<int> ticks = 0;
    int value = 0;
    co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Fiber::Task<void> {
      sw.fork([](std::atomic<int>* ticks) -> Fiber::Task<void> {
        for (int i = 0; i < 5; ++i) {
          co_await Fiber::sleep(2ms);
          ++*ticks;
        }
      }(&ticks));
      // The blocking work only ends once the other fiber has ticked, which it can only do while
      // the loop keeps running.
      value = co_await run_in_background_domain([&ticks] {
        for (int i = 0; i < 10000 && ticks < 5; ++i) std::this_thread::sleep_for(1ms);
        return ticks == 5 ? 42 : -1;
      });
    });
    EXPECT_EQ(value, 42);
    bool rethrown = false;
    try {
      co_await run_in_background_domain([] { throw std::out_of_range("r"); });
    } catch (const std::out_of_range&) {
      rethrown = true;
    }
    EXPECT_TRUE(rethrown);
    EXPECT_THROW(run_in_background_domain([] { return 1; }).get(), std::logic_error);
  }());
}

// Work never waits for other work: a crowd of functions that each wait for all the others to have
// started ends only when each got a thread at once.
TEST(Background, ConcurrentWorkNeverQueuesBehindOtherWork) {
  constexpr int n = 40;
  std::atomic<int> started = 0;
  std::vector<Srv_common::Background<bool>> crowd;
  for (int i = 0; i < n; ++i)
    crowd.push_back(run_in_background_domain([&] {
      ++started;
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (started < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      return started == n;
    }));
  for (auto& b : crowd) EXPECT_TRUE(b.get());
}

// Short calls one after the other take a thread an earlier one left: a burst of requests starts
// no thread for each. (A call may come before the last thread is idle again and start another,
// but only until a few wait idle.)
TEST(Background, CallsInTurnReuseTheIdleThread) {
  run_in_background_domain([] {}).get();
  const std::size_t before = Srv_common::detail::background_threads();
  // Kernel thread ids, which a new thread never shares with an ended one this soon (a thread
  // library's own ids are reused at once).
  std::set<pid_t> ran_on;
  for (int i = 0; i < 200; ++i) ran_on.insert(run_in_background_domain([] { return ::gettid(); }).get());
  EXPECT_LE(Srv_common::detail::background_threads(), before + 33);
  EXPECT_LE(ran_on.size(), 33u);
}
