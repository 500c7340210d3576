// A socket pair standing in for the desktop: the daemon is given `daemon_end` and the test plays
// `desktop_end`, itself or through an answering thread.
#pragma once

#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/panel_ipc/message.hpp"
#include "mox_node_srv/panel_ipc/request.hpp"

namespace Desktop_wire {

namespace Ipc = Mox_native_core::Ipc;

struct Wire {
  Ipc::Server server;
  Ipc::Conn daemon_end, desktop_end;
  Wire() {
    auto l = Ipc::listen();
    if (!l) throw std::runtime_error("listen failed");
    server = std::move(l->first);
    daemon_end = *Ipc::connect(l->second);
    for (int i = 0; i < 5000 && !desktop_end; ++i)
      if (auto p = Ipc::accept(server)) desktop_end = *p;
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire() { Ipc::srv_close(server); }
};

// The desktop end answers every request the daemon sends, on its own thread; undecodable frames
// get no answer. It stops when the daemon end closes, when the test stops its thread, or when it
// is let go (the thread is joined before the wire closes).
struct Answering : Wire {
  using Answer = std::function<Panel_ipc::PanelIpcMessage(const Panel_ipc::PanelIpcRequest&)>;
  std::jthread thread;
  explicit Answering(Answer answer) {
    thread = std::jthread([this, answer = std::move(answer)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto got = Ipc::recv(desktop_end, 20);
        auto* m = std::get_if<Ipc::Message>(&got);
        if (!m) {
          if (std::holds_alternative<Ipc::Closed>(got)) return;
          continue;
        }
        auto q = Panel_ipc::decode_req(m->bytes);
        if (!q) continue;
        Ipc::send(desktop_end, Panel_ipc::encode_msg(answer(*q)));
      }
    });
  }
};

}  // namespace Desktop_wire
