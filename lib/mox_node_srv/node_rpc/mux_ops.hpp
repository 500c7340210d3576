#pragma once
// The multiplexer opcodes (0x66, 0x70 to 0x7e) of the request dispatcher.

#include <string>
#include <string_view>

#include "mox_node_srv/node_rpc/dispatch.hpp"

namespace Node_rpc {

std::string dispatch_mux(const Dispatch_context& c, NodeOpcode op, std::string_view payload);

}  // namespace Node_rpc
