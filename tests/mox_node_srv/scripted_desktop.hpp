// A desktop on a socket pair that keeps panels and answers what the action library asks of it,
// recording every request.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "desktop_wire.hpp"

namespace Scripted {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Panel_ipc::PanelIpcMessage;
using Panel_ipc::PanelIpcRequest;
using Panel_ipc::PanelSnapshot;

// The lock guards the panels, the recorded requests and the id counter, because the wire's thread
// calls answer while the test's thread uses the other methods.
struct Scripted_desktop {
  std::mutex lock;
  std::vector<PanelSnapshot> panels;
  std::vector<PanelIpcRequest> seen;
  std::int64_t next_id = 10;
  // Last, so that its thread ends before the panels it reads go.
  Desktop_wire::Answering wire{[this](const PanelIpcRequest& q) { return answer(q); }};

  // Records the request before looking at its type, so requests that merely get Ok are seen too. A
  // Get_panel for an unknown id falls through to Ok.
  PanelIpcMessage answer(const PanelIpcRequest& q) {
    std::lock_guard lk(lock);
    seen.push_back(q);
    if (std::holds_alternative<req::List_panels>(q)) return msg::Panels{panels};
    if (auto* g = std::get_if<req::Get_panel>(&q))
      for (auto& p : panels)
        if (p.panel_id == g->panel_id) return msg::Panel{p};
    if (auto* o = std::get_if<req::Open_panel>(&q)) {
      PanelSnapshot p;
      // Ids count up from 10, so the first two opened panels are 10 and 11.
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
    // An unknown id changes nothing here and in the branches below, and is still answered Ok.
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
  // Copies the requests of one type in the order they came. T must be an alternative of
  // PanelIpcRequest.
  template <class T>
  std::vector<T> of() {
    std::lock_guard lk(lock);
    std::vector<T> out;
    for (auto& q : seen)
      if (auto* t = std::get_if<T>(&q)) out.push_back(*t);
    return out;
  }
  // Returns a copy of the first match, so later changes to the panel do not show in it.
  std::optional<PanelSnapshot> titled(std::string_view t) {
    std::lock_guard lk(lock);
    for (auto& p : panels)
      if (p.title == t) return p;
    return std::nullopt;
  }
  // Keeps the caller's id and leaves the counter alone, so an id of 10 or more can coincide with
  // that of an opened panel.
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
  // Forgets the requests but keeps the panels.
  void clear_seen() {
    std::lock_guard lk(lock);
    seen.clear();
  }
};

}  // namespace Scripted
