#pragma once
// Typed calls on a node client: one operation per opcode, each giving a decoded value or one
// error text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/messages.hpp"

namespace Node_rpc {

struct Remote_error {
  std::string text;
};
template <class T>
using Call_result = std::expected<T, Remote_error>;

using Reply_decoder_fn = std::function<bool(std::string_view reply)>;

// Validation shared by every call: error reply, expected opcode and minimum length, then the
// decoder (false: the reply's fields did not decode).
Call_result<void> call_rpc(NodeClient& c, bool slow, std::uint8_t expected, std::size_t min_len, std::string_view name,
                           std::string_view request, const Reply_decoder_fn& decode);

Call_result<std::vector<Legacy_dir_entry>> list_dir_legacy(NodeClient& c, std::string_view path);
Call_result<std::string> read_file_legacy(NodeClient& c, std::string_view path);
Call_result<std::uint32_t> put_file_legacy(NodeClient& c, std::string_view path, std::string_view data);
Call_result<std::string> vfs_rpc(NodeClient& c, std::string_view frame);
// Several 9P-lite requests sent together: one answer per request, in order; nothing when the link
// cannot send them together. With want_replies false the requests only go out (the answer is
// empty).
std::optional<std::vector<Call_result<std::string>>> vfs_rpc_batch(NodeClient& c, const std::vector<std::string>& frames,
                                                                   bool want_replies);
// True when the node works on one batch's requests in their order (see NodeLink).
bool vfs_batch_in_order(const NodeClient& c);

// The file calls go through the node's 9P-lite session; a node without one ("unknown opcode",
// "9P-lite VFS session unavailable") switches the client to the legacy opcodes for good.
Call_result<std::vector<Legacy_dir_entry>> list_dir(NodeClient& c, std::string_view path);
Call_result<std::string> read_file(NodeClient& c, std::string_view path);
// A file of any size, handed to the sink piece by piece in order (an old node's whole-file read
// keeps its limit); the answer is the byte count.
Call_result<std::int64_t> read_file_to(NodeClient& c, std::string_view path,
                                       const std::function<bool(std::string_view)>& sink);
Call_result<std::int64_t> put_file(NodeClient& c, std::string_view path, std::string_view data);
// 9P-lite only: no legacy form.
Call_result<Vfs9p::Vfs9pStat> stat(NodeClient& c, std::string_view path);
Call_result<void> mkdir_p(NodeClient& c, std::string_view path);
Call_result<void> remove_path(NodeClient& c, std::string_view path);
Call_result<void> rename_path(NodeClient& c, std::string_view src, std::string_view dst);

struct Telemetry_reply {
  NodeTelemetry t;
  std::int64_t jitter_ns = 0;
};
Call_result<Telemetry_reply> poll_telemetry(NodeClient& c);
// The raw sample bytes; the caller decodes them.
Call_result<std::string> poll_sysmon_raw(NodeClient& c);
Call_result<void> signal_process(NodeClient& c, std::int32_t pid, std::uint8_t code);
Call_result<ExecResult> exec_command(NodeClient& c, std::string_view cwd, std::string_view command,
                                     std::string_view input);
Call_result<std::vector<std::string>> list_agents(NodeClient& c);
// A hook of a Janet VM on the node. An inline call is started on the node before its next
// request and answered at once, so it waits with the fast time-out; any other call waits as long
// as the link lives.
Call_result<ExecResult> janet_call(NodeClient& c, std::string_view vm_key, std::string_view script,
                                   std::string_view hook, const std::vector<std::string>& args, bool inline_call);
Call_result<Mux::MuxDaemonInfo> mux_daemon_info(NodeClient& c);
// The daemon information on one given link; pushes that arrive meanwhile are dropped.
Call_result<Mux::MuxDaemonInfo> mux_daemon_info_on_conn(NodeLink& link, int timeout_ms = default_fast_timeout_ms);
Call_result<Mux::MuxSession> mux_get_session(NodeClient& c);

using Spawned_job = Mux::Spawned;
Call_result<Spawned_job> mux_spawn(NodeClient& c, std::string_view label, bool keep_stdin, const Mux::MuxOutputMode& mode,
                                   std::string_view cwd, std::string_view command, std::string_view input);

using Polled_events = Mux::Polled_events;
Call_result<Polled_events> mux_poll_events(NodeClient& c, std::uint32_t cursor);

using Job_output_read = Mux::Job_output_tail;
// The tail of the output, or with from what came after that offset; span is absent when the
// node does not count its output.
Call_result<Job_output_read> mux_read_job_output(NodeClient& c, std::uint32_t job_id, std::uint32_t max_bytes,
                                                std::optional<std::int64_t> from = std::nullopt);
// A follower's read of what came after `from`: the node may hold it up to wait_ms for output
// past it, and keeps what the follower (its key) has yet to read. `node_waits` says whether this
// node does so; one that does not answers at once, and the follower paces itself.
struct Follow_reply {
  Job_output_read read;
  bool node_waits = false;
};
Call_result<Follow_reply> mux_follow_job_output(NodeClient& c, std::uint32_t job_id, std::uint32_t max_bytes,
                                               std::int64_t from, std::uint32_t wait_ms, std::uint64_t follower);
// Sends the whole mirror: the node's revision.
Call_result<std::int64_t> mux_sync_panels(NodeClient& c, bool force, bool outputs_only_marked,
                                          const std::vector<Mux::MuxPersistedPanel>& panels);
using Delta_sync = Mux::Sync_answer;
// Sends the changed panels and the ordered ids of all of them.
Call_result<Delta_sync> mux_sync_panels_delta(NodeClient& c, bool force, bool outputs_only_marked,
                                              const std::vector<std::int64_t>& all_ids,
                                              const std::vector<Mux::MuxPersistedPanel>& changed);
Call_result<std::int64_t> mux_close_panel(NodeClient& c, std::uint32_t panel_id);
Call_result<std::vector<Mux::MuxUiUp>> mux_exchange_ui_bridge(NodeClient& c, const std::vector<Mux::MuxUiDown>& down);
Call_result<std::uint32_t> mux_signal_panel_jobs(NodeClient& c, std::uint32_t panel_id, std::uint8_t code);
Call_result<void> mux_write_stdin(NodeClient& c, std::uint32_t job_id, std::string_view data, bool end_of_input);
Call_result<void> mux_signal_job(NodeClient& c, std::uint32_t job_id, std::uint8_t code);
Call_result<void> mux_reset_session(NodeClient& c);
Call_result<void> mux_shutdown(NodeClient& c);

inline constexpr std::string_view msg_remote_error = "remote error";

}  // namespace Node_rpc
