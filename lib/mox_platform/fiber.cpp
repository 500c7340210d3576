// The event loop under the fibers: one asio::io_context per `run`, on the calling thread.
// Every resumption of a fiber happens from a handler of that loop, never inline from another
// fiber, so the "current fiber" is simply the one the loop last resumed.

#include "mox_platform/fiber.hpp"
#include "mox_platform/fiber_watch.hpp"

#include <asio.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <format>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace Fiber {

namespace detail {

struct Cancel_ctx {
  Cancel_ctx* parent = nullptr;
  bool flag = false;
  std::vector<Cancel_ctx*> children;
  std::vector<Fiber_state*> fibers;  // fibers whose innermost scope this is

  bool cancelled() const {
    for (const Cancel_ctx* c = this; c; c = c->parent)
      if (c->flag) return true;
    return false;
  }
};

// Sleeping fibers wait in `sleepers`, not on timers of their own: the loop's one blocking wait
// carries the earliest deadline, so a fiber that sleeps every few milliseconds costs the kernel a
// single wait per sleep instead of the arming and disarming of a timer besides the wait. Equal
// deadlines keep the order in which the fibers went to sleep. They are few (a frame loop's beat
// and the odd time-out), so a sorted vector serves them without a node allocated per sleep.
//
// A sleep that watches descriptors lets the loop skip asio altogether when nothing else waits on
// the kernel: asio's timed wait under io_uring is two system calls (the time-out's submission and
// the wait), a poll bounded by the deadline is one, and it sees the descriptors besides. The
// descriptors stay registered in an epoll set of the loop's own between waits, so a wait costs the
// kernel one wait queue however many sockets it watches, instead of a poll that looks up, polls
// and hooks every socket twice a wait.
struct Loop {
  using Deadline = std::chrono::steady_clock::time_point;
  struct Sleeper {
    Deadline deadline;
    Op* op = nullptr;
    Watch* watch = nullptr;  // the descriptors a Sleep_watching ends on; null for a plain sleep
  };
  asio::io_context io{1};
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<Sleeper> sleepers;  // by deadline, earliest first
  // Operations whose completion only asio's wait can see: streams, readable waits, time-outs and
  // promise waiters. While there are none, the loop may wait in a poll of its own.
  std::size_t in_flight = 0;
  // Resumptions this thread posted to asio and asio has not run yet (fibers forked, yielded,
  // joined or woken by a cancellation).
  std::size_t posted = 0;
  // Set as the main fiber's end stops asio: the loop reads this between waits rather than asking
  // asio, which takes its lock to answer.
  bool stopped = false;
  std::vector<pollfd> poll_fds;  // reused by every such wait
  // What the epoll set holds, by descriptor number; `revents` is what the last wait saw of it.
  struct Registered {
    int fd;
    std::uint64_t key;
    std::uint32_t events;  // what the set waits for on it
    bool wanted;           // watched by a sleep of the current wait
    std::uint32_t revents;
  };
  int epoll_fd = -1;  // made at the first watching wait; -1 for good when the kernel refuses one
  bool epoll_tried = false;
  std::vector<Registered> registered;
  std::vector<epoll_event> events;
  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    if (epoll_fd >= 0) ::close(epoll_fd);
  }
};

struct Fiber_state {
  Loop* loop = nullptr;
  Cancel_ctx* ctx = nullptr;
  // Abandons the operation the fiber waits on; its completion then resumes the fiber.
  std::function<void()> cancel_hook;
  std::coroutine_handle<Promise<void>> root;
  Switch::Impl* owner = nullptr;
  std::exception_ptr error;
};

namespace {

thread_local Loop* t_loop = nullptr;
thread_local Fiber_state* t_fiber = nullptr;

constexpr unsigned pool_threads = 4;

template <class V, class X>
void erase_one(V& v, X x) {
  auto it = std::find(v.begin(), v.end(), x);
  if (it != v.end()) {
    *it = v.back();
    v.pop_back();
  }
}

void attach(Fiber_state* f, Cancel_ctx* ctx) {
  if (f->ctx) erase_one(f->ctx->fibers, f);
  f->ctx = ctx;
  if (ctx) ctx->fibers.push_back(f);
}

void link_child(Cancel_ctx* parent, Cancel_ctx* child) {
  child->parent = parent;
  if (parent) parent->children.push_back(child);
}

void unlink_child(Cancel_ctx* child) {
  if (child->parent) erase_one(child->parent->children, child);
  child->parent = nullptr;
}

void cancel_ctx(Cancel_ctx* c) {
  c->flag = true;
  // Hooks only ask the loop to abandon operations; nothing resumes (or edits these lists) inline.
  for (Fiber_state* f : c->fibers) {
    if (f->cancel_hook) {
      auto hook = std::move(f->cancel_hook);
      f->cancel_hook = nullptr;
      hook();
    }
  }
  for (Cancel_ctx* child : c->children) cancel_ctx(child);
}

void resume(Fiber_state* f, std::coroutine_handle<> h) {
  Fiber_state* prev = std::exchange(t_fiber, f);
  h.resume();
  t_fiber = prev;
}

Fiber_state* current_or_throw() {
  if (!t_fiber) throw std::logic_error("fiber operation outside the scheduler");
  return t_fiber;
}

// Records the suspension; false when the fiber is already cancelled and must not suspend.
bool begin(Op& op, std::coroutine_handle<> h) {
  op.handle = h;
  op.fiber = current_or_throw();
  if (op.fiber->ctx->cancelled()) {
    op.cancelled = true;
    return false;
  }
  return true;
}

void complete(Op& op) {
  Fiber_state* f = op.fiber;
  f->cancel_hook = nullptr;
  resume(f, op.handle);
}

std::string_view configured_option() {
#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)
  return "MOX_IO_BACKEND=uring";
#else
  return "MOX_IO_BACKEND=epoll";
#endif
}

[[noreturn]] void setup_failed(const std::system_error& e) {
  throw Setup_error(std::format(
      "fiber scheduler: the {} event loop could not be set up ({}); this build was configured with "
      "{}; reconfigure with -DMOX_IO_BACKEND=epoll (or =auto) for a kernel that refuses io_uring",
      backend_name(), e.what(), configured_option()));
}

// Resumes the sleepers whose deadline has come, earliest first. Those that go to sleep again from
// here wait for a later round, even with a zero delay.
void wake_due_sleepers(Loop& l) {
  const Loop::Deadline now = std::chrono::steady_clock::now();
  while (!l.sleepers.empty() && !l.stopped) {
    auto it = l.sleepers.begin();
    if (it->deadline > now) break;
    Op* op = it->op;
    // A sleep that runs out while another operation waits in the kernel was not watched for all
    // of its time, even when the loop never got as far as waiting without its descriptors.
    if (Watch* w = it->watch; w && l.in_flight > 0) w->watched = false;
    l.sleepers.erase(it);
    op->cancelled = op->fiber->ctx->cancelled();
    complete(*op);
  }
}

bool any_watching(const Loop& l) {
  return std::ranges::any_of(l.sleepers, [](const Loop::Sleeper& s) { return s.watch != nullptr; });
}

// A wait of asio's does not look at the watched descriptors: their sleeps can tell nothing of them.
void unwatch_all(Loop& l) {
  for (Loop::Sleeper& s : l.sleepers)
    if (s.watch) s.watch->watched = false;
}

timespec timeout_until(Loop::Deadline until, Loop::Deadline now) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
  const long long ns = std::max<long long>(left.count(), 0);
  return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

// Ends the sleeps whose descriptors turned readable; `ready_of` gives a descriptor's state.
template <class Ready_of>
void wake_watchers(Loop& l, Ready_of&& ready_of) {
  std::vector<Op*> woken;
  std::erase_if(l.sleepers, [&](const Loop::Sleeper& s) {
    bool any = false;
    if (Watch* w = s.watch)
      for (Watched& f : w->fds) {
        f.ready = ready_of(f);
        any = any || f.ready;
      }
    if (!any) return false;
    // Their cancel hooks name the entries erased here: none may run once the first one resumes.
    s.op->fiber->cancel_hook = nullptr;
    woken.push_back(s.op);
    return true;
  });
  for (Op* op : woken) {
    op->cancelled = op->fiber->ctx->cancelled();
    complete(*op);
  }
}

// One poll of every watched descriptor, for a loop without an epoll set or with a descriptor that
// epoll refuses (a regular file).
void ppoll_watched(Loop& l, Loop::Deadline until, Loop::Deadline now) {
  l.poll_fds.clear();
  for (const Loop::Sleeper& s : l.sleepers)
    if (s.watch)
      for (const Watched& w : s.watch->fds)
        l.poll_fds.push_back({w.fd, static_cast<short>(w.writable ? POLLIN | POLLOUT : POLLIN), 0});
  const timespec ts = timeout_until(until, now);
  if (::ppoll(l.poll_fds.data(), nfds_t(l.poll_fds.size()), &ts, nullptr) <= 0) return;
  std::size_t i = 0;
  wake_watchers(l, [&](const Watched&) { return l.poll_fds[i++].revents != 0; });
}

Loop::Registered* registered_of(Loop& l, int fd) {
  for (Loop::Registered& r : l.registered)
    if (r.fd == fd) return &r;
  return nullptr;
}

// Brings the epoll set to the descriptors of the pending sleeps: those already in it with the same
// key cost nothing. False when a descriptor cannot be added (the caller then polls instead).
bool sync_epoll_set(Loop& l) {
  for (Loop::Registered& r : l.registered) r.wanted = false;
  bool ok = true;
  for (const Loop::Sleeper& s : l.sleepers) {
    if (!s.watch) continue;
    for (const Watched& w : s.watch->fds) {
      if (w.fd < 0) continue;  // never readable, as for a poll
      Loop::Registered* r = registered_of(l, w.fd);
      // Room to write is waited for only while a sleep asks for it: a socket with room is always
      // ready, and left in the set it would end every wait at once.
      std::uint32_t events = EPOLLIN | (w.writable ? std::uint32_t(EPOLLOUT) : 0u);
      if (r && r->key == w.key) {
        if (r->wanted) events |= r->events;
        r->wanted = true;
        if (events == r->events) continue;
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = w.fd;
        if (::epoll_ctl(l.epoll_fd, EPOLL_CTL_MOD, w.fd, &ev) == 0) {
          r->events = events;
          continue;
        }
        std::erase_if(l.registered, [fd = w.fd](const Loop::Registered& x) { return x.fd == fd; });
        ok = false;
        continue;
      }
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = w.fd;
      // A number whose file was closed left the set with it; one that still names the old file
      // (a duplicate keeps it open) is taken out first.
      if (r) ::epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, w.fd, nullptr);
      int rc = ::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, w.fd, &ev);
      if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(l.epoll_fd, EPOLL_CTL_MOD, w.fd, &ev);
      if (rc != 0) {
        if (r) std::erase_if(l.registered, [fd = w.fd](const Loop::Registered& x) { return x.fd == fd; });
        ok = false;
        continue;
      }
      if (r) {
        r->key = w.key;
        r->events = events;
        r->wanted = true;
      } else {
        l.registered.push_back({w.fd, w.key, events, true, 0});
      }
    }
  }
  // Descriptors no sleep watches any more leave the set; one already closed left it by itself.
  std::erase_if(l.registered, [&](const Loop::Registered& r) {
    if (r.wanted) return false;
    ::epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, r.fd, nullptr);
    return true;
  });
  return ok;
}

int epoll_wait_until(Loop& l, Loop::Deadline until, Loop::Deadline now) {
  const timespec ts = timeout_until(until, now);
  const int n = ::epoll_pwait2(l.epoll_fd, l.events.data(), int(l.events.size()), &ts, nullptr);
  if (n >= 0 || errno != ENOSYS) return n;
  // A kernel before epoll_pwait2 waits in whole milliseconds, rounded up so as not to spin.
  const long long ms = ts.tv_sec * 1000LL + (ts.tv_nsec + 999'999) / 1'000'000;
  return ::epoll_pwait(l.epoll_fd, l.events.data(), int(l.events.size()), int(std::min<long long>(ms, INT_MAX)),
                       nullptr);
}

// The loop's whole wait when only sleeps are pending: one wait on every watched descriptor,
// bounded by the earliest deadline (`now` was read just before). The sleeps whose descriptors
// turned readable end at once.
void poll_watched(Loop& l, Loop::Deadline until, Loop::Deadline now) {
  if (!l.epoll_tried) {
    l.epoll_tried = true;
    l.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  }
  if (l.epoll_fd < 0 || !sync_epoll_set(l)) {
    ppoll_watched(l, until, now);
    return;
  }
  l.events.resize(std::max<std::size_t>(l.registered.size(), 1));
  const int n = epoll_wait_until(l, until, now);
  if (n <= 0) return;
  for (Loop::Registered& r : l.registered) r.revents = 0;
  for (int i = 0; i < n; ++i)
    if (Loop::Registered* r = registered_of(l, l.events[std::size_t(i)].data.fd))
      r->revents = l.events[std::size_t(i)].events;
  // Room to write ends only the sleeps that asked for it, when two watch one descriptor.
  wake_watchers(l, [&](const Watched& f) {
    const Loop::Registered* r = registered_of(l, f.fd);
    if (!r) return false;
    return (r->revents & ~std::uint32_t(EPOLLOUT)) != 0 || (f.writable && (r->revents & EPOLLOUT) != 0);
  });
}

void drive(Loop& l) {
  while (!l.stopped) {
    wake_due_sleepers(l);
    if (l.stopped) break;
    const Loop::Deadline now = std::chrono::steady_clock::now();
    if (l.sleepers.empty()) {
      l.io.run_one();
    } else if (l.sleepers.front().deadline <= now) {
      l.io.poll_one();  // a wait that has already ended runs nothing: the ready work must still go
    } else if (l.in_flight == 0 && any_watching(l)) {
      // Ready handlers first; they may change what sleeps, so the choice is made again after
      // them. With nothing in flight, only this thread's own posts can be ready.
      if (l.posted > 0 && (l.io.poll() > 0 || l.stopped)) continue;
      poll_watched(l, l.sleepers.front().deadline, now);
    } else {
      unwatch_all(l);
      l.io.run_one_until(l.sleepers.front().deadline);
    }
  }
}

Flow_error flow_error_of(const asio::error_code& ec) {
  if (ec == asio::error::eof) return Flow_error{0};
  return Flow_error{ec.value() != 0 ? ec.value() : EIO};
}

}  // namespace

void throw_if_cancelled(const Op& op) {
  if (op.cancelled) throw Cancelled{};
}

void run_main(Task<void> main) {
  if (t_loop) throw std::logic_error("Fiber::run: a scheduler already runs on this thread");
  std::unique_ptr<Loop> loop;
  // A ring refused for lack of memory is a shortage of the moment on a loaded machine, not a
  // kernel that refuses io_uring: the kernel bounds the memory of all rings together and frees a
  // closed ring's later, so many short-lived programs starting at once can exhaust it for a few
  // seconds. It is asked again for up to ten seconds before the refusal stands.
  auto delay = std::chrono::milliseconds(10);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      loop = std::make_unique<Loop>();
#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)
      // The ring is made lazily by asio; make it now so that a refusal surfaces here, named.
      asio::use_service<asio::detail::io_uring_service>(loop->io);
#endif
      break;
    } catch (const std::system_error& e) {
      loop.reset();
      // asio reports the system call's errno in a category of its own, which compares equal to
      // no portable condition: the number is what tells a shortage.
      const int err = e.code().value();
      const bool shortage = err == ENOMEM || err == EAGAIN;
      if (!shortage || std::chrono::steady_clock::now() >= give_up) setup_failed(e);
      std::this_thread::sleep_for(delay);
      delay = std::min(delay * 2, std::chrono::milliseconds(250));
    }
  }

  Cancel_ctx root_ctx;
  Fiber_state fs;
  fs.loop = loop.get();
  attach(&fs, &root_ctx);
  fs.root = main.release();
  fs.root.promise().on_done = [](void* arg) {
    auto* f = static_cast<Fiber_state*>(arg);
    f->error = f->root.promise().error;
    f->root.destroy();
    f->root = {};
    f->loop->stopped = true;
    f->loop->io.stop();
  };
  fs.root.promise().on_done_arg = &fs;

  auto guard = asio::make_work_guard(loop->io);
  ++loop->posted;
  asio::post(loop->io, [&fs] {
    --fs.loop->posted;
    resume(&fs, fs.root);
  });
  t_loop = loop.get();
  try {
    drive(*loop);
  } catch (const std::system_error& e) {
    t_loop = nullptr;
    setup_failed(e);
  }
  t_loop = nullptr;
  attach(&fs, nullptr);
  if (loop->pool) loop->pool->join();
  if (fs.error) std::rethrow_exception(fs.error);
}

void post_to_pool(std::function<void()> job) {
  Loop* loop = current_or_throw()->loop;
  if (!loop->pool) loop->pool = std::make_unique<asio::thread_pool>(pool_threads);
  asio::post(*loop->pool, std::move(job));
}

// Promises.

bool Promise_core::resolve(const std::function<void()>& store) {
  std::vector<Waiter*> ws;
  {
    std::lock_guard lock(mutex);
    if (resolved_) return false;
    store();
    resolved_ = true;
    ws.swap(waiters_);
  }
  // Resolution may come from any thread; the waiters resume on their own loop.
  for (Waiter* w : ws)
    asio::post(w->op.fiber->loop->io, [w] {
      --w->op.fiber->loop->in_flight;
      complete(w->op);
    });
  return true;
}

bool Promise_core::resolved() const {
  std::lock_guard lock(mutex);
  return resolved_;
}

bool Promise_core::add_waiter(Waiter* w) {
  Op& op = w->op;
  op.fiber = current_or_throw();
  if (w->cancellable && op.fiber->ctx->cancelled()) {
    op.cancelled = true;
    return false;
  }
  {
    std::lock_guard lock(mutex);
    if (resolved_) return false;
    waiters_.push_back(w);
  }
  // Resolution from another thread reaches this loop through asio alone.
  ++op.fiber->loop->in_flight;
  if (w->cancellable) op.fiber->cancel_hook = [this, w] { cancel_waiter(w); };
  return true;
}

void Promise_core::cancel_waiter(Waiter* w) {
  {
    std::lock_guard lock(mutex);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it == waiters_.end()) return;  // resolution already took it and will resume it
    waiters_.erase(it);
  }
  w->op.cancelled = true;
  asio::post(w->op.fiber->loop->io, [w] {
    --w->op.fiber->loop->in_flight;
    complete(w->op);
  });
}

}  // namespace detail

using detail::begin;
using detail::complete;

std::string_view backend_name() {
#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)
  return "io_uring";
#else
  return "epoll";
#endif
}

bool running_under_scheduler() { return detail::t_fiber != nullptr; }

namespace {

void start_sleep(detail::Op& op, Duration d, detail::Watch* watch) {
  detail::Loop* loop = op.fiber->loop;
  const auto now = std::chrono::steady_clock::now();
  // Saturated, as a timer's expiry is: a sleep "forever" must not wrap into the past.
  const auto deadline = d > detail::Loop::Deadline::max() - now ? detail::Loop::Deadline::max() : now + d;
  auto& sleepers = loop->sleepers;
  const auto at = std::ranges::upper_bound(sleepers, deadline, {}, &detail::Loop::Sleeper::deadline);
  sleepers.insert(at, detail::Loop::Sleeper{deadline, &op, watch});
  op.fiber->cancel_hook = [loop, op = &op] {
    std::erase_if(loop->sleepers, [op](const detail::Loop::Sleeper& s) { return s.op == op; });
    op->cancelled = true;
    ++loop->posted;
    asio::post(loop->io, [loop, op] {
      --loop->posted;
      complete(*op);
    });
  };
}

}  // namespace

bool Sleep::await_suspend(std::coroutine_handle<> h) {
  if (!begin(op_, h)) return false;
  start_sleep(op_, d_, nullptr);
  return true;
}

bool Sleep_watching::await_suspend(std::coroutine_handle<> h) {
  if (!begin(op_, h)) return false;
  watch_.watched = true;
  for (Watched& w : watch_.fds) w.ready = false;
  start_sleep(op_, d_, &watch_);
  return true;
}

bool Yield::await_suspend(std::coroutine_handle<> h) {
  if (!begin(op_, h)) return false;
  detail::Loop* loop = op_.fiber->loop;
  // Nothing else could run now: no resumption is queued, no operation is in the kernel, no sleep
  // is over. The yield then gives way to no one and goes on at once, which spares an idle pass a
  // round through asio's queue.
  if (loop->posted == 0 && loop->in_flight == 0 &&
      (loop->sleepers.empty() || loop->sleepers.front().deadline > std::chrono::steady_clock::now()))
    return false;
  detail::Op* op = &op_;
  ++loop->posted;
  asio::post(loop->io, [op] {
    --op->fiber->loop->posted;
    op->cancelled = op->fiber->ctx->cancelled();
    complete(*op);
  });
  return true;
}

bool Readable::await_suspend(std::coroutine_handle<> h) {
  if (!begin(op_, h)) return false;
  const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    op_.error = errno;
    return false;
  }
  std::shared_ptr<asio::posix::stream_descriptor> sd;
  try {
    sd = std::make_shared<asio::posix::stream_descriptor>(op_.fiber->loop->io, dup);
  } catch (const std::system_error& e) {
    ::close(dup);
    op_.error = e.code().value() != 0 ? e.code().value() : EBADF;
    return false;
  }
  op_.fiber->cancel_hook = [sd] {
    asio::error_code ec;
    sd->cancel(ec);
  };
  detail::Op* op = &op_;
  ++op_.fiber->loop->in_flight;
  sd->async_wait(asio::posix::stream_descriptor::wait_read, [op, sd](const asio::error_code& ec) {
    --op->fiber->loop->in_flight;
    op->cancelled = ec == asio::error::operation_aborted || op->fiber->ctx->cancelled();
    if (ec && !op->cancelled) op->error = ec.value();
    complete(*op);
  });
  return true;
}

// Switches.

struct Switch::Impl {
  detail::Fiber_state* opener = nullptr;
  detail::Cancel_ctx* opener_ctx = nullptr;
  detail::Cancel_ctx ctx;
  std::size_t live = 0;
  std::exception_ptr first_error;
  detail::Fiber_state* joiner = nullptr;
  std::coroutine_handle<> join_handle;
  bool closed = false;
};

Switch::Switch() : impl_(std::make_unique<Impl>()) {
  impl_->opener = detail::current_or_throw();
  impl_->opener_ctx = impl_->opener->ctx;
  detail::link_child(impl_->opener_ctx, &impl_->ctx);
  detail::attach(impl_->opener, &impl_->ctx);
}

Switch::~Switch() { close(); }

std::exception_ptr Switch::close() {
  // A switch that was cancelled did not do all its work, even when every fiber swallowed the
  // cancellation: its opener must not mistake that for success.
  if (!impl_->first_error && impl_->ctx.cancelled()) impl_->first_error = std::make_exception_ptr(Cancelled{});
  if (!impl_->closed) {
    impl_->closed = true;
    detail::attach(impl_->opener, impl_->opener_ctx);
    detail::unlink_child(&impl_->ctx);
  }
  return impl_->first_error;
}

void Switch::fail(std::exception_ptr e) {
  if (!impl_->first_error) impl_->first_error = e;
  detail::cancel_ctx(&impl_->ctx);
}

void Switch::cancel() { detail::cancel_ctx(&impl_->ctx); }

bool Switch::cancelled() const { return impl_->ctx.cancelled(); }

namespace {

bool is_cancelled_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

void fiber_done(void* arg) {
  auto* f = static_cast<detail::Fiber_state*>(arg);
  Switch::Impl* sw = f->owner;
  std::exception_ptr err = f->root.promise().error;
  detail::attach(f, nullptr);
  f->root.destroy();
  detail::Loop* loop = f->loop;
  delete f;
  if (err && !(sw->ctx.cancelled() && is_cancelled_error(err))) {
    if (!sw->first_error) sw->first_error = err;
    detail::cancel_ctx(&sw->ctx);
  }
  if (--sw->live == 0 && sw->joiner) {
    detail::Fiber_state* j = std::exchange(sw->joiner, nullptr);
    ++loop->posted;
    asio::post(loop->io, [loop, j, h = sw->join_handle] {
      --loop->posted;
      detail::resume(j, h);
    });
  }
}

}  // namespace

void Switch::fork(Task<void> t) {
  detail::Fiber_state* opener = detail::current_or_throw();
  auto* f = new detail::Fiber_state;
  f->loop = opener->loop;
  f->owner = impl_.get();
  f->root = t.release();
  f->root.promise().on_done = fiber_done;
  f->root.promise().on_done_arg = f;
  detail::attach(f, &impl_->ctx);
  ++impl_->live;
  ++f->loop->posted;
  asio::post(f->loop->io, [f] {
    --f->loop->posted;
    detail::resume(f, f->root);
  });
}

bool Switch::Join::await_ready() const noexcept { return s_.impl_->live == 0; }

bool Switch::Join::await_suspend(std::coroutine_handle<> h) {
  s_.impl_->joiner = detail::current_or_throw();
  s_.impl_->join_handle = h;
  return true;
}

// Time-outs.

struct detail::Timeout_scope::State {
  Cancel_ctx ctx;
  Fiber_state* fiber = nullptr;
  Cancel_ctx* prev = nullptr;
  std::optional<asio::steady_timer> timer;
  bool fired = false;
  bool done = false;
};

detail::Timeout_scope::Timeout_scope(Duration d) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.fiber = current_or_throw();
  s.prev = s.fiber->ctx;
  link_child(s.prev, &s.ctx);
  attach(s.fiber, &s.ctx);
  s.timer.emplace(s.fiber->loop->io, d);
  ++s.fiber->loop->in_flight;
  s.timer->async_wait([st = state_, loop = s.fiber->loop](const asio::error_code& ec) {
    --loop->in_flight;
    if (ec || st->done) return;
    st->fired = true;
    cancel_ctx(&st->ctx);
  });
}

detail::Timeout_scope::~Timeout_scope() {
  State& s = *state_;
  s.done = true;
  s.timer->cancel();
  attach(s.fiber, s.prev);
  unlink_child(&s.ctx);
}

bool detail::Timeout_scope::timed_out() const {
  return state_->fired && !(state_->prev && state_->prev->cancelled());
}

// Streams.

struct Stream::Impl {
  explicit Impl(asio::io_context& io, int fd) : sd(io, fd) {}
  asio::posix::stream_descriptor sd;
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&& o) noexcept = default;
Stream& Stream::operator=(Stream&& o) noexcept = default;
Stream::~Stream() = default;

Stream Stream::adopt(int fd) {
  detail::Fiber_state* f = detail::current_or_throw();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return Stream(std::make_unique<Impl>(f->loop->io, fd));
}

int Stream::native_handle() const {
  return impl_ && impl_->sd.is_open() ? impl_->sd.native_handle() : -1;
}

void Stream::close() {
  if (!impl_) return;
  asio::error_code ec;
  impl_->sd.close(ec);
}

bool Stream::Write::await_suspend(std::coroutine_handle<> h) {
  if (!begin(op_, h)) return false;
  if (!s_ || !s_->sd.is_open()) {
    op_.error = EBADF;
    return false;
  }
  Impl* s = s_;
  op_.fiber->cancel_hook = [s] {
    asio::error_code ec;
    s->sd.cancel(ec);
  };
  detail::Op* op = &op_;
  ++op_.fiber->loop->in_flight;
  asio::async_write(s_->sd, asio::buffer(b_.data(), b_.size()),
                    [op](const asio::error_code& ec, std::size_t n) {
                      --op->fiber->loop->in_flight;
                      op->bytes = n;
                      if (ec == asio::error::operation_aborted)
                        op->cancelled = true;
                      else if (ec)
                        op->error = detail::flow_error_of(ec).code == 0 ? EPIPE : ec.value();
                      complete(*op);
                    });
  return true;
}

std::expected<void, Flow_error> Stream::Write::await_resume() const {
  detail::throw_if_cancelled(op_);
  if (op_.error) return std::unexpected(Flow_error{op_.error});
  return {};
}

bool Stream::Read_some::await_suspend(std::coroutine_handle<> h) {
  if (!begin(op_, h)) return false;
  if (!s_ || !s_->sd.is_open()) {
    op_.error = EBADF;
    return false;
  }
  Impl* s = s_;
  op_.fiber->cancel_hook = [s] {
    asio::error_code ec;
    s->sd.cancel(ec);
  };
  detail::Op* op = &op_;
  ++op_.fiber->loop->in_flight;
  s_->sd.async_read_some(asio::buffer(buf_, n_), [op](const asio::error_code& ec, std::size_t n) {
    --op->fiber->loop->in_flight;
    op->bytes = n;
    if (ec == asio::error::operation_aborted)
      op->cancelled = true;
    else if (ec)
      op->error = ec == asio::error::eof ? -1 : ec.value();
    else if (n == 0)
      op->error = -1;
    complete(*op);
  });
  return true;
}

std::expected<std::size_t, Flow_error> Stream::Read_some::await_resume() const {
  detail::throw_if_cancelled(op_);
  if (op_.error == -1) return std::unexpected(Flow_error{0});
  if (op_.error) return std::unexpected(Flow_error{op_.error});
  return op_.bytes;
}

Task<std::expected<std::string, Flow_error>> Buf_reader::read_exact(std::size_t n) {
  std::string out;
  out.reserve(std::min(n, chunk_));
  while (out.size() < n) {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      std::string fresh(chunk_, '\0');
      auto got = co_await s_.read_some(fresh.data(), fresh.size());
      if (!got) co_return std::unexpected(got.error());
      fresh.resize(*got);
      buf_ = std::move(fresh);
    }
    std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
  }
  co_return out;
}

}  // namespace Fiber
