#pragma once
// The tools the offline agent offers its model, and one tool call of the model carried out:
// its arguments read leniently, the tool_call notifications the client sees, the permission
// asked for writes, and the observation text that goes back to the model. A failing tool never
// fails the turn; its error becomes the observation.

#include <string>
#include <string_view>

#include "mox_node_srv/agent/local_acp_config.hpp"

namespace Local_acp {

struct LocalAcpState;

Json_value tools_json(bool writes_allowed);
std::string dispatch_tool(LocalAcpState& st, bool writes_allowed, std::string_view name, std::string_view arguments);

}  // namespace Local_acp
