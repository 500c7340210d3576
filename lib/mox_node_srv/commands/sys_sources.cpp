/*
 * Routes a plumbed token to the first registered rule that matches it, and keeps the system Janet
 * scripts editable while their VMs run. A rule leads to a system VM, to an app file or to a panel;
 * the last two first resolve a host and go on in callbacks, so what they need is captured by
 * value. An app that is not running is probed, booted and then handed the token through its
 * on-plumb hook. Opening a script's source may first write its file, while saving one drops its
 * pristine mark, sends the scripts to the remote hosts and then reloads or restarts the VMs
 * concerned.
 */
#include "mox_node_srv/commands/sys_sources.hpp"

#include <format>

#include "mox_node_srv/commands/app_hooks.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"
#include "mox_node_srv/commands/file_words.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/commands/settings_token_gate.hpp"
#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/plumb_rules.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/node_rpc/sys_sync.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Daemon_apps {

namespace {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

constexpr int sys_file_mode = 0644;
constexpr std::string_view plumb_panel_tail = "  Clear  Del | ";

// Captures travel as one hook argument, so they are joined by tabs: "a" and "b" become "a\tb", and
// no captures give an empty string.
std::string joined_captures(const std::vector<std::string>& captures) {
  std::string out;
  for (auto& c : captures) out += (out.empty() ? "" : "\t") + c;
  return out;
}

// The app's path without its "@host:" prefix, and the host it names.
std::pair<std::optional<std::string>, std::string> host_and_path(DaemonCore& core, std::string_view spec) {
  // Trimming comes first so that a leading blank cannot hide the "@". Without a prefix the host is
  // nullopt, and the callers then resolve it against the alias of the panel the token came from.
  auto s = trim(spec);
  if (s.starts_with('@')) return core.split_host_spec(s);
  return {std::nullopt, std::string(s)};
}

void report_boot_error(DaemonApps& apps, const Host_ptr& ctx, const std::string& path, std::string_view error) {
  apps.core.report_error(ctx->alias, "plumb " + path, std::string(error),
                         "plumb app boot error: " + Srv_common::first_nonempty_line(error));
}

// Loads the app file's text into its (new) VM, then hands the token over.
void boot_app_and_plumb(DaemonApps& apps, const Host_ptr& ctx, const std::string& path, std::string text,
                        std::vector<std::string> args) {
  // Declared outside the try because the rest of the function needs it. If ensure_janet_app
  // throws, the error is reported and the token goes no further.
  App_ptr app;
  try {
    app = ensure_janet_app(apps, ctx, path);
  } catch (const std::exception& e) {
    apps.core.report_error(ctx->alias, "plumb " + path, std::nullopt, std::string("plumb auto-open error: ") + e.what());
    return;
  }
  // The digest is taken here because the remote branch below moves the text away.
  app->digest = digest_of_str(text);
  if (app->remote()) {
    // The hook is dispatched from the reply, so it runs after the new text has loaded. A failed
    // call and a non-zero code from the VM both end in a boot error. The metadata is parsed before
    // the code is tested, since parsing also yields the text that serves as the error message.
    call_remote_app_vm(apps, ctx, app->key, "@reload_tx", {std::move(text)}, false,
                       [&apps, ctx, app, path, args](Remote_reply r) {
                         if (!r) return report_boot_error(apps, ctx, path, r.error());
                         auto rest = parse_remote_vm_meta(*app->remote(), r->second);
                         if (r->first != 0) return report_boot_error(apps, ctx, path, rest);
                         dispatch_janet_hook(apps, ctx, app, "on-plumb", args);
                       });
    return;
  }
  // A pending reload holds the app weakly, so it does not keep a closed app alive. If the app is
  // gone when the result arrives, the hook is dropped silently.
  std::weak_ptr<Janet_app> weak = app;
  app->session()->reload_async(
      text,
      [&apps, gate = apps.core.int_gate, ctx, weak, path, args](const Mox_native_core::JanetEvalResult& r,
                                                               const Mox_native_core::ManagedPanels&, int) {
        // The result is posted through the gate instead of being handled in the reload callback,
        // because hooks and error reports belong on the daemon thread. It is copied into the
        // event, as the reference ends with the callback.
        gate->post(Daemon_core::InternalEvent::Run{[&apps, ctx, weak, path, args, r] {
          auto app = weak.lock();
          if (!app) return;
          if (!r.ok) return report_boot_error(apps, ctx, path, r.stderr);
          dispatch_janet_hook(apps, ctx, app, "on-plumb", args);
        }});
      },
      true, path);
}

// Hands the token to an app at once if it is already running on the resolved host; otherwise reads
// the app's file there and boots it first.
void plumb_to_app(DaemonApps& apps, const Daemon_core::Panel_context& cx, const std::string& app_spec,
                  std::vector<std::string> args) {
  auto [host, raw] = host_and_path(apps.core, app_spec);
  apps.with_resolved_host(cx.alias, host, [&apps, raw, app_spec, args](const Host_ptr& ctx) {
    auto path = apps.core.normalize_rel_for_host(*ctx, raw);
    // Running apps are keyed by the normalized path, so different spellings of one path have to
    // pass through the same normalization to find the same app.
    if (auto it = ctx->janet_apps.find(app_key_of(path)); it != ctx->janet_apps.end()) {
      dispatch_janet_hook(apps, ctx, it->second, "on-plumb", args);
      return;
    }
    // The first lambda probes the host's files and the second receives the result. The path and
    // arguments are copied because this function has returned by then.
    apps.core.run_host_hi<Daemon_core::ProbeResult>(
        {}, ctx, [&core = apps.core, ctx, path] { return core.probe_kind_on(*ctx, path); },
        [&apps, ctx, path, app_spec, args](Daemon_core::ProbeResult probed) {
          // A rule's app has to be a file: any other probe result, such as a directory, is
          // reported as not found.
          auto* file = std::get_if<Daemon_core::Probe::File>(&probed);
          if (!file) {
            apps.core.report_error(ctx->alias, "plumb", std::nullopt, "plumb rule app not found: " + app_spec);
            return;
          }
          boot_app_and_plumb(apps, ctx, path, std::move(file->content), args);
        });
  });
}

// Tries the narrowest target first: the app managing an open panel, then a VM managing it, then
// plain focus. With no such panel open, a "+" path gets a new panel and any other path is opened
// as a file or directory.
void plumb_to_panel(DaemonApps& apps, const Daemon_core::Panel_context& cx, const std::string& panel_spec,
                    const std::string& token, std::vector<std::string> args) {
  auto& core = apps.core;
  auto [host, path] = host_and_path(core, panel_spec);
  apps.with_resolved_host(cx.alias, host, [&apps, &core, cx, path, token, args](const Host_ptr& ctx) {
    if (auto p = core.find_panel_by_host_path(ctx->alias, path)) {
      // The mask tells which hooks the manager offers. One without on-plumb is passed over, so the
      // token can still reach a VM or at least bring the panel into focus.
      if (auto m = find_managing_janet_app(apps, *p); m && (m->mask & hook_bit_on_plumb) != 0) {
        dispatch_janet_hook(apps, m->ctx, m->app, "on-plumb", args);
        return;
      }
      if (apps.state.ctl)
        if (auto vm = Janet_ctl::find_managing_vm(*apps.state.ctl, p->panel_id, p->title);
            vm && (vm->second & hook_bit_on_plumb) != 0) {
          vm->first->call_hook_async("on-plumb", args);
          return;
        }
      (void)core.rpc(req::Focus_panel{p->panel_id});
      return;
    }
    // A "+" path is not looked up on disk: the new panel simply shows the token as its body.
    if (path.starts_with('+')) {
      auto r = core.rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "PANEL",
                                        Panel_ipc::PanelAccent::Cyan, Panel_ipc::PanelMode::Mono,
                                        core.format_host_path(ctx->alias, path) + std::string(plumb_panel_tail),
                                        token + "\n", true});
      // The new panel is bound to its host here, since the open request carries the alias only
      // inside the tag text. Nothing is bound if the request failed.
      if (auto* opened = r ? std::get_if<msg::Opened>(&*r) : nullptr) core.mark_panel_host(opened->panel_id, ctx->alias);
      return;
    }
    Daemon_core::Open_file_args a;
    a.done = [&apps] { apps.sync_panels_now(); };
    // The origin panel's directory is a sensible base only on its own host; on another host a
    // relative path starts from ".". Aliases are compared without regard to case.
    a.base = ascii_lower(ctx->alias) == ascii_lower(cx.alias) ? cx.cwd : std::string(".");
    a.path = path;
    core.open_file_or_dir_on(ctx, std::move(a));
  });
}

std::string program_names() {
  std::string out;
  for (auto& s : Sys_scripts::script_table()) out += (out.empty() ? "" : ", ") + std::string(s.name);
  return out;
}

bool is_program(std::string_view name) {
  for (auto& s : Sys_scripts::script_table())
    if (s.name == name) return true;
  return false;
}

}  // namespace

// Returns false when there is no control server, no matching rule, a refused settings token or a
// rule without a target, which leaves the token to the caller.
bool dispatch_registered_plumb_rules(DaemonApps& apps, std::optional<std::int64_t> origin_id, bool from_tag,
                                     std::string_view token) {
  auto* ctl = apps.state.ctl.get();
  if (!ctl) return false;
  auto& core = apps.core;
  std::optional<PanelSnapshot> origin;
  // Ids that are absent, zero or negative are not looked up. The title and badge are then empty,
  // but the id passed to the hook is still the caller's, or 0 if there was none.
  if (origin_id && *origin_id > 0) origin = core.get_panel(*origin_id);
  auto cx = core.context_of_snapshot(origin);
  auto title = origin ? origin->title : std::string();
  auto badge = origin ? origin->badge : std::string();
  auto id = origin ? origin->panel_id : origin_id.value_or(0);
  auto matches = Janet_ctl::match_plumb_rules(*ctl, title, badge, token);
  if (matches.empty()) return false;
  // Later matches are ignored, even if this rule turns out to have no target. The names refer into
  // the matches vector, which has to outlive their use.
  auto& [rule, matched, captures] = matches.front();
  // The order is what on-plumb handlers receive: token, "tag" or "body", rule name, action, panel
  // title, panel id, captures. Adding or moving an entry shifts the arguments for all of them.
  std::vector<std::string> args{std::string(token), from_tag ? "tag" : "body", rule.name, rule.action, title,
                                std::to_string(id), joined_captures(captures)};
  if (!rule.app.empty()) {
    // An app path that belongs to a system program goes to that program's shared VM, "__" plus its
    // name, instead of being booted as a user app. Only the path is tested, so a host prefix makes
    // no difference here.
    if (auto name = Sys_scripts::name_of_rel_path(host_and_path(core, rule.app).second)) {
      // The settings program runs workspace actions (connect, run a program, forget a host): a
      // token it may not take from that panel is looked up instead of run.
      if (*name == settings_program && !settings_token_admitted(apps, origin, from_tag, token)) return false;
      core.ensure_sys_vm(*ctl, "__" + *name, *name)->call_hook_async("on-plumb", args);
      return true;
    }
    plumb_to_app(apps, cx, rule.app, std::move(args));
    return true;
  }
  if (!rule.panel.empty()) {
    plumb_to_panel(apps, cx, rule.panel, std::string(token), std::move(args));
    return true;
  }
  return false;
}

void open_sys_source_panel(DaemonApps& apps, std::string_view raw_name) {
  auto& core = apps.core;
  auto name = Sys_scripts::normalize_name(raw_name);
  if (!is_program(name)) {
    core.set_status(std::string(sys_source_usage_prefix) + program_names());
    return;
  }
  auto rel = Sys_scripts::rel_path(name);
  auto file = core.state.root + "/" + rel;
  try {
    auto cur = Srv_common::read_file_full(file);
    // The file is written when it is missing, blank or still pristine, so a script the user has
    // changed is opened as it stands.
    if (!cur || trim(*cur).empty() || Sys_scripts::is_pristine_file(core.state.root, name, *cur)) {
      auto text = Sys_scripts::load(std::nullopt, std::nullopt, name);
      Srv_common::mkdir_p(file.substr(0, file.rfind('/')), 0700);
      // The pristine mark is set only after a successful write; otherwise it would vouch for text
      // that is not on disk.
      if (Srv_common::write_file_atomic(file, text, sys_file_mode))
        Sys_scripts::mark_pristine(core.state.root, name, text);
    }
  } catch (const std::exception&) {
    // The panel below shows whatever is there; a file that could not be written is no error here.
  }
  Daemon_core::Open_file_args a;
  a.path = rel;
  a.done = [&apps, name, rel] {
    apps.sync_panels_now();
    apps.core.set_status(std::format("opened Janet {} system panel → {}", name, rel));
  };
  core.open_file_or_dir_on(core.local_ctx, std::move(a));
}

void sync_sys_janet_to_remotes(DaemonApps& apps) {
  // Loops over a copy of the host list, so a change to the list during the loop cannot invalidate
  // the iteration.
  for (auto& alias : std::vector<std::string>(apps.core.host_order)) {
    auto ctx = apps.core.get_host_opt(alias);
    if (!ctx || ctx->is_local() || !std::holds_alternative<Daemon_types::Remote_transport>(ctx->transport)) continue;
    auto& rt = std::get<Daemon_types::Remote_transport>(ctx->transport);
    // A failed copy is not reported: the next Put or connection sends the scripts again.
    apps.core.run_host_lo<bool>(
        {}, ctx,
        [link = rt.client, bridge = rt.bridge, root = apps.state.root] {
          // The connection is tested when the job runs, not when it is queued, as the link may
          // have dropped in between. The captured link keeps the client alive for the job.
          auto* c = dynamic_cast<Daemon_types::Client_link*>(link.get());
          if (!c || !c->connected()) return false;
          return Mux_calls::on_remote_event_loop<int>(bridge, [c, &root]() -> Mux_calls::Result<int> {
                   auto n = Node_rpc::sync_sys_janet(c->client(), root);
                   if (!n) return std::unexpected(std::move(n.error().text));
                   return *n;
                 }).has_value();
        },
        [](bool) {});
  }
}

// Sends the scripts to the remotes for any name, but touches running VMs only for the names
// handled below. Other scripts get no reload and no status line.
void reload_sys_janet_after_put(DaemonApps& apps, Janet_ctl::JanetCtlServer& ctl, std::string_view name_in,
                                std::string_view rel_path, std::string_view display_path, std::string_view text,
                                bool quiet) {
  auto& core = apps.core;
  auto name = ascii_lower(trim(name_in));
  // Without this, the next opening of the source could take the saved text for an untouched copy
  // and overwrite it.
  Sys_scripts::clear_pristine(core.state.root, name);
  sync_sys_janet_to_remotes(apps);
  auto display = std::string(display_path);
  // Errors are posted to the daemon thread, so everything is captured by value. A quiet Put still
  // shows the error, but only as a status line.
  std::function<void(const std::string&)> on_error = [&apps, gate = core.int_gate, display, quiet](const std::string& e) {
    gate->post(Daemon_core::InternalEvent::Run{[&apps, display, quiet, e] {
      auto message = "janet sys reload error (live state preserved): " + Srv_common::first_nonempty_line(e);
      if (quiet) apps.core.set_status(message);
      else apps.core.report_error(std::nullopt, "janet sys " + display, e, message);
    }});
  };
  // The display path fills the first placeholder and the count the second, so each format string
  // has to keep that order.
  auto status = [&](std::string_view fmt, int n) {
    if (!quiet) core.set_status(std::vformat(fmt, std::make_format_args(display, n)));
  };
  // Saving a script such as "agent_x" reloads the agent VMs with the main agent script, loaded
  // from the root, because the saved text is only the part. "agent_models" is excluded and reloads
  // nothing.
  if (name == "agent" || (name.starts_with("agent_") && name != "agent_models")) {
    auto code = name == "agent" ? std::string(text) : Sys_scripts::load(std::nullopt, core.state.root, "agent");
    int n = Janet_ctl::reload_matching_vms(&on_error, ctl, "__agent_", Sys_scripts::rel_path("agent"), code);
    // The VMs now run new code, so the agent panels are asked to redraw their decks.
    for (auto& p : core.list_panels())
      if (p.badge == Daemon_core::agent_badge) core.call_agent_ui_vm(p.panel_id, "on-exec", {"AgentRefreshDeck", "", ""});
    status("Put → {} (hot-reloaded {} live +Agent VM(s) & synced remotes)", n);
  } else if (name == "dir") {
    int n = Janet_ctl::reload_matching_vms(&on_error, ctl, Daemon_core::dir_vm_prefix, rel_path, text);
    for (auto& alias : std::vector<std::string>(core.host_order))
      Daemon_events::File_words::refresh_open_trees_for_host(core, {}, alias);
    status("Put → {} (hot-reloaded {} Dir VM(s) & synced remotes)", n);
  } else if (name == "mux") {
    int n = Janet_ctl::reload_matching_vms(&on_error, ctl, Daemon_core::mux_vm_prefix, rel_path, text);
    for (auto& alias : std::vector<std::string>(core.host_order))
      if (auto ctx = core.get_host_opt(alias)) apps.refresh_mux_panel_if_open(*ctx);
    status("Put → {} (hot-reloaded {} +Mux VM(s) & synced remotes)", n);
  } else if (name == "settings") {
    int n = Janet_ctl::reload_matching_vms(&on_error, ctl, settings_vm, rel_path, text);
    refresh_settings_panel_if_open(apps);
    status("Put → {} (hot-reloaded +Settings [{} VM] & synced remotes)", n);
  } else if (name == "atop" || name == "game") {
    // Each running monitor or game is stopped and a new one, of the text just saved, attached to
    // its panel: a monitor on the panel's host with the filter its tag holds.
    int n = 0;
    for (auto& p : core.list_panels()) {
      // The badge alone does not single out the +Game panel, so its title is checked too.
      bool mine = name == "atop" ? p.badge == Daemon_events::badge_atop
                                 : p.badge == Daemon_events::badge_shm && p.title == "+Game";
      if (!mine) continue;
      auto vm = std::format("__{}_{}", name, p.panel_id);
      // The program is asked to stop before its VM is stopped, and both come before the attach
      // below, which starts a new one for the same panel. For atop on panel 12 the VM is
      // "__atop_12".
      Janet_ctl::push_vm_keyword(ctl, vm, "stop");
      Janet_ctl::stop_named_vm(ctl, vm);
      ++n;
      auto bound = core.panel_hosts.find(p.panel_id);
      auto ctx = core.get_host_opt(bound != core.panel_hosts.end() ? bound->second : std::string("local"));
      if (!ctx) ctx = core.local_ctx;
      if (name == "game") {
        attach_game_panel(apps, p.panel_id);
        continue;
      }
      // The filter is what follows the last "|" of the tag, less a leading "Filter" word: "Del |
      // Filter ssh" gives "Filter ssh" and then "ssh". A tag without a bar gives an empty filter.
      auto bar = p.tag.rfind('|');
      auto filter = std::string(trim(bar == std::string::npos ? std::string_view() : std::string_view(p.tag).substr(bar + 1)));
      if (filter.starts_with("Filter")) filter = std::string(trim(std::string_view(filter).substr(6)));
      attach_atop_on(apps, ctx, p.panel_id, filter);
    }
    status(name == "atop" ? "Put → {} (restarted {} live +Atop VM(s) & synced remotes)"
                          : "Put → {} (restarted {} live +Game VM(s) & synced remotes)",
           n);
  }
}

}  // namespace Daemon_apps
