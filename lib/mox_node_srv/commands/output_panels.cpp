// Output and error panels: the OUTPUT and ERRORS panels of a host, the error report behind the
// core's report_error, and what live Janet apps print.
#include <format>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/canvas_text.hpp"
#include "mox_workspace/output_text.hpp"

namespace Daemon_apps {

namespace {
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::trim;
}  // namespace

// Finds the host's panel of this title or opens it, and returns its id. `append` is used when the
// panel exists and `body` when it has to be opened, so a caller whose text must show either way
// passes it as both, as `report_error_impl` does.
std::optional<std::int64_t> DaemonApps::append_or_open_output_panel(const HostContext& ctx, bool reopen,
                                                                    std::string_view title, std::string_view body,
                                                                    std::string_view append,
                                                                    std::optional<bool> busy) {
  if (auto found = core.find_panel_by_host_path(ctx.alias, title)) {
    if (!append.empty()) (void)core.rpc(req::Append_body{found->panel_id, std::string(append), found->dirty});
    if (busy) (void)core.rpc(req::Set_busy{found->panel_id, *busy});
    return found->panel_id;
  }
  // `handle_closed` records output panels the user closed by host and title. Without `reopen` such
  // a panel stays closed and the text is not shown.
  if (!reopen && core.closed_outputs.contains({ctx.alias, std::string(title)})) return std::nullopt;
  bool errors = DaemonCore::is_errors_stripped(title);
  auto tag = core.format_host_path(ctx.alias, title) + std::string(errors_tag_tail);
  auto r = core.rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{},
                                    errors ? "ERRORS" : "OUTPUT",
                                    errors ? Panel_ipc::PanelAccent::Orange : Panel_ipc::PanelAccent::Neutral,
                                    Panel_ipc::PanelMode::Mono, tag, std::string(body), true});
  // The call can fail or bring a different reply; both end without an id, so callers must test for
  // one.
  auto* opened = r ? std::get_if<msg::Opened>(&*r) : nullptr;
  if (!opened) return std::nullopt;
  core.mark_panel_host(opened->panel_id, ctx.alias);
  if (busy) (void)core.rpc(req::Set_busy{opened->panel_id, *busy});
  return opened->panel_id;
}

// Shows the message in the status line and adds an entry to the host's errors panel. The entry
// prefers `detail`, while the status line gets `message`. If the status call fails, no panel is
// tried.
void DaemonApps::report_error_impl(const std::optional<std::string>& host, std::string_view source,
                                   const std::optional<std::string>& detail, std::string_view message) {
  if (state.stop.load()) return;
  auto r = core.rpc(req::Set_status{std::string(message)});
  if (!r) return;
  // Checked again because shutdown can begin while the call above is waiting.
  if (state.stop.load()) return;
  Host_ptr ctx = host ? core.get_host_opt(*host) : nullptr;
  // A missing or unknown host sends the report to the local host's panel instead of losing it.
  if (!ctx) ctx = core.local_ctx;
  auto entry = DaemonCore::format_error_entry(source, detail ? std::string_view(*detail) : message);
  // `reopen` already gets past the closed mark; erasing it also lets later calls without `reopen`
  // use the panel again.
  core.closed_outputs.erase({ctx->alias, std::string(errors_title)});
  (void)append_or_open_output_panel(*ctx, true, errors_title, entry, entry);
  if (!state.stop.load()) core.sync_now_hook();
}

// Picks the host in order: the one named in the hint, the default, the local one. A hint whose
// host is unknown falls through to the default host.
void DaemonApps::open_errors_panel(bool focus, std::string_view default_host, std::string_view hint) {
  auto [hint_host, hint_path] = core.split_host_spec(trim(hint));
  Host_ptr ctx;
  if (hint_host) ctx = core.get_host_opt(core.resolve_alias_token(*hint_host));
  if (!ctx) ctx = core.get_host_opt(default_host);
  if (!ctx) ctx = core.local_ctx;
  auto found = core.find_panel_by_host_path(ctx->alias, errors_title);
  // With no host asked for, an errors panel of another host will do, so a second one is not opened
  // beside it. A hint that names a host turns this search off.
  if (!found && !hint_host) {
    for (auto& s : core.list_panels()) {
      if (s.badge == "ERRORS" || DaemonCore::is_errors_stripped(core.resolve_snapshot_host(s).second)) {
        found = s;
        break;
      }
    }
  }
  if (found) {
    if (focus) (void)core.rpc(req::Focus_panel{found->panel_id});
    core.set_status("focused " + found->title);
    return;
  }
  core.closed_outputs.erase({ctx->alias, std::string(errors_title)});
  auto id = append_or_open_output_panel(*ctx, true, errors_title, "", "");
  if (!id) return;
  if (focus) (void)core.rpc(req::Focus_panel{*id});
  sync_panels_now();
  core.set_status("opened " + core.format_host_path(ctx->alias, errors_title) +
                  " — regular editable errors panel (`Ask` sends error to +Agent)");
}

// Adds one entry per call: "a\nb" printed by an app named clock becomes "$ janet clock", "a", "b",
// each on its own line. Blank output leaves just the header line.
void DaemonApps::emit_janet_stdout_on(const HostContext& ctx, std::string_view name, std::string_view printed) {
  auto stream = mox_workspace::canvas::decode_canvas_stream(printed);
  std::string body;
  for (std::size_t i = 0; i < stream.lines.size(); ++i)
    body += (i ? "\n" : "") + mox_workspace::plain_output_line(stream.lines[i]);
  // The entry must end in a newline, or the next one appended would start on its last line.
  if (trim(body).empty()) body.clear();
  else if (!body.ends_with('\n')) body += '\n';
  auto entry = std::format("$ janet {}\n{}", name, body);
  core.closed_outputs.erase({ctx.alias, std::string(errors_title)});
  auto id = append_or_open_output_panel(ctx, true, errors_title, entry, entry);
  // Canvases cannot go into the text, so they are attached as the output of cell 0, the same index
  // on each call.
  if (id && !stream.canvases.empty())
    (void)core.rpc(req::Upsert_cell_output{*id, 0, Panel_ipc::CellOutput{0, 1, {}, stream.canvases}});
}

}  // namespace Daemon_apps
