#pragma once
// The event that wakes every job thread waiting on its descriptors when the state hands off or
// goes away. Job threads wait on their pipe and this event with no time-out, so an idle job costs
// no wake-ups; the event stays raised (level-triggered) until it is cleared, so a thread that
// starts its wait after the raise still sees it.

#include "mox_node_srv/mux/fd.hpp"

namespace Mux {

class Stop_event {
 public:
  Stop_event();
  Stop_event(const Stop_event&) = delete;
  Stop_event& operator=(const Stop_event&) = delete;

  void raise();
  void clear();

  enum class Wait { Ready, Stopped, Interrupted, Error };
  // Waits until fd is readable (or writable), a hang-up of its other end included, or the event is
  // raised. A raised event wins over a ready descriptor so that a stop is never starved by output.
  Wait wait(int fd, bool want_write) const;

 private:
  Unique_fd fd_;
};

}  // namespace Mux
