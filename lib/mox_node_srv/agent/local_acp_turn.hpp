#pragma once
// One session/prompt of the offline agent: the model picked and its server made ready, the
// user's text added to the history, then steps of one streamed chat request each, running the
// tool calls the model asks for, until it answers without one, the step budget is spent or the
// turn is cancelled. A final answer whose Janet code does not compile is sent back for repair.

#include <cstdint>
#include <string>

#include "mox_node_srv/agent/local_acp_config.hpp"

namespace Local_acp {

struct LocalAcpState;
struct RpcId;

extern const std::string_view system_prompt;

// Answers the request itself: the stop reason with the turn's usage, or an error reply.
void handle_prompt(LocalAcpState& st, const RpcId& id, const Json_value& params);

int64_t est_msg_tokens(const Json_value& message);
// Folds the older messages into one summary once the estimate passes the budget: 65% of the
// context, and never more than what the context leaves beside a reply of reply_tokens. An
// assistant message that called tools is kept or folded together with the results of its calls.
Json::Array compact_history(int64_t context_size, int64_t reply_tokens, const Json::Array& messages);
// The completion limit of one step for a thought level.
int64_t step_token_limit(std::string_view thought_level, int64_t max_tokens);

}  // namespace Local_acp
