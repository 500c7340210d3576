#pragma once
// The desktop end of a remote node's UI bridge: programs running under the node's multiplexer
// speak panel IPC to it, and each of their connections becomes one local connection to the
// desktop's UI socket here. Requests go out and replies come back as the same bytes, shared-memory
// frames are copied into a local channel and input events back. A program reached this way acts
// only on the panels of its own host, and lists and hears of no others.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/mux/records.hpp"

namespace Daemon_types {

// One bridged program connection: its local connection to the desktop and, once the desktop
// attached one for a panel of that program, its shared-memory channel.
struct Ui_peer {
  Mox_native_core::Ipc::Conn conn;
  std::optional<Mox_native_core::Shm_chan::Chan> chan;
  // Requests sent to the desktop and not answered yet, oldest first (undecodable ones as nothing):
  // a reply that comes after the wait is still matched to its request.
  std::deque<std::optional<Panel_ipc::PanelIpcRequest>> awaiting;
  Ui_peer() = default;
  Ui_peer(const Ui_peer&) = delete;
  Ui_peer& operator=(const Ui_peer&) = delete;
  // The channel goes before the connection.
  ~Ui_peer();
  void close_chan();
};

}  // namespace Daemon_types

namespace Ui_bridge {

using Daemon_core::DaemonCore;
using Daemon_core::Host_ptr;
using Daemon_core::HostContext;

inline constexpr int frames_per_pump = 32;
inline constexpr int inputs_per_pump = 32;
inline constexpr int reply_wait_ms = 25;
inline constexpr int reply_budget = 8;
inline constexpr int inline_exchanges = 4;
inline constexpr int input_kind_close = 7;
inline constexpr std::uint8_t push_ui = 0x67;
inline constexpr std::uint8_t push_mux_events = 0x79;

inline constexpr std::string_view msg_foreign_panel = "panel {} is not a panel of @{}: a program on @{} acts only on its own host's panels";
inline constexpr std::string_view msg_no_clipboard = "the desktop clipboard is not readable from a program on @{}";
inline constexpr std::string_view msg_local_exec = "a program on @{} cannot run words outside its own host's panels";

struct Hooks {
  std::function<void(const Host_ptr&, const Mux::MuxEvent&)> apply_mux_event;
  std::function<void(const Host_ptr&)> poll_host_mux_tick;
};

class Bridge {
 public:
  Bridge(DaemonCore& core, Daemon_apps::DaemonApps& apps, Hooks hooks);

  // One pump of a remote host; nothing for the local host.
  void pump(const Host_ptr& ctx, bool force);
  // Installs the push handler on a link that takes pushes from any thread (once per client).
  void install_push_handler(const Host_ptr& ctx);
  // Parses a server push and queues what it means for the daemon thread; any thread. It reaches
  // the bridge only through the queued event, which the gate drops once the core is gone.
  static void handle_push(const std::shared_ptr<Daemon_core::Int_gate>& gate, Bridge* bridge,
                          const std::weak_ptr<HostContext>& ctx, std::string_view payload);
  std::vector<Mux::MuxUiDown> process_ups(const Host_ptr& ctx, const std::vector<Mux::MuxUiUp>& ups);
  // Why a program of that host may not send this request, or nothing when it may.
  std::optional<std::string> refusal(const HostContext& ctx, const Panel_ipc::PanelIpcRequest& q);
  bool is_host_panel(const HostContext& ctx, std::int64_t panel_id);
  // What of a desktop message a program of that host may see: events of other hosts' panels are
  // dropped (nothing), a panel list keeps only the host's panels; anything else passes unchanged.
  std::optional<std::string> screen(const HostContext& ctx, const std::string& bytes);

  std::map<std::int64_t, std::pair<std::string, std::string>> bridge_panels;
  std::map<std::string, std::int64_t> mux_event_seq;

 private:
  Daemon_types::Ui_peer* ensure_peer(HostContext& ctx, std::int64_t conn_id);
  void drop_peer(HostContext& ctx, std::int64_t conn_id);
  void forward(HostContext& ctx, std::int64_t conn_id, const std::string& bytes,
               const std::optional<Panel_ipc::PanelIpcRequest>& q, std::vector<Mux::MuxUiDown>& out);
  void await_reply(HostContext& ctx, std::int64_t conn_id, std::vector<Mux::MuxUiDown>& out);
  // What a desktop message to a program tells the bridge: a reply settles the oldest awaited
  // request, and an opened panel or an attached channel is recorded.
  void note_reply(HostContext& ctx, Daemon_types::Ui_peer& peer, const Panel_ipc::PanelIpcMessage& m);
  void book(const Panel_ipc::PanelIpcRequest& q);
  void apply_mux_push(const Host_ptr& ctx, std::int64_t rev, bool reset, std::vector<Mux::MuxEvent> events);
  bool owns_panel_strictly(const HostContext& ctx, std::int64_t panel_id);

  DaemonCore& core_;
  Daemon_apps::DaemonApps& apps_;
  Hooks hooks_;
  // Links already carrying the push handler (weak: a closed link's entry never matches a new one).
  std::set<std::weak_ptr<Daemon_types::Node_link>, std::owner_less<>> push_installed_;
  // The host whose program opened each bridged panel; kept past the panel's close, so that its
  // closed event still reaches that host.
  std::map<std::int64_t, std::string> opened_by_;
};

// Pending frames are kept on the host context in their wire form.
std::vector<Mux::MuxUiUp> take_ups(HostContext& ctx);
std::vector<Mux::MuxUiDown> take_downs(HostContext& ctx);
void put_ups(HostContext& ctx, const std::vector<Mux::MuxUiUp>& ups);
void put_downs(HostContext& ctx, const std::vector<Mux::MuxUiDown>& downs);

}  // namespace Ui_bridge
