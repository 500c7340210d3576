/*
 * Exercises host contexts and their background worker with real threads. A worker runs two jobs at
 * a time from a high and a low queue, and the tests hold jobs on promises to fix what is running
 * and what is queued. Progress made on other threads is awaited with eventually, and gates must be
 * opened before join_host_worker, which waits for running jobs.
 */
#include "mox_node_srv/daemon/daemon_types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "srv_common_fixture.hpp"

namespace {

using namespace Daemon_types;
using namespace std::chrono_literals;

constexpr auto deadline = 30s;

using srv_test::eventually;

// A link that is never connected and answers with fixed values, so a remote context can be built
// without a network.
class Offline_node final : public Node_link {
 public:
  std::string endpoint() const override { return "node.test:7000"; }
  bool connected() const override { return false; }
  std::int64_t conn_gen() const override { return 0; }
  std::string announced_root() const override { return ""; }
};

TEST(DaemonTypes, ContextsStartAtTheirInitialValues) {
  auto local = make_host_ctx("local", "/w", "local", Local_transport{"/w", nullptr});
  EXPECT_FALSE(local->worker);
  EXPECT_TRUE(local->is_local());
  EXPECT_EQ(local->next_remote_id, 1);
  EXPECT_TRUE(local->panel_sync_needed);
  EXPECT_EQ(local->mux_rev, 0);
  EXPECT_TRUE(local->local_to_remote.empty());
  EXPECT_EQ(local->last_ui_pump, 0.0);
  EXPECT_GT(local->last_mux_poll, 0.0);
  // Both times start from the same clock reading, so neither task begins ahead of the other.
  EXPECT_EQ(local->last_mux_poll, local->last_panel_sync);

  auto remote = make_host_ctx("box", "node.test:7000", "@box", Remote_transport{std::make_shared<Offline_node>(), nullptr, true});
  ASSERT_TRUE(remote->worker);
  EXPECT_FALSE(remote->is_local());
  join_host_worker(remote->worker);
}

TEST(DaemonTypes, HighJobsOvertakeQueuedLowOnes) {
  auto w = start_host_worker();
  std::promise<void> gate1, gate2;
  auto g1 = gate1.get_future().share(), g2 = gate2.get_future().share();
  enqueue_host_lo(*w, [g1] { g1.wait(); });
  enqueue_host_lo(*w, [g2] { g2.wait(); });
  // Both threads must be held before the next jobs are posted; otherwise a free thread could start
  // the low job at once and the order would prove nothing.
  ASSERT_TRUE(eventually([&] { return w->running.load() == 2; }));
  std::mutex m;
  std::vector<std::string> order;
  enqueue_host_lo(*w, [&] { std::lock_guard l(m); order.push_back("low"); });
  enqueue_host_hi(*w, [&] { std::lock_guard l(m); order.push_back("high"); });
  // One gate is opened, not both: a single thread then takes the two queued jobs in turn. With two
  // free threads they could run side by side and finish in either order.
  gate1.set_value();
  ASSERT_TRUE(eventually([&] { std::lock_guard l(m); return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"high", "low"}));
  gate2.set_value();
  join_host_worker(w);
}

TEST(DaemonTypes, StoppingDropsQueuedAndLaterJobsAndGivesBackTheirBusyFlags) {
  auto w = start_host_worker();
  std::promise<void> gate;
  auto g = gate.get_future().share();
  std::atomic<int> ran{0};
  enqueue_host_hi(*w, [g, &ran] { g.wait(); ++ran; });
  enqueue_host_hi(*w, [g, &ran] { g.wait(); ++ran; });
  ASSERT_TRUE(eventually([&] { return w->running.load() == 2; }));
  w->mux_poll_busy = true;
  // The poster takes the busy flag and hands its address over with the job. A dropped job must
  // clear it too, or the flag would stay set and block later polls.
  enqueue_host_lo(*w, [&] { ++ran; }, &w->mux_poll_busy);
  stop_host_worker_opt(w);
  EXPECT_FALSE(w->mux_poll_busy.load()) << "a dropped job keeps its busy flag taken";
  w->ui_pump_busy = true;
  // Posting after the stop clears the flag before the call returns, and the job is not run.
  enqueue_host_hi(*w, [&] { ++ran; }, &w->ui_pump_busy);
  EXPECT_FALSE(w->ui_pump_busy.load());
  gate.set_value();
  join_host_worker(w);
  EXPECT_EQ(ran.load(), 2) << "the two running jobs finish, the others never run";
  EXPECT_EQ(w->running.load(), 0);
}

TEST(DaemonTypes, RaisingJobsReachTheHandlerAndTheWorkerGoesOn) {
  std::atomic<int> errors{0};
  auto w = start_host_worker([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::runtime_error&) {
      ++errors;
    }
  });
  std::atomic<bool> after{false};
  // Two raising jobs are posted because there are two threads: if a throw ended its thread, none
  // would be left for the low job.
  enqueue_host_hi(*w, [] { throw std::runtime_error("boom"); });
  enqueue_host_hi(*w, [] { throw std::runtime_error("boom"); });
  enqueue_host_lo(*w, [&] { after = true; });
  ASSERT_TRUE(eventually([&] { return after.load() && errors.load() == 2; }));
  ASSERT_TRUE(eventually([&] { return w->running.load() == 0; }));
  join_host_worker(w);
}

TEST(DaemonTypes, ManyPostersLoseNoJobAndRunNoneTwice) {
  constexpr int posters = 8, per_poster = 10000;
  auto w = start_host_worker();
  std::vector<std::atomic<int>> runs(posters * per_poster);
  std::atomic<int> done{0};
  {
    std::vector<std::jthread> ts;
    for (int p = 0; p < posters; ++p)
      ts.emplace_back([&, p] {
        for (int i = 0; i < per_poster; ++i) {
          // Each job has its own slot, for example poster 2 and job 5 give 20005, so a wrong count
          // points to one job.
          auto job = [&, k = p * per_poster + i] {
            runs[static_cast<std::size_t>(k)].fetch_add(1);
            done.fetch_add(1);
          };
          if (i % 2) enqueue_host_hi(*w, job);
          else enqueue_host_lo(*w, job);
        }
      });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == posters * per_poster; }));
  join_host_worker(w);
  int bad = 0;
  // The total alone could hide a fault, since one lost job and one run twice still add up to
  // 80000; each slot must be exactly 1.
  for (auto& r : runs) bad += r.load() != 1;
  EXPECT_EQ(bad, 0);
}

TEST(DaemonTypes, AContextDroppedByItsOwnJobStopsCleanly) {
  auto ctx = make_host_ctx("box", "e", "@box", Remote_transport{std::make_shared<Offline_node>(), nullptr, false});
  std::weak_ptr<HostWorker> weak = ctx->worker;
  std::atomic<bool> released{false};
  // The reference is taken before the context is moved into the job, as ctx is empty afterwards.
  HostWorker& w = *ctx->worker;
  enqueue_host_hi(w, [c = std::move(ctx), &released]() mutable {
    // This releases the context on one of its worker's own threads, so the teardown must not join
    // that thread from itself.
    c.reset();
    released = true;
  });
  ASSERT_TRUE(eventually([&] { return released.load(); }));
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
