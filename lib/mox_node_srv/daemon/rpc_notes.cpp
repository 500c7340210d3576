#include "mox_node_srv/daemon/rpc_notes.hpp"

#include <chrono>

namespace Daemon_core {

namespace {

namespace Ipc = Mox_native_core::Ipc;
using Clock = std::chrono::steady_clock;

// Reads until the reply to the oldest request still unanswered; false on a transport failure.
bool take_reply(DaemonCore& core, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    auto got = Ipc::recv(core.ui_conn, static_cast<int>(left));
    auto* frame = std::get_if<Ipc::Message>(&got);
    if (!frame) return false;
    auto m = Panel_ipc::decode_msg(frame->bytes);
    if (!m) return false;
    if (!Panel_ipc::is_event(*m)) return true;
    core.enqueue_ev(std::move(*m));
  }
}

}  // namespace

void rpc_notes(DaemonCore& core, std::span<const Panel_ipc::PanelIpcRequest> requests) {
  std::size_t answered = 0;
  {
    std::lock_guard lk(core.conn_lock);
    std::size_t sent = 0;
    if (core.ui_conn)
      for (; sent < requests.size(); ++sent)
        if (!Ipc::send(core.ui_conn, Panel_ipc::encode_req(requests[sent]))) break;
    // Each reply has the whole call time-out of its own, counted from the one before it.
    while (answered < sent && take_reply(core, Clock::now() + std::chrono::milliseconds(core.rpc_wait_ms))) ++answered;
    // A late reply must not be read as the answer to a later call.
    if (answered < sent) Ipc::conn_close(core.ui_conn);
  }
  for (auto i = answered; i < requests.size(); ++i) (void)core.rpc(requests[i]);
}

}  // namespace Daemon_core
