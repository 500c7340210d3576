/*
 * Builds the table of callbacks through which the profile code acts on the running desktop. It
 * starts from the default hooks for the core and replaces those that need the action library. The
 * callbacks hold references to apps or its core and run later, so apps must outlive the returned
 * hooks.
 */
#include "mox_node_srv/commands/profile_hooks.hpp"

#include "mox_node_srv/commands/job_logs.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"

namespace Daemon_apps {

Daemon_profiles::Profile_hooks profile_hooks(DaemonApps& apps) {
  auto& core = apps.core;
  auto h = Daemon_profiles::default_hooks(core);
  // The path is probed rather than read directly, so a directory or a failed probe gives nullopt
  // instead of text. A null host or an empty path is answered before the host is asked.
  h.read_regular_file = [&core](const Host_ptr& ctx, const std::string& path) -> std::optional<std::string> {
    if (!ctx || path.empty()) return std::nullopt;
    auto r = core.probe_kind_on(*ctx, path);
    auto* file = std::get_if<Daemon_core::Probe::File>(&r);
    return file ? std::optional<std::string>(std::move(file->content)) : std::nullopt;
  };
  h.refresh_settings_panel = [&apps](Daemon_profiles::Done done) {
    refresh_settings_panel_impl(apps, std::move(done), false);
  };
  h.stop_host_janet_apps = [&apps](const Host_ptr& ctx) { stop_host_janet_apps(apps, ctx); };
  // Without a control server there is no VM to stop, and the call does nothing.
  h.stop_named_vm = [&apps](const std::string& name) {
    if (apps.state.ctl) Janet_ctl::stop_named_vm(*apps.state.ctl, name);
  };
  h.reload_janet_app = [&apps](const Host_ptr& ctx, const std::string& rel, const std::string& text) {
    reload_janet_app(apps, ctx, rel, text, Reload_options{.quiet = true, .transactional = true});
  };
  h.attach_game_panel = [&apps](std::int64_t id) { attach_game_panel(apps, id); };
  h.attach_atop_on = [&apps](const Host_ptr& ctx, std::int64_t id, const std::string& filter) {
    attach_atop_on(apps, ctx, id, filter);
  };
  h.sync_panels_now = [&apps] { apps.sync_panels_now(true, false); };
  h.after_host_mounted = [&apps](const Host_ptr& ctx) {
    apps.core.refresh_host_daemon_cache([&apps] { refresh_settings_panel_if_open(apps); }, ctx);
    apps.core.warm_agents_for_host_async({}, ctx);
    using Session = Mux_calls::Result<Mux::MuxSession>;
    // The session's revision fills mux_rev only while that is still 0, so a revision recorded
    // before the reply arrives is kept. A failed call leaves it at 0.
    apps.core.run_host_hi<Session>({}, ctx, [ctx] { return Mux_calls::mux_get_session(*ctx); }, [ctx](Session s) {
      if (s && ctx->mux_rev == 0) ctx->mux_rev = s->rev;
    });
  };
  h.normalize_legacy_agent_tag = [&core](std::string_view alias, std::string_view tag) {
    return core.normalize_legacy_agent_tag(alias, tag);
  };
  h.recheck_job_log = [&apps](const Host_ptr& ctx, std::int64_t id, std::string body, Daemon_profiles::Done done) {
    recheck_job_log(apps, ctx, id, std::move(body), std::move(done));
  };
  return h;
}

}  // namespace Daemon_apps
