#include "mox_node_srv/commands/host_events.hpp"

#include <algorithm>
#include <format>

#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_events::Host_events {

namespace {

using Daemon_core::Host_ptr;

// A short text could stand anywhere in an error message: only a token this long is cut out alone.
constexpr std::size_t bare_token_min = 8;

// The connector's error text may repeat the endpoint it was given: the token goes from it as it
// goes from the endpoint shown beside it.
std::string without_token(std::string text, std::string_view endpoint) {
  auto t = Srv_common::detail::trim(endpoint);
  if (Node_rpc::endpoint_without_token(t) == t) return text;
  auto scheme = t.find("://");
  auto from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto token = std::string(t.substr(from, t.find('@', from) - from));
  auto cut = [&text](const std::string& what) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  };
  cut(token + "@");
  if (token.size() >= bare_token_min) cut(token);
  return text;
}

void drop_connecting(Daemon_core::DaemonCore& core, const std::string& alias) {
  std::erase(core.connecting_aliases, alias);
}

}  // namespace

// The settings panel and the node's desktop bridge are not part of this build: the steps that
// refresh the one and prime the other have nothing to act on and are left out.
void host_connected(Daemon_apps::DaemonApps& apps, Daemon_core::InternalEvent::Host_connected& e) {
  auto& core = apps.core;
  drop_connecting(core, e.alias);
  auto ctx = core.mount_remote_host(nullptr, e.alias, Node_rpc::endpoint_without_token(e.endpoint), true, e.client);
  core.refresh_host_daemon_cache({}, ctx);
  core.warm_agents_for_host_async({}, ctx);
  core.run_host_hi<Mux_calls::Result<Mux::MuxSession>>(
      {}, ctx, [ctx] { return Mux_calls::mux_get_session(*ctx); },
      [ctx](Mux_calls::Result<Mux::MuxSession> r) {
        // Events from before the connection are not replayed.
        if (r && ctx->mux_rev == 0) ctx->mux_rev = r->rev;
      });
  core.save_settings(Workspace_cfg::upsert_saved_host(core.load_settings(), e.alias, e.endpoint));
  apps.apps_panel_refresh_hook();
  core.set_status(std::format("connected @{} → {}", e.alias, ctx->label));
  if (e.completion) e.completion();
}

void host_connect_failed(Daemon_apps::DaemonApps& apps, const Daemon_core::InternalEvent::Host_connect_failed& e) {
  auto& core = apps.core;
  drop_connecting(core, e.alias);
  core.sync_host_snapshot();
  auto shown = Node_rpc::endpoint_without_token(e.endpoint);
  auto source = std::format("connect @{} ({})", e.alias, shown);
  auto error = without_token(e.error, e.endpoint);
  core.report_error(std::nullopt, source, std::format("{} failed:\n{}", source, Srv_common::detail::trim(error)),
                    std::format("{} failed: {}", source, Srv_common::first_nonempty_line(error)));
}

}  // namespace Daemon_events::Host_events
