#pragma once
// The record of one ACP agent connection and the operations the parts of the client share.
// Every function named *_locked expects the caller to hold the session's lock.

#include <simdjson.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/agent/acp_client.hpp"
#include "mox_node_srv/mux/fd.hpp"
#include "mox_node_srv/srv_common/json.hpp"

namespace Acp_client {

using Agent_stream::AgentUsage;
using Agent_stream::SubagentEntry;

inline constexpr std::size_t line_limit = 4'194'304;
inline constexpr std::size_t pad_min = 8'192;
inline constexpr std::size_t line_head_kept = 65'536;
inline constexpr std::int64_t fs_read_limit = 2'097'152;
inline constexpr std::int64_t image_read_limit = 10'485'760;
inline constexpr std::size_t stderr_log_kept = 1'048'576;
inline constexpr std::size_t diagnostic_read = 2'048;
inline constexpr std::size_t thought_tail_kept = 160;
inline constexpr int rpc_server_error = -32000;
inline constexpr int rpc_method_not_found = -32601;

enum class Req_kind { Initialize, New_session, Prompt, Load_session, Set_mode, Set_config_option, Set_model };
// What an outstanding request was; a and b carry the session, mode, option or model id and value.
struct AcpRequestKind {
  Req_kind kind;
  std::string a, b;
};

enum class AcpLifecycle { Initializing, Opening_session, Ready, Failed };

struct AcpToolCall {
  std::string id;
  std::optional<std::string> parent;
  std::string title, kind, status;
  bool announced = false;
};

struct AcpPermissionRequest {
  std::string request_id;
  bool id_is_string = false;
  std::string tool_call_id, title, kind, raw_input;
  std::vector<Acp_permission_option> options;
};

// Where the session's outgoing bytes go: the job's standard input, or a stand-in.
using Input_writer = std::function<std::expected<void, std::string>(std::string data, bool eof)>;

struct AcpSession {
  int acp_id = 1;
  Mux::MuxState* mux = nullptr;
  std::int64_t job_id = 0;
  std::int64_t os_pid = 0;
  std::string root_dir;
  bool writable = false;
  std::string cwd;
  bool confine_fs = true;
  // The agent's standard error: a file whose name is gone once the job holds it, reached through
  // `stderr_log_fd` as /proc/self/fd/N, so that no log outlives a process that is killed.
  std::string stderr_log;
  Mux::Unique_fd stderr_log_fd;
  std::mutex lock;
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> pad_buffer;
  std::size_t pad_capacity = pad_min;
  std::int64_t read_offset = 0;
  std::string line_buffer;
  bool discarding_line = false;
  std::string discarded_head;  // the start of a dropped line, read for its id
  std::string discard_reason;  // why, for the error reply to a request in it
  std::int64_t next_request_id = 1;
  std::deque<std::pair<std::int64_t, AcpRequestKind>> pending_requests;  // newest first
  AcpLifecycle lifecycle = AcpLifecycle::Initializing;
  std::string failure;
  bool running = true;
  std::optional<std::int64_t> exit_code;
  bool busy = false;
  std::optional<std::int64_t> prompt_request_id;
  std::string resume_session_id;
  std::optional<std::string> session_id, session_title;
  std::string agent_name, agent_version;
  bool can_load_session = false, can_image = false;
  std::optional<std::string> model, current_mode;
  std::vector<Acp_mode> modes;
  std::vector<Acp_config_option> config_options;
  std::vector<Acp_command> commands;
  std::vector<Acp_plan_entry> plan;
  std::deque<AcpPermissionRequest> pending_permissions;  // oldest first
  bool auto_approve = false;
  std::deque<AcpToolCall> tool_calls;  // newest first
  std::int64_t tool_count = 0;
  std::vector<SubagentEntry> subagents;
  std::optional<AgentUsage> usage;
  std::string thought_tail;
  bool at_line_start = true, break_pending = false, text_emitted = false;
  std::optional<std::string> activity;
  std::string text_buffer;
  std::optional<Acp_turn_done> turn_done;
  bool changed = true;
  bool stopped = false;

  // Replies the agent's input queue could not take yet, oldest first: sent before anything else
  // on the next pass, so that no request of the agent goes unanswered.
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;
  Input_writer write_input;

  AcpSession();
  ~AcpSession();
  AcpSession(const AcpSession&) = delete;
  AcpSession& operator=(const AcpSession&) = delete;
};

// A session with no job behind it: output is handed to handle_output_locked and what the
// client writes goes to the writer. For the fuzzer, the benchmark and protocol tests.
Session_ptr make_detached_session(Input_writer writer, std::string root, bool writable, bool confine_fs = true);

// One JSON-RPC request id; an agent's raw id text and whether it was a JSON string.
struct Raw_id {
  std::string text;
  bool is_string = false;
};

std::expected<std::int64_t, std::string> send_request_locked(AcpSession& s, AcpRequestKind kind,
                                                             std::string_view method, Json::Value params);
std::expected<void, std::string> send_notification_locked(AcpSession& s, std::string_view method,
                                                          Json::Value params);
void send_result_reply_locked(AcpSession& s, const Raw_id& id, Json::Value result);
void send_error_reply_locked(AcpSession& s, const Raw_id& id, int code, std::string_view message);
// Queued replies the input could not take; true when none is left.
bool flush_outbox_locked(AcpSession& s);

bool drain_locked(AcpSession& s);
// Splits text into lines and handles each complete one; ended completes the last line too.
void handle_output_locked(AcpSession& s, std::string_view text, bool ended);
void handle_line_locked(AcpSession& s, std::string_view line);
AcpSnapshot snapshot_locked(AcpSession& s);

void send_session_new_locked(AcpSession& s);
void send_session_load_locked(AcpSession& s, const std::string& id);
void fail_locked(AcpSession& s, std::string message);

// Turns and updates.
void handle_session_update_locked(AcpSession& s, simdjson::dom::element update);
void handle_prompt_response_locked(AcpSession& s, const std::optional<std::string>& error,
                                   std::optional<simdjson::dom::element> result);
void emit_text_locked(AcpSession& s, std::string_view text);
void emit_tool_line_locked(AcpSession& s, std::string_view line, std::string_view prefix = "  > ");
void finish_all_running_subagents_locked(AcpSession& s, bool failed);
void end_turn_on_exit_locked(AcpSession& s, std::int64_t code, std::string_view diagnostic);

// The agent's requests.
void handle_permission_request_locked(AcpSession& s, const Raw_id& id, simdjson::dom::element params);
void handle_fs_read_locked(AcpSession& s, const Raw_id& id, simdjson::dom::element params);
void handle_fs_write_locked(AcpSession& s, const Raw_id& id, simdjson::dom::element params);
void cancel_parked_permissions_locked(AcpSession& s);
std::expected<std::string, std::string> resolve_acp_fs_path(bool confine, std::string_view root, bool must_exist,
                                                            std::string_view path);
std::string canonical_abs_dir(std::string_view path);
std::optional<std::string> strip_prefix_dir(std::string_view dir, std::string_view path);

// Modes, options and models.
void apply_session_meta_locked(AcpSession& s, simdjson::dom::element result);
std::vector<Acp_config_option> parse_config_options(simdjson::dom::element e, std::string_view pointer);
void sync_model_from_configs_locked(AcpSession& s);
void handle_meta_update_locked(AcpSession& s, std::string_view kind, simdjson::dom::element update);
void handle_meta_response_locked(AcpSession& s, const AcpRequestKind& kind, const std::optional<std::string>& error,
                                 std::optional<simdjson::dom::element> result);

}  // namespace Acp_client
