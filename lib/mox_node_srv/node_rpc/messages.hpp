#pragma once
// Request and reply payloads of the node RPC opcodes. Each request has one encoder (the whole
// payload, opcode first) and one decoder that reads its fields from the front of the payload and
// ignores what follows; decoders never throw and never read past the payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/node_rpc/protocol.hpp"

namespace Node_rpc {

struct List_dir_req {
  std::string path;
  std::string encode() const;
  static std::optional<List_dir_req> decode(std::string_view payload);
  friend bool operator==(const List_dir_req&, const List_dir_req&) = default;
};

struct Read_file_req {
  std::string path;
  std::string encode() const;
  static std::optional<Read_file_req> decode(std::string_view payload);
  friend bool operator==(const Read_file_req&, const Read_file_req&) = default;
};

struct Put_file_req {
  std::string path;
  std::string data;
  std::string encode() const;
  static std::optional<Put_file_req> decode(std::string_view payload);
  friend bool operator==(const Put_file_req&, const Put_file_req&) = default;
};

struct Signal_process_req {
  std::int32_t pid = 0;
  std::uint8_t code = 0;
  std::string encode() const;
  static std::optional<Signal_process_req> decode(std::string_view payload);
  friend bool operator==(const Signal_process_req&, const Signal_process_req&) = default;
};

struct Exec_req {
  std::string cwd;
  std::string command;
  std::string input;
  std::string encode() const;
  static std::optional<Exec_req> decode(std::string_view payload);
  friend bool operator==(const Exec_req&, const Exec_req&) = default;
};

struct Janet_call_req {
  bool inline_call = false;
  std::string vm_key;
  std::string script;
  std::string hook;
  std::vector<std::string> args;
  std::string encode() const;
  static std::optional<Janet_call_req> decode(std::string_view payload);
  friend bool operator==(const Janet_call_req&, const Janet_call_req&) = default;
};

struct Sys_file {
  std::string rel_path;
  std::string text;
  friend bool operator==(const Sys_file&, const Sys_file&) = default;
};

struct Sync_sys_janet_req {
  std::string manifest;
  std::uint8_t mode = 0;  // 0 probes; the entries travel only when it is not 0
  std::vector<Sys_file> entries;
  std::string encode() const;
  static std::optional<Sync_sys_janet_req> decode(std::string_view payload);
  friend bool operator==(const Sync_sys_janet_req&, const Sync_sys_janet_req&) = default;
};

struct Mux_close_panel_req {
  std::uint32_t panel_id = 0;
  std::string encode() const;
  static std::optional<Mux_close_panel_req> decode(std::string_view payload);
  friend bool operator==(const Mux_close_panel_req&, const Mux_close_panel_req&) = default;
};

struct Mux_poll_events_req {
  std::uint32_t cursor = 0;
  std::string encode() const;
  static std::optional<Mux_poll_events_req> decode(std::string_view payload);
  friend bool operator==(const Mux_poll_events_req&, const Mux_poll_events_req&) = default;
};

struct Mux_hot_upgrade_req {
  std::string target_exe;
  std::string encode() const;
  static std::optional<Mux_hot_upgrade_req> decode(std::string_view payload);
  friend bool operator==(const Mux_hot_upgrade_req&, const Mux_hot_upgrade_req&) = default;
};

// 0x7a sub-operations: the decoders take the payload from the opcode on.
struct Mux_write_stdin_req {
  std::uint32_t job_id = 0;
  std::string data;
  bool end_of_input = false;
  std::string encode() const;
  static std::optional<Mux_write_stdin_req> decode(std::string_view payload);
  friend bool operator==(const Mux_write_stdin_req&, const Mux_write_stdin_req&) = default;
};

struct Mux_signal_req {
  MuxJobCtlOp op = MuxJobCtlOp::mux_signal_job;  // a job, or all jobs of a panel
  std::uint32_t target = 0;
  std::uint8_t code = 0;
  std::string encode() const;
  static std::optional<Mux_signal_req> decode(std::string_view payload);
  friend bool operator==(const Mux_signal_req&, const Mux_signal_req&) = default;
};

struct Mux_read_job_output_req {
  std::uint32_t job_id = 0;
  std::uint32_t max_bytes = 0;
  // Asks for what came after this offset of the output instead of its tail. It follows the
  // fields every node reads, so a node that does not know it answers with the tail.
  std::optional<std::int64_t> from;
  // With from: how long the node may wait for output past it, and the follower's own key for
  // the bytes the node holds for it. Nodes that do not know them answer at once.
  std::uint32_t wait_ms = 0;
  std::uint64_t follower = 0;
  std::string encode() const;
  static std::optional<Mux_read_job_output_req> decode(std::string_view payload);
  friend bool operator==(const Mux_read_job_output_req&, const Mux_read_job_output_req&) = default;
};

// Replies.
struct Legacy_dir_entry {
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  friend bool operator==(const Legacy_dir_entry&, const Legacy_dir_entry&) = default;
};
inline constexpr std::size_t max_legacy_dir_entries = 65'535;

struct NodeTelemetry {
  std::string hostname;
  std::string root;
  std::uint32_t requests = 0;
  std::uint32_t heap_kib = 0;
  friend bool operator==(const NodeTelemetry&, const NodeTelemetry&) = default;
};

struct ExecResult {
  std::int32_t status = 0;
  std::string output;
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

struct QuicFastLaneOffer {
  std::uint16_t port = 0;
  std::string token;
  std::string cert_pem;
  friend bool operator==(const QuicFastLaneOffer&, const QuicFastLaneOffer&) = default;
};

// At most the first 65,535 entries go out.
std::string encode_list_dir_reply(const std::vector<Legacy_dir_entry>& entries);
std::string encode_read_file_reply(std::string_view data);
std::string encode_put_file_reply(std::uint32_t written);
std::string encode_telemetry_reply(const NodeTelemetry& t);
std::string encode_sysmon_reply(std::string_view sample);
std::string encode_exec_reply(NodeOpcode op, const ExecResult& r);  // exec or janet_call
std::string encode_agents_reply(const std::vector<std::string>& names);
std::string encode_sync_reply(bool flag, std::uint16_t count);
std::string encode_fast_lane_reply(const QuicFastLaneOffer& offer);
std::string encode_hot_upgrade_reply(std::string_view target, std::uint32_t pid);

std::optional<std::vector<Legacy_dir_entry>> decode_list_dir_reply(std::string_view payload);
std::optional<NodeTelemetry> decode_telemetry_reply(std::string_view payload);
std::optional<ExecResult> decode_exec_reply(NodeOpcode op, std::string_view payload);

}  // namespace Node_rpc
