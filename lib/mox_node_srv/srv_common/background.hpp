#pragma once
// Blocking work on a thread of its own, waited for by a fiber without stalling the scheduler, or
// by a plain thread by blocking.
//
//   auto v = co_await run_in_background_domain(f);   // inside a fiber
//   auto v = run_in_background_domain(f).get();      // outside the scheduler

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "mox_platform/fiber.hpp"

namespace Srv_common {

template <class R>
class Background {
  using Slot = std::conditional_t<std::is_void_v<R>, char, R>;
  struct Shared {
    std::mutex mutex;
    std::condition_variable filled;
    bool done = false;
    std::optional<Slot> value;
    std::exception_ptr error;
    Fiber::Promise<char> promise;
  };

 public:
  template <class F>
  explicit Background(F f) : s_(std::make_shared<Shared>()) {
    thread_ = std::jthread([s = s_, f = std::move(f)]() mutable {
      std::optional<Slot> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          value.emplace('\0');
        } else {
          value.emplace(f());
        }
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(s->mutex);
        s->value = std::move(value);
        s->error = error;
        s->done = true;
      }
      s->filled.notify_all();
      s->promise.resolve('\0');
    });
  }
  Background(Background&&) = default;
  Background& operator=(Background&&) = default;
  // Joins the thread: wait for the outcome before letting go of it.
  ~Background() = default;

  // Blocks until the function has returned; for callers outside the scheduler, where awaiting is
  // impossible. Inside a fiber it would stall every other fiber, so it refuses there.
  R get() {
    if (Fiber::running_under_scheduler())
      throw std::logic_error("run_in_background_domain: co_await it inside a fiber");
    std::unique_lock lock(s_->mutex);
    s_->filled.wait(lock, [&] { return s_->done; });
    return take();
  }

  // The fiber waits without blocking the loop. The wait cannot be cancelled: the function runs to
  // its end in any case, and its outcome must not be lost.
  Fiber::Task<R> operator co_await() && { return wait_in_fiber(); }

 private:
  Fiber::Task<R> wait_in_fiber() {
    co_await s_->promise.await_uninterruptible();
    std::lock_guard lock(s_->mutex);
    if constexpr (std::is_void_v<R>)
      take();
    else
      co_return take();
  }

  R take() {
    if (s_->error) std::rethrow_exception(s_->error);
    if constexpr (!std::is_void_v<R>) return std::move(*s_->value);
  }

  std::shared_ptr<Shared> s_;
  std::jthread thread_;
};

// Runs f on a new system thread, one per call; its value (or exception) comes back to the waiter.
template <class F>
Background<std::invoke_result_t<F&>> run_in_background_domain(F f) {
  return Background<std::invoke_result_t<F&>>(std::move(f));
}

}  // namespace Srv_common
