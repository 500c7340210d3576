#pragma once
// One reply payload for every request payload a node server receives.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/node_rpc/messages.hpp"
#include "mox_node_srv/vfs/vfs_server.hpp"

namespace Node_rpc {

class HandoffRequest;

inline constexpr std::string_view msg_read_only = "mox-node started read-only (pass --writable)";
inline constexpr std::string_view msg_read_only_signal =
    "mox-node started read-only (pass --writable to allow process signals)";
inline constexpr std::string_view msg_read_only_exec =
    "mox-node started read-only (pass --writable to allow command execution)";
inline constexpr std::string_view msg_read_only_janet =
    "mox-node started read-only (pass --writable to allow Janet execution)";
inline constexpr std::string_view msg_unknown_opcode = "unknown opcode";
inline constexpr std::string_view msg_vfs_unavailable = "9P-lite VFS session unavailable";
inline constexpr std::string_view msg_fast_lane_unavailable = "QUIC fast-lane upgrade not available on this listener";

// Legacy whole-file reads stop here.
inline constexpr std::int64_t legacy_read_limit = 8'388'608;

// The link's way to send a push (request id 0).
struct Push_sink {
  std::int64_t link_id = 0;
  std::function<bool(std::string_view)> push;
};

using Fast_lane_offer = std::function<std::expected<QuicFastLaneOffer, std::string>()>;

struct Dispatch_context {
  std::optional<std::string> sys_dir;
  std::optional<Push_sink> push_sink;
  std::int64_t link_id = 0;  // the serving link's, 0 outside a link
  Fast_lane_offer fast_lane;  // empty when the listener offers none
  bool confined = true;
  bool background = false;
  Mux::MuxState* mux = nullptr;  // the node's program multiplexer
  HandoffRequest* handoff = nullptr;  // only on connections of a multiplexer daemon
  std::shared_ptr<Vfs_server::VfsServer> vfs;  // the link's 9P-lite session; none: unavailable
  std::string root;
  bool writable = false;
  std::string hostname;
  std::int64_t requests = 0;  // this request included
  // Requested once the link has ended and its answer can no longer be delivered: a command
  // still running then has its process group stopped.
  std::stop_token stop;
};

// Never fails: every decoding or operation failure is an error reply.
// The name a server reports for its host (Dispatch_context::hostname); "localhost" when the system
// gives none.
std::string host_name();

std::string dispatch_request(const Dispatch_context& ctx, std::string_view payload);

// Extra environment of the programs a request starts.
std::vector<std::pair<std::string, std::string>> child_environment(const std::optional<std::string>& sys_dir);

// Runs the executable with "--self-check" and accepts it only when it exits 0 with its banner.
std::expected<void, std::string> verify_node_binary_self_check(const std::string& path);

}  // namespace Node_rpc
