/*
 * Finds, calls, polls, reloads and stops the Janet apps of each host. An app runs either in a
 * local session or in a remote VM, and nearly every function branches on that: a session answers
 * from its own cached state, a remote app from fields kept in its record. Both pollers go through
 * the dispatch and reload paths used for single apps, and rely on per-app or per-host busy marks
 * so that a slow answer does not pile up calls. Panels are tied to apps by id or title, which
 * decides both who manages a panel and which apps end when it closes.
 */
#include "mox_node_srv/commands/app_hooks.hpp"

#include <algorithm>
#include <format>

#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_apps {

namespace {
namespace Janet = Mox_native_core::Janet;
using Srv_common::first_nonempty_line;
using Srv_common::detail::trim;

// Collects the pointers up front, so callers do not iterate the core's own containers while they
// work. An alias with no entry or a null context is skipped.
std::vector<Host_ptr> hosts_in_order(DaemonCore& core) {
  std::vector<Host_ptr> out;
  for (auto& a : core.host_order)
    if (auto it = core.hosts.find(a); it != core.hosts.end() && it->second) out.push_back(it->second);
  return out;
}

// A copy for the same reason: the tick loop does not walk the map itself while it dispatches
// hooks.
std::vector<App_ptr> apps_of(const HostContext& ctx) {
  std::vector<App_ptr> out;
  for (auto& [k, app] : ctx.janet_apps) out.push_back(app);
  return out;
}

std::string hook_source(std::string_view hook, std::string_view key) { return std::format("janet {} ({})", hook, key); }
}  // namespace

// The first match wins, by host order and then by the order of the app map; nullopt means that no
// app manages the panel.
std::optional<Managing_app> find_managing_janet_app(DaemonApps& apps, const PanelSnapshot& snap) {
  auto [alias, path] = apps.core.resolve_snapshot_host(snap);
  auto own = path.empty() || path == "./" ? std::string(".") : app_key_of(path);
  for (auto& ctx : hosts_in_order(apps.core)) {
    for (auto& [key, app] : ctx->janet_apps) {
      // The panel that shows an app's own file is the editor of the app, never one it manages.
      if (ctx->alias == alias && key == own) continue;
      if (auto* s = app->session()) {
        auto managed = s->cached_managed_panels();
        // An id match is enough. Titles count only when nonempty, or else an untitled entry would
        // claim each untitled panel.
        bool hit = std::ranges::any_of(managed, [&](auto& m) {
          return m.first == snap.panel_id || (!m.second.empty() && m.second == snap.title);
        });
        if (hit) return Managing_app{ctx, app, s->hook_mask()};
        continue;
      }
      // A remote app keeps titles but no panel ids. A title equal to the bare path also matches,
      // but only on the app's own host, since the same path may exist on another one.
      auto& r = *app->remote();
      bool hit = std::ranges::any_of(r.managed_titles, [&](auto& t) {
        return !t.empty() && (t == snap.title || (ctx->alias == alias && !path.empty() && t == path));
      });
      if (hit) return Managing_app{ctx, app, r.hook_mask};
    }
  }
  return std::nullopt;
}

// The remote branch handles the reply in its callback; the local one posts its results through the
// event gate. Failed ticks only set the status line, because they can recur every period, while
// other hooks report an error entry.
void dispatch_janet_hook(DaemonApps& apps, const Host_ptr& ctx, const App_ptr& app, std::string_view hook_name,
                         std::vector<std::string> args, Hook_options opts) {
  auto hook = std::string(hook_name);
  bool tick = hook == "on-tick";
  if (auto* remote = app->remote()) {
    if (tick) remote->tick_in_flight = true;
    // With state, the remote entry point is "@hook_state" and the hook name moves into the
    // arguments: "on-tick" with {} becomes "@hook_state" with {"on-tick"}.
    auto name = opts.pass_state ? std::string("@hook_state") : hook;
    if (opts.pass_state) args.insert(args.begin(), hook);
    call_remote_app_vm(
        apps, ctx, app->key, name, std::move(args), false,
        [&apps, ctx, app, hook, tick, quiet = opts.quiet](Remote_reply r) {
          auto& remote = *app->remote();
          // Cleared before the early returns below; otherwise one failed tick would leave the app
          // busy and end its ticking.
          if (tick) remote.tick_in_flight = false;
          if (remote.stopped) return;
          if (!r) {
            if (!tick)
              apps.core.report_error(ctx->alias, hook_source(hook, app->key), std::nullopt,
                                     std::format("janet {} error: {}", hook, r.error()));
            return;
          }
          auto text = parse_remote_vm_meta(remote, r->second);
          // The call itself succeeded here; a nonzero first value means the hook failed, and its
          // text supplies the message.
          if (r->first != 0) {
            auto message = std::format("janet {} error: {}", hook, first_nonempty_line(text));
            if (tick) apps.core.set_status(message);
            else apps.core.report_error(ctx->alias, hook_source(hook, app->key), text, message);
            return;
          }
          if (!quiet && !tick && !trim(text).empty()) apps.core.set_status(first_nonempty_line(text));
        },
        tick);
    return;
  }
  auto* s = app->session();
  // The callback captures the gate by value and leaves core changes to the posted events.
  s->call_hook_async(
      hook, args,
      [gate = apps.core.int_gate, &apps, ctx, key = app->key, hook, tick, quiet = opts.quiet](
          const Janet::HookAnswer& answer, const Mox_native_core::ManagedPanels&, int) {
        auto* called = std::get_if<Janet::Called>(&answer);
        if (!called) return;
        auto& r = called->result;
        if (r.ok) {
          if (quiet || tick || trim(r.stdout).empty()) return;
          gate->post(Daemon_core::InternalEvent::Run{
              [&apps, line = first_nonempty_line(r.stdout)] { apps.core.set_status(line); }});
          return;
        }
        auto message = std::format("janet {} error: {}", hook, first_nonempty_line(r.stderr));
        gate->post(Daemon_core::InternalEvent::Run{[&apps, ctx, key, hook, tick, message, detail = r.stderr] {
          if (tick) apps.core.set_status(message);
          else apps.core.report_error(ctx->alias, hook_source(hook, key), detail, message);
        }});
      },
      opts.pass_state);
}

void poll_janet_apps_tick(DaemonApps& apps, double now) {
  for (auto& ctx : hosts_in_order(apps.core)) {
    for (auto& app : apps_of(*ctx)) {
      bool busy = false;
      int mask = 0;
      if (auto* s = app->session()) {
        busy = s->is_busy();
        mask = s->hook_mask();
      } else {
        auto& r = *app->remote();
        busy = r.stopped || r.tick_in_flight;
        mask = r.hook_mask;
      }
      // An app is skipped if its mask lacks the tick bit, it is busy, or its period has not
      // passed.
      if ((mask & hook_bit_on_tick) == 0 || busy || now - app->last_tick < tick_period_s) continue;
      // Set to now rather than advanced by one period, so a late poll causes one tick and no burst
      // of missed ones.
      app->last_tick = now;
      dispatch_janet_hook(apps, ctx, app, "on-tick", {}, {.pass_state = true, .quiet = true});
    }
  }
}

void apply_watched_janet_change(DaemonApps& apps, const Host_ptr& ctx, std::string_view path, std::string_view text) {
  auto it = ctx->janet_apps.find(path);
  if (it == ctx->janet_apps.end()) return;
  auto app = it->second;
  auto panel = apps.core.find_panel_by_host_path(ctx->alias, path);
  // Unsaved edits win over the file: the save that follows them reloads.
  if (panel && panel->dirty) return;
  // A dirty panel returned before this point with the stored digest untouched, so a later poll
  // still sees the change once the panel is clean.
  auto digest = digest_of_str(text);
  if (digest == app->digest) return;
  app->digest = digest;
  if (panel && panel->body != text) {
    // The new text may be shorter: a caret at 120 in a text of 80 bytes becomes 80.
    auto caret = std::clamp<std::int64_t>(panel->caret, 0, static_cast<std::int64_t>(text.size()));
    apps.core.rpc_set_body(panel->panel_id, std::string(text), false, caret);
  }
  reload_janet_app(apps, ctx, path, std::string(text), {});
}

void poll_janet_disk_watch(DaemonApps& apps) {
  using Found = std::vector<std::pair<std::string, std::string>>;
  for (auto& ctx : hosts_in_order(apps.core)) {
    if (ctx->janet_apps.empty()) continue;
    std::atomic<bool>* flag = nullptr;
    if (ctx->worker) {
      bool expected = false;
      // Claims the host's watch flag; if an earlier probe still holds it, this host waits for a
      // later poll.
      if (!ctx->worker->disk_watch_busy.compare_exchange_strong(expected, true)) continue;
      flag = &ctx->worker->disk_watch_busy;
    }
    // The job gets copied keys and so does not read the app map while it probes.
    std::vector<std::string> keys;
    for (auto& [k, app] : ctx->janet_apps) keys.push_back(k);
    apps.core.run_host_lo<Found>(
        [flag] {
          if (flag) flag->store(false);
        },
        ctx,
        [&core = apps.core, ctx, keys] {
          Found found;
          for (auto& k : keys) {
            auto probed = core.probe_kind_on(*ctx, k);
            // Anything but a file is left out, so a missing path neither reloads nor stops its
            // app.
            if (auto* f = std::get_if<Daemon_core::Probe::File>(&probed)) found.emplace_back(k, std::move(f->content));
          }
          return found;
        },
        [&apps, ctx](Found found) {
          for (auto& [path, text] : found) apply_watched_janet_change(apps, ctx, path, text);
        },
        flag);
  }
}

// Closing a panel stops an app that managed it, or whose own file it showed, unless other managed
// panels keep the app going.
void stop_apps_for_closed_panel(DaemonApps& apps, std::int64_t panel_id, std::string_view cached_path,
                                std::string_view host_alias, const std::vector<PanelSnapshot>& open) {
  auto path_part = apps.core.split_host_spec(cached_path).second;
  auto title_matches = [&](std::string_view t) {
    return !t.empty() && (t == cached_path || (!path_part.empty() && t == path_part));
  };
  bool janet_file = !path_part.empty() && Srv_common::is_janet_filename(path_part);
  auto own_key = janet_file ? app_key_of(path_part) : std::string();
  auto still_open = [&](const std::pair<int, std::string>& m) {
    return std::ranges::any_of(open, [&](auto& p) {
      return p.panel_id == m.first || (!m.second.empty() && p.title == m.second);
    });
  };
  for (auto& ctx : hosts_in_order(apps.core)) {
    std::vector<std::string> marked;
    for (auto& [key, app] : ctx->janet_apps) {
      bool own = janet_file && ctx->alias == host_alias && key == own_key;
      if (auto* s = app->session()) {
        auto managed = s->cached_managed_panels();
        bool hit = std::ranges::any_of(managed,
                                       [&](auto& m) { return m.first == panel_id || title_matches(m.second); });
        if (!hit && !own) continue;
        // The closed panel is excluded by id and title, in case the open list still holds it.
        bool other_open = std::ranges::any_of(managed, [&](auto& m) {
          return m.first != panel_id && !title_matches(m.second) && still_open(m);
        });
        if (!other_open) marked.push_back(key);
        continue;
      }
      auto& titles = app->remote()->managed_titles;
      auto before = titles.size();
      std::erase_if(titles, [&](auto& t) { return title_matches(t); });
      // With titles {a, b}, closing a leaves {b} and the app runs on; closing b then stops it. An
      // app that had no titles stops only when its own file closes.
      if ((titles.size() != before || own) && titles.empty()) marked.push_back(key);
    }
    // Stopping waits until the loop over the map is done, since it may remove entries.
    for (auto& key : marked) stop_janet_app(apps, ctx, key);
  }
}

}  // namespace Daemon_apps
