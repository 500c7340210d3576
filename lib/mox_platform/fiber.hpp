#pragma once
// Structured-concurrency fibers over one event loop.
//
// A fiber is a coroutine (`Task`) forked into a `Switch`; the switch owns its fibers, and the
// coroutine that opened it resumes only when all of them have ended. Cancelling a switch cancels
// every fiber in it and in the switches nested below it: the operation a fiber waits on is
// abandoned and `Cancelled` is thrown in the fiber, so its destructors release what it holds.
// The first failure of a fiber cancels its siblings and is thrown again where the switch was opened.
//
// Everything here runs on the one thread that called `run`, except `Promise::resolve`, which any
// thread may call, and the work handed to `run_in_pool`. The event loop itself (and the choice of
// io_uring or epoll beneath it) stays inside fiber.cpp.

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Fiber {

using Duration = std::chrono::steady_clock::duration;

// Thrown into a fiber whose switch (or time-out scope) was cancelled.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// The event loop could not be set up, for instance a kernel that refuses io_uring rings.
struct Setup_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Timed_out {
  friend bool operator==(Timed_out, Timed_out) = default;
};

// A stream operation that did not complete: end of stream (code 0) or a system error number.
struct Flow_error {
  int code = 0;
  bool end_of_stream() const { return code == 0; }
  friend bool operator==(const Flow_error&, const Flow_error&) = default;
};

// "uring" or "epoll": the loop this build was compiled with.
std::string_view backend_name();

template <class T = void>
class Task;

namespace detail {

struct Fiber_state;
struct Cancel_ctx;

// Suspension points record what they wait for here; fiber.cpp completes it and resumes the fiber.
struct Op {
  std::coroutine_handle<> handle;
  Fiber_state* fiber = nullptr;
  int error = 0;        // errno-style, 0 for success
  bool cancelled = false;
  std::size_t bytes = 0;
};

void throw_if_cancelled(const Op& op);

struct Promise_base {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // Set for a fiber's outermost task: called once the task has finished.
  void (*on_done)(void*) = nullptr;
  void* on_done_arg = nullptr;

  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      Promise_base& p = h.promise();
      if (p.continuation) return p.continuation;
      if (p.on_done) p.on_done(p.on_done_arg);  // may destroy the frame: touch nothing after
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  std::suspend_always initial_suspend() noexcept { return {}; }
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : Promise_base {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : Promise_base {
  Task<void> get_return_object();
  void return_void() {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// A lazily started coroutine; awaiting it runs it to its end in the awaiting fiber.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using handle_type = std::coroutine_handle<promise_type>;

  explicit Task(handle_type h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> cont) noexcept {
    h_.promise().continuation = cont;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

  handle_type release() { return std::exchange(h_, {}); }

 private:
  handle_type h_;
};

template <class T>
Task<T> detail::Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> detail::Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// True on the loop's thread while a fiber runs: the only place where awaiting is possible.
bool running_under_scheduler();

namespace detail {
void run_main(Task<void> main);

template <class T>
Task<void> store_result(Task<T> t, std::optional<T>* out) {
  out->emplace(co_await std::move(t));
}
}  // namespace detail

// Runs `main` as the first fiber on a new event loop on this thread and returns its result once it
// (and every switch it opened) has ended. Throws Setup_error when the loop cannot be made.
template <class T>
T run(Task<T> main) {
  if constexpr (std::is_void_v<T>) {
    detail::run_main(std::move(main));
  } else {
    std::optional<T> out;
    detail::run_main(detail::store_result(std::move(main), &out));
    return std::move(*out);
  }
}

class Sleep {
 public:
  explicit Sleep(Duration d) : d_(d) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume() const { detail::throw_if_cancelled(op_); }

 private:
  Duration d_;
  detail::Op op_;
};

// Lets the other runnable fibers go first.
class Yield {
 public:
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume() const { detail::throw_if_cancelled(op_); }

 private:
  detail::Op op_;
};

// Waits until `fd` can be read without blocking (or reports an error or hang-up). The wait keeps a
// duplicate of the descriptor, so the caller may close `fd` meanwhile; await_resume gives the
// error number of a failed wait, 0 otherwise.
class Readable {
 public:
  explicit Readable(int fd) : fd_(fd) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  int await_resume() const {
    detail::throw_if_cancelled(op_);
    return op_.error;
  }

 private:
  int fd_;
  detail::Op op_;
};

inline Sleep sleep(Duration d) { return Sleep(d); }
inline Yield yield() { return Yield(); }
inline Readable readable(int fd) { return Readable(fd); }

namespace detail {
template <class X>
struct Task_value;
template <class T>
struct Task_value<Task<T>> {
  using type = T;
};
}  // namespace detail

// The scope of fibers. Open one with `Switch::run`; it lives until its body and its fibers end.
class Switch {
 public:
  // Runs body(switch) in the current fiber, then waits for every fiber forked into the switch.
  // The body's value is the result; the first failure (the body's or a fiber's) is thrown instead,
  // and a switch that was cancelled without a failure throws Cancelled.
  template <class F>
  static auto run(F body) {
    using R = typename detail::Task_value<std::invoke_result_t<F&, Switch&>>::type;
    return run_impl<R, F>(std::move(body));
  }

  // Starts `t` as a new fiber of this switch; it first runs once the current fiber suspends.
  void fork(Task<void> t);
  // Cancels every fiber of the switch, the body's included.
  void cancel();
  bool cancelled() const;

  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;
  ~Switch();

  struct Impl;

 private:
  template <class R, class F>
  static Task<R> run_impl(F body);

  Switch();
  // Waits for every forked fiber; never interrupted, since the fibers it waits for are the ones
  // a cancellation reaches.
  class Join {
   public:
    explicit Join(Switch& s) : s_(s) {}
    bool await_ready() const noexcept;
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}

   private:
    Switch& s_;
  };
  void fail(std::exception_ptr e);
  // Restores the opening fiber's own cancellation scope and gives the first failure, if any.
  std::exception_ptr close();

  std::unique_ptr<Impl> impl_;
};

template <class R, class F>
Task<R> Switch::run_impl(F body) {
  Switch sw;
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await body(sw);
      result.emplace('\0');
    } else {
      result.emplace(co_await body(sw));
    }
  } catch (...) {
    sw.fail(std::current_exception());
  }
  co_await Join(sw);
  if (std::exception_ptr e = sw.close()) std::rethrow_exception(e);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

namespace detail {
// While alive, the current fiber runs inside a nested cancellation scope that a timer cancels.
class Timeout_scope {
 public:
  explicit Timeout_scope(Duration d);
  Timeout_scope(const Timeout_scope&) = delete;
  Timeout_scope& operator=(const Timeout_scope&) = delete;
  ~Timeout_scope();
  // True when the timer (not an outer cancellation) ended the awaited operation.
  bool timed_out() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
}  // namespace detail

// Awaits `t`, cancelling it when it has not finished within `d`.
template <class T>
Task<std::expected<T, Timed_out>> with_timeout(Duration d, Task<T> t) {
  detail::Timeout_scope scope(d);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      co_return std::expected<void, Timed_out>{};
    } else {
      co_return co_await std::move(t);
    }
  } catch (const Cancelled&) {
    if (!scope.timed_out()) throw;
  }
  co_return std::unexpected(Timed_out{});
}

namespace detail {
// The thread-safe part of a promise: its waiters and whether it is resolved.
class Promise_core {
 public:
  struct Waiter {
    Op op;
    bool cancellable = true;
  };
  // Runs `store` under the lock and wakes the waiters; false (nothing stored) when already resolved.
  bool resolve(const std::function<void()>& store);
  void cancel_waiter(Waiter* w);
  bool resolved() const;
  // False when already resolved (no suspension); otherwise the waiter is resumed on resolution.
  bool add_waiter(Waiter* w);

  mutable std::mutex mutex;

 private:
  bool resolved_ = false;
  std::vector<Waiter*> waiters_;
};
}  // namespace detail

// A value resolved once, from any thread, and awaited by any number of fibers.
template <class T>
class Promise {
  struct State {
    detail::Promise_core core;
    std::optional<T> value;
  };

 public:
  Promise() : s_(std::make_shared<State>()) {}

  // Throws std::logic_error when resolved twice.
  void resolve(T v) {
    if (!s_->core.resolve([&] { s_->value.emplace(std::move(v)); }))
      throw std::logic_error("promise already resolved");
  }

  bool resolved() const { return s_->core.resolved(); }

  class Await {
   public:
    Await(std::shared_ptr<State> s, bool cancellable) : s_(std::move(s)) { w_.cancellable = cancellable; }
    bool await_ready() const { return s_->core.resolved(); }
    bool await_suspend(std::coroutine_handle<> h) {
      w_.op.handle = h;
      return s_->core.add_waiter(&w_);
    }
    T await_resume() const {
      detail::throw_if_cancelled(w_.op);
      std::lock_guard lock(s_->core.mutex);
      return *s_->value;
    }

   private:
    std::shared_ptr<State> s_;
    detail::Promise_core::Waiter w_;
  };

  // co_await p.await() gives a copy of the value; a cancellation of the fiber ends the wait.
  Await await() const { return Await(s_, true); }
  // The same wait, but deaf to cancellation: for waits that must see the outcome.
  Await await_uninterruptible() const { return Await(s_, false); }

 private:
  std::shared_ptr<State> s_;
};

// An owned descriptor (socket, pipe end, terminal) driven by the event loop. Closed on release,
// which must happen before `run` returns. Writing to a peer that has gone raises SIGPIPE unless the
// process ignores that signal.
class Stream {
 public:
  // Takes ownership of fd; must be called from a fiber. The descriptor is made non-blocking.
  static Stream adopt(int fd);

  Stream(Stream&& o) noexcept;
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  int native_handle() const;
  void close();

  struct Impl;

  // The byte sink: the whole buffer goes out in one write operation, so writes of different fibers
  // never interleave within a buffer.
  class Write {
   public:
    Write(Impl* s, std::string_view b) : s_(s), b_(b) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    std::expected<void, Flow_error> await_resume() const;

   private:
    Impl* s_;
    std::string_view b_;
    detail::Op op_;
  };
  // At least one byte, or end of stream.
  class Read_some {
   public:
    Read_some(Impl* s, char* buf, std::size_t n) : s_(s), buf_(buf), n_(n) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    std::expected<std::size_t, Flow_error> await_resume() const;

   private:
    Impl* s_;
    char* buf_;
    std::size_t n_;
    detail::Op op_;
  };

  Write write(std::string_view bytes) { return Write(impl_.get(), bytes); }
  Read_some read_some(char* buf, std::size_t n) { return Read_some(impl_.get(), buf, n); }

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A buffered reader over a stream (which must outlive it).
class Buf_reader {
 public:
  explicit Buf_reader(Stream& s, std::size_t chunk = 65536) : s_(s), chunk_(chunk) {}
  // Exactly n bytes, or the end of stream when it ends first. Memory grows with the bytes that
  // arrive, never up front by n.
  Task<std::expected<std::string, Flow_error>> read_exact(std::size_t n);

 private:
  Stream& s_;
  std::size_t chunk_;
  std::string buf_;
  std::size_t pos_ = 0;
};

namespace detail {
void post_to_pool(std::function<void()> job);
}

// Runs a blocking function on the loop's pool of extra threads and awaits its result; an exception
// it throws is thrown again here. The wait cannot be cancelled: the work cannot be stopped halfway.
template <class F>
auto run_in_pool(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, char, R>;
  struct Outcome {
    std::optional<Slot> value;
    std::exception_ptr error;
  };
  Promise<std::shared_ptr<Outcome>> done;
  detail::post_to_pool([f = std::move(f), done]() mutable {
    auto out = std::make_shared<Outcome>();
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        out->value.emplace('\0');
      } else {
        out->value.emplace(f());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    done.resolve(std::move(out));
  });
  std::shared_ptr<Outcome> out = co_await done.await_uninterruptible();
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

}  // namespace Fiber
