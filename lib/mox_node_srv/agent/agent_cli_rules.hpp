#pragma once
// What each agent tool's events do to the stream parser: which event types count, which
// members are read, and the text, activity and turn end each event gives. Used by the
// stream parser's element decoder only.

#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/agent/agent_json.hpp"
#include "mox_node_srv/agent/agent_stream.hpp"

namespace Agent_stream {

// The outputs of one event besides the parser's own state.
struct Element_out {
  std::string text;
  std::optional<std::string> activity;  // the last rule that sets it wins
  std::optional<bool> turn_done;        // whether the ended turn failed
};

void apply_cli_rules(AgentStream& s, std::string_view root, detail::Elt event, Element_out& out);

}  // namespace Agent_stream
