#pragma once
// The offline panel mirror: how one panel IPC request changes the mirrored panels and what the
// mirror answers while no desktop is served.

#include <cstdint>
#include <string_view>
#include <variant>

#include "mox_node_srv/mux/state.hpp"
#include "mox_proto/panel_ipc/message.hpp"

namespace Mux {

inline constexpr std::string_view untitled_title = "(untitled)";
inline constexpr std::string_view msg_malformed_request = "malformed Panel_ipc request";
inline constexpr std::string_view msg_panel_not_found = "panel not found";
inline constexpr std::string_view msg_shm_create_failed = "Shm_chan.create failed";
inline constexpr std::string_view default_clipboard_mime = "text/plain";

struct Reply {
  Panel_ipc::PanelIpcMessage message;
};
struct Attach_shm {
  std::int64_t panel_id = 0;
};
using Ui_outcome = std::variant<Reply, Attach_shm>;

// The panel's file path word of a tag, "" when it has none.
std::string title_of_tag(std::string_view tag);
Panel_ipc::PanelSnapshot snapshot_of_persisted(const MuxPersistedPanel& p);
bool match_persisted_target_locked(const MuxState& t, std::int64_t target, const MuxPersistedPanel& p);
Ui_outcome apply_ui_req_locked(MuxState& t, bool offline, const Panel_ipc::PanelIpcRequest& r);

// Requests a mirrored desktop exchange has already applied to the mirror.
bool is_mirrored_kind(const Panel_ipc::PanelIpcRequest& r);
void handle_offline_ui_req(MuxState& t, Bridge_peer& peer, bool mirrored, std::string_view payload);
void mirror_online_ui_req(MuxState& t, std::string_view payload);

// Sends one frame on a peer's connection; a failed send is dropped.
void send_to_peer(Bridge_peer& peer, std::string_view bytes);
// Gives the peer a channel of its own for panel_id; none when no channel can be created.
std::optional<std::string> attach_peer_channel(MuxState& t, Bridge_peer& peer, std::int64_t panel_id);

}  // namespace Mux
