#include "mox_node_srv/mux/stop_event.hpp"

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <poll.h>
#include <sys/eventfd.h>

namespace Mux {

Stop_event::Stop_event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw std::runtime_error("mux stop event (eventfd) failed");
}

void Stop_event::raise() {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is raised already.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Stop_event::clear() {
  std::uint64_t n = 0;
  while (::read(fd_.get(), &n, sizeof n) < 0 && errno == EINTR) {
  }
}

Stop_event::Wait Stop_event::wait(int fd, bool want_write) const {
  pollfd p[2] = {{fd_.get(), POLLIN, 0}, {fd, static_cast<short>(want_write ? POLLOUT : POLLIN), 0}};
  int r = ::poll(p, 2, -1);
  if (r < 0) return errno == EINTR ? Wait::Interrupted : Wait::Error;
  if (p[0].revents & POLLIN) return Wait::Stopped;
  // A hang-up of a pipe's writer is the end of its output, for the read that follows to see.
  short bad = POLLERR | POLLNVAL;
  if (want_write) bad |= POLLHUP;
  if (p[1].revents & bad) return Wait::Error;
  return p[1].revents != 0 ? Wait::Ready : Wait::Interrupted;
}

}  // namespace Mux
