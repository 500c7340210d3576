// The typed Janet layer: owned VM handles, the formatter's results, one-shot evaluation,
// and the session actor with its queue, callbacks, close and interrupts, over real Janet.

#include "mox_native_core/janet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The file's own namespace keeps its using-directives from the files compiled beside it.
namespace janet_test {

namespace {

using namespace Mox_native_core;
using namespace Mox_native_core::Janet;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(JanetVmHandle, ClosedHandleAnswersWithoutACall) {
  std::optional<Vm> vm = create_vm();
  ASSERT_TRUE(vm);
  const JanetEvalResult r = eval_vm(*vm, "(def x 40) (+ x 2)");
  EXPECT_EQ(r, (JanetEvalResult{true, "", "", "42"}));
  destroy_vm(*vm);
  destroy_vm(*vm);
  interrupt_vm(*vm);
  EXPECT_EQ(eval_vm(*vm, "(+ 1 2)"), (JanetEvalResult{false, "", "Janet VM is closed", ""}));
}

TEST(JanetVmHandle, TransactionalEvalRollsBack) {
  std::optional<Vm> vm = create_vm("", "");
  ASSERT_TRUE(vm);
  ASSERT_TRUE(eval_vm(*vm, "(defn f [] :old)", "app.janet", true).ok);
  const JanetEvalResult bad = eval_vm(*vm, "(defn f [] :new) (error \"broken\")", "app.janet", true);
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.stderr.find("broken"), std::string::npos);
  EXPECT_EQ(eval_vm(*vm, "(f)").value, ":old");
}

TEST(JanetOneshot, EvaluatesOnceOnATemporaryVm) {
  const JanetEvalResult r = eval_oneshot("(print \"out\") (def y 2) (* y 21)", {.source = "check.janet"});
  EXPECT_EQ(r, (JanetEvalResult{true, "out\n", "", "42"}));
  // Nothing is left behind for the next one.
  const JanetEvalResult again = eval_oneshot("y");
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.stderr.find("unknown symbol y"), std::string::npos);
}

TEST(JanetFormat, ResultsAndErrors) {
  EXPECT_EQ(format("(def   x 1)"), "(def x 1)\n");
  EXPECT_EQ(format("(def x 1)\n", false), "(def x 1)");
  EXPECT_EQ(format(""), "");
  // Text that does not parse comes back as the formatter's error, never as an empty text.
  for (const char* bad : {"(def x", "(def x))", "\"open string"}) {
    SCOPED_TRACE(bad);
    const auto r = format(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    EXPECT_NE(r.error(), "format error");
  }
}

TEST(JanetVersion, IsTheEmbeddedRuntime) {
  const JanetEvalResult r = eval_oneshot("janet/version");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "\"" + version() + "\"");
}

constexpr const char* counter_app = R"(
(mox/defstate st @{:log @[] :renders 0})
(defn render [s] (++ (s :renders)) (mox/track-managed 11 "+Counter"))
(defn push [x] (array/push (st :log) x) (length (st :log)))
(defn log [] (string/join (st :log) ","))
(defn spin [] (forever))
)";

TEST(JanetSession, ReloadHooksAndCaches) {
  auto s = Session::start({.name = "counter"});
  const JanetEvalResult r = s->reload(counter_app, true, "counter.janet");
  ASSERT_TRUE(r.ok) << r.stderr;
  EXPECT_TRUE(s->is_booted());
  EXPECT_FALSE(s->is_busy());
  EXPECT_EQ(s->hook_mask(), 1);
  EXPECT_EQ(s->cached_managed_panels(), (ManagedPanels{{11, "+Counter"}}));

  EXPECT_EQ(s->call_hook("push", {"a", "ignored"}), HookAnswer(Called{{true, "", "", "1"}}));
  EXPECT_EQ(s->call_hook("no-such-hook"), HookAnswer(Undefined{}));

  const MarshalAnswer m = s->eval_marshal("(defn on-tick [] 1) (+ 1 2)");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_FALSE(m->empty());
  EXPECT_EQ(s->hook_mask(), 1 | 8);
  const MarshalAnswer bad = s->eval_marshal("(error \"nope\")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("nope"), std::string::npos);

  // A failed reload is an ordinary answer and the old program goes on.
  const JanetEvalResult failed = s->reload("(defn push [x] :new) (", true, "counter.janet");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.stderr.find("parse error"), std::string::npos);
  EXPECT_EQ(s->call_hook("push", {"b"}), HookAnswer(Called{{true, "", "", "2"}}));
  s->close();
  EXPECT_TRUE(s->is_exited());
  // The caches keep what the VM held last.
  EXPECT_EQ(s->cached_managed_panels(), (ManagedPanels{{11, "+Counter"}}));
  EXPECT_EQ(s->hook_mask(), 1 | 8);
}

TEST(JanetSession, CommandsRunInQueueOrderOnTheWorker) {
  auto s = Session::start();
  ASSERT_TRUE(s->reload(counter_app).ok);
  const int caller = current_thread_id();
  std::mutex mu;
  std::vector<std::string> answers;
  std::vector<int> threads;
  std::promise<void> done;
  for (int i = 0; i < 20; ++i) {
    s->call_hook_async("push", {std::to_string(i)}, [&](const HookAnswer& a, const ManagedPanels& p, int mask) {
      std::lock_guard lock(mu);
      answers.push_back(std::get<Called>(a).result.value);
      threads.push_back(current_thread_id());
      EXPECT_EQ(p, (ManagedPanels{{11, "+Counter"}}));
      EXPECT_EQ(mask, 1);
    });
  }
  s->reload_async("(push \"reload\")", [&](const JanetEvalResult& r, const ManagedPanels&, int) {
    EXPECT_TRUE(r.ok) << r.stderr;
    std::lock_guard lock(mu);
    threads.push_back(current_thread_id());
  }, false);
  s->eval_marshal_async("(log)", [&](const MarshalAnswer& a) {
    EXPECT_TRUE(a.has_value());
    done.set_value();
  });
  done.get_future().wait();
  const HookAnswer log = s->call_hook("log");
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(log, HookAnswer(Called{{true, "", "", "\"" + expected + "reload\""}}));
  std::lock_guard lock(mu);
  ASSERT_EQ(answers.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[size_t(i)], std::to_string(i + 1));
  for (int t : threads) EXPECT_EQ(t, s->domain_id());
  EXPECT_NE(s->domain_id(), caller);
}

TEST(JanetSession, CloseAnswersQueuedCommandsAndRefusesNewOnes) {
  auto s = Session::start();
  ASSERT_TRUE(s->reload(counter_app).ok);
  // The worker is held in a loop that only close's interrupt ends.
  std::promise<HookAnswer> running_answer;
  s->call_hook_async("spin", {}, [&](const HookAnswer& a, const ManagedPanels&, int) {
    running_answer.set_value(a);
  });
  ASSERT_TRUE(eventually([&] { return s->is_busy(); }));
  std::vector<HookAnswer> queued;
  std::vector<std::pair<ManagedPanels, int>> queued_caches;
  s->call_hook_async("push", {"late"}, [&](const HookAnswer& a, const ManagedPanels& p, int mask) {
    queued.push_back(a);
    queued_caches.emplace_back(p, mask);
  });
  auto sync_caller = std::async(std::launch::async, [&] { return s->call_hook("push", {"late"}); });
  std::this_thread::sleep_for(500ms);  // let the synchronous call queue up

  s->close();
  const JanetEvalResult closed{false, "", "Janet session closed", ""};
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], HookAnswer(Called{closed}));
  EXPECT_EQ(queued_caches[0], (std::pair<ManagedPanels, int>{{}, 0}));
  EXPECT_EQ(sync_caller.get(), HookAnswer(Called{closed}));
  const HookAnswer spun = running_answer.get_future().get();
  ASSERT_TRUE(std::holds_alternative<Called>(spun));
  EXPECT_NE(std::get<Called>(spun).result.stderr.find("[mox-janet] execution interrupted"), std::string::npos);
  EXPECT_TRUE(s->is_exited());

  // After close: refused, callbacks at once on the caller's thread.
  EXPECT_EQ(s->call_hook("push", {"x"}), HookAnswer(Undefined{}));
  EXPECT_EQ(s->reload("1"), closed);
  EXPECT_EQ(s->eval_marshal("1"), MarshalAnswer(std::unexpected(std::string("Janet session closed"))));
  bool called = false;
  s->reload_async("1", [&](const JanetEvalResult& r, const ManagedPanels& p, int mask) {
    called = true;
    EXPECT_EQ(r, closed);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(mask, 0);
  });
  EXPECT_TRUE(called);
  called = false;
  s->call_hook_async("push", {}, [&](const HookAnswer& a, const ManagedPanels&, int) {
    called = true;
    EXPECT_EQ(a, HookAnswer(Undefined{}));
  });
  EXPECT_TRUE(called);
  s->close();  // a second close drains nothing and returns
}

TEST(JanetSession, CloseBeforeTheWorkerRuns) {
  std::function<void()> body;
  std::thread worker;
  auto s = Session::start({.spawner = [&](std::function<void()> b) { body = std::move(b); }});
  std::promise<JanetEvalResult> answer;
  s->reload_async("(+ 1 2)", [&](const JanetEvalResult& r, const ManagedPanels&, int) { answer.set_value(r); });
  EXPECT_FALSE(s->is_booted());
  EXPECT_EQ(s->domain_id(), -1);
  auto closing = std::async(std::launch::async, [&] { s->close(); });
  EXPECT_EQ(answer.get_future().get(), (JanetEvalResult{false, "", "Janet session closed", ""}));
  // close waits for the worker, which only now starts: it boots, takes Stop and ends.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  worker = std::thread(body);
  closing.get();
  EXPECT_TRUE(s->is_booted());
  EXPECT_TRUE(s->is_exited());
  // With a spawner the session joins nothing; the spawner's owner does.
  ASSERT_TRUE(worker.joinable());
  worker.join();
}

TEST(JanetSession, InterruptFromAnotherThread) {
  auto s = Session::start();
  ASSERT_TRUE(s->reload(counter_app).ok);
  s->interrupt();  // while idle: stops the next command
  const JanetEvalResult idle = s->reload("(+ 1 2)", false);
  EXPECT_FALSE(idle.ok);
  EXPECT_NE(idle.stderr.find("[mox-janet] execution interrupted"), std::string::npos);

  auto long_run = std::async(std::launch::async, [&] { return s->reload("(forever)", false); });
  ASSERT_TRUE(eventually([&] { return s->is_busy(); }));
  // The status reads never wait for the running evaluation.
  EXPECT_EQ(s->hook_mask(), 1);
  EXPECT_EQ(s->cached_managed_panels().size(), 1u);
  s->interrupt();
  const JanetEvalResult r = long_run.get();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.stderr.find("[mox-janet] execution interrupted"), std::string::npos);
  EXPECT_EQ(s->reload("(+ 1 2)", false).value, "3");
}

TEST(JanetSession, ManagedPanelsBeyondThirtyTwoAreNotReported) {
  auto s = Session::start();
  ASSERT_TRUE(s->reload("(for i 1 40 (mox/track-managed i (string \"p\" i)))", false).ok);
  const ManagedPanels panels = s->cached_managed_panels();
  ASSERT_EQ(panels.size(), 32u);
  EXPECT_EQ(panels.back(), (std::pair<int, std::string>{32, "p32"}));
  // A transactional reload registers afresh.
  ASSERT_TRUE(s->reload(":none").ok);
  EXPECT_TRUE(s->cached_managed_panels().empty());
}

TEST(JanetSession, AThrowingCallbackClosesTheSession) {
  auto s = Session::start();
  s->reload_async("1", [](const JanetEvalResult&, const ManagedPanels&, int) {
    throw std::runtime_error("callback failed");
  });
  ASSERT_TRUE(eventually([&] { return s->is_exited(); }));
  // Later callers get the closed answers instead of waiting for a worker that is gone.
  EXPECT_EQ(s->reload("1"), (JanetEvalResult{false, "", "Janet session closed", ""}));
  EXPECT_EQ(s->call_hook("render"), HookAnswer(Undefined{}));
}

TEST(JanetSession, LastHandleReleasedInsideACallback) {
  std::promise<void> released;
  {
    auto s = Session::start();
    s->reload_async("1", [s, &released](const JanetEvalResult&, const ManagedPanels&, int) mutable {
      s.reset();
      released.set_value();
    });
  }
  // The worker cannot wait for itself: it ends on its own without deadlock.
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
  // Let the detached worker finish before the process exits.
  std::this_thread::sleep_for(200ms);
}

// A callback may keep its session alive (it captures the handle); once it has run, the
// command with its captures is gone, so the session ends when its last other handle does.
TEST(JanetSession, ACallbackReleasesWhatItHoldsOnceItRan) {
  std::weak_ptr<Session> weak;
  std::promise<void> ran;
  auto token = std::make_shared<int>(1);
  {
    auto s = Session::start();
    weak = s;
    s->reload_async("1", [s, token, &ran](const JanetEvalResult&, const ManagedPanels&, int) {
      ran.set_value();
    });
  }
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return weak.expired() && token.use_count() == 1; }));
  // Let the worker finish before the process exits.
  std::this_thread::sleep_for(200ms);
}

}  // namespace

}  // namespace janet_test
