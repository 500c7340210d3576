#include "mox_node_srv/commands/host_words.hpp"

#include <algorithm>
#include <chrono>
#include <format>
#include <thread>
#include <vector>

#include "mox_node_srv/commands/job_logs.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/node_rpc/hot_upgrade.hpp"
#include "mox_node_srv/node_rpc/link_token.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/secret_file.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Daemon_apps {

namespace {

using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;
namespace Ie = Daemon_core::InternalEvent;

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

Daemon_types::Remote_transport* remote_of(HostContext& ctx) {
  return const_cast<Daemon_types::Remote_transport*>(std::get_if<Daemon_types::Remote_transport>(&ctx.transport));
}

// The node client behind a host, when its link has one.
Daemon_types::Client_link* client_link_of(const std::shared_ptr<Daemon_types::Node_link>& link) {
  return dynamic_cast<Daemon_types::Client_link*>(link.get());
}

std::string shown(std::string_view endpoint) { return Node_rpc::endpoint_without_token(endpoint); }

void erase_connecting(DaemonCore& core, std::string_view alias) {
  std::erase(core.connecting_aliases, std::string(alias));
}

// Holds the worker's periodic jobs (multiplexer polls, UI exchanges, panel syncs, disk watches)
// off a link for as long as it lives, waiting a bounded time for one already running: a daemon
// handing over must see no other request in flight.
class Quiet_link {
 public:
  explicit Quiet_link(Daemon_types::Worker_ptr w) : w_(std::move(w)) {
    if (!w_) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(quiet_wait_s);
    for (auto* f : flags()) {
      for (;;) {
        bool expected = false;
        if (f->compare_exchange_strong(expected, true)) {
          held_.push_back(f);
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(teardown_poll_s));
      }
    }
  }
  ~Quiet_link() {
    for (auto* f : held_) f->store(false);
  }
  Quiet_link(const Quiet_link&) = delete;
  Quiet_link& operator=(const Quiet_link&) = delete;

 private:
  std::vector<std::atomic<bool>*> flags() {
    return {&w_->mux_poll_busy, &w_->ui_pump_busy, &w_->panel_sync_busy, &w_->disk_watch_busy, &w_->info_refresh_busy};
  }
  Daemon_types::Worker_ptr w_;
  std::vector<std::atomic<bool>*> held_;
};

}  // namespace

Alias_endpoint parse_alias_and_endpoint(std::string_view text) {
  auto s = trim(text);
  if (s.size() >= 8 && ascii_lower(s.substr(0, 8)) == "connect ") s = trim(s.substr(8));
  auto i = s.find('=');
  if (i != std::string_view::npos && i > 0) {
    auto name = s.substr(0, i);
    if (name.find(':') == std::string_view::npos && name.find('/') == std::string_view::npos)
      return {Workspace_cfg::sanitize_host_alias(name), std::string(trim(s.substr(i + 1)))};
  }
  return {std::nullopt, std::string(s)};
}

std::string normalize_connect_endpoint(std::string_view text) {
  auto s = trim(text);
  auto lower = ascii_lower(s);
  if (s.empty() || s == endpoint_placeholder || Node_rpc::is_ssh_endpoint(s) || Node_rpc::is_quic_endpoint(s) ||
      lower.starts_with("tcp://") || lower == "localhost" || s == "127.0.0.1" || s == "[::1]")
    return std::string(s);
  auto colon = s.rfind(':');
  auto bracket = s.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
      all_digits(s.substr(colon + 1)))
    return std::string(s);
  auto parsed = Node_rpc::parse_ssh_endpoint(std::nullopt, false, std::nullopt, s);
  return parsed ? Node_rpc::format_ssh_endpoint(*parsed) : std::string(s);
}

std::string replace_tag_leading_token(std::string_view tag, std::string_view token) {
  return mox_workspace::Kesti_text::replace_tag_path(tag, token);
}

void start_connect_host_async(DaemonApps& apps, const std::optional<std::string>& given_alias,
                              const std::optional<std::string>& open_after, std::string_view text,
                              std::function<void(const Host_ptr&)> then) {
  auto& core = apps.core;
  auto ep = normalize_connect_endpoint(text);
  if (ep.empty() || ep == endpoint_placeholder) {
    core.set_status(connect_usage);
    return;
  }
  for (auto& a : core.host_order) {
    auto ctx = core.get_host_opt(a);
    auto* rt = ctx ? remote_of(*ctx) : nullptr;
    // Compared as shown, so that the same node named with and without its token is one host.
    if (!rt || !rt->client || shown(rt->client->endpoint()) != shown(ep)) continue;
    core.set_status(std::format("already connected to @{} ({})", ctx->alias, shown(rt->client->endpoint())));
    if (open_after) core.open_dir_on([&apps] { apps.sync_panels_now(); }, ctx, false, std::nullopt, *open_after);
    if (then) then(ctx);
    return;
  }
  std::string alias;
  if (given_alias && !given_alias->empty()) {
    auto a = Workspace_cfg::sanitize_host_alias(*given_alias);
    if (!core.hosts.contains(a)) alias = a;
  }
  if (alias.empty())
    for (auto& h : core.load_settings().saved_hosts)
      if (shown(h.endpoint) == shown(ep) && !core.hosts.contains(h.alias)) {
        alias = h.alias;
        break;
      }
  if (alias.empty()) {
    auto taken = core.connecting_aliases;
    taken.insert(taken.end(), core.host_order.begin(), core.host_order.end());
    alias = Workspace_cfg::derive_host_alias(taken, ep);
  }
  if (then) core.waiting_for_host[alias].push_back(std::move(then));
  if (std::ranges::find(core.connecting_aliases, alias) != core.connecting_aliases.end()) {
    core.set_status(std::format("already connecting to @{}...", alias));
    return;
  }
  core.connecting_aliases.insert(core.connecting_aliases.begin(), alias);
  core.sync_host_snapshot();
  refresh_settings_panel_if_open(apps);
  core.set_status(std::format("connecting to @{} ({}) in background...", alias, shown(ep)));
  core.spawn_async([&core, alias, ep, open_after] {
    auto link = Node_client_link::connect(ep);
    if (link) core.enqueue_int(Ie::Host_connected{alias, ep, *link, {}, open_after});
    else core.enqueue_int(Ie::Host_connect_failed{alias, ep, link.error()});
  });
}

namespace {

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

// The endpoint as the settings keep it: a link's token goes to the 0600 link-token file of the
// user's private directory, where a later connection to the same node (and the node commands)
// find it, and never into the settings file.
std::string saved_endpoint(DaemonCore& core, std::string_view endpoint) {
  auto t = Srv_common::detail::trim(endpoint);
  if (Node_rpc::is_ssh_endpoint(t) || Node_rpc::endpoint_without_token(t) == t) return std::string(t);
  const bool quic = Node_rpc::is_quic_endpoint(t);
  auto ep = quic ? Node_rpc::parse_quic_endpoint(t) : Node_rpc::parse_tcp_endpoint(t);
  auto path = Node_rpc::link_token_path(quic, ep.host, ep.port);
  auto kept = path && ep.token ? Srv_common::write_secret_file(*path, *ep.token)
                               : std::expected<void, std::string>(std::unexpected(std::string("no private runtime directory")));
  if (!kept)
    core.report_error(std::nullopt, "Connect", std::nullopt,
                      std::format("the token of {} is not kept ({}): Connect with it again next time", shown(t), kept.error()));
  return shown(t);
}

}  // namespace

void on_host_connected(DaemonApps& apps, Ie::Host_connected& e) {
  auto& core = apps.core;
  erase_connecting(core, e.alias);
  auto waiting = std::exchange(core.waiting_for_host[e.alias], {});
  core.waiting_for_host.erase(e.alias);
  auto go_on = [&waiting](const Host_ptr& ctx) {
    for (auto& k : waiting) k(ctx);
  };
  if (core.hosts.contains(e.alias)) {
    // Connected meanwhile under the same alias (a profile load, a second word): keep that link.
    if (auto* c = client_link_of(e.client)) core.spawn_async([client = e.client, c] { c->client().close(); });
    core.sync_host_snapshot();
    refresh_settings_panel_if_open(apps);
    core.set_status(std::format("already connected to @{}", e.alias));
    if (auto ctx = core.get_host_opt(e.alias)) go_on(ctx);
    return;
  }
  auto* cl = client_link_of(e.client);
  auto bridge = std::make_shared<Daemon_types::Remote_bridge>();
  if (cl) bridge->badge = cl->client().badge();
  if (bridge->badge.empty()) bridge = nullptr;
  auto ctx = core.mount_remote_host(bridge, e.alias, shown(e.endpoint), true, e.client);

  // The node's desktop bridge learns of this desktop before its first program asks for a panel.
  using Ups = Mux_calls::Result<std::vector<Mux::MuxUiUp>>;
  core.run_host_hi<bool>({}, ctx, [link = e.client, bridge = remote_of(*ctx)->bridge] {
    auto* c = client_link_of(link);
    if (!c) return false;
    return Mux_calls::on_remote_event_loop<std::vector<Mux::MuxUiUp>>(bridge, [c]() -> Ups {
             auto r = Node_rpc::mux_exchange_ui_bridge(c->client(), {});
             if (!r) return std::unexpected(std::move(r.error().text));
             return std::move(*r);
           }).has_value();
  }, [](bool) {});
  core.refresh_host_daemon_cache([&apps] { refresh_settings_panel_if_open(apps); }, ctx);
  core.warm_agents_for_host_async([](std::vector<std::string>) {}, ctx);
  using Session = Mux_calls::Result<Mux::MuxSession>;
  ctx->mux_poll_held = true;
  core.run_host_hi<Session>({}, ctx, [ctx] { return Mux_calls::mux_get_session(*ctx); }, [&apps, ctx](Session s) {
    ctx->mux_poll_held = false;
    if (!s) return;
    // Events from before the connection are not replayed: the job logs open on the host are read
    // again instead, after the point the events start from.
    if (ctx->mux_rev == 0) ctx->mux_rev = s->rev;
    refresh_settings_panel_if_open(apps);
    refill_job_logs(apps, ctx, *s);
  });
  const auto saved = saved_endpoint(core, e.endpoint);
  Workspace_cfg::update(core.state.settings_path, [&](Workspace_cfg::WorkspaceSettings s) {
    return Workspace_cfg::upsert_saved_host(std::move(s), e.alias, saved);
  });
  refresh_settings_panel_if_open(apps);
  apps.apps_panel_refresh_hook();
  core.set_status(std::format("connected @{} → {}", e.alias, ctx->label));
  if (e.open_dir) core.open_dir_on([&apps] { apps.sync_panels_now(); }, ctx, false, std::nullopt, *e.open_dir);
  if (e.completion) e.completion();
  go_on(ctx);
}

void on_host_connect_failed(DaemonApps& apps, const Ie::Host_connect_failed& e) {
  auto& core = apps.core;
  erase_connecting(core, e.alias);
  // The words that waited for the host are not done; the failure below says why.
  core.waiting_for_host.erase(e.alias);
  core.sync_host_snapshot();
  refresh_settings_panel_if_open(apps);
  auto what = std::format("connect @{} ({})", e.alias, shown(e.endpoint));
  auto error = without_token(e.error, e.endpoint);
  core.report_error(std::nullopt, what, std::format("{} failed:\n{}", what, trim(error)),
                    std::format("{} failed: {}", what, Srv_common::first_nonempty_line(error)));
}

void close_host_ui_peers(HostContext& ctx) {
  // Each peer closes its channel before its connection as it goes.
  ctx.ui_peers.clear();
  ctx.ui_ups.clear();
  ctx.ui_downs.clear();
}

void teardown_host(DaemonApps& apps, bool background_close, const Host_ptr& ctx) {
  auto& core = apps.core;
  auto* rt = remote_of(*ctx);
  // Stopped before the client closes, so that no queued job starts on a closing link.
  core.retire_worker(ctx->worker);
  auto* cl = rt ? client_link_of(rt->client) : nullptr;
  if (!background_close && cl && ctx->worker && !cl->client().is_thread_safe()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(teardown_wait_s);
    while (ctx->worker->running.load() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::duration<double>(teardown_poll_s));
  }
  stop_host_janet_apps(apps, ctx, true);
  close_host_ui_peers(*ctx);
  if (!rt) return;
  if (rt->bridge) core.unregister_bridge(rt->bridge);
  if (!rt->owned || !cl) return;
  if (background_close) core.spawn_async([client = rt->client, cl] { cl->client().close(); });
  else cl->client().close();
}

void disconnect_host(DaemonApps& apps, std::string_view text) {
  auto& core = apps.core;
  auto name = ascii_lower(trim(text));
  if (name.starts_with('@')) name.erase(0, 1);
  if (name.empty() || name == "local") {
    core.set_status(local_always_active);
    return;
  }
  auto ctx = core.get_host_opt(name);
  if (!ctx) {
    core.report_error(std::nullopt, "Disconnect", std::nullopt, "host not connected: @" + name);
    return;
  }
  // Out of the snapshot before its link closes: a script whose call fails on the closing link
  // then sees the host gone, and does not reach for it again.
  core.hosts.erase(ctx->alias);
  std::erase(core.host_order, ctx->alias);
  if (core.primary_alias == ctx->alias) core.primary_alias = "local";
  core.sync_host_snapshot();
  teardown_host(apps, true, ctx);
  refresh_settings_panel_if_open(apps);
  apps.apps_panel_refresh_hook();
  core.set_status(std::format("disconnected @{} (saved in +Settings)", name));
}

void refresh_open_trees_for_host(DaemonApps& apps, std::function<void()> completion, std::string_view alias) {
  auto& core = apps.core;
  auto a = ascii_lower(alias);
  for (auto& s : core.list_panels())
    if (s.mode == Panel_ipc::PanelMode::Dir && core.resolve_snapshot_host(s).first == a) {
      core.call_sys_vm(std::move(completion), Daemon_core::DaemonCore::dir_vm_of(a), "dir", "refresh-host", {a});
      return;
    }
  if (completion) completion();
}

void upgrade_host_node(DaemonApps& apps, const Host_ptr& ctx, std::string_view target) {
  auto& core = apps.core;
  auto* rt = remote_of(*ctx);
  if (!rt) {
    core.set_status(upgrade_local_refused);
    return;
  }
  core.set_status(
      std::format("hot-upgrading @{} mox-node mux-daemon in-place (preserving running programs)...", ctx->alias));
  // The job holds its own reference to the link: it never reads the context's fields.
  using Info = Mux_calls::Result<Mux::MuxDaemonInfo>;
  std::optional<std::string> exe;
  if (!target.empty()) exe = std::string(target);
  core.run_host_hi<Info>(
      {}, ctx,
      [link = rt->client, bridge = rt->bridge, exe, worker = ctx->worker]() -> Info {
        auto* c = client_link_of(link);
        if (!c) return std::unexpected(std::string(Daemon_types::msg_remote_unavailable));
        Quiet_link quiet(worker);
        return Mux_calls::on_remote_event_loop<Mux::MuxDaemonInfo>(bridge, [c, &exe]() -> Info {
          auto r = Node_rpc::mux_hot_upgrade(c->client(), exe);
          if (!r) return std::unexpected(r.error().text);
          return *r;
        });
      },
      [&apps, ctx](Info r) {
        auto& core = apps.core;
        if (!r) {
          core.report_error(ctx->alias, "UpgradeNode @" + ctx->alias, std::nullopt, "UpgradeNode error: " + r.error());
          return;
        }
        ctx->mux_build_id = r->build_id;
        ctx->mux_running_jobs = static_cast<int>(r->running_jobs);
        core.sync_host_snapshot();
        apps.refresh_mux_panel_if_open(*ctx);
        refresh_settings_panel_if_open(apps);
        core.set_status(std::format("hot-upgraded @{} in-place → build {} (pid {}, {} running program(s) preserved)",
                                    ctx->alias, r->build_id, r->pid, r->running_jobs));
      });
}

}  // namespace Daemon_apps
