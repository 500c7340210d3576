// Work queued for a client's owning thread: who runs it, when, and what a waiting caller gets.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "mox_node_srv/node_rpc/remote_bridge.hpp"

using namespace Node_rpc;
namespace RB = Node_rpc::Remote_bridge;

namespace {

// Makes a client over a fake link with no transport behind it. Only thread_safe varies between
// tests: true lets run_on_event_loop run work in place, false makes it queue.
std::unique_ptr<NodeClient> client_with(bool thread_safe) {
  auto l = std::make_shared<NodeLink>();
  l->is_closed = [] { return false; };
  l->close = [] {};
  l->badge = "[node]";
  l->thread_safe = thread_safe;
  return make_client(l);
}

template <class F>
bool wait_until(F&& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Asks once more after the loop, so a condition that came true right at the deadline still
  // counts.
  return cond();
}

std::size_t queued(RB::RemoteBridge& b) {
  // Callers on other threads push to the queue while the test polls it, so its size is read under
  // the bridge's own mutex.
  std::lock_guard lk(b.mutex);
  return b.queue.size();
}

TEST(RemoteBridge, ThreadSafeLinksRunWorkAtOnceOnTheCaller) {
  auto c = client_with(true);
  auto b = RB::create(*c);
  EXPECT_EQ(b->badge, "[node]");
  const auto caller = std::this_thread::get_id();
  // Nothing pumps in this test, so work that was queued instead would leave this call waiting.
  auto r = RB::run_on_event_loop<int>(*b, [&]() -> Call_result<int> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    return 7;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(RemoteBridge, QueuedWorkRunsOnThePumpingThreadInOrder) {
  auto c = client_with(false);
  auto b = RB::create(*c);
  const auto owner = std::this_thread::get_id();
  std::atomic<int> order{0};
  // Starting as errors, results that are never written fail the check below.
  Call_result<int> first = std::unexpected(Remote_error{"unset"});
  Call_result<int> raised = std::unexpected(Remote_error{"unset"});
  Call_result<int> after = std::unexpected(Remote_error{"unset"});
  std::jthread t1([&] {
    first = RB::run_on_event_loop<int>(*b, [&]() -> Call_result<int> {
      EXPECT_EQ(std::this_thread::get_id(), owner);
      return ++order;
    });
  });
  // Each thread starts only once the item before it is queued; otherwise the order of the three
  // would be up to the scheduler.
  ASSERT_TRUE(wait_until([&] { return queued(*b) == 1; }));
  std::jthread t2([&] {
    raised = RB::run_on_event_loop<int>(*b, []() -> Call_result<int> { throw std::runtime_error("boom"); });
  });
  ASSERT_TRUE(wait_until([&] { return queued(*b) == 2; }));
  std::jthread t3([&] { after = RB::run_on_event_loop<int>(*b, [&]() -> Call_result<int> { return ++order; }); });
  ASSERT_TRUE(wait_until([&] { return queued(*b) == 3; }));
  RB::pump(*b);
  // The results are plain variables written by these threads, so they are read only after the
  // joins.
  t1.join();
  t2.join();
  t3.join();
  ASSERT_TRUE(first && after);
  EXPECT_EQ(*first, 1);
  // The counter goes from 0 to 1 in the first item, the raising one leaves it alone, and this one
  // makes it 2.
  EXPECT_EQ(*after, 2) << "work after a raising item still runs";
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().text, "remote bridge error: boom");
}

TEST(RemoteBridge, ClosingAnswersWaitingAndLaterCallers) {
  auto c = client_with(false);
  auto b = RB::create(*c);
  bool ran = false;
  // Starts as a value, so the error seen later must come from the close.
  Call_result<int> waiting = 0;
  std::jthread t([&] {
    waiting = RB::run_on_event_loop<int>(*b, [&]() -> Call_result<int> {
      ran = true;
      return 1;
    });
  });
  // Closing before the item is queued would test the later caller's path instead, which gives the
  // same text.
  ASSERT_TRUE(wait_until([&] { return queued(*b) == 1; }));
  RB::close(*b);
  t.join();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text, "remote bridge closed");
  RB::pump(*b);
  EXPECT_FALSE(ran);
  auto later = RB::run_on_event_loop<int>(*b, []() -> Call_result<int> { return 2; });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, "remote bridge closed");
}

}  // namespace
