#pragma once
// The output stream of an agent command-line tool, one JSON event per line, turned into what an
// agent panel shows: prose, tool lines and error notes, a one-line activity, the session id and
// model, tool calls, sub-agents with their transcripts, token usage and the end of each turn.
// One parser per job; the per-tool event rules live in agent_cli_rules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mox_node_srv/agent/agent_records.hpp"

namespace Agent_stream {

// Parser modes; the control server's stream kinds 3 to 7 select 1 to 5.
enum Mode : int { Plain = 0, Claude = 1, Codex = 2, Opencode = 3, Gemini = 4, Pi = 5 };

// The longest line the framing keeps; longer ones are dropped up to their line feed.
inline constexpr std::size_t line_cap = 2'097'152;
inline constexpr std::size_t thought_tail_cap = 160;
inline constexpr std::string_view default_tool_prefix = "  > ";

struct Json_state;  // the reusable JSON parser and its padded buffer

struct AgentStream {
  explicit AgentStream(int mode = Plain);
  AgentStream(AgentStream&&) noexcept;
  AgentStream& operator=(AgentStream&&) noexcept;
  ~AgentStream();

  int mode = Plain;
  std::unique_ptr<Json_state> json;
  std::string line_buffer;
  bool discarding_line = false;
  bool message_streamed = false;
  bool text_emitted = false;
  bool at_line_start = true;
  bool break_pending = false;
  std::string thought_tail;
  std::unordered_set<std::string> seen_tool_ids;
  std::unordered_map<std::string, int64_t> item_text_lengths;
  std::optional<std::string> model;
  int64_t tool_count = 0;
  std::vector<SubagentEntry> subagents;
  std::optional<AgentUsage> usage;

  // Updates share one copy of the sub-agent list until it changes again; none while it is empty.
  bool subagents_changed = true;
  std::shared_ptr<const std::vector<SubagentEntry>> subagents_shared;

  std::size_t pad_capacity() const;
};

struct AgentStreamUpdate {
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> activity;
  std::string text;
  std::optional<bool> turn_done;  // present when the element ends a turn: whether it failed
  int64_t tool_count = 0;
  std::shared_ptr<const std::vector<SubagentEntry>> subagents_shared;
  std::optional<AgentUsage> usage;

  const std::vector<SubagentEntry>& subagents() const;
};

AgentStream create(int mode);

// The updates of every element the new bytes complete, in input order. Tool paths under root
// are shown relative to it; flush decodes an unterminated last line too. An element that ends
// a turn reports the turn's figures, and the per-turn state is then reset at once, so that
// however the output is cut into chunks every element sees the same state.
std::vector<AgentStreamUpdate> feed_chunk(AgentStream& s, std::string_view root, std::string_view bytes,
                                          bool flush = false);

// The reader lost bytes between two reads (the job's output ring had moved past them): the
// partial line is dropped, the stream resumes after the next line feed, and the update carries
// one notice line and ends the turn as failed, since whether the lost part ended it is unknown.
AgentStreamUpdate skip_gap(AgentStream& s, int64_t lost_bytes);

void reset_for_next_turn(AgentStream& s);

// The input lines that start the next turn of a running `claude -p` or `pi` process.
std::string encode_claude_user_ndjson(std::string_view text);
std::string encode_pi_prompt_ndjson(std::string_view text);

// --- shared helpers of the event rules and the ACP client ---

// Space, TAB, LF and CR.
std::string_view trim_ws(std::string_view s);

void emit_text_piece(AgentStream& s, std::string& out, std::string_view t);
void emit_tool_line(AgentStream& s, std::string& out, std::string_view summary,
                    std::string_view prefix = default_tool_prefix);
void emit_error_note(AgentStream& s, std::string& out, std::string_view message);

std::string collapse_one_line(std::string_view text, std::size_t limit = 56);
std::string relativize_to_root(std::string_view root, std::string_view path);

// The string members of a tool call's arguments, first occurrence of a key first.
using Tool_args = std::vector<std::pair<std::string_view, std::string_view>>;
std::string summarize_tool_call(std::string_view root, std::string_view name, const Tool_args* args);

// The activity the thinking text gives.
std::string update_thinking_preview(AgentStream& s, std::string_view thinking);

bool is_subagent_tool_name(std::string_view name);
SubagentEntry& upsert_subagent(AgentStream& s, std::string_view id, std::string_view kind,
                               std::string_view description, std::string_view status);
SubagentEntry* find_subagent_opt(AgentStream& s, std::optional<std::string_view> id);
void finish_subagent_by_id(AgentStream& s, std::string_view id, bool failed);
void finish_all_running_subagents(AgentStream& s, bool failed);
void append_subagent_text(SubagentEntry& e, std::string_view text);
void append_subagent_log(SubagentEntry& e, std::string_view text);

void merge_usage(AgentStream& s, std::optional<int64_t> input, std::optional<int64_t> output,
                 std::optional<int64_t> cache_read, std::optional<double> cost, std::optional<int64_t> turns);
void record_model(AgentStream& s, std::optional<std::string_view> model);
// Whether the call is new; a new call is counted and its id remembered for the turn.
bool register_call_id(AgentStream& s, std::string_view id);

}  // namespace Agent_stream
