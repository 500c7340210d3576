/*
 * Finds, reads and redraws the settings panel, and applies the theme and default agent that it
 * shows. The panel itself is drawn by a Janet program in a system VM, so the functions here store
 * a change first and then ask that program to refresh. The panel is known by its badge, and drafts
 * typed into it are recovered from its body text. Slow work such as host refreshes and font scans
 * redraws the panel when it finishes, if it is still open.
 */
#include "mox_node_srv/commands/settings_panel.hpp"

#include <format>

#include "mox_node_srv/commands/exec_dispatch.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/font_scan.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Daemon_apps {

namespace {
namespace req = Panel_ipc::req;
using Srv_common::detail::trim;
constexpr std::size_t host_prompt_len = 4;  // ">>> "
}  // namespace

std::optional<PanelSnapshot> find_settings_panel(DaemonApps& apps) {
  for (auto& p : apps.core.list_panels())
    if (p.badge == settings_badge) return p;
  return std::nullopt;
}

std::string extract_settings_prompt_draft(std::string_view body) {
  // The last prompt in the body is the one being typed at, so earlier ones are passed over.
  auto at = Daemon_mjval::find_all_agent_prompt_positions(body);
  if (at.empty()) return "";
  // The start is held to the body's size because substr throws beyond it. A body of 13 characters
  // with its last prompt at 10 would start at 14; held to 13, it gives an empty draft.
  auto from = std::min(body.size(), at.back() + host_prompt_len);
  auto eol = body.find('\n', from);
  return std::string(trim(body.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from)));
}

// The result spans from the marker's start up to the newline or the body's end, newline excluded,
// so that stretch can be replaced without joining lines. The value is the trimmed text after the
// marker.
std::optional<Agent_prompt> find_settings_agent_prompt(std::string_view body) {
  auto pos = body.find(settings_agent_marker);
  if (pos == std::string_view::npos) return std::nullopt;
  auto from = pos + settings_agent_marker.size();
  auto end = body.find('\n', from);
  if (end == std::string_view::npos) end = body.size();
  return Agent_prompt{pos, end, std::string(trim(body.substr(from, end - from)))};
}

std::string extract_settings_agent_draft(std::string_view body) {
  auto p = find_settings_agent_prompt(body);
  return p ? p->value : std::string();
}

void refresh_settings_panel_impl(DaemonApps& apps, std::function<void()> done, bool reset_agent) {
  // With no panel open, done is still called, so a caller that waits on it goes on.
  if (!find_settings_panel(apps)) {
    if (done) done();
    return;
  }
  apps.core.call_sys_vm(std::move(done), settings_vm, settings_program, "refresh-panel", {reset_agent ? "1" : "0"});
}

void refresh_settings_panel_if_open(DaemonApps& apps) { refresh_settings_panel_impl(apps, {}, false); }

void ensure_settings_panel(DaemonApps& apps, std::function<void()> done) {
  auto& core = apps.core;
  // The panel is opened without waiting for the hosts: it shows what is cached, and each refresh
  // that finishes redraws it. The host list is copied so that changes to it do not disturb the
  // loop.
  for (auto& alias : std::vector<std::string>(core.host_order))
    if (auto ctx = core.get_host_opt(alias))
      core.refresh_host_daemon_cache([&apps] { refresh_settings_panel_if_open(apps); }, ctx);
  core.call_sys_vm(std::move(done), settings_vm, settings_program, "open-panel", {"1", "0"});
}

void broadcast_theme_to_shm_vms(DaemonApps& apps, Srv_common::Theme theme) {
  auto* ctl = apps.state.ctl.get();
  if (!ctl) return;
  auto keyword = std::format("theme:{}", Srv_common::theme_name(theme));
  // A VM's name is made from its panel's badge and id, so an atop panel 12 is reached as __atop_12
  // and a game panel 12 as __game_12. Panels with other badges are passed over.
  for (auto& p : apps.core.list_panels()) {
    if (p.badge == Daemon_events::badge_atop)
      Janet_ctl::push_vm_keyword(*ctl, std::format("__atop_{}", p.panel_id), keyword);
    else if (p.badge == Daemon_events::badge_shm)
      Janet_ctl::push_vm_keyword(*ctl, std::format("__game_{}", p.panel_id), keyword);
  }
}

void apply_theme_change(DaemonApps& apps, Srv_common::Theme theme, bool persist) {
  auto& core = apps.core;
  // Stored before the steps below, so that whatever they cause to read the shared theme finds the
  // new one. This happens even when persist is false and the settings file is left alone.
  apps.state.theme.store(theme);
  // One locked read-modify-write: a load and a later save would drop a change made between them.
  if (persist)
    (void)Workspace_cfg::update(apps.state.settings_path, [theme](Workspace_cfg::WorkspaceSettings s) {
      s.theme = theme;
      return s;
    });
  core.sync_host_snapshot();
  broadcast_theme_to_shm_vms(apps, theme);
  (void)core.rpc(req::Trigger_exec{std::nullopt, std::format("Theme {}", Srv_common::theme_name(theme))});
  refresh_settings_panel_if_open(apps);
  core.set_status(std::format("Hollin theme → {}", Srv_common::theme_name(theme)));
}

void apply_default_agent(DaemonApps& apps, std::string_view text, bool persist) {
  auto& core = apps.core;
  auto name = Workspace_cfg::normalize_default_agent(text);
  if (persist)
    (void)Workspace_cfg::update(apps.state.settings_path, [&name](Workspace_cfg::WorkspaceSettings s) {
      s.default_agent = name;
      return s;
    });
  for (auto& p : core.list_panels()) {
    // A busy agent panel keeps its tag for now, so that it is not changed under a running request.
    if (p.badge != Daemon_core::agent_badge || core.busy_panels.contains(p.panel_id)) continue;
    auto [alias, path] = core.resolve_snapshot_host(p);
    auto ctx = core.get_host_opt(alias);
    if (!ctx) continue;
    // The tag is rebuilt from the panel's own host and agent name, and is sent only when it
    // differs, which spares the desktop needless updates.
    auto tag = core.format_agent_tag(alias, DaemonCore::agent_name_prefix_of_stripped(path),
                                     core.default_agent_prov_for(ctx));
    if (tag != p.tag) (void)core.rpc(req::Set_tag{p.panel_id, tag});
  }
  // Passes reset_agent, unlike the other redraws here, because the default agent itself has
  // changed.
  refresh_settings_panel_impl(apps, {}, true);
  apps.sync_panels_now(true);
  core.set_status("default AI agent → " + name);
}

void start_font_catalog_scan(DaemonApps& apps, std::function<void(const std::vector<Workspace_cfg::FontFamily>&)> done) {
  // The panel is redrawn before done is called, so a status set by done comes last. done may be
  // empty.
  Daemon_core::scan_font_catalog_async(apps.core, [&apps, done = std::move(done)](const auto& fonts) {
    refresh_settings_panel_if_open(apps);
    if (done) done(fonts);
  });
}

}  // namespace Daemon_apps
