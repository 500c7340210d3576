#pragma once
// How every process we start is ended: SIGTERM, then SIGKILL once a short grace has passed, so
// that one which ignores SIGTERM goes all the same. This form is for a child its caller reaps;
// the multiplexer's jobs, which its own threads reap, are ended the same way by
// Mux::end_process_trees, with the same grace.

#include <sys/types.h>

#include <chrono>

namespace Srv_common {

inline constexpr std::chrono::milliseconds end_grace{2000};

// Ends the child and reaps it; gives its wait status. With `group` the child leads a process group
// of its own and the whole group is signalled: what it started goes with it, even what outlived it.
int end_child(pid_t pid, bool group, std::chrono::milliseconds grace = end_grace);

}  // namespace Srv_common
