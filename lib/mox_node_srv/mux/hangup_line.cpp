/*
 * Opens a close-on-exec pseudo-terminal master without making it this process's controlling
 * terminal, and returns it with its slave's path; a failed step closes the master.
 */
#include "mox_node_srv/mux/hangup_line.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <array>

namespace Mux {

std::optional<Hangup_line> open_hangup_line() {
  Unique_fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::nullopt;
  std::array<char, 128> name{};
  if (::ptsname_r(master.get(), name.data(), name.size()) != 0) return std::nullopt;
  return Hangup_line{std::move(master), std::string(name.data())};
}

}  // namespace Mux
