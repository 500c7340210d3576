#pragma once
// Streaming child processes: how far a job's output has been read and how it is interpreted
// (raw, lines, newline-delimited JSON or an agent stream), and the poll table a step answers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/agent/agent_records.hpp"

namespace Agent_stream {
struct AgentStream;
}

namespace Janet_ctl {

enum class Stream_kind : uint8_t { Raw, Lines, Ndjson, Agent };

// The kind a Proc_spawn byte selects, with the agent parser mode (1 to 5) for bytes 3 to 7.
std::pair<Stream_kind, int> stream_kind_of_byte(uint8_t b);

struct Ndjson_parser;  // the JSON document-stream parser and its padded buffer

struct StreamingProc {
  StreamingProc();
  explicit StreamingProc(uint8_t kind_byte);
  StreamingProc(StreamingProc&&) noexcept;
  StreamingProc& operator=(StreamingProc&&) noexcept;
  ~StreamingProc();

  Stream_kind kind = Stream_kind::Raw;
  int agent_mode = 0;
  int64_t offset = 0;
  std::string pending;
  std::unique_ptr<Ndjson_parser> json_parser;  // present for the ndjson kind only
  std::unique_ptr<Agent_stream::AgentStream> agent;  // present for the agent kinds only
  std::size_t json_buf_cap() const;
};

struct Split_lines {
  std::vector<std::string> lines;
  std::string pending;
};
Split_lines split_complete_lines(bool flush, std::string_view pending, std::string_view chunk);

// One MJVAL encoding per complete JSON document of pending + chunk; the unfinished tail stays
// in the record. Decoding stops at the first bad document of the chunk.
std::vector<std::string> decode_ndjson_chunk(StreamingProc& p, bool flush, bool keyword_keys, std::string_view chunk);

using Agent_stream::AgentUsage;
using Agent_stream::SubagentEntry;
struct Turn_end {
  bool is_error = false;
  int64_t code = 0;
};

struct Proc_poll_fields {
  int64_t job_id = 0, os_pid = 0;
  bool running = false;
  std::optional<int64_t> exit_code;
  std::string raw_delta, text_delta;
  std::optional<std::string> activity, session_id, model;
  int64_t tool_count = 0;
  std::vector<SubagentEntry> subagents;
  std::optional<AgentUsage> usage;
  std::optional<Turn_end> turn_done;
  std::vector<std::string> lines;
  std::vector<std::string> events;  // ready-made MJVAL encodings
};
// The 15-entry poll table.
std::string build_proc_poll_mjval(const Proc_poll_fields& f);

// The writers the ACP table shares with the poll table.
void put_subagent(std::string& buf, const SubagentEntry& s);
void put_usage(std::string& buf, const AgentUsage& u);
void put_opt_str(std::string& buf, const std::optional<std::string>& s);

}  // namespace Janet_ctl
