#pragma once
// The words that open and drive +Agent panels ("+Agent", "NewAgent", "Providers", "Send",
// "Ask", "AgentCtl", "AgentResetWarm", "Clear" / "Reset"), and the start of an agent turn: the
// turn configuration asked of the panel's UI VM, the busy mark, and the "run-turn" hook of the
// agent program in a local domain VM or in the remote node's VM.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"

namespace Daemon_events::Agent_words {

inline constexpr std::string_view cleared_agent_body = "[media #0]\n>>> ";
inline constexpr std::string_view errors_entry_header = "\u2500\u2500 [";
inline constexpr std::size_t ask_tail_bytes = 4000;
inline constexpr std::string_view diagnose_question =
    "Diagnose this error, explain the root cause, and show how to fix it.";
inline constexpr std::string_view review_question = "Explain and review this code.";
inline constexpr std::string_view attached_only_prompt = "Analyze the attached file(s).";
inline constexpr int turn_anchor_base = 1000;
inline constexpr int turn_anchor_stride = 32;

// The words this file handles.
bool is_agent_word(std::string_view word);

// A keyword for the agent VM "__agent_<id>" of a remote host's node, sent from the host's worker;
// the answer is not waited for.
void push_remote_agent_keyword(Daemon_apps::DaemonApps& apps, const Daemon_core::Host_ptr& ctx, std::int64_t remote_id,
                               std::string_view keyword);

// What "Ask" sends: the context block and the question used when the word has no rest; refused
// when an errors panel has nothing to ask about and the word no rest.
struct Ask_text {
  std::string context;
  std::string question;
  bool refused = false;
};
struct Ask_input {
  bool has_panel = false;
  bool agent_panel = false;
  bool errors_panel = false;
  std::string file;  // the file name of the panel's tag
  std::string selection;
  std::string body;
  std::string rest;
};
Ask_text ask_text(const Ask_input& in);
// The prompt an "Ask" puts after the agent panel's prompt marker.
std::string ask_prompt(const Ask_input& in);
// The last entry of an errors panel body: from its last "── [" header line, else its last "$ "
// line, else its last 4000 bytes; trimmed.
std::string last_errors_entry(std::string_view body);
// The agent panel body with the prompt appended after its prompt marker.
std::string append_prompt(std::string_view body, std::string_view prompt);

// The text "Providers" appends to the agent panel.
std::string providers_text(std::string_view host_label, const std::vector<std::string>& names);

// The output anchor of a panel's n-th run.
inline int turn_anchor(int run) { return turn_anchor_base + turn_anchor_stride * run; }

// The arguments of the agent program's "run-turn" hook, in order.
struct Turn_args {
  std::int64_t panel_id = 0;
  std::string title, provider, cwd;
  int anchor = 0;
  std::string history, prompt;
  bool remote = false;
  std::string config;
};
std::vector<std::string> run_turn_args(const Turn_args& a);

// The transcript block of a failed remote launch, ending in a fresh prompt.
std::string turn_error_block(std::string_view body, std::string_view provider, std::string_view message);

// Runs the word of the frame (one of `is_agent_word`, or "Clear" / "Reset" on any panel).
void run(Daemon_apps::DaemonApps& apps, const Exec_frame& f);

// Starts a turn on the panel; an empty prompt takes the prompt from the panel body.
void start_agent_turn_on(Daemon_apps::DaemonApps& apps, const Daemon_core::Host_ptr& ctx, std::int64_t panel_id,
                         std::string_view cwd, std::string_view prompt);

}  // namespace Daemon_events::Agent_words
