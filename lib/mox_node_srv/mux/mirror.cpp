/*
 * Keeps a copy of the desktop's panels in MuxState and answers panel requests from it when no
 * desktop does. Both entry points decode a payload and run it through the Apply visitor under
 * t.state_lock: mirror_online_ui_req drops the outcome, while handle_offline_ui_req turns it into
 * a reply for the peer. A request reaches panels by id or by the title recorded for that id, so
 * one request may change several. Appended text gathers in t.panel_bufs, which is why handlers
 * that read or replace whole bodies flush first. Peer channels are guarded by t.ui_lock instead.
 */
#include "mox_node_srv/mux/mirror.hpp"

#include <algorithm>
#include <unordered_set>

#include "mox_node_srv/mux/job.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Mux {

namespace {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Shm = Mox_native_core::Shm_chan;

Ui_outcome ok() { return Reply{msg::Ok{}}; }

// Runs f on every mirrored panel the target id reaches.
template <class F>
void for_targets(MuxState& t, std::int64_t target, F&& f) {
  // f runs in the middle of the walk over t.panels, so it may change a panel but must not add or
  // remove one.
  for (auto& p : t.panels)
    if (match_persisted_target_locked(t, target, p)) f(p);
}

// Truncation is judged on the incoming size, since the stored body has already been cut to
// ring_cap.
void set_body(MuxPersistedPanel& p, std::string_view body) {
  p.body = cap_tail(body, ring_cap);
  p.body_truncated = body.size() > ring_cap;
}

// Each call uses up a panel id. The caret is set after the body because it counts bytes of the
// stored, possibly shortened text.
MuxPersistedPanel panel_of_open(MuxState& t, const req::Open_panel& o, std::string title) {
  MuxPersistedPanel p;
  p.id = t.next_panel_id++;
  p.place = o.place;
  p.width = o.width;
  p.title = std::move(title);
  p.badge = o.badge;
  p.accent = o.accent;
  p.mode = o.mode;
  p.tag = o.tag;
  set_body(p, o.body);
  p.caret = o.caret_at_end ? static_cast<std::int64_t>(p.body.size()) : 0;
  return p;
}

// Ids and busy marks are collected first, so the walk over t.panels is finished before
// upsert_cell_output_locked is given the state to change.
void upsert_matching(MuxState& t, std::int64_t target, std::int64_t key, const CellOutput& out) {
  std::vector<std::pair<std::int64_t, bool>> hits;
  for_targets(t, target, [&](MuxPersistedPanel& p) { hits.emplace_back(p.id, p.busy); });
  for (auto [id, busy] : hits) upsert_cell_output_locked(t, id, key, out, busy);
}

// One overload for each request kind that the mirror acts on or answers with data. The caller
// holds t.state_lock for the whole visit; offline matters only to Open_panel, which must then hand
// out an id.
struct Apply {
  MuxState& t;
  bool offline;

  Ui_outcome operator()(const req::List_panels&) {
    flush_panel_bufs_locked(t);
    msg::Panels out;
    for (const auto& p : t.panels) out.panels.push_back(snapshot_of_persisted(p));
    return Reply{std::move(out)};
  }
  Ui_outcome operator()(const req::Get_desktop_state&) { return Reply{msg::Desktop_state{}}; }
  Ui_outcome operator()(const req::Get_appearance&) {
    Panel_ipc::Appearance a;
    a.prose_px = 15;
    a.mono_px = 13;
    return Reply{msg::Appearance{std::move(a)}};
  }
  Ui_outcome operator()(const req::Get_clipboard&) { return Reply{msg::Clipboard{t.clipboard.first, t.clipboard.second}}; }
  Ui_outcome operator()(const req::Get_panel_stats&) { return Reply{msg::Panel_stats{}}; }
  // Online, a panel whose title is already mirrored is left alone, and the answer carries no id.
  // Offline, a panel is added in any case, and its id is recorded with its title in
  // t.panel_titles, so that later requests using that id also match by title.
  Ui_outcome operator()(const req::Open_panel& o) {
    std::string title = title_of_tag(o.tag);
    if (title.empty()) title = untitled_title;
    if (!offline) {
      if (std::ranges::any_of(t.panels, [&](const MuxPersistedPanel& p) { return p.title == title; })) return ok();
      t.panels.push_back(panel_of_open(t, o, std::move(title)));
      t.has_session = true;
      bump_rev_locked(t);
      return ok();
    }
    // The title is passed as a copy here because it is moved into t.panel_titles below.
    auto p = panel_of_open(t, o, title);
    std::int64_t id = p.id;
    t.panels.push_back(std::move(p));
    t.panel_titles[id] = std::move(title);
    t.has_session = true;
    bump_rev_locked(t);
    return Reply{msg::Opened{id}};
  }
  Ui_outcome operator()(const req::Get_panel& g) {
    flush_panel_bufs_locked(t);
    for (const auto& p : t.panels)
      if (match_persisted_target_locked(t, g.panel_id, p)) return Reply{msg::Panel{snapshot_of_persisted(p)}};
    return Reply{msg::Error{std::string(msg_panel_not_found)}};
  }
  // One id can close several panels: each one that carries the title recorded for it goes too.
  Ui_outcome operator()(const req::Close_panel& c) {
    std::erase_if(t.panels, [&](const MuxPersistedPanel& p) { return match_persisted_target_locked(t, c.panel_id, p); });
    bump_rev_locked(t);
    return ok();
  }
  Ui_outcome operator()(const req::Set_meta& m) {
    for_targets(t, m.panel_id, [&](MuxPersistedPanel& p) {
      p.badge = m.badge;
      p.accent = m.accent;
      p.mode = m.mode;
    });
    bump_rev_locked(t);
    return ok();
  }
  Ui_outcome operator()(const req::Set_tag& s) {
    std::string title = title_of_tag(s.tag);
    // The new title is judged on the panels matched before any of them is renamed.
    std::vector<MuxPersistedPanel*> hits;
    for_targets(t, s.panel_id, [&](MuxPersistedPanel& p) { hits.push_back(&p); });
    for (auto* p : hits) {
      p->tag = s.tag;
      // A tag without a path keeps the panel's present title; the untitled name is given only on
      // opening.
      if (!title.empty()) p->title = title;
    }
    bump_rev_locked(t);
    return ok();
  }
  Ui_outcome operator()(const req::Set_body& s) {
    // Settles earlier appends before the body is replaced, so that buffered text belongs to the
    // old body and not to the new one.
    flush_panel_bufs_locked(t);
    for_targets(t, s.panel_id, [&](MuxPersistedPanel& p) {
      set_body(p, s.body);
      p.dirty = s.dirty;
      // Clamped against the stored body, so this must follow set_body: with 20 bytes kept, a
      // cursor of 50 becomes 20 and one of -1 becomes 0.
      p.caret = std::clamp<std::int64_t>(s.cursor, 0, static_cast<std::int64_t>(p.body.size()));
    });
    bump_rev_locked(t);
    return ok();
  }
  Ui_outcome operator()(const req::Replace_span& r) {
    // Only the first matching panel supplies the id for the edit; with no match, the requested id
    // is passed on unchanged.
    std::int64_t id = r.panel_id;
    for (const auto& p : t.panels)
      if (match_persisted_target_locked(t, r.panel_id, p)) {
        id = p.id;
        break;
      }
    apply_replace_span_locked(t, id, r.lo, r.hi, r.text);
    bump_rev_locked(t);
    return ok();
  }
  Ui_outcome operator()(const req::Set_busy& b) {
    std::vector<MuxPersistedPanel*> hits;
    for_targets(t, b.panel_id, [&](MuxPersistedPanel& p) { hits.push_back(&p); });
    // A request to clear busy does not win over a job still running for the panel or appending to
    // its title.
    for (auto* p : hits)
      p->busy = b.busy || has_running_job_for_panel_locked(t, p->id) || has_running_append_title_locked(t, p->title);
    bump_rev_locked(t);
    return ok();
  }
  Ui_outcome operator()(const req::Set_dirty& d) {
    for_targets(t, d.panel_id, [&](MuxPersistedPanel& p) { p.dirty = d.dirty; });
    return ok();
  }
  Ui_outcome operator()(const req::Mark_saved& m) {
    for_targets(t, m.panel_id, [&](MuxPersistedPanel& p) {
      // Only a panel whose body has the saved digest is cleared; one that holds other text keeps
      // its dirty mark.
      if (Panel_ipc::body_digest(p.body) == m.digest) p.dirty = false;
    });
    return ok();
  }
  Ui_outcome operator()(const req::Upsert_cell_output& u) {
    upsert_matching(t, u.panel_id, u.key, u.output);
    bump_rev_locked(t);
    return ok();
  }
  // Wraps the canvas in a cell output of its own with status 0. The anchor is the output's key
  // and, when positive, the canvas id as well: anchor 12 gives key 12 and id 12, while anchor 0
  // leaves the canvas its own id.
  Ui_outcome operator()(const req::Put_canvas& c) {
    CellOutput out;
    out.status = 0;
    out.exec_count = 1;
    out.canvases.push_back(c.canvas);
    if (c.anchor > 0) out.canvases.front().id = static_cast<int>(c.anchor);
    upsert_matching(t, c.panel_id, c.anchor, out);
    bump_rev_locked(t);
    return ok();
  }
  Ui_outcome operator()(const req::Clear_outputs& c) {
    for_targets(t, c.panel_id, [&](MuxPersistedPanel& p) { p.outputs.clear(); });
    bump_rev_locked(t);
    return ok();
  }
  // Only names the panel. The channel is made by handle_offline_ui_req after t.state_lock is
  // released, as that step needs the peer and t.ui_lock.
  Ui_outcome operator()(const req::Attach_shm& a) { return Attach_shm{a.panel_id}; }
  Ui_outcome operator()(const req::Append_body& a) {
    // Panels sharing a title share one buffer, which takes the text once.
    std::unordered_set<std::string> done;
    for_targets(t, a.panel_id, [&](MuxPersistedPanel& p) {
      auto it = t.panel_bufs.find(p.title);
      if (done.contains(p.title)) {
        // The title is in done, so its buffer was found or created earlier in this walk and the
        // iterator is valid.
        p.caret = static_cast<std::int64_t>(it->second.size());
        p.dirty = p.dirty || a.dirty;
        return;
      }
      done.insert(p.title);
      // The first append under a title starts the buffer from the panel's body, so the buffer
      // holds the full text and not just the added part.
      if (it == t.panel_bufs.end()) {
        std::string fresh;
        fresh.reserve(std::max<std::size_t>(256, p.body.size() + a.text.size()));
        fresh = p.body;
        it = t.panel_bufs.emplace(p.title, std::move(fresh)).first;
      }
      std::string& buf = it->second;
      buf.append(a.text);
      // Passing panel_buf_cut_above cuts the buffer back to ring_cap, and the title is noted
      // because the buffer no longer holds the whole text. The caret is taken after the cut.
      if (buf.size() > panel_buf_cut_above) {
        buf = cap_tail(buf, ring_cap);
        t.panel_bufs_cut.insert(p.title);
      }
      p.caret = static_cast<std::int64_t>(buf.size());
      p.dirty = p.dirty || a.dirty;
    });
    bump_rev_locked(t);
    return ok();
  }
  Ui_outcome operator()(const req::Audio_ctl&) { return Reply{msg::Audio_result{0}}; }
  Ui_outcome operator()(const req::Set_clipboard& c) {
    t.clipboard = {c.mime.empty() ? std::string(default_clipboard_mime) : c.mime, c.data};
    return ok();
  }
  // Subscribe, Focus_panel, Set_status, Trigger_exec, Plumb, Restore_desktop, Select_span,
  // Set_busy_note, Layout_panel, Set_appearance and Mark_panel_host change nothing here.
  template <class R>
  Ui_outcome operator()(const R&) {
    // The handlers above are exact matches and win over this template, so a new request kind
    // without a handler compiles and is answered Ok.
    return ok();
  }
};

template <class... K>
bool is_one_of(const Panel_ipc::PanelIpcRequest& r) {
  return (std::holds_alternative<K>(r) || ...);
}

}  // namespace

std::string title_of_tag(std::string_view tag) { return mox_workspace::Kesti_text::parse_tag_path(tag); }

// Copies the stored body as it is, so callers flush the panel buffers first. The panel's one caret
// fills the last three fields alike.
Panel_ipc::PanelSnapshot snapshot_of_persisted(const MuxPersistedPanel& p) {
  return Panel_ipc::PanelSnapshot{p.id, p.title, p.badge, p.accent, p.mode, p.tag, p.body, p.dirty, p.caret, p.caret, p.caret};
}

// If id 7 is recorded with the title a.txt, it reaches each panel titled a.txt, even one mirrored
// under id 3.
bool match_persisted_target_locked(const MuxState& t, std::int64_t target, const MuxPersistedPanel& p) {
  if (p.id == target) return true;
  auto it = t.panel_titles.find(target);
  return it != t.panel_titles.end() && it->second == p.title;
}

// The caller must hold t.state_lock.
Ui_outcome apply_ui_req_locked(MuxState& t, bool offline, const Panel_ipc::PanelIpcRequest& r) {
  return std::visit(Apply{t, offline}, r);
}

bool is_mirrored_kind(const Panel_ipc::PanelIpcRequest& r) {
  return is_one_of<req::Close_panel, req::Set_meta, req::Set_tag, req::Set_body, req::Replace_span, req::Set_busy,
                   req::Set_dirty, req::Mark_saved, req::Upsert_cell_output, req::Put_canvas, req::Clear_outputs,
                   req::Append_body>(r);
}

void send_to_peer(Bridge_peer& peer, std::string_view bytes) {
  // Held for the whole send, so that frames from different threads do not mix on one connection.
  std::lock_guard lock(peer.send_lock);
  (void)Mox_native_core::Ipc::send(peer.conn, bytes);
}

// Returns the name the peer needs to open the channel. On failure the peer's present channel stays
// in place.
std::optional<std::string> attach_peer_channel(MuxState& t, Bridge_peer& peer, std::int64_t panel_id) {
  auto made = Shm::create();
  if (!made) return std::nullopt;
  Shm::set_track_ack(made->first, false);
  auto chan = std::make_shared<Shm::Chan>(std::move(made->first));
  decltype(peer.channel) old;
  {
    std::lock_guard lock(t.ui_lock);
    old = std::exchange(peer.channel, std::pair{panel_id, std::move(chan)});
  }
  // The old channel closes here, outside the lock, once the bridge thread lets go of it too.
  return std::move(made->second);
}

namespace {

// Mirroring already added the panel of a relayed Open_panel (unless one had its title): answering
// it offline adopts that panel instead of adding a second one of the same title.
std::optional<std::int64_t> reuse_mirrored_open_locked(MuxState& t, const req::Open_panel& o) {
  std::string title = title_of_tag(o.tag);
  if (title.empty()) title = untitled_title;
  auto it = std::ranges::find_if(t.panels, [&](const MuxPersistedPanel& p) { return p.title == title; });
  if (it == t.panels.end()) return std::nullopt;
  // Records the id that is about to be answered, so that requests sent with it also match by
  // title.
  t.panel_titles[it->id] = std::move(title);
  return it->id;
}

}  // namespace

// Every payload gets exactly one reply, and one that cannot be decoded gets the error set up
// front. With mirrored set, kinds already applied are answered Ok without being applied again,
// since a second Append_body would double its text. The state lock ends before a channel is
// attached, and the reply is sent with neither lock held.
void handle_offline_ui_req(MuxState& t, Bridge_peer& peer, bool mirrored, std::string_view payload) {
  Panel_ipc::PanelIpcMessage reply = msg::Error{std::string(msg_malformed_request)};
  if (auto r = Panel_ipc::decode_req(payload)) {
    Ui_outcome out = ok();
    if (!(mirrored && is_mirrored_kind(*r))) {
      std::lock_guard lock(t.state_lock);
      auto* open = mirrored ? std::get_if<req::Open_panel>(&*r) : nullptr;
      if (auto reused = open ? reuse_mirrored_open_locked(t, *open) : std::nullopt) out = Reply{msg::Opened{*reused}};
      else out = apply_ui_req_locked(t, true, *r);
    }
    if (auto* rep = std::get_if<Reply>(&out)) {
      reply = std::move(rep->message);
    } else {
      std::int64_t panel = std::get<Attach_shm>(out).panel_id;
      if (auto name = attach_peer_channel(t, peer, panel)) {
        reply = msg::Shm_attached{panel, std::move(*name)};
        // A desktop served later is asked for this channel too.
        std::lock_guard lock(t.ui_lock);
        peer.announced = false;
      } else {
        reply = msg::Error{std::string(msg_shm_create_failed)};
      }
    }
  }
  send_to_peer(peer, Panel_ipc::encode_msg(reply));
}

// Payloads that cannot be decoded and kinds outside the list are ignored before the lock is taken.
// Nothing is sent from here.
void mirror_online_ui_req(MuxState& t, std::string_view payload) {
  auto r = Panel_ipc::decode_req(payload);
  if (!r) return;
  if (!is_one_of<req::Open_panel, req::Close_panel, req::Set_meta, req::Set_tag, req::Set_body, req::Replace_span,
                 req::Set_busy, req::Set_dirty, req::Upsert_cell_output, req::Put_canvas, req::Clear_outputs,
                 req::Append_body>(*r))
    return;
  std::lock_guard lock(t.state_lock);
  (void)apply_ui_req_locked(t, false, *r);
}

}  // namespace Mux
