/*
 * Relays panel messages between programs on a remote node and the desktop's socket. Requests come
 * up from the node, pushed or fetched by an exchange; process_ups refuses or books them and
 * forwards them over one desktop connection per conn_id. Replies, events and input go down through
 * queues in the HostContext, which pump empties into the next exchange. Replies carry no link to
 * their request and are matched by order, so the awaiting queue must gain one entry per request
 * sent and lose one per reply. Ownership of panels, recorded when they are opened, decides what a
 * host may act on and see.
 */
#include "mox_node_srv/commands/ui_bridge.hpp"

#include <format>

#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_proto/wire.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Daemon_types {

// Clearing chan makes a second call harmless, which matters because a close input, a new
// attachment and the destructor can each call this.
void Ui_peer::close_chan() {
  if (!chan) return;
  Mox_native_core::Shm_chan::close(*chan);
  chan.reset();
}

// A peer owns its channel and its connection, so dropping the last reference to it releases both.
Ui_peer::~Ui_peer() {
  close_chan();
  Mox_native_core::Ipc::conn_close(conn);
}

}  // namespace Daemon_types

namespace Ui_bridge {

namespace {

namespace Ipc = Mox_native_core::Ipc;
namespace Shm = Mox_native_core::Shm_chan;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;

// Null for a local host and for a link that is not a Client_link. The pointer is borrowed from the
// transport and lives no longer than its client.
Node_rpc::NodeClient* client_of(const HostContext& ctx) {
  auto* rt = std::get_if<Daemon_types::Remote_transport>(&ctx.transport);
  auto* cl = rt ? dynamic_cast<Daemon_types::Client_link*>(rt->client.get()) : nullptr;
  return cl ? &cl->client() : nullptr;
}

// Both are needed: a client that supports pushes but is not thread-safe is polled like one without
// them.
bool is_push_link(const Node_rpc::NodeClient& c) { return c.supports_push() && c.is_thread_safe(); }

// The panel a request acts on, when it names one.
std::optional<std::int64_t> panel_of(const Panel_ipc::PanelIpcRequest& q) {
  return std::visit(
      [](const auto& r) -> std::optional<std::int64_t> {
        // Decided at compile time for each request type. A field that is itself an optional does
        // not convert to an integer and counts as none, which is why refusal looks at Trigger_exec
        // and Plumb separately.
        if constexpr (requires { { r.panel_id } -> std::convertible_to<std::int64_t>; }) return r.panel_id;
        else return std::nullopt;
      },
      q);
}

}  // namespace

// Each queue entry is one encoded message, read from offset 0. An entry that does not decode is
// left out, and the queue is emptied either way.
std::vector<Mux::MuxUiUp> take_ups(HostContext& ctx) {
  std::vector<Mux::MuxUiUp> out;
  for (auto& b : ctx.ui_ups)
    if (auto u = Mux::rd_ui_up(b, 0)) out.push_back(std::move(u->value));
  ctx.ui_ups.clear();
  return out;
}

// The counterpart of take_ups; pump calls it just before an exchange, and the batch returned is
// what that exchange sends.
std::vector<Mux::MuxUiDown> take_downs(HostContext& ctx) {
  std::vector<Mux::MuxUiDown> out;
  for (auto& b : ctx.ui_downs)
    if (auto d = Mux::rd_ui_down(b, 0)) out.push_back(std::move(d->value));
  ctx.ui_downs.clear();
  return out;
}

// Appends in order behind what already waits, in the encoding that take_ups reads back.
void put_ups(HostContext& ctx, const std::vector<Mux::MuxUiUp>& ups) {
  for (auto& u : ups) {
    std::string b;
    Mux::add_ui_up(b, u);
    ctx.ui_ups.push_back(std::move(b));
  }
}

void put_downs(HostContext& ctx, const std::vector<Mux::MuxUiDown>& downs) {
  for (auto& d : downs) {
    std::string b;
    Mux::add_ui_down(b, d);
    ctx.ui_downs.push_back(std::move(b));
  }
}

Bridge::Bridge(DaemonCore& core, Daemon_apps::DaemonApps& apps, Hooks hooks)
    : core_(core), apps_(apps), hooks_(std::move(hooks)) {}

// Connects on first use and returns the same peer afterwards, or null when the desktop cannot be
// reached. The map owns the peer, so the pointer is good only until drop_peer.
Daemon_types::Ui_peer* Bridge::ensure_peer(HostContext& ctx, std::int64_t conn_id) {
  if (auto it = ctx.ui_peers.find(conn_id); it != ctx.ui_peers.end()) return it->second.get();
  auto c = Ipc::connect(core_.state.ui_sock);
  if (!c) return nullptr;
  auto peer = std::make_shared<Daemon_types::Ui_peer>();
  peer->conn = *c;
  // Must be read before the move below empties peer.
  auto* raw = peer.get();
  ctx.ui_peers[conn_id] = std::move(peer);
  return raw;
}

// Also discards the peer's awaiting queue. It erases from ui_peers, so it must not be called while
// that map is being walked.
void Bridge::drop_peer(HostContext& ctx, std::int64_t conn_id) { ctx.ui_peers.erase(conn_id); }

bool Bridge::is_host_panel(const HostContext& ctx, std::int64_t panel_id) {
  // A recorded owner settles the question; the snapshot is consulted only for a panel with no
  // record.
  if (auto it = core_.panel_hosts.find(panel_id); it != core_.panel_hosts.end()) return it->second == ctx.alias;
  auto snap = core_.get_panel(panel_id);
  // A panel the desktop does not know is refused by the desktop itself.
  if (!snap) return true;
  return core_.resolve_snapshot_host(snap).first == ctx.alias;
}

// Unlike a request, an event names a panel the desktop may no longer know: only a panel known to
// be the host's passes.
bool Bridge::owns_panel_strictly(const HostContext& ctx, std::int64_t panel_id) {
  // A match here is enough, but a different owner does not refuse yet: the core's own record is
  // still asked.
  if (auto it = opened_by_.find(panel_id); it != opened_by_.end() && it->second == ctx.alias) return true;
  if (auto it = core_.panel_hosts.find(panel_id); it != core_.panel_hosts.end()) return it->second == ctx.alias;
  auto snap = core_.get_panel(panel_id);
  return snap && core_.resolve_snapshot_host(snap).first == ctx.alias;
}

// Gives the bytes a host's program may see, or nullopt to withhold the message. Exec, plumb and
// closed events pass only for the host's own panels, and a panel list is cut down to them.
std::optional<std::string> Bridge::screen(const HostContext& ctx, const std::string& bytes) {
  auto m = Panel_ipc::decode_msg(bytes);
  if (!m) return bytes;
  std::optional<std::int64_t> panel;
  if (auto* e = std::get_if<msg::Exec_event>(&*m)) panel = e->panel_id;
  else if (auto* p = std::get_if<msg::Plumb_event>(&*m)) panel = p->panel_id;
  else if (auto* c = std::get_if<msg::Closed_event>(&*m)) panel = c->panel_id;
  if (panel) return owns_panel_strictly(ctx, *panel) ? std::optional(bytes) : std::nullopt;
  auto* list = std::get_if<msg::Panels>(&*m);
  if (!list) return bytes;
  auto kept = std::move(list->panels);
  // The same order of checks as in owns_panel_strictly, but on the snapshot already in hand, which
  // saves a get_panel call per panel. True removes the panel.
  std::erase_if(kept, [&](const Panel_ipc::PanelSnapshot& s) {
    if (auto it = opened_by_.find(s.panel_id); it != opened_by_.end() && it->second == ctx.alias) return false;
    if (auto it = core_.panel_hosts.find(s.panel_id); it != core_.panel_hosts.end()) return it->second != ctx.alias;
    return core_.resolve_snapshot_host(s).first != ctx.alias;
  });
  // The list is sent even when nothing is left in it, because the program is waiting for a reply.
  return Panel_ipc::encode_msg(msg::Panels{std::move(kept)});
}

// Returns the error text for a request that must not reach the desktop, or nullopt to let it pass.
std::optional<std::string> Bridge::refusal(const HostContext& ctx, const Panel_ipc::PanelIpcRequest& q) {
  if (std::holds_alternative<req::Get_clipboard>(q)) return std::format(msg_no_clipboard, ctx.alias);
  // A word without a panel runs in the desktop's own context: never the program's host.
  std::optional<std::optional<std::int64_t>> word_panel;
  // The outer optional tells whether the request is a word at all, the inner one whether that word
  // names a panel.
  if (auto* t = std::get_if<req::Trigger_exec>(&q)) word_panel = t->panel_id;
  if (auto* p = std::get_if<req::Plumb>(&q)) word_panel = p->panel_id;
  if (word_panel) {
    if (!*word_panel || !is_host_panel(ctx, **word_panel)) return std::format(msg_local_exec, ctx.alias);
    return std::nullopt;
  }
  if (auto id = panel_of(q); id && !is_host_panel(ctx, *id))
    return std::format(msg_foreign_panel, *id, ctx.alias, ctx.alias);
  return std::nullopt;
}

// Updates the daemon's own records for a request that has passed refusal, before it is forwarded.
// Other kinds of request leave no trace here.
void Bridge::book(const Panel_ipc::PanelIpcRequest& q) {
  if (auto* b = std::get_if<req::Set_busy>(&q)) {
    if (b->busy) {
      core_.bridge_busy.insert(b->panel_id);
    } else {
      core_.bridge_busy.erase(b->panel_id);
      // A remote agent turn ends when its node's script clears the mark.
      core_.busy_panels.erase(b->panel_id);
      if (auto p = core_.get_panel(b->panel_id); p && p->badge == "AI AGENT")
        core_.call_agent_ui_vm(b->panel_id, "set-agent-busy", {"0"});
    }
  } else if (auto* c = std::get_if<req::Put_canvas>(&q)) {
    auto canvas = c->canvas;
    // A positive anchor overrides the canvas's own id: with anchor 5 and id 2 the canvas is stored
    // as 5, with anchor 0 it stays 2.
    if (c->anchor > 0) canvas.id = c->anchor;
    auto& list = core_.bridge_outputs[c->panel_id];
    // Keeps one output per anchor: the old one goes and the new one is put at the front of the
    // list.
    std::erase_if(list, [&](auto& e) { return e.first == c->anchor; });
    list.insert(list.begin(), {c->anchor, Panel_ipc::CellOutput{0, 1, {}, {std::move(canvas)}}});
    core_.mark_output_unsynced(c->panel_id);
  } else if (auto* x = std::get_if<req::Clear_outputs>(&q)) {
    core_.bridge_outputs.erase(x->panel_id);
    core_.mark_output_unsynced(x->panel_id);
  }
}

// Events answer no request, so they must not take an entry from awaiting; taking one would shift
// all later replies by one.
void Bridge::note_reply(HostContext& ctx, Daemon_types::Ui_peer& peer, const Panel_ipc::PanelIpcMessage& m) {
  if (Panel_ipc::is_event(m)) return;
  std::optional<Panel_ipc::PanelIpcRequest> q;
  if (!peer.awaiting.empty()) {
    // The entry can itself be empty when the request could not be decoded, but it still holds its
    // place in the order.
    q = std::move(peer.awaiting.front());
    peer.awaiting.pop_front();
  }
  if (auto* o = std::get_if<msg::Opened>(&m)) {
    // The owner is noted both in the core and in opened_by_, so later requests, events and lists
    // for this panel are recognised as the host's.
    core_.mark_panel_host(o->panel_id, ctx.alias);
    opened_by_[o->panel_id] = ctx.alias;
    // Title and badge are known only from the request, since they are read from its tag and badge
    // fields. An empty title becomes the untitled text.
    if (auto* open = q ? std::get_if<req::Open_panel>(&*q) : nullptr) {
      auto title = mox_workspace::Kesti_text::parse_tag_path(open->tag);
      bridge_panels[o->panel_id] = {title.empty() ? std::string(Daemon_core::untitled_title) : title, open->badge};
    }
  } else if (auto* s = std::get_if<msg::Shm_attached>(&m)) {
    // The old channel is closed first, so a peer never holds two.
    peer.close_chan();
    peer.chan = Shm::open(s->shm_name);
  }
}

// Reads until the reply arrives, passing on the events that come before it. Each message other
// than the reply uses up one unit of the budget, so a stream of events cannot hold the caller here
// for good.
void Bridge::await_reply(HostContext& ctx, std::int64_t conn_id, std::vector<Mux::MuxUiDown>& out) {
  for (int budget = reply_budget; budget > 0;) {
    auto it = ctx.ui_peers.find(conn_id);
    if (it == ctx.ui_peers.end()) return;
    auto& peer = *it->second;
    auto got = Ipc::recv(peer.conn, reply_wait_ms);
    // The request stays in awaiting, so a reply that comes late is still matched when pump reads
    // it.
    if (std::holds_alternative<Ipc::Timeout>(got)) return;
    if (std::holds_alternative<Ipc::Closed>(got)) {
      // This destroys the peer that the reference points to, so nothing may use it afterwards.
      drop_peer(ctx, conn_id);
      return;
    }
    auto& bytes = std::get<Ipc::Message>(got).bytes;
    auto m = Panel_ipc::decode_msg(bytes);
    if (m) note_reply(ctx, peer, *m);
    if (auto shown = screen(ctx, bytes)) out.push_back(Mux::Ui_message{conn_id, std::move(*shown)});
    if (m && !Panel_ipc::is_event(*m)) return;
    --budget;
  }
}

void Bridge::forward(HostContext& ctx, std::int64_t conn_id, const std::string& bytes,
                     const std::optional<Panel_ipc::PanelIpcRequest>& q, std::vector<Mux::MuxUiDown>& out) {
  auto* peer = ensure_peer(ctx, conn_id);
  if (!peer) return;
  if (!Ipc::send(peer->conn, bytes)) return;
  // Queued only after a successful send and before the wait, since await_reply may take the entry
  // off again at once.
  peer->awaiting.push_back(q);
  await_reply(ctx, conn_id, out);
}

// Works through the batch in order and waits for each forwarded request in turn. The result holds
// refusals and replies in the order of their requests.
std::vector<Mux::MuxUiDown> Bridge::process_ups(const Host_ptr& ctx, const std::vector<Mux::MuxUiUp>& ups) {
  std::vector<Mux::MuxUiDown> out;
  for (auto& u : ups) {
    if (auto* c = std::get_if<Mux::Ui_connected>(&u)) {
      (void)ensure_peer(*ctx, c->conn_id);
    } else if (auto* r = std::get_if<Mux::Ui_request>(&u)) {
      auto q = Panel_ipc::decode_req(r->bytes);
      if (q)
        if (auto why = refusal(*ctx, *q)) {
          // Answered here, in the reply's place: the desktop never sees the request.
          out.push_back(Mux::Ui_message{r->conn_id, Panel_ipc::encode_msg(msg::Error{*why})});
          // A refused request gets no awaiting entry, because no reply from the desktop will
          // follow.
          continue;
        }
      if (q) book(*q);
      // A node's program is a program whatever its request says of itself.
      if (auto* t = q ? std::get_if<req::Trigger_exec>(&*q) : nullptr; t && t->origin != Panel_ipc::WordOrigin::Program) {
        // The changed request has to be encoded again; the others are forwarded with the bytes
        // they came with.
        t->origin = Panel_ipc::WordOrigin::Program;
        forward(*ctx, r->conn_id, Panel_ipc::encode_req(*q), q, out);
        continue;
      }
      forward(*ctx, r->conn_id, r->bytes, q, out);
    } else if (auto* d = std::get_if<Mux::Ui_disconnected>(&u)) {
      drop_peer(*ctx, d->conn_id);
    } else {
      auto& f = std::get<Mux::Ui_frame>(u);
      auto it = ctx->ui_peers.find(f.conn_id);
      // A frame does not open a connection: without a peer that has attached a channel there is
      // nowhere to draw, and it is dropped.
      if (it != ctx->ui_peers.end() && it->second->chan)
        (void)Shm::publish_frame(*it->second->chan, static_cast<std::uint32_t>(f.width),
                                 static_cast<std::uint32_t>(f.height), f.payload);
    }
  }
  return out;
}

// Collects what the desktop has sent, works off the waiting requests, then exchanges with the
// node, on the host's worker if it has one and inline if not. With force the exchange takes place
// even when there is nothing to send.
void Bridge::pump(const Host_ptr& ctx, bool force) {
  auto* client = client_of(*ctx);
  if (ctx->is_local() || !client) return;
  const bool push = is_push_link(*client);
  if (push) {
    install_push_handler(ctx);
    client->poll_pushes();
  }
  std::vector<Mux::MuxUiDown> drained;
  // Closed peers are only noted here and dropped after the loop, as erasing them inside it would
  // invalidate the iteration.
  std::vector<std::int64_t> closed;
  for (auto& [id, peer] : ctx->ui_peers) {
    // The limit per round keeps one talkative connection from holding up the other peers; what
    // remains is read by a later pump.
    for (int i = 0; i < frames_per_pump; ++i) {
      auto got = Ipc::recv(peer->conn, 0);
      if (std::holds_alternative<Ipc::Timeout>(got)) break;
      if (std::holds_alternative<Ipc::Closed>(got)) {
        closed.push_back(id);
        break;
      }
      auto& bytes = std::get<Ipc::Message>(got).bytes;
      if (auto m = Panel_ipc::decode_msg(bytes)) note_reply(*ctx, *peer, *m);
      if (auto shown = screen(*ctx, bytes)) drained.push_back(Mux::Ui_message{id, std::move(*shown)});
    }
    // The channel is tested on every turn because a close input, once passed on, releases it
    // inside this loop.
    for (int i = 0; i < inputs_per_pump && peer->chan; ++i) {
      auto ev = Shm::poll_input(*peer->chan);
      if (!ev) break;
      drained.push_back(Mux::Ui_input{id, *ev});
      if (ev->kind == input_kind_close) peer->close_chan();
    }
  }
  for (auto id : closed) drop_peer(*ctx, id);
  auto downs = process_ups(ctx, take_ups(*ctx));
  downs.insert(downs.end(), std::make_move_iterator(drained.begin()), std::make_move_iterator(drained.end()));
  put_downs(*ctx, downs);
  // A push link delivers requests by itself, so an exchange is needed only to send something.
  // Other links must be asked every time.
  if (push && !force && ctx->ui_downs.empty()) return;

  auto& rt = std::get<Daemon_types::Remote_transport>(ctx->transport);
  using Ups = std::expected<std::vector<Mux::MuxUiUp>, std::string>;
  // Takes its own copies of the link and bridge, so they stay valid on the worker even if the host
  // is removed meanwhile.
  auto exchange = [link = rt.client, bridge = rt.bridge](const std::vector<Mux::MuxUiDown>& send) -> Ups {
    auto* cl = dynamic_cast<Daemon_types::Client_link*>(link.get());
    if (!cl) return std::unexpected(std::string(Daemon_types::msg_remote_unavailable));
    return Mux_calls::on_remote_event_loop<std::vector<Mux::MuxUiUp>>(bridge, [cl, &send]() -> Ups {
      auto r = Node_rpc::mux_exchange_ui_bridge(cl->client(), send);
      if (!r) return std::unexpected(std::move(r.error().text));
      return std::move(*r);
    });
  };
  if (!ctx->worker) {
    auto send = take_downs(*ctx);
    for (int n = 0; n < inline_exchanges; ++n) {
      auto ups = exchange(send);
      if (!ups || ups->empty()) return;
      // No exchange is left to carry answers, so the requests of the last round are queued
      // unprocessed for the next pump.
      if (n + 1 == inline_exchanges) {
        put_ups(*ctx, *ups);
        return;
      }
      send = process_ups(ctx, *ups);
      if (send.empty()) return;
    }
    return;
  }
  auto& busy = ctx->worker->ui_pump_busy;
  bool expected = false;
  // One exchange at a time per worker. The queue is emptied only after this test, so a pump that
  // stops here leaves its messages for a later one.
  if (!busy.compare_exchange_strong(expected, true)) return;
  auto send = take_downs(*ctx);
  auto job = [exchange, send] { return exchange(send); };
  auto done = [this, ctx, push](Ups r) {
    if (!r) return;
    if (!r->empty()) put_downs(*ctx, process_ups(ctx, *r));
    // Goes round again while messages wait to be sent. On a polled link a non-empty result counts
    // too, since the node may have more.
    if (!ctx->ui_downs.empty() || (!push && !r->empty())) pump(ctx, false);
  };
  auto release = [w = ctx->worker] { w->ui_pump_busy.store(false); };
  // An empty poll takes the low-priority lane; real messages and forced pumps take the high one.
  if (send.empty() && !force) core_.run_host_lo<Ups>(release, ctx, job, done, &busy);
  else core_.run_host_hi<Ups>(release, ctx, job, done, &busy);
}

void Bridge::install_push_handler(const Host_ptr& ctx) {
  auto* client = client_of(*ctx);
  if (!client || !is_push_link(*client)) return;
  std::weak_ptr<Daemon_types::Node_link> link = std::get<Daemon_types::Remote_transport>(ctx->transport).client;
  std::erase_if(push_installed_, [](auto& w) { return w.expired(); });
  // Insertion fails when this link already has its handler, so pump can call this on every round.
  // Expired links were removed just before, which keeps the set small.
  if (!push_installed_.insert(link).second) return;
  // The context owns the link and the link holds the handler, so a strong pointer here would keep
  // all of them alive in a circle.
  std::weak_ptr<HostContext> weak = ctx;
  client->set_push_handler(
      [gate = core_.int_gate, self = this, weak](std::string_view payload) { handle_push(gate, self, weak, payload); });
}

// Decodes the payload into values of its own, since the view is only lent to it, and posts the
// result to the daemon through the gate. A batch with an entry that does not decode is dropped
// whole.
void Bridge::handle_push(const std::shared_ptr<Daemon_core::Int_gate>& gate, Bridge* bridge,
                         const std::weak_ptr<HostContext>& weak, std::string_view p) {
  // The shortest UI push is one kind byte and a two-byte count.
  if (p.size() < 3) return;
  if (static_cast<std::uint8_t>(p[0]) == push_ui) {
    auto n = Mox_proto::rd_u16(p, 1);
    if (!n) return;
    std::vector<Mux::MuxUiUp> ups;
    std::size_t off = n->next;
    for (unsigned i = 0; i < n->value; ++i) {
      auto u = Mux::rd_ui_up(p, off);
      if (!u) return;
      ups.push_back(std::move(u->value));
      off = u->next;
    }
    gate->post(Daemon_core::InternalEvent::Run{[bridge, weak, ups = std::move(ups)] {
      auto ctx = weak.lock();
      if (!ctx) return;
      // Queued and not processed directly, so pushed requests take the same path through pump as
      // fetched ones.
      put_ups(*ctx, ups);
      bridge->pump(ctx, false);
    }});
    return;
  }
  if (static_cast<std::uint8_t>(p[0]) != push_mux_events) return;
  // The layout is the kind byte, a 32-bit revision, an 8-bit reset flag, a 16-bit count and then
  // the events.
  auto rev = Mox_proto::rd_u32(p, 1);
  if (!rev) return;
  auto flag = Mox_proto::rd_u8(p, rev->next);
  if (!flag) return;
  auto n = Mox_proto::rd_u16(p, flag->next);
  if (!n) return;
  std::vector<Mux::MuxEvent> events;
  std::size_t off = n->next;
  for (unsigned i = 0; i < n->value; ++i) {
    auto e = Mux::rd_event(p, off);
    if (!e) return;
    events.push_back(std::move(e->value));
    off = e->next;
  }
  // The lambda is mutable so that the events can be moved out of it instead of copied.
  gate->post(Daemon_core::InternalEvent::Run{
      [bridge, weak, r = std::int64_t(rev->value), reset = flag->value != 0, events = std::move(events)]() mutable {
        if (auto ctx = weak.lock()) bridge->apply_mux_push(ctx, r, reset, std::move(events));
      }});
}

// Applies events strictly by revision, with seq as the last one applied for this host. With seq at
// 10 and events 9, 11 and 13, event 9 is skipped as old, 11 is applied, and 13 is left out as a
// gap.
void Bridge::apply_mux_push(const Host_ptr& ctx, std::int64_t rev, bool reset, std::vector<Mux::MuxEvent> events) {
  auto& seq = mux_event_seq[ctx->alias];
  if (reset) {
    // A reset replaces step-by-step updates with a refresh of the panel; seq only moves forward,
    // so an older reset cannot make past events count as new.
    if (rev >= seq) seq = rev;
    apps_.refresh_mux_panel_if_open(*ctx);
    return;
  }
  bool gap = false;
  for (auto& e : events) {
    auto r = Mux::ev_rev(e);
    if (r <= seq) continue;
    if (r == seq + 1) {
      hooks_.apply_mux_event(ctx, e);
      seq = r;
    } else {
      gap = true;
    }
  }
  // One poll after the loop covers the missing revisions, however many gaps there were.
  if (gap) hooks_.poll_host_mux_tick(ctx);
}

}  // namespace Ui_bridge
