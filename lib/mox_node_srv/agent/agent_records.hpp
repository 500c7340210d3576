#pragma once
// The records an agent back end reports beside its text: the sub-agents a turn started and the
// token usage of the session. Agent stream parsers and the ACP client fill the same records.

#include <cstdint>
#include <string>

namespace Agent_stream {

struct SubagentEntry {
  std::string id, kind, description;
  std::string status;  // "running", "done" or "error"
  std::string last_tool;
  int64_t tool_count = 0;
  std::string transcript;  // at most the last transcript_cap bytes
  bool can_prompt = false;
  bool operator==(const SubagentEntry&) const = default;
};

struct AgentUsage {
  int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0;
  double cost_usd = 0.0;
  int64_t num_turns = 0;
  // The tokens in the session's context and the context's size, as an ACP agent last reported
  // them; 0 when it never did.
  int64_t context_used = 0, context_size = 0;
  bool operator==(const AgentUsage&) const = default;
};

inline constexpr std::size_t transcript_cap = 16384;

}  // namespace Agent_stream
