#pragma once
// Following a multiplexed job's output: after the first read, each read asks for what came after
// the last byte printed, until the job has ended and all of its output is out.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/facade/node_client.hpp"

namespace Mox_node_cli {

// Printed in place of output that the node's ring dropped before the follower could read it.
std::string not_kept_marker(std::int64_t bytes);

struct Follow_io {
  std::function<void(std::string_view)> out;   // standard output, flushed
  std::function<void(std::string_view)> note;  // standard error
  std::function<void(const std::vector<mox_workspace::Canvas>&)> canvases;
};

// Follows job from the first read `first` (already printed). Answers the job's exit code, or the
// error that ended the following: the node unreachable for longer than an upgrade takes, or the
// job no longer known to it.
std::expected<std::int64_t, std::string> follow_job_output(Mox_node_srv::Node_client::NodeClient& c, std::uint32_t job,
                                                           const Mox_node_srv::Node_client::Job_output_read& first,
                                                           const Follow_io& io);

}  // namespace Mox_node_cli
