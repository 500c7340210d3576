#pragma once
// The desktop's side of the panel IPC protocol: one non-blocking pass over the UI socket per frame,
// and the dispatcher that applies one decoded request to the session state.

#include <optional>
#include <utility>

#include "mox_session/session_state.hpp"

namespace Session_ipc {

// Requests served per client and pass, so a flooding client delays a frame only so much.
inline constexpr int peer_budget = 32;
inline constexpr std::string_view err_bad_request = "bad request";
inline constexpr std::string_view err_unknown_panel = "unknown panel_id";
inline constexpr std::string_view err_open_failed = "failed to open panel";
inline constexpr std::string_view err_shm_failed = "Shm_chan.create failed";

// One pass over the peers; true when it answered a request.
bool pump_ipc(Session_state::SessionState& st);
// Takes every pending connection on the listening socket as a new peer.
void accept_peers(Session_state::SessionState& st);
Panel_ipc::PanelIpcMessage handle_ipc_req(Session_state::SessionState& st, Session_state::IpcPeer& peer,
                                          const Panel_ipc::PanelIpcRequest& req);
bool is_readonly_ipc_req(const Panel_ipc::PanelIpcRequest& req);
std::optional<std::pair<Session_state::Viewer_id, Session_state::Pane*>> find_vid(Session_state::SessionState& st,
                                                                                 std::int64_t id);

}  // namespace Session_ipc
