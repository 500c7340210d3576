#pragma once
// Blocking work on a thread of its own, waited for by a fiber without stalling the scheduler, or
// by a plain thread by blocking. The thread is one of the process's background threads: an idle
// one when there is one, else a new one, so that no work ever waits for other work to end, while
// a burst of short requests does not start a thread for each.
//
//   auto v = co_await run_in_background_domain(f);   // inside a fiber
//   auto v = run_in_background_domain(f).get();      // outside the scheduler

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "mox_platform/fiber.hpp"

namespace Srv_common {

namespace detail {
// Runs work on an idle background thread, or on a new one when none is idle.
void start_background(std::move_only_function<void()> work);
// Background threads of the process: those running work and those idle.
std::size_t background_threads();
}  // namespace detail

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
    detail::start_background([s = s_, f = std::optional<F>(std::move(f))]() mutable {
      std::optional<Slot> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          (*f)();
          value.emplace('\0');
        } else {
          value.emplace((*f)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // What the function holds goes before its owner learns that it is done, and may let go of
      // what those captures point to.
      f.reset();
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
  Background& operator=(Background&&) = delete;
  // Waits for the outcome before letting go of it: the work may use what its owner holds.
  ~Background() {
    if (!s_) return;
    std::unique_lock lock(s_->mutex);
    s_->filled.wait(lock, [&] { return s_->done; });
  }

  // The function has returned (or thrown).
  bool ready() const {
    std::lock_guard lock(s_->mutex);
    return s_->done;
  }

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
};

// Runs f on a background thread of its own; its value (or exception) comes back to the waiter.
template <class F>
Background<std::invoke_result_t<F&>> run_in_background_domain(F f) {
  return Background<std::invoke_result_t<F&>>(std::move(f));
}

}  // namespace Srv_common
