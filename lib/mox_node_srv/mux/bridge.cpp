/*
 * Runs the thread between programs on a local socket and the desktop that shows their panels. Each
 * pass accepts a connection, drains requests and canvas frames, and puts them in one bounded
 * queue, which leaves through a push sink or through exchange_ui_bridge. Replies come back through
 * the exchange and are paired with the connection's oldest unanswered request, so the order of
 * that list must match the order of the queued request frames. With no desktop, requests are
 * answered from the mirror instead. ui_lock guards peers, queue and listener; sockets and channels
 * are used outside it.
 */
#include "mox_node_srv/mux/bridge.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "mox_node_srv/mux/mirror.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Mux {

namespace {

namespace Ipc = Mox_native_core::Ipc;
namespace Shm = Mox_native_core::Shm_chan;
namespace msg = Panel_ipc::msg;

// The caller holds ui_lock. A null result means the connection is already gone, which callers
// treat as nothing to do.
Peer_ptr find_peer_locked(const MuxState& t, std::int64_t id) {
  for (const auto& p : t.bridge_peers)
    if (p->id == id) return p;
  return nullptr;
}

std::vector<MuxUiUp> take_frames_locked(MuxState& t) {
  // Takes from the front, so order is kept across deliveries: with 300 frames queued, 256 leave
  // now and 44 wait for the next one.
  std::size_t n = std::min(ui_frames_per_delivery, t.ui_frames.size());
  std::vector<MuxUiUp> out(std::make_move_iterator(t.ui_frames.begin()),
                           std::make_move_iterator(t.ui_frames.begin() + static_cast<std::ptrdiff_t>(n)));
  t.ui_frames.erase(t.ui_frames.begin(), t.ui_frames.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Requests whose frames reached the desktop are the ones it may still answer.
void mark_delivered_locked(MuxState& t, const std::vector<MuxUiUp>& frames) {
  for (const auto& f : frames) {
    auto* r = std::get_if<Ui_request>(&f);
    if (!r) continue;
    // Requests carry no number to match on. The first undelivered entry is the right one because
    // entries and frames are added in the same order, so two request frames of one connection mark
    // its first two open entries.
    auto peer = find_peer_locked(t, r->conn_id);
    if (!peer) continue;
    for (auto& q : peer->unanswered)
      if (!q.delivered) {
        q.delivered = true;
        break;
      }
  }
}

// Callers take the peer out of bridge_peers first, so that no new lookup finds a connection being
// closed.
void close_peer(Bridge_peer& p) {
  p.channel.reset();
  Ipc::conn_close(p.conn);
}

// A push sink that takes UI frames counts as live at once; otherwise the age of the last exchange
// decides. With an exchange 5 seconds ago the answer is quiet if a link is open and none if not;
// after 0.5 seconds it is live either way.
Serving serving(const MuxState& t, double started) {
  if (auto sink = t.push_sink.load(); sink && sink->ui) return Serving::live;
  double now = Srv_common::wall_now();
  double last = t.last_exchange.load();
  // No exchange has happened yet. For the first 0.25 seconds of the thread requests are held for a
  // desktop that may be about to poll, rather than answered from the mirror.
  if (last <= 0) return now - started <= served_start_grace_s ? Serving::live : Serving::none;
  if (now - last <= served_after_exchange_s) return Serving::live;
  return t.ui_link.load() != 0 && now - last <= quiet_while_linked_s ? Serving::quiet : Serving::none;
}

// Tells the desktop of a connection it has not heard of, and asks it for the channel the mirror
// gave the program meanwhile: frames go on reaching the program's channel, and from there the
// desktop's.
void announce_locked(MuxState& t, Bridge_peer& p) {
  if (p.announced) return;
  p.announced = true;
  queue_ui_frame_locked(t, Ui_connected{p.id});
  if (!p.channel) return;
  // The bridge's question needs its own entry in the unanswered list. Without it the desktop's
  // reply would be paired with the program's next request and shift every later reply by one.
  auto ask = Panel_ipc::encode_req(Panel_ipc::req::Attach_shm{p.channel->first});
  p.unanswered.push_back({ask, false, true});
  queue_ui_frame_locked(t, Ui_request{p.id, std::move(ask)});
}

bool still_listening(MuxState& t, const std::string& addr) {
  std::lock_guard lock(t.ui_lock);
  // The address is compared, not just the presence of a listener: if the bridge was closed and
  // opened again meanwhile, the thread of the old listener must still end.
  return t.bridge_listener && t.bridge_listener->addr == addr;
}

// What one peer contributed to a pass: active keeps the thread from sleeping, dead has the peer
// removed, and channel shortens the idle sleep.
struct Peer_pass {
  bool active = false;
  bool dead = false;
  bool channel = false;
};

Peer_pass serve_peer(MuxState& t, const Peer_ptr& peer, Serving serving, std::vector<MuxUiUp>& collected) {
  Peer_pass out;
  auto d = drain_reqs(t, peer, serving, collected);
  out.active = d.read > 0 || d.dead;
  out.dead = d.dead;
  std::optional<std::pair<std::int64_t, std::shared_ptr<Shm::Chan>>> chan;
  {
    std::lock_guard lock(t.ui_lock);
    // The shared pointer is copied so that the channel stays alive while it is read without the
    // lock, even if the peer's channel is replaced meanwhile.
    chan = peer->channel;
  }
  if (chan && !out.dead) {
    out.channel = true;
    // A quiet desktop skips frames, as a slow one does: only the newest would be shown.
    if (serving == Serving::live) {
      if (auto f = Shm::acquire(*chan->second)) {
        out.active = true;
        collected.push_back(Ui_frame{peer->id, chan->first, f->width, f->height, std::move(f->payload)});
      }
    }
  }
  return out;
}

bool push_frames(MuxState& t) {
  auto sink = t.push_sink.load();
  if (!sink || !sink->ui) return false;
  std::vector<MuxUiUp> frames;
  {
    std::lock_guard lock(t.ui_lock);
    frames = take_frames_locked(t);
  }
  if (frames.empty()) return false;
  // The callback runs without ui_lock, so a slow sink does not hold up exchanges or lookups.
  // Requests are marked delivered only once it reports success.
  if (sink->callback(ui_push_payload(frames))) {
    std::lock_guard lock(t.ui_lock);
    mark_delivered_locked(t, frames);
    return true;
  }
  // The sink failed: it is unbound, and its frames go back to the front of the queue so they still
  // precede whatever was queued meanwhile. Returning true makes the thread run another pass at
  // once.
  unbind_push_sink(t, sink->id);
  std::lock_guard lock(t.ui_lock);
  t.ui_frames.insert(t.ui_frames.begin(), std::make_move_iterator(frames.begin()),
                     std::make_move_iterator(frames.end()));
  return true;
}

// One pass; answers whether anything happened and how long to sleep otherwise.
std::pair<bool, int> bridge_pass(MuxState& t, Ipc::Server& server, double started) {
  const Serving mode = serving(t, started);
  const bool served = mode != Serving::none;
  bool active = false;
  if (auto conn = Ipc::accept(server)) {
    active = true;
    auto peer = std::make_shared<Bridge_peer>();
    peer->conn = std::move(*conn);
    std::lock_guard lock(t.ui_lock);
    peer->id = t.next_conn_id++;
    // New peers go to the front, hence the reverse walk further down where connections are
    // announced oldest first.
    t.bridge_peers.insert(t.bridge_peers.begin(), peer);
  }
  std::vector<Peer_ptr> peers;
  std::vector<std::pair<Peer_ptr, std::string>> leftover;
  {
    std::lock_guard lock(t.ui_lock);
    // A copy of the list lets the peers be served without the lock; the shared pointers keep them
    // alive if close_ui_bridge empties the list meanwhile.
    peers = t.bridge_peers;
    if (!served) {
      t.ui_frames.clear();
      for (auto& p : t.bridge_peers) {
        for (auto& q : p->unanswered) {
          // The desktop may still answer what it received, and those replies must be swallowed
          // later. With two delivered entries and one undelivered, the count grows by two, while
          // each unanswered program request goes to the mirror.
          if (q.delivered) ++p->stale_replies;
          if (!q.own && !q.answered) leftover.emplace_back(p, std::move(q.payload));
        }
        p->unanswered.clear();
      }
    } else {
      // A quiet desktop keeps what it was sent, and will answer it; the programs are answered now.
      if (mode == Serving::quiet)
        for (auto& p : t.bridge_peers)
          for (auto& q : p->unanswered)
            if (!q.own && !q.answered) {
              // The entry stays in the list, unlike above, because the desktop's reply will still
              // come and has to be paired with it; the mark makes deliver_message drop that reply.
              q.answered = true;
              leftover.emplace_back(p, q.payload);
            }
      // Oldest first, as they connected; before any of their frames, which the desktop would
      // otherwise drop as coming from a connection it does not know.
      for (auto it = t.bridge_peers.rbegin(); it != t.bridge_peers.rend(); ++it) announce_locked(t, **it);
    }
  }
  for (auto& [p, payload] : leftover) handle_offline_ui_req(t, *p, true, payload);
  active = active || !leftover.empty();

  std::vector<MuxUiUp> collected;
  std::vector<Peer_ptr> dead;
  bool any_channel = false;
  for (const auto& p : peers) {
    auto r = serve_peer(t, p, mode, collected);
    active = active || r.active;
    any_channel = any_channel || r.channel;
    if (r.dead) dead.push_back(p);
  }
  bool took_frame = std::ranges::any_of(collected, [](const MuxUiUp& f) { return std::holds_alternative<Ui_frame>(f); });
  if (!dead.empty() || took_frame || !collected.empty()) {
    std::lock_guard lock(t.ui_lock);
    // Dead peers leave the list before their connections are closed below. Their disconnect frames
    // are among the collected ones and follow any requests read earlier in the pass.
    std::erase_if(t.bridge_peers, [&](const Peer_ptr& p) { return std::ranges::find(dead, p) != dead.end(); });
    for (auto& f : collected) queue_ui_frame_locked(t, std::move(f));
  }
  for (auto& p : dead) close_peer(*p);
  if (push_frames(t)) active = true;
  // The sleep follows what is at stake: 15 ms without peers, 4 ms with peers, and 2 ms once any
  // has a channel, since canvas frames are picked up only by this loop.
  int sleep_ms = peers.empty() ? idle_sleep_no_peers_ms : any_channel ? idle_sleep_channel_ms : idle_sleep_peers_ms;
  return {active, sleep_ms};
}

void bridge_thread(MuxState& t, Ipc::Server* server, const std::string& addr) {
  double started = Srv_common::wall_now();
  while (!t.shutdown.load() && !t.handoff.load() && !t.closing.load() && still_listening(t, addr)) {
    auto [active, sleep_ms] = bridge_pass(t, *server, started);
    if (!active) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  }
}

}  // namespace

void queue_ui_frame_locked(MuxState& t, MuxUiUp f) {
  // Both caps are compared with the whole queue. Canvas frames stop at 256 entries of any kind,
  // which leaves 3840 places for requests and connection notices. A frame over its cap is dropped
  // without notice to the caller.
  std::size_t cap = std::holds_alternative<Ui_frame>(f) ? ui_canvas_frames_cap : ui_frames_cap;
  if (t.ui_frames.size() < cap) t.ui_frames.push_back(std::move(f));
}

Drained drain_reqs(MuxState& t, const Peer_ptr& peer, Serving serving, std::vector<MuxUiUp>& collected) {
  Drained out;
  // The limit keeps one busy program from starving the others; what remains is read in the next
  // pass, which follows without a sleep because this one was active.
  for (std::size_t i = 0; i < reqs_per_peer_pass; ++i) {
    auto r = Ipc::recv(peer->conn, 0);
    if (std::holds_alternative<Ipc::Timeout>(r)) break;
    auto* m = std::get_if<Ipc::Message>(&r);
    // Neither a timeout nor a message: the connection has ended. The desktop is told only if one
    // is being served.
    if (!m) {
      out.dead = true;
      if (serving != Serving::none) collected.push_back(Ui_disconnected{peer->id});
      break;
    }
    ++out.read;
    if (serving == Serving::none) {
      handle_offline_ui_req(t, *peer, false, m->bytes);
      continue;
    }
    bool answer_now = false;
    if (serving == Serving::quiet) {
      // Only a change to a panel goes on to a quiet desktop, and only while its queue has room:
      // a request whose frame the queue dropped would take a later request's reply.
      auto q = Panel_ipc::decode_req(m->bytes);
      bool room = false;
      if (q && is_mirrored_kind(*q)) {
        std::lock_guard lock(t.ui_lock);
        // Collected frames count too, since bridge_pass queues them only after all peers are
        // served. With 4090 queued and 6 collected there is no room, and the mirror alone answers.
        room = t.ui_frames.size() + collected.size() < ui_frames_cap;
      }
      if (!room) {
        handle_offline_ui_req(t, *peer, false, m->bytes);
        continue;
      }
      answer_now = true;
    }
    mirror_online_ui_req(t, m->bytes);
    {
      std::lock_guard lock(t.ui_lock);
      // The bytes are copied here and moved into the frame last, because the mirror's answer in
      // between still reads them. The entry is listed before its frame can be queued, so a
      // delivery always finds it.
      peer->unanswered.push_back({m->bytes, false, false, answer_now});
    }
    if (answer_now) handle_offline_ui_req(t, *peer, true, m->bytes);
    collected.push_back(Ui_request{peer->id, std::move(m->bytes)});
  }
  return out;
}

std::string ui_push_payload(const std::vector<MuxUiUp>& frames) {
  std::string out;
  Mox_proto::add_u8(out, op_ui_push);
  // The callers here pass at most 256 frames, which fits the u16 count.
  Mox_proto::add_u16(out, frames.size());
  for (const auto& f : frames) add_ui_up(out, f);
  return out;
}

std::optional<std::string> ensure_ui_bridge(MuxState& t) {
  std::shared_ptr<Ipc::Server> server;
  std::string addr;
  {
    // The lock is held from the check to the store, so two callers cannot both open a listener. If
    // listening fails nothing is stored, and the next exchange tries again.
    std::lock_guard lock(t.ui_lock);
    if (t.bridge_listener) return t.bridge_listener->addr;
    auto made = Ipc::listen();
    if (!made) return std::nullopt;
    server = std::make_shared<Ipc::Server>(std::move(made->first));
    addr = made->second;
    t.bridge_listener = Bridge_listener{server, addr};
  }
  if (auto file = Srv_common::ui_addr_cache_file()) (void)Srv_common::write_file_atomic(*file, addr + "\n");
  // The lambda shares ownership of the server, so close_ui_bridge can drop the listener while the
  // thread is still finishing a pass on it.
  t.threads.start([&t, server, addr] { bridge_thread(t, server.get(), addr); });
  return addr;
}

void close_ui_bridge(MuxState& t) {
  std::optional<Bridge_listener> listener;
  std::vector<Peer_ptr> peers;
  {
    std::lock_guard lock(t.ui_lock);
    // Taking the listener out is also the stop signal: still_listening turns false and the thread
    // ends after its current pass.
    listener = std::exchange(t.bridge_listener, std::nullopt);
    peers = std::exchange(t.bridge_peers, {});
    t.ui_frames.clear();
  }
  for (auto& p : peers) close_peer(*p);
  if (!listener) return;
  std::string addr = std::move(listener->addr);
  listener.reset();
  auto file = Srv_common::ui_addr_cache_file();
  if (!file) return;
  auto content = Srv_common::read_file_capped(*file, addr_file_read_cap);
  // The file is removed only while it still names this listener; another server may have written
  // its own address there since. The trim takes off the newline added when it was written.
  if (!content.empty() && Srv_common::detail::trim(content) == addr) Srv_common::remove_noerr(*file);
}

// The returned pointer keeps the peer alive after the lock is released, but the peer may leave the
// list at any time.
Peer_ptr peer_lookup(MuxState& t, std::int64_t conn_id) {
  std::lock_guard lock(t.ui_lock);
  return find_peer_locked(t, conn_id);
}

namespace {

void deliver_message(MuxState& t, const Ui_message& m) {
  auto peer = peer_lookup(t, m.conn_id);
  if (!peer) return;
  auto decoded = Panel_ipc::decode_msg(m.bytes);
  // Only replies are paired with a request. Events, and bytes that do not decode, go to the
  // program without touching the unanswered list.
  bool is_reply = decoded && !Panel_ipc::is_event(*decoded);
  std::optional<std::string> answered;
  {
    std::lock_guard lock(t.ui_lock);
    if (is_reply) {
      // The mirror already answered this one when the desktop stopped being served.
      if (peer->stale_replies > 0) {
        --peer->stale_replies;
        return;
      }
      // A reply with no request waiting is dropped, as the program would not expect it.
      if (peer->unanswered.empty()) return;
      auto& front = peer->unanswered.front();
      bool own = front.own || front.answered;
      answered = std::move(front.payload);
      peer->unanswered.pop_front();
      // The bridge's own question (the program keeps the channel it has), or one the mirror
      // answered while the desktop was quiet: the program never sees this.
      if (own) return;
    }
  }
  std::string bytes = m.bytes;
  if (decoded) {
    std::vector<std::pair<std::int64_t, std::string>> titles;
    if (auto* o = std::get_if<msg::Opened>(&*decoded); o && answered) {
      // The reply names only the new panel's id, so the title is taken from the tag of the request
      // it answers.
      if (auto r = Panel_ipc::decode_req(*answered)) {
        if (auto* op = std::get_if<Panel_ipc::req::Open_panel>(&*r)) {
          if (auto title = title_of_tag(op->tag); !title.empty()) titles.emplace_back(o->panel_id, std::move(title));
        }
      }
    } else if (auto* p = std::get_if<msg::Panel>(&*decoded)) {
      if (!p->panel.title.empty()) titles.emplace_back(p->panel.panel_id, p->panel.title);
    } else if (auto* ps = std::get_if<msg::Panels>(&*decoded)) {
      for (const auto& s : ps->panels)
        if (!s.title.empty()) titles.emplace_back(s.panel_id, s.title);
    } else if (auto* sa = std::get_if<msg::Shm_attached>(&*decoded)) {
      // The program must get the name of its own channel with the bridge, not the desktop's, so
      // the reply is encoded anew when a channel name is returned.
      if (auto name = attach_peer_channel(t, *peer, sa->panel_id))
        bytes = Panel_ipc::encode_msg(msg::Shm_attached{sa->panel_id, std::move(*name)});
    }
    if (!titles.empty()) {
      // state_lock is taken only after ui_lock has been released above, so the two are not nested
      // here.
      std::lock_guard lock(t.state_lock);
      for (auto& [id, title] : titles) t.panel_titles[id] = std::move(title);
    }
  }
  send_to_peer(*peer, bytes);
}

void deliver_input(MuxState& t, const Ui_input& in) {
  std::shared_ptr<Shm::Chan> chan;
  {
    std::lock_guard lock(t.ui_lock);
    auto peer = find_peer_locked(t, in.conn_id);
    // Input for a connection that has gone or has no channel is dropped.
    if (!peer || !peer->channel) return;
    chan = peer->channel->second;
  }
  (void)Shm::push_input(*chan, in.event);
}

}  // namespace

std::vector<MuxUiUp> exchange_ui_bridge(MuxState& t, const std::vector<MuxUiDown>& down) {
  // Stamped first, so that the bridge thread sees a live desktop from the start of the exchange.
  // Replies are then handed out before frames are taken.
  t.last_exchange.store(Srv_common::wall_now());
  (void)ensure_ui_bridge(t);
  for (const auto& d : down) {
    if (auto* m = std::get_if<Ui_message>(&d))
      deliver_message(t, *m);
    else
      deliver_input(t, std::get<Ui_input>(d));
  }
  std::lock_guard lock(t.ui_lock);
  auto frames = take_frames_locked(t);
  // Taking and marking share one hold of the lock, so bridge_pass cannot count stale replies
  // between the two.
  mark_delivered_locked(t, frames);
  return frames;
}

}  // namespace Mux
