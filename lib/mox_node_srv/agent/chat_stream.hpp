#pragma once
// One chat-completion request to the loopback model server, its answer read either as a stream
// of server-sent events (text and reasoning handed on piece by piece) or as one JSON document.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Local_acp {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

struct ChatResult {
  std::string content;
  std::vector<ToolCall> tool_calls;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cached_tokens = 0;
};

using Text_sink = std::function<void(std::string_view)>;

// What the events of one streamed answer have brought so far.
struct Chat_stream_state {
  ChatResult result;
  std::map<int64_t, ToolCall> calls;
  // The calls in ascending order of index, those that never got a name left out.
  std::vector<ToolCall> finished_calls() const;
};

void handle_event_line(std::string_view line, Chat_stream_state& state, const Text_sink& on_content,
                       const Text_sink& on_reasoning);

// api_key, when not empty, goes with the request as a bearer token.
std::expected<ChatResult, std::string> post_chat_stream(int port, std::string_view path, std::string_view body,
                                                        const std::atomic<bool>& cancel, const Text_sink& on_content,
                                                        const Text_sink& on_reasoning, std::string_view api_key = {});

}  // namespace Local_acp
