#include "mox_node_srv/srv_common/background.hpp"

#include <gtest/gtest.h>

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
    int ticks = 0;
    int value = 0;
    co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Fiber::Task<void> {
      sw.fork([](int* ticks) -> Fiber::Task<void> {
        for (int i = 0; i < 5; ++i) {
          co_await Fiber::sleep(2ms);
          ++*ticks;
        }
      }(&ticks));
      value = co_await run_in_background_domain([] {
        std::this_thread::sleep_for(100ms);
        return 42;
      });
      EXPECT_EQ(ticks, 5) << "the loop stalled while the blocking work ran";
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
