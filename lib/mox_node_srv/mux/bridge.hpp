#pragma once
// The UI bridge: the socket programs reach as MOX_SOCK, its thread, and the exchange through which
// a desktop takes the programs' requests and canvas frames and hands back replies and input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mox_node_srv/mux/state.hpp"

namespace Mux {

inline constexpr std::size_t ui_frames_cap = 4'096;
inline constexpr std::size_t ui_canvas_frames_cap = 256;
inline constexpr std::size_t ui_frames_per_delivery = 256;
inline constexpr std::size_t reqs_per_peer_pass = 16;
inline constexpr double served_after_exchange_s = 0.9;
// How long a desktop that polls through a node link still open counts as quiet rather than gone.
inline constexpr double quiet_while_linked_s = 30.0;
inline constexpr double served_start_grace_s = 0.25;
inline constexpr int idle_sleep_no_peers_ms = 15;
inline constexpr int idle_sleep_channel_ms = 2;
inline constexpr int idle_sleep_peers_ms = 4;
inline constexpr std::uint8_t op_ui_push = 0x67;
inline constexpr std::int64_t addr_file_read_cap = 512;

// Queues an up frame unless the queue is at its limit for that kind of frame.
void queue_ui_frame_locked(MuxState& t, MuxUiUp f);

// Whether a desktop takes the programs' requests. A polling desktop that missed its polls for a
// while but whose link is still open is quiet: it is busy, not gone (a loaded machine, a long call
// on its host's worker). The mirror answers the programs then, so that none waits on it, and
// what changes its panels still goes to it, to be shown once it polls again.
enum class Serving { none, quiet, live };

struct Drained {
  std::size_t read = 0;
  bool dead = false;
};
// Reads at most 16 waiting requests of one program: relayed (and mirrored) while live, answered
// from the mirror otherwise; while quiet, what changes a panel is relayed as well.
Drained drain_reqs(MuxState& t, const Peer_ptr& peer, Serving serving, std::vector<MuxUiUp>& collected);

std::vector<MuxUiUp> exchange_ui_bridge(MuxState& t, const std::vector<MuxUiDown>& down);
Peer_ptr peer_lookup(MuxState& t, std::int64_t conn_id);
// The push payload: 0x67, a u16 count and the frames.
std::string ui_push_payload(const std::vector<MuxUiUp>& frames);

}  // namespace Mux
