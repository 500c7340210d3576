#include "mox_node_srv/srv_common/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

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
