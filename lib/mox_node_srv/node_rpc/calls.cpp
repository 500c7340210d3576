/*
 * Turns typed arguments into request frames for a node, sends them and turns the reply, an error
 * frame or a lost link into a Call_result. Calls go through call_rpc, except vfs_rpc_batch and
 * mux_daemon_info_on_conn, which use a link directly and repeat its checks. Decoders fill a local
 * of the calling function by reference, and that local is returned only when the call succeeded,
 * so a half-decoded reply never gets out. File operations run over one shared VfsClient whose
 * transport is vfs_rpc; listing, reading and writing can fall back to the legacy opcodes.
 */
#include "mox_node_srv/node_rpc/calls.hpp"

#include <format>

#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_node_srv/node_rpc/dispatch.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/vfs/vfs_staged.hpp"
#include "mox_proto/wire.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Node_rpc {

using namespace Mox_proto;

namespace {

// "bad" stands for a reply with the wrong first byte or below the minimum length, "truncated" for
// one that passed those checks but that its decoder refused.
std::string bad(std::string_view name) { return "bad " + std::string(name) + " reply"; }
std::string truncated(std::string_view name) { return "truncated " + std::string(name) + " reply"; }

constexpr std::uint8_t rep(NodeOpcode op) { return reply_byte(op); }

}  // namespace

// Checks the reply in a fixed order: error frame, length and first byte, then decode, which thus
// runs at most once and only on a reply of the expected kind. min_len must be at least 1 and must
// cover the bytes that decode reads without checking. Only a time-out and a lost link are turned
// into results; other exceptions pass through to the caller.
Call_result<void> call_rpc(NodeClient& c, bool slow, std::uint8_t expected, std::size_t min_len, std::string_view name,
                           std::string_view request, const Reply_decoder_fn& decode) {
  // The node drops a link whose frame is over the bound, which would fail this call and every
  // other one in flight as a lost link: a request too large, with its 4-byte id, is refused here
  // and the link stays.
  if (request.size() + 4 > Srv_common::max_frame_payload)
    return std::unexpected(Remote_error{std::format("request of {} bytes is over the 16 MiB limit", request.size())});
  std::string reply;
  try {
    // A slow call passes no timeout, since what it waits for, such as a shell command, may run for
    // any length of time; the others are bounded by the client's fast timeout.
    const std::optional<int> timeout = slow ? std::nullopt : std::optional<int>(c.fast_timeout_ms());
    // A request that already went out ahead is not sent a second time: only its reply is
    // collected, under the same timeout as a fresh call.
    if (auto ahead = c.take_sent_ahead(request)) reply = ahead->reply(timeout);
    else reply = c.ensure_live_primary()->send_and_recv(&c.push_handler(), timeout, request);
  } catch (const Call_timed_out&) {
    return std::unexpected(Remote_error{std::string(msg_timed_out)});
  } catch (const Lost_link&) {
    return std::unexpected(Remote_error{std::string(msg_lost)});
  }
  // Tested before the expected byte, otherwise the node's own message would be replaced by "bad
  // reply". An error frame that does not decode still gives a failure, with a general text.
  if (!reply.empty() && std::uint8_t(reply[0]) == byte_error)
    return std::unexpected(Remote_error{decode_err(reply).value_or(std::string(msg_remote_error))});
  // The length is tested first, so an empty reply is never indexed.
  if (reply.size() < min_len || std::uint8_t(reply[0]) != expected) return std::unexpected(Remote_error{bad(name)});
  if (!decode(reply)) return std::unexpected(Remote_error{truncated(name)});
  return {};
}

Call_result<std::vector<Legacy_dir_entry>> list_dir_legacy(NodeClient& c, std::string_view path) {
  std::vector<Legacy_dir_entry> out;
  auto r = call_rpc(c, false, rep(NodeOpcode::list_dir), 3, "list_dir", List_dir_req{std::string(path)}.encode(),
                    [&](std::string_view p) {
                      auto d = decode_list_dir_reply(p);
                      if (d) out = std::move(*d);
                      return d.has_value();
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<std::string> read_file_legacy(NodeClient& c, std::string_view path) {
  std::string out;
  // The minimum of 5 is the opcode byte and a 4-byte length, so the reply for an empty file
  // passes.
  auto r = call_rpc(c, false, rep(NodeOpcode::read_file), 5, "read_file", Read_file_req{std::string(path)}.encode(),
                    [&](std::string_view p) {
                      auto s = rd_str32(p, 1);
                      if (s) out = std::move(s->value);
                      return s.has_value();
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<std::uint32_t> put_file_legacy(NodeClient& c, std::string_view path, std::string_view data) {
  std::uint32_t n = 0;
  auto r = call_rpc(c, false, rep(NodeOpcode::put_file), 5, "put_file",
                    Put_file_req{std::string(path), std::string(data)}.encode(), [&](std::string_view p) {
                      // Read without a bounds check: the minimum of 5 given to call_rpc guarantees
                      // bytes 1 to 4. The same holds for the other get_u32_int calls below, each
                      // matched to its own minimum.
                      n = get_u32_int(p, 1);
                      return true;
                    });
  if (!r) return std::unexpected(r.error());
  return n;
}

// Carries one frame behind a single opcode byte and strips that byte from the reply. The frame's
// contents are not looked at here, so a failure reported inside it comes back as a successful call
// for the caller to decode.
Call_result<std::string> vfs_rpc(NodeClient& c, std::string_view frame) {
  std::string out;
  std::string req = byte_str(op_byte(NodeOpcode::vfs_rpc));
  req.append(frame);
  auto r = call_rpc(c, false, rep(NodeOpcode::vfs_rpc), 4, "vfs_rpc", req, [&](std::string_view p) {
    out = std::string(p.substr(1));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Sends several frames in one go. Nothing at all is answered when the link or a frame does not
// suit a batch, and then nothing has been sent. Otherwise the vector holds one result per frame,
// in the order of the frames, or is empty when no replies are wanted, failures included.
std::optional<std::vector<Call_result<std::string>>> vfs_rpc_batch(NodeClient& c, const std::vector<std::string>& frames,
                                                                   bool want_replies) {
  Link_ptr link;
  try {
    link = c.ensure_live_primary();
  } catch (const Lost_link&) {
    // A link that cannot be had is answered as failed frames, not as nullopt, which is kept for
    // frames that could still go out one at a time.
    return std::vector<Call_result<std::string>>(want_replies ? frames.size() : 0,
                                                 std::unexpected(Remote_error{std::string(msg_lost)}));
  }
  if (!link->send_batch || link->legacy) return std::nullopt;
  std::vector<std::string> reqs;
  reqs.reserve(frames.size());
  // The requests are built in full before the first is sent, so an oversized frame at the end of
  // the list still leaves the link untouched. The 5 counts the 4-byte id and the opcode byte;
  // call_rpc adds only 4 because its request already holds the opcode.
  for (const auto& f : frames) {
    // As call_rpc: a frame over the bound would take the link down for every call in flight.
    if (f.size() + 5 > Srv_common::max_frame_payload) return std::nullopt;
    std::string req = byte_str(op_byte(NodeOpcode::vfs_rpc));
    req.append(f);
    reqs.push_back(std::move(req));
  }
  std::vector<Call_result<std::string>> out;
  // Gives the same failure to each frame, as a time-out or a lost link does not tell which of them
  // the node had already carried out. A failed slot is therefore no proof that its frame had no
  // effect.
  auto fail_all = [&](std::string_view text) {
    out.assign(want_replies ? frames.size() : 0, std::unexpected(Remote_error{std::string(text)}));
    return out;
  };
  std::vector<std::string> replies;
  try {
    replies = link->send_batch(std::optional<int>(c.fast_timeout_ms()), reqs, want_replies);
  } catch (const Call_timed_out&) {
    return fail_all(msg_timed_out);
  } catch (const Lost_link&) {
    return fail_all(msg_lost);
  }
  if (!want_replies) return out;
  out.reserve(frames.size());
  // Replies are matched to frames by position. With three frames and two replies, the third slot
  // becomes a "bad vfs_rpc reply", so the result keeps the length of the request and the caller
  // can index both alike.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i >= replies.size()) {
      out.push_back(std::unexpected(Remote_error{bad("vfs_rpc")}));
      continue;
    }
    auto& r = replies[i];
    // Each reply is judged by itself with the checks of call_rpc, so one refused frame leaves its
    // neighbours' results intact.
    if (!r.empty() && std::uint8_t(r[0]) == byte_error)
      out.push_back(std::unexpected(Remote_error{decode_err(r).value_or(std::string(msg_remote_error))}));
    else if (r.size() < 4 || std::uint8_t(r[0]) != rep(NodeOpcode::vfs_rpc))
      out.push_back(std::unexpected(Remote_error{bad("vfs_rpc")}));
    else
      out.push_back(r.substr(1));
  }
  return out;
}

// Looks only at the link the client holds now and does not establish one; without a link the
// answer is false.
bool vfs_batch_in_order(const NodeClient& c) {
  auto l = c.link();
  return l && l->batch_in_order;
}

// Creates the client on first use, under the lock so that two threads cannot make two, and hands
// out the same one afterwards. Its callbacks hold a plain pointer to this NodeClient, so a copy of
// the returned pointer must not be used once the NodeClient is gone.
std::shared_ptr<Vfs_client::VfsClient> NodeClient::vfs() {
  std::lock_guard lk(vfs_mu_);
  if (!vfs_) {
    vfs_ = Vfs_client::create(
        endpoint(),
        [this](std::string_view frame) -> std::expected<std::string, std::string> {
          // Fids live in the server's session of one link: a request that went out on a re-dialled
          // link named fids of the old session there, so its answer cannot stand.
          const auto gen = conn_gen();
          auto r = vfs_rpc(*this, frame);
          // Comes before the look at r on purpose: an error answered over the new link is as
          // meaningless for the old fids as a success, and both become a lost link.
          if (conn_gen() != gen) return std::unexpected(std::string(msg_lost));
          if (!r) return std::unexpected(r.error().text);
          return std::move(*r);
        },
        [this] { return conn_gen(); }, [this] { return alloc_vfs_fid(); });
    vfs_->serves_side_by_side = [this] { return link()->serves_side_by_side; };
  }
  return vfs_;
}

namespace {

// Errors of the VFS client are plain text, so the case is recognised by searching the message. A
// node that words it differently gets its error passed on instead of the fallback.
bool lacks_vfs_session(const std::string& text) {
  return mox_workspace::contains_ci(text, msg_unknown_opcode) ||
         mox_workspace::contains_ci(text, msg_vfs_unavailable);
}

// The 9P-lite form, or the legacy one on a node that has no 9P-lite session.
template <class T, class Vfs_op, class Legacy_op>
Call_result<T> with_legacy_fallback(NodeClient& c, Vfs_op vfs_op, Legacy_op legacy_op) {
  // Once a node is known to have no session, the attempt that would fail is skipped.
  if (c.legacy_vfs()) return legacy_op();
  auto r = vfs_op(*c.vfs());
  if (r) return std::move(*r);
  // Only a missing session leads to the legacy form. Other failures, such as a lost link in the
  // middle of a write, are returned as they are, so that the operation is not repeated by another
  // route.
  if (!lacks_vfs_session(r.error())) return std::unexpected(Remote_error{std::move(r.error())});
  // Noted on the client before the legacy call, so later calls of list_dir, read_file,
  // read_file_to and put_file go straight to their legacy form.
  c.set_legacy_vfs();
  return legacy_op();
}

// Moves a VFS result over to this layer's error type. The void case needs its own branch because
// there is no value to move out.
template <class T>
Call_result<T> remote(Vfs_client::Text_result<T> r) {
  if (!r) return std::unexpected(Remote_error{std::move(r.error())});
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

}  // namespace

Call_result<std::vector<Legacy_dir_entry>> list_dir(NodeClient& c, std::string_view path) {
  return with_legacy_fallback<std::vector<Legacy_dir_entry>>(
      c,
      [&](Vfs_client::VfsClient& v) -> Vfs_client::Text_result<std::vector<Legacy_dir_entry>> {
        auto l = Vfs_client::list_dir(v, path);
        if (!l) return std::unexpected(l.error());
        // Both routes answer the same entry type, so of what the VFS listing holds only name, kind
        // and size are passed on.
        std::vector<Legacy_dir_entry> out;
        out.reserve(l->size());
        for (auto& e : *l) out.push_back(Legacy_dir_entry{std::move(e.name), e.is_dir, e.size});
        return out;
      },
      [&] { return list_dir_legacy(c, path); });
}
Call_result<std::string> read_file(NodeClient& c, std::string_view path) {
  return with_legacy_fallback<std::string>(
      c, [&](Vfs_client::VfsClient& v) { return Vfs_client::read_file(v, path); },
      [&] { return read_file_legacy(c, path); });
}
// Hands the file to the sink and answers the number of bytes. On the VFS route it arrives in
// chunks; on the legacy route it is held in memory whole and the sink is called once, so a sink
// must not count on small pieces.
Call_result<std::int64_t> read_file_to(NodeClient& c, std::string_view path,
                                       const std::function<bool(std::string_view)>& sink) {
  return with_legacy_fallback<std::int64_t>(
      c, [&](Vfs_client::VfsClient& v) { return Vfs_client::read_file_chunks(v, path, sink); },
      [&]() -> Call_result<std::int64_t> {
        auto whole = read_file_legacy(c, path);
        if (!whole) return std::unexpected(whole.error());
        // An empty file does not reach the sink on this route and answers 0. A sink that returns
        // false gives the VFS client's own message, so a caller can recognise a stop without
        // knowing which route was taken.
        if (!whole->empty() && !sink(*whole))
          return std::unexpected(Remote_error{std::string(Vfs_client::msg_sink_stopped)});
        return std::int64_t(whole->size());
      });
}
// The count of a file of 4 GiB or more stays whole; only the legacy reply counts in 32 bits.
Call_result<std::int64_t> put_file(NodeClient& c, std::string_view path, std::string_view data) {
  return with_legacy_fallback<std::int64_t>(
      c,
      [&](Vfs_client::VfsClient& v) -> Vfs_client::Text_result<std::int64_t> {
        auto n = Vfs_client::write_file(v, path, data);
        if (!n) return std::unexpected(n.error());
        return static_cast<std::int64_t>(*n);
      },
      [&]() -> Call_result<std::int64_t> {
        // The legacy form puts the path and the whole file in one request, so a file that brings
        // it over the 16 MiB frame limit is refused by call_rpc before anything is sent.
        auto n = put_file_legacy(c, path, data);
        if (!n) return std::unexpected(n.error());
        return std::int64_t{*n};
      });
}
// This and the three operations below have no legacy form: on a node without a VFS session they
// return the error itself, and they do not mark the client as legacy.
Call_result<Vfs9p::Vfs9pStat> stat(NodeClient& c, std::string_view path) { return remote(Vfs_client::stat(*c.vfs(), path)); }
Call_result<void> mkdir_p(NodeClient& c, std::string_view path) { return remote(Vfs_client::mkdir_p(*c.vfs(), path)); }
Call_result<void> remove_path(NodeClient& c, std::string_view path) {
  return remote(Vfs_client::remove(*c.vfs(), path));
}
Call_result<void> rename_path(NodeClient& c, std::string_view src, std::string_view dst) {
  return remote(Vfs_client::rename(*c.vfs(), src, dst));
}

Call_result<Telemetry_reply> poll_telemetry(NodeClient& c) {
  Telemetry_reply out;
  auto r = call_rpc(c, false, rep(NodeOpcode::telemetry), 9, "telemetry", byte_str(op_byte(NodeOpcode::telemetry)),
                    [&](std::string_view p) {
                      auto t = decode_telemetry_reply(p);
                      if (!t) return false;
                      out.t = std::move(*t);
                      // Taken from the end of the reply, so its place does not depend on the
                      // length of the fields before it: in a reply of 109 bytes it starts at
                      // offset 101. The minimum of 9 keeps it clear of the opcode byte.
                      if (p.size() >= 8) {
                        if (auto j = rd_i64(p, p.size() - 8)) out.jitter_ns = j->value;
                      }
                      return true;
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<std::string> poll_sysmon_raw(NodeClient& c) {
  std::string out;
  auto r = call_rpc(c, false, rep(NodeOpcode::poll_sysmon), 5, "poll_sysmon", byte_str(op_byte(NodeOpcode::poll_sysmon)),
                    [&](std::string_view p) {
                      auto s = rd_str32(p, 1);
                      if (s) out = std::move(s->value);
                      return s.has_value();
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The reply needs no more than its first byte, so success says that the node accepted the request,
// not that the process has ended.
Call_result<void> signal_process(NodeClient& c, std::int32_t pid, std::uint8_t code) {
  return call_rpc(c, false, rep(NodeOpcode::signal_process), 1, "signal_process", Signal_process_req{pid, code}.encode(),
                  [](std::string_view) { return true; });
}

Call_result<ExecResult> exec_command(NodeClient& c, std::string_view cwd, std::string_view command,
                                     std::string_view input) {
  ExecResult out;
  // Sent as a slow call: the caller is blocked until the command's result arrives or the link is
  // lost.
  auto r = call_rpc(c, true, rep(NodeOpcode::exec), 9, "exec",
                    Exec_req{std::string(cwd), std::string(command), std::string(input)}.encode(), [&](std::string_view p) {
                      auto e = decode_exec_reply(NodeOpcode::exec, p);
                      if (e) out = std::move(*e);
                      return e.has_value();
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<ExecResult> janet_call(NodeClient& c, std::string_view vm_key, std::string_view script,
                                   std::string_view hook, const std::vector<std::string>& args, bool inline_call) {
  // 65,535 is the largest count that fits in 16 bits; a longer list is refused before a request is
  // built.
  if (args.size() > 0xFFFF) return std::unexpected(Remote_error{"too many arguments for one janet_call"});
  ExecResult out;
  // An inline call is held to the fast timeout, while the other kind may run for as long as the
  // script needs.
  auto r = call_rpc(c, !inline_call, rep(NodeOpcode::janet_call), 9, "janet_call",
                    Janet_call_req{inline_call, std::string(vm_key), std::string(script), std::string(hook), args}.encode(),
                    [&](std::string_view p) {
                      auto e = decode_exec_reply(NodeOpcode::janet_call, p);
                      if (e) out = std::move(*e);
                      return e.has_value();
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<std::vector<std::string>> list_agents(NodeClient& c) {
  std::vector<std::string> out;
  auto r = call_rpc(c, false, rep(NodeOpcode::list_agents), 3, "list_agents", byte_str(op_byte(NodeOpcode::list_agents)),
                    [&](std::string_view p) {
                      auto n = rd_u16(p, 1);
                      if (!n) return false;
                      std::size_t off = n->next;
                      for (unsigned i = 0; i < n->value; ++i) {
                        auto s = rd_str32(p, off);
                        // One string that runs past the end fails the whole reply; the names
                        // gathered so far are dropped with it, so a caller never takes a partial
                        // list for a full one.
                        if (!s) return false;
                        out.push_back(std::move(s->value));
                        off = s->next;
                      }
                      return true;
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<Mux::MuxDaemonInfo> mux_daemon_info(NodeClient& c) {
  Mux::MuxDaemonInfo out;
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_daemon_info), 5, "mux_daemon_info",
                    byte_str(op_byte(NodeOpcode::mux_daemon_info)), [&](std::string_view p) {
                      auto d = Mux::rd_daemon_info(p, 1);
                      if (d) out = std::move(d->value);
                      return d.has_value();
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Asks over the link it is given instead of the client's primary one. There is no push handler and
// no use of requests sent ahead, so the checks of call_rpc are repeated here in the same order.
Call_result<Mux::MuxDaemonInfo> mux_daemon_info_on_conn(NodeLink& link, int timeout_ms) {
  std::string reply;
  try {
    reply = link.send_and_recv(nullptr, timeout_ms, byte_str(op_byte(NodeOpcode::mux_daemon_info)));
  } catch (const Lost_link&) {
    return std::unexpected(Remote_error{std::string(msg_lost)});
  }
  if (!reply.empty() && std::uint8_t(reply[0]) == byte_error)
    return std::unexpected(Remote_error{decode_err(reply).value_or(std::string(msg_remote_error))});
  if (reply.size() < 5 || std::uint8_t(reply[0]) != rep(NodeOpcode::mux_daemon_info))
    return std::unexpected(Remote_error{bad("mux_daemon_info")});
  auto d = Mux::rd_daemon_info(reply, 1);
  if (!d) return std::unexpected(Remote_error{truncated("mux_daemon_info")});
  return std::move(d->value);
}

Call_result<Mux::MuxSession> mux_get_session(NodeClient& c) {
  Mux::MuxSession out;
  // The minimum covers the first byte only; whether the rest is long enough is left to
  // decode_session.
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_get_session), 1, "mux_get_session",
                    byte_str(op_byte(NodeOpcode::mux_get_session)), [&](std::string_view p) {
                      auto s = Mux::decode_session(p, 1);
                      if (s) out = std::move(*s);
                      return s.has_value();
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

namespace {

std::string sync_request(bool force, bool outputs_only_marked, bool delta,
                         const std::vector<Mux::MuxPersistedPanel>& panels) {
  std::string req = byte_str(op_byte(NodeOpcode::mux_sync_panels));
  // Three flags share one byte: force with delta, for example, gives 1 + 4 = 5. The delta bit
  // announces the id list that mux_sync_panels_delta appends after the panels, so the two must be
  // set and sent together.
  add_u8(req, (force ? 1 : 0) | (outputs_only_marked ? 2 : 0) | (delta ? 4 : 0));
  add_u16(req, static_cast<std::int64_t>(panels.size()));
  for (const auto& p : panels) Mux::add_persisted_panel(req, p);
  return req;
}

}  // namespace

Call_result<std::int64_t> mux_sync_panels(NodeClient& c, bool force, bool outputs_only_marked,
                                          const std::vector<Mux::MuxPersistedPanel>& panels) {
  // sync_request writes the count as 16 bits without checking it, so its callers must refuse a
  // longer list first.
  if (panels.size() > 0xFFFF) return std::unexpected(Remote_error{"too many panels for one mux_sync_panels"});
  std::int64_t rev = 0;
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_sync_panels), 5, "mux_sync_panels",
                    sync_request(force, outputs_only_marked, false, panels), [&](std::string_view p) {
                      rev = get_u32_int(p, 1);
                      return true;
                    });
  if (!r) return std::unexpected(r.error());
  return rev;
}

// Sends in full only the panels that changed, followed by the ids of the whole set. The two lists
// have separate 16-bit counts, hence the check of both.
Call_result<Delta_sync> mux_sync_panels_delta(NodeClient& c, bool force, bool outputs_only_marked,
                                              const std::vector<std::int64_t>& all_ids,
                                              const std::vector<Mux::MuxPersistedPanel>& changed) {
  if (changed.size() > 0xFFFF || all_ids.size() > 0xFFFF)
    return std::unexpected(Remote_error{"too many panels for one mux_sync_panels"});
  std::string req = sync_request(force, outputs_only_marked, true, changed);
  add_u16(req, static_cast<std::int64_t>(all_ids.size()));
  for (auto id : all_ids) add_u32(req, id);
  Delta_sync out;
  // The reply is one byte longer than that of a full sync: opcode at 0, revision at 1 to 4, flag
  // at 5. The minimum of 6 is what makes the plain access to p[5] valid.
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_sync_panels), 6, "mux_sync_panels", req, [&](std::string_view p) {
    out.rev = get_u32_int(p, 1);
    out.full_sync_needed = p[5] != 0;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<std::int64_t> mux_close_panel(NodeClient& c, std::uint32_t panel_id) {
  std::int64_t rev = 0;
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_close_panel), 5, "mux_close_panel",
                    Mux_close_panel_req{panel_id}.encode(), [&](std::string_view p) {
                      rev = get_u32_int(p, 1);
                      return true;
                    });
  if (!r) return std::unexpected(r.error());
  return rev;
}

// One round trip serves both directions: the desktop's frames travel in the request and the frames
// waiting for it come back in the reply.
Call_result<std::vector<Mux::MuxUiUp>> mux_exchange_ui_bridge(NodeClient& c, const std::vector<Mux::MuxUiDown>& down) {
  if (down.size() > 0xFFFF) return std::unexpected(Remote_error{"too many frames for one mux_exchange_ui_bridge"});
  std::string req = byte_str(op_byte(NodeOpcode::mux_exchange_ui_bridge));
  add_u16(req, static_cast<std::int64_t>(down.size()));
  for (const auto& d : down) Mux::add_ui_down(req, d);
  std::vector<Mux::MuxUiUp> out;
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_exchange_ui_bridge), 3, "mux_exchange_ui_bridge", req,
                    [&](std::string_view p) {
                      auto n = rd_u16(p, 1);
                      if (!n) return false;
                      std::size_t off = n->next;
                      for (unsigned i = 0; i < n->value; ++i) {
                        auto u = Mux::rd_ui_up(p, off);
                        // Frames have no fixed size, so the start of the next is known only from
                        // reading this one; after a broken frame the rest cannot be found and the
                        // reply is refused.
                        if (!u) return false;
                        out.push_back(std::move(u->value));
                        off = u->next;
                      }
                      return true;
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<Spawned_job> mux_spawn(NodeClient& c, std::string_view label, bool keep_stdin, const Mux::MuxOutputMode& mode,
                                   std::string_view cwd, std::string_view command, std::string_view input) {
  // The fields follow one another without names or tags, so their order here is the wire format
  // and may change only together with the node's reader.
  std::string req = byte_str(op_byte(NodeOpcode::mux_spawn));
  Mux::add_output_mode(req, mode);
  add_u8(req, keep_stdin ? 1 : 0);
  add_str32(req, label);
  add_str32(req, cwd);
  add_str32(req, command);
  add_str32(req, input);
  Spawned_job out;
  // Held to the fast timeout, as the reply describes the job that was started and does not wait
  // for its end. A time-out here does not prove that no job was started.
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_spawn), 5, "mux_spawn", req, [&](std::string_view p) {
    auto s = Mux::rd_job_summary(p, 1);
    // The revision is looked for only after a readable summary, so the single test below covers
    // both.
    auto rev = s ? rd_u32(p, s->next) : std::nullopt;
    if (!rev) return false;
    out.summary = std::move(s->value);
    out.rev = rev->value;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<Polled_events> mux_poll_events(NodeClient& c, std::uint32_t cursor) {
  Polled_events out;
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_poll_events), 8, "mux_poll_events",
                    Mux_poll_events_req{cursor}.encode(), [&](std::string_view p) {
                      // Each field is read only if the one before it was there, and the test of n
                      // stands for all three. They fill bytes 1 to 4, 5, and 6 to 7, so a reply
                      // without events has exactly the minimum of 8 bytes and events start at
                      // offset 8.
                      auto rev = rd_u32(p, 1);
                      auto gap = rev ? rd_u8(p, rev->next) : std::nullopt;
                      auto n = gap ? rd_u16(p, gap->next) : std::nullopt;
                      if (!n) return false;
                      out.rev = rev->value;
                      out.reset = gap->value != 0;
                      std::size_t off = n->next;
                      for (unsigned i = 0; i < n->value; ++i) {
                        auto e = Mux::rd_event(p, off);
                        if (!e) return false;
                        out.events.push_back(std::move(e->value));
                        off = e->next;
                      }
                      return true;
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

namespace {

// For job operations whose reply holds nothing to decode. The minimum of 2 allows for the opcode
// and one more byte, as in the request, and the name serves only for error texts.
Call_result<void> job_ctl(NodeClient& c, std::string_view name, const std::string& request) {
  return call_rpc(c, false, rep(NodeOpcode::mux_job_ctl), 2, name, request, [](std::string_view) { return true; });
}

std::string job_ctl_req(MuxJobCtlOp op) {
  return two_byte_str(op_byte(NodeOpcode::mux_job_ctl), static_cast<std::uint8_t>(op));
}

}  // namespace

Call_result<void> mux_write_stdin(NodeClient& c, std::uint32_t job_id, std::string_view data, bool end_of_input) {
  return job_ctl(c, "mux_write_stdin", Mux_write_stdin_req{job_id, std::string(data), end_of_input}.encode());
}
Call_result<void> mux_signal_job(NodeClient& c, std::uint32_t job_id, std::uint8_t code) {
  return job_ctl(c, "mux_signal_job", Mux_signal_req{MuxJobCtlOp::mux_signal_job, job_id, code}.encode());
}
namespace {

// The reply's fields, then those only newer nodes add: the span, and how long the node lets a
// follower's read wait.
bool read_job_output_reply(std::string_view p, Follow_reply& into) {
  Job_output_read& out = into.read;
  // Starts at 2 because job control replies have a second byte after the opcode.
  auto s = Mux::rd_job_summary(p, 2);
  auto text = s ? rd_str32(p, s->next) : std::nullopt;
  auto n = text ? rd_u16(p, text->next) : std::nullopt;
  if (!n) return false;
  out.summary = std::move(s->value);
  out.text = std::move(text->value);
  std::size_t off = n->next;
  for (unsigned i = 0; i < n->value; ++i) {
    auto bin = rd_str32(p, off);
    if (!bin) return false;
    // A canvas this build cannot read is left out; the rest still arrive.
    if (auto cv = Panel_ipc::decode_canvas_bin(bin->value)) out.canvases.push_back(std::move(*cv));
    // Advances by the length of the enclosing string, not by what the canvas decoder made of it,
    // which is why an unreadable canvas can be skipped without losing the place of the next.
    off = bin->next;
  }
  // A reply that ends here is complete: the span then stays unset and node_waits becomes false.
  // The span is set only when both its ends are present, and a wait of 0 counts the same as none.
  auto start = rd_i64(p, off);
  auto end = start ? rd_i64(p, start->next) : std::nullopt;
  if (end) out.span = Mux::Output_span{start->value, end->value};
  auto wait = end ? rd_u32(p, end->next) : std::nullopt;
  into.node_waits = wait && wait->value > 0;
  return true;
}

}  // namespace

Call_result<Job_output_read> mux_read_job_output(NodeClient& c, std::uint32_t job_id, std::uint32_t max_bytes,
                                                std::optional<std::int64_t> from) {
  Follow_reply out;
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_job_ctl), 6, "mux_read_job_output",
                    Mux_read_job_output_req{job_id, max_bytes, from}.encode(),
                    [&](std::string_view p) { return read_job_output_reply(p, out); });
  if (!r) return std::unexpected(r.error());
  // Only the read itself is passed on; whether the node can hold a read back matters just to
  // mux_follow_job_output.
  return std::move(out.read);
}

// The same request as mux_read_job_output with a wait and the follower's key added, so it shares
// the decoder and the name used in errors. It is still held to the client's fast timeout, so
// wait_ms has to stay below that or the call fails before the node answers. When node_waits is
// false, the caller has to pace its own reads.
Call_result<Follow_reply> mux_follow_job_output(NodeClient& c, std::uint32_t job_id, std::uint32_t max_bytes,
                                               std::int64_t from, std::uint32_t wait_ms, std::uint64_t follower) {
  Follow_reply out;
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_job_ctl), 6, "mux_read_job_output",
                    Mux_read_job_output_req{job_id, max_bytes, from, wait_ms, follower}.encode(),
                    [&](std::string_view p) { return read_job_output_reply(p, out); });
  if (!r) return std::unexpected(r.error());
  return out;
}

Call_result<std::uint32_t> mux_signal_panel_jobs(NodeClient& c, std::uint32_t panel_id, std::uint8_t code) {
  std::uint32_t n = 0;
  auto r = call_rpc(c, false, rep(NodeOpcode::mux_job_ctl), 6, "mux_signal_panel_jobs",
                    Mux_signal_req{MuxJobCtlOp::mux_signal_panel_jobs, panel_id, code}.encode(), [&](std::string_view p) {
                      // The count follows the two leading bytes, at 2 to 5, hence the minimum of
                      // 6.
                      n = get_u32_int(p, 2);
                      return true;
                    });
  if (!r) return std::unexpected(r.error());
  return n;
}

Call_result<void> mux_reset_session(NodeClient& c) {
  return job_ctl(c, "mux_reset_session", job_ctl_req(MuxJobCtlOp::mux_reset_session));
}
// If the link goes down before the reply arrives, the result is a lost link, so a failure here
// does not show that the shutdown was not carried out.
Call_result<void> mux_shutdown(NodeClient& c) {
  return job_ctl(c, "mux_shutdown", job_ctl_req(MuxJobCtlOp::mux_shutdown));
}

}  // namespace Node_rpc
