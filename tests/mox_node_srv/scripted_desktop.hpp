// A desktop on a socket pair that keeps panels and answers what the action library asks of it,
// recording every request.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Scripted {

namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Panel_ipc::PanelIpcMessage;
using Panel_ipc::PanelIpcRequest;
using Panel_ipc::PanelSnapshot;

struct Scripted_desktop {
  Ipc::Server server;
  Ipc::Conn daemon_end, desktop_end;
  std::mutex lock;
  std::vector<PanelSnapshot> panels;
  std::vector<PanelIpcRequest> seen;
  std::int64_t next_id = 10;
  std::jthread thread;

  Scripted_desktop() {
    auto l = Ipc::listen();
    if (!l) throw std::runtime_error("listen failed");
    server = std::move(l->first);
    daemon_end = *Ipc::connect(l->second);
    while (!desktop_end)
      if (auto p = Ipc::accept(server)) desktop_end = *p;
    thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto got = Ipc::recv(desktop_end, 20);
        auto* m = std::get_if<Ipc::Message>(&got);
        if (!m) {
          if (std::holds_alternative<Ipc::Closed>(got)) return;
          continue;
        }
        auto q = Panel_ipc::decode_req(m->bytes);
        if (!q) continue;
        auto reply = answer(*q);
        Ipc::send(desktop_end, Panel_ipc::encode_msg(reply));
      }
    });
  }
  ~Scripted_desktop() {
    thread.request_stop();
    thread.join();
    Ipc::srv_close(server);
  }
  PanelIpcMessage answer(const PanelIpcRequest& q) {
    std::lock_guard lk(lock);
    seen.push_back(q);
    if (std::holds_alternative<req::List_panels>(q)) return msg::Panels{panels};
    if (auto* g = std::get_if<req::Get_panel>(&q))
      for (auto& p : panels)
        if (p.panel_id == g->panel_id) return msg::Panel{p};
    if (auto* o = std::get_if<req::Open_panel>(&q)) {
      PanelSnapshot p;
      p.panel_id = next_id++;
      p.title = mox_workspace::Kesti_text::parse_tag_path(o->tag);
      p.badge = o->badge;
      p.accent = o->accent;
      p.mode = o->mode;
      p.tag = o->tag;
      p.body = o->body;
      panels.push_back(p);
      return msg::Opened{p.panel_id};
    }
    if (auto* a = std::get_if<req::Append_body>(&q))
      for (auto& p : panels)
        if (p.panel_id == a->panel_id) p.body += a->text;
    if (auto* b = std::get_if<req::Set_body>(&q))
      for (auto& p : panels)
        if (p.panel_id == b->panel_id) {
          p.body = b->body;
          p.dirty = b->dirty;
          p.caret = b->cursor;
        }
    if (auto* c = std::get_if<req::Close_panel>(&q)) std::erase_if(panels, [&](auto& p) { return p.panel_id == c->panel_id; });
    return msg::Ok{};
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard lk(lock);
    std::vector<T> out;
    for (auto& q : seen)
      if (auto* t = std::get_if<T>(&q)) out.push_back(*t);
    return out;
  }
  std::optional<PanelSnapshot> titled(std::string_view t) {
    std::lock_guard lk(lock);
    for (auto& p : panels)
      if (p.title == t) return p;
    return std::nullopt;
  }
  void add(PanelSnapshot p) {
    std::lock_guard lk(lock);
    panels.push_back(std::move(p));
  }
  void set_dirty(std::int64_t id, bool dirty) {
    std::lock_guard lk(lock);
    for (auto& p : panels)
      if (p.panel_id == id) p.dirty = dirty;
  }
  void close(std::int64_t id) {
    std::lock_guard lk(lock);
    std::erase_if(panels, [&](auto& p) { return p.panel_id == id; });
  }
  void clear_seen() {
    std::lock_guard lk(lock);
    seen.clear();
  }
};

}  // namespace Scripted
