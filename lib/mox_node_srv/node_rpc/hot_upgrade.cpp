#include "mox_node_srv/node_rpc/hot_upgrade.hpp"

#include <chrono>
#include <format>
#include <thread>

#include "mox_node_srv/node_rpc/messages.hpp"
#include "mox_node_srv/node_rpc/sys_sync.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Node_rpc {

namespace {

using Srv_common::pause_ms;
using Srv_common::steady_now;

Remote_error error(std::string text) { return Remote_error{std::move(text)}; }

// The old process answered again: same build and same executable as before the request.
bool same_process_image(const Mux::MuxDaemonInfo& a, const Mux::MuxDaemonInfo& b) {
  return a.build_id == b.build_id && a.self_exe == b.self_exe && a.pid == b.pid;
}

}  // namespace

Call_result<std::string> send_fast(NodeClient& c, std::string_view request) {
  try {
    auto link = c.ensure_live_primary();
    return link->send_and_recv(&c.push_handler(), c.fast_timeout_ms(), request);
  } catch (const Lost_link&) {
    return std::unexpected(error(std::string(msg_lost)));
  }
}

Call_result<Mux::MuxDaemonInfo> mux_hot_upgrade(NodeClient& c, const std::optional<std::string>& target) {
  auto old = mux_daemon_info_on_conn(*c.ensure_live_primary(), c.fast_timeout_ms());
  if (!old) return std::unexpected(old.error());
  if (!old->can_hot_exec) return std::unexpected(error(std::string(msg_not_hot_upgradable)));

  std::string exe;
  std::optional<std::string> expected_build;
  const std::string trimmed = target ? std::string(mox_workspace::trim(*target)) : std::string();
  if (!trimmed.empty()) {
    exe = trimmed;
  } else if (auto staged = c.staged_bundle_for(old->os, old->arch)) {
    expected_build = staged->first;
    exe = staged->second;
  } else {
    return std::unexpected(error(std::string(msg_no_staged_bundle)));
  }

  // A fast lane's connection is served beside the daemon's own connections and cannot hand the
  // daemon over; the link beneath it is one of them.
  Link_ptr primary = c.ensure_live_primary();
  const Link_ptr& under = primary->beneath;
  Link_ptr via = under && under->send_and_recv && !(under->is_closed && under->is_closed()) ? under : primary;
  std::string reply;
  try {
    reply = via->send_and_recv(&c.push_handler(), c.fast_timeout_ms(), Mux_hot_upgrade_req{exe}.encode());
  } catch (const Lost_link&) {
    return std::unexpected(error(std::string(msg_lost_triggering)));
  }
  if (!reply.empty() && std::uint8_t(reply[0]) == byte_error)
    return std::unexpected(error(decode_err(reply).value_or(std::string(msg_remote_error))));
  if (reply.empty() || std::uint8_t(reply[0]) != reply_byte(NodeOpcode::mux_hot_upgrade))
    return std::unexpected(error(std::string(msg_bad_hot_upgrade_reply)));

  c.close();
  const double deadline = steady_now() + hot_upgrade_reconnect_window_s;
  pause_ms(hot_upgrade_first_pause_ms);
  // A new process is told apart from the old one by its build (when the staged bundle names the
  // build to expect) or by its image. An old process answering is waited past until the deadline;
  // its answer when the deadline has passed meanwhile is the one returned, and the caller sees the
  // old build in it.
  const bool build_changes = expected_build && *expected_build != old->build_id;
  std::string last = "reconnecting";
  for (;;) {
    if (steady_now() >= deadline) return std::unexpected(error(std::string(msg_reconnect_timeout) + last));
    auto fresh = c.dial_fresh();
    if (!fresh) return std::unexpected(error(std::string(msg_no_redialer)));
    if (!*fresh) {
      last = fresh->error();
      pause_ms(hot_upgrade_retry_pause_ms);
      continue;
    }
    Link_ptr link = **fresh;
    auto info = mux_daemon_info_on_conn(*link, default_fast_timeout_ms);
    if (!info) {
      if (link->close) link->close();
      last = info.error().text;
      pause_ms(hot_upgrade_retry_pause_ms);
      continue;
    }
    const bool old_one = build_changes ? info->build_id == old->build_id
                                       : (!expected_build && same_process_image(*info, *old) && exe != old->self_exe);
    if (old_one && steady_now() < deadline) {
      if (link->close) link->close();
      last = std::format("{}: {}{}, build {}) still answers: its hand-off did not take place", msg_waiting_handoff,
                         msg_handoff_not_taken, info->pid, info->build_id);
      pause_ms(hot_upgrade_retry_pause_ms);
      continue;
    }
    c.install_link(link);
    // The new process starts with the scripts it was built with: the client's own go over again.
    (void)sync_sys_janet_conn(std::nullopt, sys_sync_timeout_ms, *link);
    return std::move(*info);
  }
}

}  // namespace Node_rpc
