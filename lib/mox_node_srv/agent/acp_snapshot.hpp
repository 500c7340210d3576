/*
 * Carries one session's state as plain values, so a poller can read it without the session's lock.
 * The small records, such as modes, plan entries and commands, are also the types the live session
 * stores. The main struct gathers them with the flags, text and usage of the moment. An empty
 * optional means the value is not known or not present.
 */
#pragma once
// A copy of one ACP session's state, as the client hands it to whoever polls the session (the
// control server answers it to scripts as a table).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mox_node_srv/agent/agent_records.hpp"

namespace Acp_client {

struct Acp_mode {
  std::string id, name, description;
};
struct Acp_choice {
  std::string value, name, description;
};
struct Acp_config_option {
  std::string id, name, description, category, type, current_value;
  std::vector<Acp_choice> options;
};
struct Acp_command {
  std::string name, description;
};
struct Acp_plan_entry {
  std::string content, priority, status;
};
struct Acp_permission_option {
  std::string option_id, name, kind;
};
struct Acp_permission {
  std::string req_id, tool_call_id, title, kind, raw_input;
  std::vector<Acp_permission_option> options;
};
// The stop_reason holds the agent's own reason when a prompt is answered, the error text when it
// is refused, and "exited (code)" when the process ends mid-turn.
struct Acp_turn_done {
  bool is_error = false;
  std::string stop_reason;
};

struct AcpSnapshot {
  int64_t acp_id = 0, job_id = 0, os_pid = 0;
  bool running = false, ready = false, busy = false;
  std::optional<int64_t> exit_code;
  std::optional<std::string> session_id, session_title;
  std::string agent_name, agent_version;
  std::optional<std::string> model, current_mode;
  std::vector<Acp_mode> modes;
  std::vector<Acp_config_option> config_options;
  std::vector<Acp_command> commands;
  std::vector<Acp_plan_entry> plan;
  // A single request, whereas the session keeps a queue of them.
  std::optional<Acp_permission> pending_permission;
  bool auto_approve = false, can_load_session = false, can_image = false;
  std::string text_delta;
  std::optional<std::string> activity;
  int64_t tool_count = 0;
  std::vector<Agent_stream::SubagentEntry> subagents;
  std::optional<Agent_stream::AgentUsage> usage;
  std::optional<Acp_turn_done> turn_done;
  std::optional<std::string> error;
};

}  // namespace Acp_client
