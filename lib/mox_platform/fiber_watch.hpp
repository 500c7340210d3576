#pragma once
// A sleep of the fiber scheduler that also watches descriptors: a loop that wakes on a beat and
// reads its sockets learns, from its one wait, which of them have something to read.

#include <coroutine>
#include <cstdint>
#include <span>

#include "mox_platform/fiber.hpp"

namespace Fiber {

// One descriptor that a `Sleep_watching` wait ends on; `ready` is set when, at the end of the
// wait, it could be read without blocking (or reported an error or hang-up), or, when `writable`
// is asked for, written to.
//
// The loop keeps the descriptors of its waits registered with the kernel from one wait to the
// next, by number. A number that was closed and now names another file must come with another
// `key` (a connection's serial, say): the registration of the closed file went with it, and only
// a new key tells the loop to register the number afresh.
struct Watched {
  int fd = -1;
  bool ready = false;
  bool writable = false;
  std::uint64_t key = 0;
};

namespace detail {
struct Watch {
  std::span<Watched> fds;
  bool watched = true;  // cleared when a wait of the loop did not include these descriptors
};
}  // namespace detail

// A sleep that ends early once one of the descriptors can be read. While nothing else of the loop
// waits on the kernel (no stream, readable wait, time-out or promise in flight), the loop's whole
// wait is one poll of these descriptors, bounded by the deadline. Otherwise the loop waits as for
// any sleep and the descriptors are not looked at: the sleep then runs its full length, and
// await_resume is false. True means the descriptors were watched for the whole wait, so a
// descriptor whose `ready` stays false had nothing to read when the wait ended.
class Sleep_watching {
 public:
  Sleep_watching(Duration d, std::span<Watched> fds) : d_(d) { watch_.fds = fds; }
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  bool await_resume() const {
    detail::throw_if_cancelled(op_);
    return watch_.watched;
  }

 private:
  Duration d_;
  detail::Watch watch_;
  detail::Op op_;
};

inline Sleep_watching sleep_watching(Duration d, std::span<Watched> fds) { return Sleep_watching(d, fds); }

}  // namespace Fiber
