#include "mox_node_srv/commands/core_calls.hpp"

#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/dir_tree.hpp"

namespace Daemon_core {

namespace {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::ascii_lower;

constexpr std::int64_t read_job_cap = 262'144;

Mux::MuxState* local_mux(const HostContext& ctx) {
  auto* local = std::get_if<Daemon_types::Local_transport>(&ctx.transport);
  return local ? local->mux : nullptr;
}

std::string key_of(DaemonCore& core, const Host_ptr& ctx, std::string_view p) {
  return ctx ? core.normalize_rel_for_host(*ctx, p) : Srv_common::normalize_host_path(p);
}

std::string dir_part(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(p.substr(0, slash));
}

}  // namespace

std::vector<Panel_ipc::PanelSnapshot> list_panels(DaemonCore& core) {
  auto r = core.rpc(req::List_panels{});
  auto* p = r ? std::get_if<msg::Panels>(&*r) : nullptr;
  return p ? p->panels : std::vector<Panel_ipc::PanelSnapshot>{};
}

std::optional<Panel_ipc::PanelSnapshot> get_panel(DaemonCore& core, std::int64_t id) {
  auto r = core.rpc(req::Get_panel{id});
  auto* p = r ? std::get_if<msg::Panel>(&*r) : nullptr;
  if (!p) return std::nullopt;
  return p->panel;
}

std::optional<Panel_ipc::PanelSnapshot> find_panel_by_host_path(DaemonCore& core, std::string_view alias,
                                                                std::string_view path) {
  auto a = ascii_lower(alias);
  auto ctx = core.get_host_opt(a);
  auto target = std::string(path).starts_with('+') ? std::string(path) : key_of(core, ctx, path == "./" ? "." : path);
  for (auto& s : list_panels(core)) {
    auto [h, q] = core.resolve_snapshot_host(s);
    if (h != a) continue;
    std::string k = q == "./" ? "." : q.starts_with('+') ? q : key_of(core, ctx, q);
    if (k == target) return s;
  }
  return std::nullopt;
}

PanelContext context_of_snapshot(DaemonCore& core, const std::optional<Panel_ipc::PanelSnapshot>& snap) {
  if (!snap) return {core.primary_alias, ".", "."};
  auto [alias, header] = core.resolve_snapshot_host(snap);
  bool is_dir = snap->mode == Panel_ipc::PanelMode::Dir;
  auto root = Daemon_mjval::dir_of_rel_header(is_dir, header);
  if (!is_dir) return {alias, root, root};
  auto at = mox_workspace::Dir_tree::resolve_at_pos(snap->body, snap->caret);
  std::string cwd = root;
  if (at) {
    if (auto* f = std::get_if<mox_workspace::Dir_tree::Target_folder>(&*at))
      cwd = Daemon_mjval::join_rel_clamped(root, f->rel);
    else if (auto* fl = std::get_if<mox_workspace::Dir_tree::Target_file>(&*at))
      cwd = dir_part(Daemon_mjval::join_rel_clamped(root, fl->path));
  }
  return {alias, cwd, root};
}

std::expected<Spawned_job, std::string> mux_spawn_job(DaemonCore& core, const HostContext& ctx,
                                                      std::optional<std::string> label, Mux::MuxOutputMode mode,
                                                      std::string cwd, std::string command, std::string stdin_text) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  Mux::Spawn_options o;
  o.title = std::move(label);
  // What a local program needs to reach the workspace: the desktop, the control server, the theme.
  if (core.state.ctl && !core.state.ctl->addr().empty()) o.env.emplace_back("MOX_CTL_SOCK", core.state.ctl->addr());
  o.env.emplace_back("MOX_SOCK", core.state.ui_sock);
  o.env.emplace_back("MOX_THEME", std::string(Srv_common::theme_name(core.state.theme.load())));
  auto r = Mux::spawn(*mux, o, std::move(mode), std::move(cwd), std::move(command), std::move(stdin_text));
  if (!r) return std::unexpected(r.error());
  return Spawned_job{r->summary.id, r->summary.pid};
}

std::expected<Mux::Polled_events, std::string> mux_poll(const HostContext& ctx, std::int64_t cursor) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  return Mux::poll_events(*mux, cursor);
}

std::expected<Mux::Job_output_tail, std::string> mux_read_job(const HostContext& ctx, std::int64_t job_id) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  return Mux::read_job_output(*mux, job_id, read_job_cap);
}

std::expected<std::int64_t, std::string> mux_sync_panels(const HostContext& ctx, bool force, bool keep_outputs,
                                                         const std::vector<Mux::MuxPersistedPanel>& panels) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  return Mux::sync_panels(*mux, force, keep_outputs, panels);
}

}  // namespace Daemon_core
