// Agent tool output is whatever the tool (or anything posing as it) prints. For any bytes and
// any parser mode the parser must not crash, and cutting the same bytes into other chunks must
// give the same updates: every line is an event or text on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <format>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/agent/agent_stream.hpp"

namespace {

std::string render(const Agent_stream::AgentStreamUpdate& u) {
  std::string r = std::format("{}|{}|{}|{}|{}|{}", u.session_id.value_or("-"), u.model.value_or("-"),
                              u.activity.value_or("-"), u.text, u.turn_done ? int(*u.turn_done) : -1, u.tool_count);
  if (u.usage) r += std::format("|{}/{}/{}/{}/{}", u.usage->input_tokens, u.usage->output_tokens,
                                u.usage->cache_read_tokens, u.usage->cost_usd, u.usage->num_turns);
  for (const auto& e : u.subagents())
    r += std::format("|{}:{}:{}:{}:{}:{}:{}", e.id, e.kind, e.description, e.status, e.last_tool, e.tool_count,
                     e.transcript);
  return r;
}

std::vector<std::string> run(int mode, std::string_view bytes, const std::vector<std::size_t>& cuts) {
  Agent_stream::AgentStream s = Agent_stream::create(mode);
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t cut : cuts) {
    for (const auto& u : Agent_stream::feed_chunk(s, "/root", bytes.substr(pos, cut - pos))) out.push_back(render(u));
    pos = cut;
  }
  for (const auto& u : Agent_stream::feed_chunk(s, "/root", bytes.substr(pos), true)) out.push_back(render(u));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 6;
  const unsigned seed = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 1 + seed % 7; at < bytes.size(); at += 1 + (at * 31 + seed) % 23) cuts.push_back(at);
  if (run(mode, bytes, {}) != run(mode, bytes, cuts)) std::abort();
  return 0;
}
