/*
 * Compares a digest of the local system scripts with what a node holds and sends the whole set
 * only when the node answers that it differs. Each exchange encodes a Sync_sys_janet_req and reads
 * back a flag and a count, either through a NodeClient or on a bare NodeLink, and both routes
 * follow the same two steps: probe, then full set. The background variant runs those steps in a
 * task and returns a wrapped link whose requests and close wait on that task's shared future where
 * order matters.
 */
#include "mox_node_srv/node_rpc/sys_sync.hpp"

#include "mox_node_srv/node_rpc/messages.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_proto/wire.hpp"

namespace Node_rpc {

namespace {

constexpr std::size_t sync_reply_min = 4;  // reply byte, in-sync flag, u16 count

struct Sync_answer {
  bool in_sync = false;
  int count = 0;
};

// The payload handed to the callback still starts with the reply byte, so the flag is read at
// offset 1 and the count after it. Returning false from the callback marks a reply that is too
// short.
Call_result<Sync_answer> send_sync(NodeClient& c, const Sync_sys_janet_req& r) {
  Sync_answer a;
  auto done = call_rpc(c, true, reply_byte(NodeOpcode::sync_sys_janet), sync_reply_min, "sync_sys_janet", r.encode(),
                       [&a](std::string_view p) {
                         auto flag = Mox_proto::rd_u8(p, 1);
                         auto n = flag ? Mox_proto::rd_u16(p, flag->next) : std::nullopt;
                         if (!n) return false;
                         a.in_sync = flag->value != 0;
                         a.count = n->value;
                         return true;
                       });
  if (!done) return std::unexpected(done.error());
  return a;
}

// Requests the node answers without running a system script.
bool runs_no_script(std::string_view request) {
  // An empty request has no opcode to judge, so it is held back like one that may run a script.
  if (request.empty()) return false;
  switch (static_cast<NodeOpcode>(static_cast<std::uint8_t>(request[0]))) {
    case NodeOpcode::list_dir:
    case NodeOpcode::read_file:
    case NodeOpcode::put_file:
    case NodeOpcode::telemetry:
    case NodeOpcode::poll_sysmon:
    case NodeOpcode::signal_process:
    case NodeOpcode::exec:
    case NodeOpcode::vfs_rpc:
    case NodeOpcode::sync_sys_janet:
    case NodeOpcode::quic_fast_lane:
    case NodeOpcode::mux_daemon_info: return true;
    // An opcode not listed above waits for the sync, so a new one is merely delayed until it is
    // added here.
    default: return false;
  }
}

// The reply read the same way on a bare link as through a client.
Call_result<Sync_answer> parse_69(std::string_view reply) {
  // The error reply is tested first because it carries a different leading byte and may be shorter
  // than sync_reply_min; an undecodable one falls back to the generic message.
  if (!reply.empty() && std::uint8_t(reply[0]) == byte_error)
    return std::unexpected(Remote_error{decode_err(reply).value_or(std::string(msg_remote_error))});
  if (reply.empty() || std::uint8_t(reply[0]) != reply_byte(NodeOpcode::sync_sys_janet))
    return std::unexpected(Remote_error{"bad sync_sys_janet reply"});
  auto flag = reply.size() >= sync_reply_min ? Mox_proto::rd_u8(reply, 1) : std::nullopt;
  auto n = flag ? Mox_proto::rd_u16(reply, flag->next) : std::nullopt;
  if (!n) return std::unexpected(Remote_error{"truncated sync_sys_janet reply"});
  return Sync_answer{flag->value != 0, n->value};
}

// Turns exceptions from the link into a lost-connection error, so callers handle failure only
// through Call_result.
Call_result<Sync_answer> send_sync_conn(NodeLink& link, int timeout_ms, const Sync_sys_janet_req& r) {
  try {
    return parse_69(link.send_and_recv(nullptr, timeout_ms, r.encode()));
  } catch (const std::exception&) {
    return std::unexpected(Remote_error{std::string(msg_lost)});
  }
}

}  // namespace

Sys_sync_set local_sys_sync_set(const std::optional<std::string>& root) {
  Sys_sync_set set{Sys_scripts::load_all_sync_entries(root), {}};
  set.digest = Sys_scripts::manifest_hash(set.entries);
  return set;
}

Call_result<int> sync_sys_janet_conn(const std::optional<std::string>& root, int timeout_ms, NodeLink& link) {
  return sync_sys_janet_conn(local_sys_sync_set(root), timeout_ms, link);
}

// The node's answer concerns this digest, so the same set has to be passed on to
// sync_sys_janet_beside together with the pending probe.
std::string sync_probe_request(const Sys_sync_set& set) { return Sync_sys_janet_req{set.digest, 0, {}}.encode(); }

namespace {

// The rest of a sync once the probe's answer is in.
Call_result<int> sync_after_probe(const Sys_sync_set& set, int timeout_ms, NodeLink& link,
                                  const Call_result<Sync_answer>& probe) {
  if (!probe) return std::unexpected(probe.error());
  // A matching digest ends the sync after one round trip, with 0 scripts written.
  if (probe->in_sync) return 0;
  Sync_sys_janet_req full{set.digest, 1, {}};
  for (const auto& [path, text] : set.entries) full.entries.push_back({path, text});
  auto sent = send_sync_conn(link, timeout_ms, full);
  if (!sent) return std::unexpected(sent.error());
  return sent->count;
}

}  // namespace

Call_result<int> sync_sys_janet_conn(const Sys_sync_set& set, int timeout_ms, NodeLink& link) {
  return sync_after_probe(set, timeout_ms, link, send_sync_conn(link, timeout_ms, Sync_sys_janet_req{set.digest, 0, {}}));
}

Link_ptr sync_sys_janet_beside(std::shared_future<Sys_sync_set> set, int timeout_ms, Link_ptr link,
                               std::optional<Sent_ahead> probe) {
  // Without a thread to spare, the sync runs when something first waits for it.
  constexpr auto policy = std::launch::async | std::launch::deferred;
  // Waiting on set happens inside the task, so the caller is not held up while the local scripts
  // are still being read.
  std::shared_future<void> done = std::async(policy, [set, timeout_ms, link, probe = std::move(probe)] {
                                    if (!probe) {
                                      (void)sync_sys_janet_conn(set.get(), timeout_ms, *link);
                                      return;
                                    }
                                    // Starts out as a failure: if reading the reply throws,
                                    // sync_after_probe sees an error and sends nothing more.
                                    Call_result<Sync_answer> answer = std::unexpected(Remote_error{std::string(msg_lost)});
                                    try {
                                      answer = parse_69(probe->reply(timeout_ms));
                                    } catch (const std::exception&) {
                                    }
                                    (void)sync_after_probe(set.get(), timeout_ms, *link, answer);
                                  }).share();
  // The copy keeps the link's other members, while both lambdas hold the original link and so keep
  // it alive.
  auto out = std::make_shared<NodeLink>(*link);
  out->send_and_recv = [link, done](const Push_fn* on_push, std::optional<int> timeout, std::string_view request) {
    // Uses wait() and not get(), so a failed sync delays the request but never makes it fail.
    if (!runs_no_script(request)) done.wait();
    return link->send_and_recv(on_push, timeout, request);
  };
  out->close = [link, done] {
    // The task may still be using the link, so closing comes only after it has finished.
    done.wait();
    link->close();
  };
  return out;
}

Call_result<int> sync_sys_janet(NodeClient& c, const std::optional<std::string>& root) {
  const auto entries = Sys_scripts::load_all_sync_entries(root);
  const auto digest = Sys_scripts::manifest_hash(entries);
  auto probe = send_sync(c, Sync_sys_janet_req{digest, 0, {}});
  if (!probe) return std::unexpected(probe.error());
  if (probe->in_sync) return 0;
  Sync_sys_janet_req full{digest, 1, {}};
  for (const auto& [path, text] : entries) full.entries.push_back({path, text});
  auto sent = send_sync(c, full);
  if (!sent) return std::unexpected(sent.error());
  return sent->count;
}

}  // namespace Node_rpc
