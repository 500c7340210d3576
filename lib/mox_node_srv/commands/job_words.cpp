/*
 * Kill and Stop end running work on the frame's host. When a job id can be read from the rest, the
 * selection or the panel, that one job is signalled and nothing else happens. Otherwise the
 * panel's work is stopped step by step: an agent turn, a live Janet app, local Janet cells, then
 * the multiplexer jobs of the panel. The steps before the signal leave flags and a cell count
 * behind, which the completion of the host job turns into one status line.
 */
#include "mox_node_srv/commands/job_words.hpp"

#include <format>

#include "mox_node_srv/commands/agent_words.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/srv_common/home.hpp"

namespace Daemon_events::Job_words {

namespace {
namespace req = Panel_ipc::req;
using Daemon_core::Host_ptr;
}  // namespace

void stop_jobs(Daemon_core::DaemonCore& core, Daemon_apps::DaemonApps& apps, const Exec_frame& f) {
  // KILL is sent for the exact word "Kill" only; any other word that reaches here means TERM.
  auto sig = f.word == "Kill" ? mox_sysmon::SysmonSignal::KILL : mox_sysmon::SysmonSignal::TERM;
  auto sig_name = std::string(mox_sysmon::signal_name(sig));
  apps.with_resolved_host(f.context.alias, std::nullopt, [&core, &apps, f, sig, sig_name](const Host_ptr& ctx) {
    if (auto job = apps.parse_job_id_hint(f.rest, f.sel_text, f.panel)) {
      core.run_host_hi<std::expected<void, std::string>>(
          {}, ctx, [ctx, id = *job, sig] { return Mux_calls::mux_signal_job(*ctx, id, sig); },
          [&core, &apps, ctx, id = *job, sig_name](std::expected<void, std::string> r) {
            if (!r) {
              core.report_error(ctx->alias, std::format("signal #{}", id), std::nullopt, "signal error: " + r.error());
              return;
            }
            apps.refresh_mux_panel_if_open(*ctx);
            core.set_status(std::format("sent {} to {} mux job #{}", sig_name, ctx->label, id));
          });
      return;
    }
    // Without a job id the panel is what names the work, so with neither there is nothing to stop.
    if (!f.panel) return;
    auto& p = *f.panel;
    auto path = core.resolve_snapshot_host(p).second;
    auto remote = core.ensure_remote_id(*ctx, p.panel_id);
    bool agent_stop = false;
    if (p.badge == badge_agent && !ctx->is_local()) {
      Agent_words::push_remote_agent_keyword(apps, ctx, remote, "stop");
      agent_stop = true;
    } else if (p.badge == badge_agent && core.state.ctl) {
      Janet_ctl::push_vm_keyword(*core.state.ctl, std::format("__agent_{}", p.panel_id), "stop");
      agent_stop = true;
    }
    // The file name is tested first, so the app table is searched only for Janet files; a true
    // result also means the app has already left the table.
    bool app_stop = Srv_common::is_janet_filename(path) && Daemon_apps::stop_janet_app(apps, ctx, path);
    // Local Janet cells run inside the daemon, not as jobs: no signal reaches them.
    const int cells = ctx->is_local() ? core.interrupt_janet_cells(p.panel_id) : 0;
    (void)core.rpc(req::Set_busy{p.panel_id, false});
    if (p.badge == badge_agent) {
      core.busy_panels.erase(p.panel_id);
      core.bridge_busy.erase(p.panel_id);
      core.call_agent_ui_vm(p.panel_id, "set-agent-busy", {"0"});
    }
    core.run_host_hi<std::expected<int, std::string>>(
        {}, ctx, [ctx, remote, sig] { return std::expected<int, std::string>(Mux_calls::mux_signal_panel(*ctx, remote, sig)); },
        [&core, ctx, title = p.title, path, sig_name, agent_stop, app_stop, cells](std::expected<int, std::string> r) {
          // The panel's jobs were signalled in any case; the first case that applies picks the
          // message. With 2 jobs and 1 cell the last one reads "sent … to 2 job(s) in …,
          // interrupted 1 janet cell(s)".
          if (agent_stop) {
            core.set_status("stopping janet agent turn in " + title);
            return;
          }
          if (app_stop) {
            core.set_status("stopped janet live app → " + core.format_host_path(ctx->alias, path));
            return;
          }
          if (!r) {
            core.report_error(ctx->alias, "signal " + title, std::nullopt, "signal error: " + r.error());
            return;
          }
          auto status = std::format("sent {} to {} job(s) in {}", sig_name, *r, title);
          if (cells > 0) status += std::format(", interrupted {} janet cell(s)", cells);
          core.set_status(status);
        });
  });
}

}  // namespace Daemon_events::Job_words
