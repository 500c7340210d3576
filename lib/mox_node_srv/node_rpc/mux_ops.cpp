#include "mox_node_srv/node_rpc/mux_ops.hpp"

#include "mox_node_srv/mux/jobs_record.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "mox_node_srv/mux/bridge.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/handoff.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/jobs_record.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_proto/wire.hpp"
#include "mox_sysmon/signals.hpp"

namespace Node_rpc {

namespace {

using Mox_proto::add_u16;
using Mox_proto::add_u32;
using Mox_proto::add_u8;
using Mox_proto::rd_str32;
using Mox_proto::rd_u16;
using Mox_proto::rd_u32;
using Mox_proto::rd_u8;
using Reply = std::string;

// What a job output reply holds besides its text and canvases: the summary (its command and
// label bound it) and the fixed fields.
constexpr std::size_t read_reply_room = 1'048'576;

std::string reply_head(NodeOpcode op) { return byte_str(reply_byte(op)); }

// Makes the calling link the receiver of pushes. Only writable links carry a push sink, so a
// read-only viewer never takes the desktop's push stream over.
void bind(const Dispatch_context& c, bool ui) {
  if (!c.push_sink) return;
  Mux::bind_push_sink(*c.mux, ui, c.push_sink->link_id, c.push_sink->push);
}

Reply exchange_ui_bridge(const Dispatch_context& c, std::string_view p) {
  // Exchanging drains the programs' frames and feeds them input: a read-only viewer must not take
  // the bridge away from the desktop that drives it.
  if (!c.writable) return encode_err(msg_read_only);
  auto n = rd_u16(p, 1);
  if (!n) return encode_err("malformed mux_exchange_ui_bridge payload");
  std::vector<Mux::MuxUiDown> down;
  std::size_t off = n->next;
  for (unsigned i = 0; i < n->value; ++i) {
    auto d = Mux::rd_ui_down(p, off);
    if (!d) return encode_err("malformed mux_exchange_ui_bridge payload");
    down.push_back(std::move(d->value));
    off = d->next;
  }
  bind(c, true);
  // A link without pushes serves its desktop by polling; while it is open, the polls' gaps do not
  // turn the programs over to the mirror.
  if (!c.push_sink && c.link_id != 0) Mux::hold_ui_link(*c.mux, c.link_id);
  auto up = Mux::exchange_ui_bridge(*c.mux, down);
  auto out = reply_head(NodeOpcode::mux_exchange_ui_bridge);
  const std::size_t count = std::min<std::size_t>(up.size(), 0xFFFF);
  add_u16(out, static_cast<std::int64_t>(count));
  for (std::size_t i = 0; i < count; ++i) Mux::add_ui_up(out, up[i]);
  return out;
}

Reply get_session(const Dispatch_context& c) {
  bind(c, false);
  return Mux::encode_session(Mux::get_session(*c.mux));
}

// The mirror is what a desktop that attaches later restores: a read-only link changes none of
// it, as it resets none of it.
Reply sync_panels(const Dispatch_context& c, std::string_view p) {
  if (!c.writable) return encode_err(msg_read_only);
  auto flags = rd_u8(p, 1);
  auto n = flags ? rd_u16(p, flags->next) : std::nullopt;
  if (!n) return encode_err("malformed mux_sync_panels");
  std::vector<Mux::MuxPersistedPanel> panels;
  std::size_t off = n->next;
  for (unsigned i = 0; i < n->value; ++i) {
    auto panel = Mux::rd_persisted_panel(p, off);
    if (!panel) return encode_err("malformed mux_sync_panels");
    panels.push_back(std::move(panel->value));
    off = panel->next;
  }
  std::optional<std::vector<std::int64_t>> ids;
  if (flags->value & 4) {
    auto m = rd_u16(p, off);
    if (!m) return encode_err("malformed mux_sync_panels");
    off = m->next;
    ids.emplace();
    for (unsigned i = 0; i < m->value; ++i) {
      auto id = rd_u32(p, off);
      if (!id) return encode_err("malformed mux_sync_panels");
      ids->push_back(id->value);
      off = id->next;
    }
  }
  auto answer = Mux::sync_panels_with_delta(*c.mux, ids, (flags->value & 1) != 0, (flags->value & 2) != 0, panels);
  auto out = reply_head(NodeOpcode::mux_sync_panels);
  add_u32(out, answer.rev);
  add_u8(out, answer.full_sync_needed ? 1 : 0);
  return out;
}

Reply close_panel(const Dispatch_context& c, std::string_view p) {
  if (!c.writable) return encode_err(msg_read_only);
  auto req = Mux_close_panel_req::decode(p);
  if (!req) return encode_err("malformed mux_close_panel");
  auto out = reply_head(NodeOpcode::mux_close_panel);
  add_u32(out, Mux::close_panel(*c.mux, req->panel_id));
  return out;
}

Reply spawn(const Dispatch_context& c, std::string_view p) {
  auto mode = Mux::rd_output_mode(p, 1);
  auto keep = mode ? rd_u8(p, mode->next) : std::nullopt;
  auto label = keep ? rd_str32(p, keep->next) : std::nullopt;
  auto cwd = label ? rd_str32(p, label->next) : std::nullopt;
  auto cmd = cwd ? rd_str32(p, cwd->next) : std::nullopt;
  auto input = cmd ? rd_str32(p, cmd->next) : std::nullopt;
  if (!input) return encode_err("malformed mux_spawn");
  Mux::Spawn_options opts;
  opts.confined = c.confined;
  opts.env = child_environment(c.sys_dir);
  opts.title = label->value;
  opts.keep_stdin = keep->value != 0;
  auto spawned = Mux::spawn(*c.mux, opts, mode->value, std::move(cwd->value), std::move(cmd->value),
                            std::move(input->value));
  if (!spawned) return encode_err(spawned.error());
  auto out = reply_head(NodeOpcode::mux_spawn);
  Mux::add_job_summary(out, spawned->summary);
  add_u32(out, spawned->rev);
  return out;
}

Reply poll_events(const Dispatch_context& c, std::string_view p) {
  auto req = Mux_poll_events_req::decode(p);
  if (!req) return encode_err("malformed mux_poll_events");
  bind(c, false);
  auto polled = Mux::poll_events(*c.mux, req->cursor);
  auto out = reply_head(NodeOpcode::mux_poll_events);
  add_u32(out, polled.rev);
  add_u8(out, polled.reset ? 1 : 0);
  const std::size_t n = std::min<std::size_t>(polled.events.size(), 0xFFFF);
  add_u16(out, static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) Mux::add_event(out, polled.events[i]);
  return out;
}

Reply job_ctl(const Dispatch_context& c, std::string_view p) {
  auto sub_byte = rd_u8(p, 1);
  if (!sub_byte) return encode_err("malformed mux_job_ctl");
  auto sub = of_byte(sub_byte->value);
  if (!sub) return encode_err("unknown mux_job_ctl sub-op");
  if (is_write_sub_op(*sub) && !c.writable) return encode_err(msg_read_only);
  const auto done = two_byte_str(reply_byte(NodeOpcode::mux_job_ctl), sub_byte->value);
  switch (*sub) {
    case MuxJobCtlOp::mux_write_stdin: {
      auto req = Mux_write_stdin_req::decode(p);
      if (!req) return encode_err("malformed mux_write_stdin");
      auto w = Mux::write_stdin(*c.mux, req->job_id, std::move(req->data), req->end_of_input);
      if (!w) return encode_err(w.error());
      return done;
    }
    case MuxJobCtlOp::mux_signal_job:
    case MuxJobCtlOp::mux_signal_panel_jobs: {
      auto req = Mux_signal_req::decode(p);
      if (!req)
        return encode_err(*sub == MuxJobCtlOp::mux_signal_job ? "malformed mux_signal_job"
                                                              : "malformed mux_signal_panel_jobs");
      auto sig = mox_sysmon::signal_of_code(req->code);
      if (!sig) return encode_err("unknown signal code");
      if (*sub == MuxJobCtlOp::mux_signal_job) {
        auto s = Mux::signal_job(*c.mux, req->target, *sig);
        if (!s) return encode_err(s.error());
        return done;
      }
      auto out = done;
      add_u32(out, Mux::signal_panel_jobs(*c.mux, req->target, *sig));
      return out;
    }
    case MuxJobCtlOp::mux_read_job_output: {
      auto req = Mux_read_job_output_req::decode(p);
      if (!req) return encode_err("malformed mux_read_job_output");
      auto tail = req->from ? Mux::read_job_output_from(*c.mux, req->job_id, req->max_bytes,
                                                        Mux::Follow_read{*req->from, req->follower,
                                                                         std::chrono::milliseconds(req->wait_ms), c.stop})
                            : Mux::read_job_output(*c.mux, req->job_id, req->max_bytes);
      if (!tail) return encode_err(tail.error());
      const std::size_t n = std::min<std::size_t>(tail->canvases.size(), 0xFFFF);
      std::vector<std::string> canvases;
      std::size_t canvas_bytes = 0;
      for (std::size_t i = 0; i < n; ++i) {
        canvases.push_back(Panel_ipc::encode_canvas_bin(tail->canvases[i]));
        canvas_bytes += 4 + canvases.back().size();
      }
      // A follower's text gives way to the canvases in the frame: it asks again from where the
      // text ends.
      if (req->from && tail->text.size() + canvas_bytes + read_reply_room > Srv_common::max_frame_payload)
        tail->text.resize(canvas_bytes + read_reply_room < Srv_common::max_frame_payload
                              ? Srv_common::max_frame_payload - canvas_bytes - read_reply_room
                              : 0);
      auto out = done;
      Mux::add_job_summary(out, tail->summary);
      Mox_proto::add_str32(out, tail->text);
      add_u16(out, static_cast<std::int64_t>(n));
      for (const auto& bin : canvases) Mox_proto::add_str32(out, bin);
      // Where the text lies in the whole output, after the fields every client reads; then how
      // long this node lets a follower's read wait, so the follower need not pause between reads.
      Mox_proto::add_i64(out, tail->span->start);
      Mox_proto::add_i64(out, tail->span->end);
      Mox_proto::add_u32(out, static_cast<std::uint32_t>(Mux::follow_wait_cap.count()));
      return out;
    }
    case MuxJobCtlOp::mux_reset_session:
      Mux::reset_session(*c.mux);
      return done;
    case MuxJobCtlOp::mux_shutdown:
      // The next multiplexer of the session lists the jobs this ends, as ended by the stop.
      Mux::note_stopped_jobs(*c.mux);
      Mux::request_shutdown(*c.mux);
      return done;
  }
  return encode_err("unknown mux_job_ctl sub-op");
}

// The same record the multiplexer gives everywhere else: its os and architecture are the build's
// own names, which are also the names staged node programs are filed under.
Reply daemon_info(const Dispatch_context& c) {
  auto out = reply_head(NodeOpcode::mux_daemon_info);
  Mux::add_daemon_info(out, Mux::daemon_info(*c.mux));
  return out;
}

Reply hot_upgrade(const Dispatch_context& c, std::string_view p) {
  if (!c.writable) return encode_err(msg_read_only);
  if (!Mux::can_hot_exec(*c.mux)) return encode_err("in-place execv hot-upgrade is only supported by POSIX mux-daemon");
  // Only connections of a multiplexer daemon have a supervisor to perform the hand-off.
  if (!c.handoff) return encode_err("server connection is not backed by a hot-upgradable mux-daemon");
  auto req = Mux_hot_upgrade_req::decode(p);
  if (!req) return encode_err("malformed mux_hot_upgrade target_exe");
  std::string target = Srv_common::expand_home_path(req->target_exe);
  if (auto ok = verify_node_binary_self_check(target); !ok) return encode_err(ok.error());
  c.handoff->store(target);
  return encode_hot_upgrade_reply(target, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace

std::string dispatch_mux(const Dispatch_context& c, NodeOpcode op, std::string_view p) {
  if (op == NodeOpcode::mux_job_ctl && !rd_u8(p, 1)) return encode_err("malformed mux_job_ctl");
  if (!c.mux) return encode_err("multiplexer not available on this link");
  switch (op) {
    case NodeOpcode::mux_exchange_ui_bridge: return exchange_ui_bridge(c, p);
    case NodeOpcode::mux_get_session: return get_session(c);
    case NodeOpcode::mux_sync_panels: return sync_panels(c, p);
    case NodeOpcode::mux_close_panel: return close_panel(c, p);
    case NodeOpcode::mux_spawn: return spawn(c, p);
    case NodeOpcode::mux_poll_events: return poll_events(c, p);
    case NodeOpcode::mux_job_ctl: return job_ctl(c, p);
    case NodeOpcode::mux_daemon_info: return daemon_info(c);
    case NodeOpcode::mux_hot_upgrade: return hot_upgrade(c, p);
    default: return encode_err(msg_unknown_opcode);
  }
}

}  // namespace Node_rpc
