/*
 * Decides what a plumbed word does and cleans up after a closed panel. A word is offered in turn
 * to the registered rules, the Janet app or VM managing its panel, the built-in @-tokens, the job
 * numbers and the directory program; the first to take it ends the search. What is left is opened
 * as a file location, and if that is missing the word is looked up in the panel's own text.
 * Closing works from the panel's recorded path, badge and host, so these are read before their
 * records go, and the VMs, jobs and mirror entry tied to the panel follow.
 */
#include "mox_node_srv/commands/plumb.hpp"

#include <format>

#include "mox_node_srv/commands/apps_catalog.hpp"
#include "mox_node_srv/commands/course_docs.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_node_srv/commands/sys_sources.hpp"
#include "mox_node_srv/commands/app_hooks.hpp"
#include "mox_node_srv/commands/named_programs.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_workspace/address.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_buffer.hpp"

namespace Daemon_events::Plumb {

namespace {

namespace req = Panel_ipc::req;
using Daemon_core::Host_ptr;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

// Splits at the first colon, so later ones stay in the result: "@errors:a:b" gives "a:b", and a
// word without a colon gives an empty string.
std::string after_colon(std::string_view t) {
  auto c = t.find(':');
  return c == std::string_view::npos ? std::string() : std::string(t.substr(c + 1));
}

// The built-in @-tokens; false when the token is none of them.
bool builtin_token(DaemonCore& core, DaemonApps& apps, const Daemon_core::Panel_context& cx, const std::string& t,
                   const std::optional<PanelSnapshot>& panel) {
  // Tokens are matched in lower case, but `tail` cuts its argument from the original:
  // "@Open:Src/Main.ml" matches "@open:" and still yields "Src/Main.ml". The cut is sound because
  // ASCII lowering keeps the length.
  auto low = ascii_lower(t);
  auto is = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (low == w) return true;
    return false;
  };
  auto tail = [&](std::string_view prefix) { return t.substr(prefix.size()); };
  if (is({"@errors"}) || low.starts_with("@errors:")) {
    apps.open_errors_panel(true, cx.alias, after_colon(t));
    return true;
  }
  if (low.starts_with("@open:")) {
    auto [named, path] = core.split_host_spec(tail("@open:"));
    auto ctx = core.get_host_opt(named ? core.resolve_alias_token(*named) : cx.alias);
    // An unknown host still counts as handled; returning false would send the whole token on to be
    // tried as a file name.
    if (!ctx) {
      core.set_status("@open: unknown host @" + named.value_or(cx.alias));
      return true;
    }
    Daemon_core::Open_file_args a;
    a.done = [&apps] { apps.sync_panels_now(); };
    a.path = core.normalize_rel_for_host(*ctx, path);
    core.open_file_or_dir_on(ctx, std::move(a));
    return true;
  }
  if (is({"@keys", "@help"})) {
    Daemon_apps::open_keys_panel(apps);
    return true;
  }
  if (is({"@apps", "@catalog"})) {
    Daemon_apps::open_apps_panel(apps);
    return true;
  }
  if (is({"@learn", "@course"})) {
    Daemon_apps::open_learn_hub(apps);
    return true;
  }
  if (is({"@tracker"})) {
    Daemon_apps::play_bundled_game(apps, cx.alias, "tracker");
    return true;
  }
  if (low.starts_with("@lesson:")) {
    Daemon_apps::open_lesson_panel(apps, trim(tail("@lesson:")));
    return true;
  }
  if (low.starts_with("@play:")) {
    Daemon_apps::play_bundled_game(apps, cx.alias, tail("@play:"));
    return true;
  }
  if (low.starts_with("@code:")) {
    Daemon_apps::open_game_code(apps, tail("@code:"));
    return true;
  }
  // Matched without the colon so that the bare word works too: "@tutorial" passes an empty name,
  // "@tutorial:2" passes "2".
  if (low.starts_with("@tutorial")) {
    auto tt = std::string(trim(t));
    auto colon = tt.find(':');
    Daemon_apps::open_tutorial_panel(apps, colon == std::string::npos ? std::string() : tt.substr(colon + 1));
    return true;
  }
  if (is({"@settings"})) {
    Daemon_apps::ensure_settings_panel(apps);
    return true;
  }
  if (low.starts_with("@run:")) {
    // A right click never runs a command line: what would run as one opens, or is looked up.
    Daemon_apps::run_named_program_on(
        apps, cx.alias, ".", ".", tail("@run:"),
        [&core, &apps, t, panel](const Host_ptr& ctx, std::optional<std::string> found) {
          // Nothing was found to open, so the word is searched for in the panel. The token and
          // panel are held by value, since this callback may come after the event is over.
          if (!found) {
            fallback_look(core, t, panel);
            return;
          }
          Daemon_core::Open_file_args a;
          a.done = [&apps] { apps.sync_panels_now(); };
          a.path = *found;
          core.open_file_or_dir_on(ctx, std::move(a));
        });
    return true;
  }
  return false;
}

// Whether the tree panel is the directory program's (else the desktop draws the tree itself).
bool scripted_tree(DaemonCore& core) {
  return core.state.ctl && !Sys_scripts::load(std::nullopt, core.state.root, "dir").empty();
}

}  // namespace

// Opens the file a word names, with the address or the line and column it carries. A host in the
// word wins over the panel's own. An unknown host and a missing file both end in `fallback_look`.
void open_location(DaemonCore& core, DaemonApps& apps, const Daemon_core::Panel_context& cx, std::string_view token,
                   const std::optional<PanelSnapshot>& panel) {
  auto addr = Kesti_text::parse_path_addr(token);
  auto loc = Kesti_text::parse_path_loc(token);
  auto [named, path] = core.split_host_spec(addr.address ? addr.path : loc.path);
  auto alias = named ? core.resolve_alias_token(*named) : cx.alias;
  auto ctx = core.get_host_opt(alias);
  // Owns a copy of the token, because as `on_missing` it can run after the caller's text is gone.
  auto look = [&core, t = std::string(token), panel] { fallback_look(core, t, panel); };
  if (!ctx) {
    look();
    return;
  }
  Daemon_core::Open_file_args a;
  a.done = [&apps] { apps.sync_panels_now(); };
  a.on_missing = look;
  a.source = "Plumb";
  a.address = addr.address;
  // Plumbing a word that names no file must not create one; it leads to `on_missing` instead.
  a.create = false;
  // The panel's directory means something just on the panel's own host, so a path on another host
  // starts from ".". Aliases are compared without regard to case.
  a.base = ascii_lower(alias) == ascii_lower(cx.alias) ? cx.cwd : std::string(".");
  a.path = path;
  a.line = loc.line;
  a.col = loc.column;
  core.open_file_or_dir_on(ctx, std::move(a));
}

// Searches the panel's text for the word and selects the match. With no panel or no match it
// reports that in the status line and changes nothing.
void fallback_look(DaemonCore& core, std::string_view token, const std::optional<PanelSnapshot>& panel) {
  auto no_match = [&] { core.set_status("Look (no match): " + std::string(token)); };
  if (!panel) {
    no_match();
    return;
  }
  // The search runs on a buffer built from the snapshot, selection included; the panel itself
  // receives just the resulting span.
  auto b = mox_workspace::Kesti_text::of_string(panel->body);
  mox_workspace::Kesti_text::set_selection(b, panel->sel_lo, panel->sel_hi);
  auto r = mox_workspace::Kesti_text::look(b, token);
  if (!r) {
    no_match();
    return;
  }
  (void)core.rpc(req::Select_span{panel->panel_id, r->first, r->second});
  auto line = mox_workspace::Kesti_text::pos_to_line_col(panel->body, r->first).first + 1;
  core.set_status(std::format("Look → {} (line {})", token, line));
}

void handle_plumb(DaemonCore& core, DaemonApps& apps, const Panel_ipc::msg::Plumb_event& e) {
  auto t = std::string(trim(e.token));
  if (t.empty()) return;
  std::optional<PanelSnapshot> panel;
  // An absent, zero or negative id leaves `panel` empty, and the steps below that need a panel are
  // then passed over.
  if (e.panel_id && *e.panel_id > 0) panel = core.get_panel(*e.panel_id);
  auto cx = core.context_of_snapshot(panel);
  if (Daemon_apps::dispatch_registered_plumb_rules(apps, e.panel_id, e.from_tag, t)) return;
  // Reads `panel` without a test, so it may be called just where a panel is known to exist.
  auto hook_args = [&] {
    return std::vector<std::string>{t, e.from_tag ? "tag" : "body", "", "", panel->title,
                                    std::to_string(panel->panel_id), ""};
  };
  if (panel)
    if (auto m = Daemon_apps::find_managing_janet_app(apps, *panel); m && (m->mask & Daemon_apps::hook_bit_on_plumb)) {
      // Asking for the hook is enough to own the word: nothing comes back from the app that would
      // let the later steps run.
      Daemon_apps::dispatch_janet_hook(apps, m->ctx, m->app, "on-plumb", hook_args());
      return;
    }
  if (panel && core.state.ctl)
    if (auto vm = Janet_ctl::find_managing_vm(*core.state.ctl, panel->panel_id, panel->title);
        vm && (vm->second & hook_on_plumb) != 0) {
      vm->first->call_hook_async("on-plumb", hook_args());
      return;
    }
  if (builtin_token(core, apps, cx, t, panel)) return;
  // "#12" opens the logs of job 12 on the panel's host. A lone "#" or "#abc" is no number and goes
  // on to the steps below.
  if (t.size() > 1 && t.front() == '#')
    if (auto job = Daemon_apps::parse_int_literal(std::string_view(t).substr(1))) {
      apps.with_resolved_host(cx.alias, std::nullopt, [&apps, id = *job](const Host_ptr& ctx) {
        apps.open_job_logs_panel_on(ctx, id);
      });
      return;
    }
  // Words in the body of a directory panel belong to the directory program; words in its tag go on
  // and are opened as locations.
  if (panel && !e.from_tag && panel->mode == Panel_ipc::PanelMode::Dir && scripted_tree(core)) {
    auto host = core.get_dir_mirror(*panel).host;
    core.call_sys_vm([&apps] { apps.sync_panels_now(); }, DaemonCore::dir_vm_of(host), "dir", "on-panel-plumb",
                     {std::to_string(panel->panel_id), t, "0"});
    return;
  }
  // An address without a file, such as ":42", refers to the panel's own text, so no file is looked
  // for.
  if (t.front() == ':') {
    fallback_look(core, t, panel);
    return;
  }
  open_location(core, apps, cx, t, panel);
}

// Drops what the daemon holds for a closed panel and stops what ran for it. The order matters:
// path, badge, host and the node's id of the panel are each used to find things to stop, so they
// must be read before their entries are erased.
void handle_closed(DaemonCore& core, DaemonApps& apps, const Panel_ipc::msg::Closed_event& e) {
  auto id = e.panel_id;
  std::pair<std::string, std::string> meta;
  if (auto it = core.panel_meta.find(id); it != core.panel_meta.end()) {
    meta = it->second;
    core.panel_meta.erase(it);
  }
  bool mirrored_tree = false;
  {
    std::lock_guard lk(core.snapshot_lock);
    // The erase count tells whether the panel was a mirrored tree, which is needed below to notify
    // the directory program.
    mirrored_tree = core.dir_mirrors.erase(id) > 0;
  }
  core.busy_panels.erase(id);
  core.agent_providers.erase(id);
  core.panel_layout.erase(id);
  core.panel_outputs.erase(id);
  core.cell_run_counts.erase(id);
  core.truncated_bodies.erase(id);
  core.disk_reads.erase(id);
  core.gone_job_logs.erase(id);
  // Its Janet cells run on threads of their own, in VMs of their own, which nothing else would end.
  apps.drop_cells_run(id);
  (void)core.interrupt_janet_cells(id);

  auto* ctl = core.state.ctl.get();
  // The VM names carry the panel's id, for instance "__agent_7" and "__game_7" for panel 7. The
  // format is chosen at run time, hence `vformat`.
  if (ctl)
    for (auto fmt : {"__agent_{}", "__agent_ui_{}", "__atop_{}", "__game_{}"})
      Janet_ctl::stop_named_vm(*ctl, std::vformat(fmt, std::make_format_args(id)));

  // A panel with no recorded host is treated as one of the primary host.
  std::string host = core.primary_alias;
  if (auto it = core.panel_hosts.find(id); it != core.panel_hosts.end()) {
    host = it->second;
    core.panel_hosts.erase(it);
  }
  auto ctx = core.get_host_opt(host);
  auto& [path, badge] = meta;
  // These VMs on a node are named by the desktop's id of the panel, unlike the agent's below.
  if (ctx && !ctx->is_local() && (badge == Daemon_apps::shm_badge || badge == Daemon_apps::atop_badge))
    Daemon_apps::stop_remote_vm(
        apps, ctx, badge == Daemon_apps::shm_badge ? std::format("__game_{}", id) : std::format("__atop_{}", id));
  // A node's agent panel runs its turns in a VM of the node, named by the node's id of the panel:
  // it ends with the panel, and with it the agents and processes it started there.
  if (ctx && !ctx->is_local() && badge == Daemon_core::agent_badge)
    if (auto it = ctx->local_to_remote.find(id); it != ctx->local_to_remote.end())
      Daemon_apps::stop_remote_vm(apps, ctx, std::format("__agent_{}", it->second));
  if ((badge == "TREE" || mirrored_tree) && ctx && scripted_tree(core))
    core.call_sys_vm({}, DaemonCore::dir_vm_of(host), "dir", "on-panel-closed", {std::to_string(id)});
  if (ctl) {
    // The closing panel is left out by id, in case the list still holds it; otherwise it would
    // count as open and could keep its own VMs alive.
    std::vector<std::int64_t> open_ids;
    for (auto& p : core.list_panels())
      if (p.panel_id != id) open_ids.push_back(p.panel_id);
    Janet_ctl::stop_custom_vms_for_panel(*ctl, id, open_ids);
  }
  // The live apps that served only this panel were stopped before its state was dropped.
  if ((badge == "OUTPUT" || badge == "ERRORS")) {
    // Recorded by host and title, the pair `append_or_open_output_panel` checks before opening. A
    // host in the path wins over the recorded one.
    auto [named, title] = core.split_host_spec(path);
    if (!title.empty()) core.closed_outputs.insert({named ? *named : host, title});
  }
  if (!ctx) return;
  // With the digest gone, the next sync is not skipped as unchanged.
  ctx->last_sync_digest.clear();
  ctx->mirror_digests.erase(id);
  ctx->unsynced_outputs.erase(id);
  // Both directions of the id mapping go together, and not before the agent's VM was named from it
  // above. A panel that never got an id on the host has nothing there to close.
  if (auto it = ctx->local_to_remote.find(id); it != ctx->local_to_remote.end()) {
    auto remote = it->second;
    ctx->local_to_remote.erase(it);
    ctx->remote_to_local.erase(remote);
    // The panel's jobs end with it, and its record leaves the host's mirror, so that a reattach
    // does not bring it back.
    auto close = [ctx, remote] {
      (void)Mux_calls::mux_signal_panel(*ctx, remote, mox_sysmon::SysmonSignal::TERM);
      Mux_calls::mux_close_panel(*ctx, remote);
      return true;
    };
    // On a remote host the closing is handed to `run_host_hi`, and `close` holds the host and id
    // by value because it may run after this function has returned.
    if (ctx->is_local()) (void)close();
    else core.run_host_hi<bool>({}, ctx, close, [](bool) {});
  }
}

}  // namespace Daemon_events::Plumb
