#pragma once
// The offline agent as an ACP agent: JSON-RPC 2.0, one message per line, on a pair of
// descriptors (standard input and output for `mox local-acp`). A reader thread takes the lines in,
// answers to the agent's own requests and cancels at once and queues everything else; the
// calling thread handles the queued requests one at a time, a prompt running to its end.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "mox_node_srv/agent/llama_server.hpp"
#include "mox_node_srv/agent/local_acp_config.hpp"

namespace Local_acp {

// An incoming request's id, given back exactly as it came.
struct RpcId {
  std::variant<int64_t, std::string> v;
};

// The id of a message; nothing for a notification (no id, or one of another JSON type).
std::optional<RpcId> rpc_id_of(const Json_value& message);
Json_value rpc_id_json(const RpcId& id);
// The integer id of a reply to one of the agent's requests: a JSON integer or a string holding one.
std::optional<int64_t> reply_id_of(const Json_value& message);

struct LocalAcpState {
  LocalAcpConfig config;
  LlamaServer server;
  int out_fd = 1;
  std::mutex out_lock;
  std::mutex pending_lock;
  std::condition_variable pending_cond;
  std::unordered_map<int64_t, Json_value> responses;
  std::atomic<bool> cancel{false};
  int64_t next_request_id = 1000;
  int64_t tool_call_seq = 0;
  std::string root;
  std::string session_id;
  std::string mode = "code";
  std::string thought_level = "off";
  std::string model_id;
  bool allow_always = false;
  Json::Array history;

  LocalAcpState(LocalAcpConfig c, int out);
  LocalAcpState(const LocalAcpState&) = delete;
  LocalAcpState& operator=(const LocalAcpState&) = delete;
};

void send_raw(LocalAcpState& st, const Json_value& message);
void send_result(LocalAcpState& st, const RpcId& id, Json_value result);
void send_error(LocalAcpState& st, const RpcId& id, int code, std::string_view message);
void emit_update(LocalAcpState& st, Json_value update);
void emit_text_chunk(LocalAcpState& st, std::string_view text);
void emit_thought_chunk(LocalAcpState& st, std::string_view text);
void emit_tool_call(LocalAcpState& st, std::string_view tool_call_id, std::string_view title, std::string_view kind,
                    std::string_view status);
void emit_tool_update(LocalAcpState& st, std::string_view tool_call_id, std::string_view status, std::string_view text);
// How full the model's context is: the tokens a step read and wrote, of the context's size.
void emit_usage(LocalAcpState& st, int64_t context_used);

// Asks the client; blocks until it answers, a cancel arrives or input ends (the last two deny).
bool request_permission(LocalAcpState& st, std::string_view tool_call_id, std::string_view title,
                        std::string_view kind, const Json_value& raw_input);
Json_value config_options_json(const LocalAcpState& st);

// One request taken from the queue, handled on the calling thread.
void dispatch_message(LocalAcpState& st, const Json_value& message);

// Serves the agent on the two descriptors until in_fd ends and every queued request is handled.
void serve_fds(LocalAcpState& st, int in_fd);
// The agent on standard input and output, with the model server stopped on exit and SIGTERM.
int run_stdio(const LocalAcpConfig& config);

}  // namespace Local_acp
