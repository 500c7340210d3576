#pragma once
// Calling the desktop: send one request, then read frames until the reply comes, handing the
// events that arrive in between to the caller. One connection carries one call at a time; replies
// carry no request number, so the first reply read after a request is taken as its answer.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"
#include "mox_proto/panel_ipc/snapshot.hpp"

namespace Panel_ipc {

inline constexpr std::string_view err_send_failed = "send failed";
inline constexpr std::string_view err_timeout = "timeout waiting for reply";
inline constexpr std::string_view err_closed = "connection closed";
inline constexpr std::string_view err_malformed = "malformed IPC reply";

// A transport failure, told apart from the desktop's own Error reply (a successful call).
struct Ipc_error {
  std::string message;
  friend bool operator==(const Ipc_error&, const Ipc_error&) = default;
};

using Event_handler = std::function<void(const PanelIpcMessage&)>;
using Call_result = std::expected<PanelIpcMessage, Ipc_error>;

// timeout_ms bounds the whole wait after the request went out (negative: no limit); events never
// extend it. A call that times out, or whose handler throws, closes the connection: the desktop
// may still answer, and that late reply must not be read as the answer to the next call. Later
// calls on it fail with "send failed"; the caller connects again. A request over the 16 MiB
// frame bound is not sent at all ("body of N bytes is over the 16 MiB limit" when it carries a
// body or text, "request of N bytes ..." otherwise) and the connection stays usable.
Call_result call_with_events(Mox_native_core::Ipc::Conn& conn, const PanelIpcRequest& req, int timeout_ms,
                             const Event_handler& on_event);
// Events that arrive before the reply are dropped.
Call_result call_sync(Mox_native_core::Ipc::Conn& conn, const PanelIpcRequest& req, int timeout_ms);

// Selects one panel for a user's query: empty gives the first panel; an integer the panel of
// that id (and nothing else is tried); then an exact title or badge, ignoring ASCII case; then a
// fragment of the title, badge or tag text. The earliest panel in the list wins each step.
std::optional<PanelSnapshot> find_panel(const std::vector<PanelSnapshot>& panels, std::string_view query);

}  // namespace Panel_ipc
