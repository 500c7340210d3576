#pragma once
// The routines every small client of the running desktop shares: finding its socket, one
// connection per run, synchronous calls with the command line's error texts and statuses, and
// panel lookup by a user's query.

#include "mox_native_core/ipc.hpp"
#include "mox_platform/cli.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"
#include "mox_proto/panel_ipc/snapshot.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Mox_node_cli {

// Ends the command with a status after its message was written: thrown by the routines below,
// turned into the exit status by `guarded`.
struct Exit_request {
  int status;
};

// Runs an action, turning an Exit_request into its status.
Cli::Action guarded(Cli::Action action);

inline constexpr int ipc_call_timeout_ms = 4000;

struct Desktop {
  std::string address;
  Mox_native_core::Ipc::Conn conn;
};

// The socket address from --sock, MOX_SOCK, the ".mox_sock" marker or the cache; nothing when none.
std::optional<std::string> locate_desktop(const Cli::Args& args);

// Locates and connects (status 2 with the Part's texts on failure), runs the action and closes the
// connection however the action ends.
void with_panel_ipc(const Cli::Args& args, const std::function<void(Desktop&)>& action);

// A synchronous call: transport failures end with status 2 ("MOX IPC error: %s"), an Error reply
// with status 1 ("MOX panel error: %s"); any other reply is returned.
Panel_ipc::PanelIpcMessage ipc_call_exn(Desktop& d, const Panel_ipc::PanelIpcRequest& req,
                                        int timeout_ms = ipc_call_timeout_ms);
// A panel found for a query. A panel whose snapshot does not fit in one reply comes as its id,
// title and badge alone, with the desktop's refusal in too_large.
struct Resolved_panel {
  Panel_ipc::PanelSnapshot panel;
  std::optional<std::string> too_large;
};

// The panels in layout order; one too large to list comes as its outline (see Resolved_panel).
std::vector<Resolved_panel> resolved_list_exn(Desktop& d);
std::vector<Panel_ipc::PanelSnapshot> list_panels_exn(Desktop& d);
// No match ends with status 1: "Error: no open panel matching %S."
Resolved_panel resolve_panel_ref_exn(Desktop& d, std::string_view query);
// For commands that need no more than the panel's id, title and badge.
Panel_ipc::PanelSnapshot resolve_panel_exn(Desktop& d, std::string_view query);
// For commands that read the body, tag, mode or caret: a panel too large to fetch ends with status
// 1 and the desktop's refusal.
Panel_ipc::PanelSnapshot resolve_whole_panel_exn(Desktop& d, std::string_view query);

}  // namespace Mox_node_cli
