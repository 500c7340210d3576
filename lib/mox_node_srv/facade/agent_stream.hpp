#pragma once
// The parser of a command-line agent's output stream.

#include "mox_node_srv/agent/agent_stream.hpp"

namespace Mox_node_srv {

namespace Agent_stream {
using ::Agent_stream::create;
using ::Agent_stream::feed_chunk;
}  // namespace Agent_stream

}  // namespace Mox_node_srv
