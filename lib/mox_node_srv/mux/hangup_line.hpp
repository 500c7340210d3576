#pragma once
// A job's hang-up line: a pseudo-terminal whose slave is the job's controlling terminal and whose
// master only the multiplexer holds. Nothing is read or written on it. When the multiplexer's
// process ends, however it ends, the kernel closes the master and hangs the job up as a
// terminal's programs are hung up when the terminal goes; a job never outlives its multiplexer
// unseen. Across a hot upgrade the master is handed to the next executable with the job's pipes.

#include <optional>
#include <string>

#include "mox_node_srv/mux/fd.hpp"

namespace Mux {

struct Hangup_line {
  Unique_fd master;
  std::string slave_path;
};

// Nothing when the host has no pseudo-terminals to spare: the job then runs without one.
std::optional<Hangup_line> open_hangup_line();

}  // namespace Mux
