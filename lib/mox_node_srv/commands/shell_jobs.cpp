// Shell jobs and job logs: commands run as multiplexer jobs writing into an errors panel or over a
// span of a panel, the read-only +Job:N log panels, and the job id a word or a +Mux line means.
#include <charconv>
#include <format>

#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/job_logs.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/text_buffer.hpp"

namespace Daemon_apps {

namespace {
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::trim;

// parse_job_id_hint recognises log panels by this "+Job:" prefix, and read_job_token strips it to
// get the number back, so the three must change together.
std::string job_title(std::int64_t id) { return std::format("+Job:{}", id); }

}  // namespace

// Reads a whole integer with an optional sign, a 0x, 0o or 0b prefix and single underscores
// between digits: "-0x1_0" gives -16. Anything left over after the number makes the result
// nullopt, as does a magnitude that does not fit in int64.
std::optional<std::int64_t> parse_int_literal(std::string_view text) {
  auto s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character after it. A bare "0x" stays in base 10, where the x is
  // left over and the parse fails.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'O' || s[1] == 'b' || s[1] == 'B')) {
    base = (s[1] == 'x' || s[1] == 'X') ? 16 : (s[1] == 'o' || s[1] == 'O') ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Reading s[i - 1] is in range, since a leading underscore was refused above. Two in a row,
      // as in "1__0", are refused too.
      if (s[i - 1] == '_') return std::nullopt;
      continue;
    }
    digits += s[i];
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  return neg ? -v : v;
}

// Accepts "12", "#12", "#Job:12" and "+Job:12", each with or without a host in front, and ignores
// what follows the first blank. A line such as "#12 running" therefore gives 12.
std::optional<std::int64_t> read_job_token(DaemonCore& core, std::string_view text) {
  auto t = trim(text);
  if (t.empty()) return std::nullopt;
  auto [host, path] = core.split_host_spec(t);
  std::string s = host ? path : std::string(t);
  std::string_view v = s;
  if (v.starts_with("#Job:") || v.starts_with("+Job:")) v.remove_prefix(5);
  else if (v.starts_with('#')) v.remove_prefix(1);
  v = v.substr(0, v.find(' '));
  return parse_int_literal(trim(v));
}

std::optional<std::int64_t> DaemonApps::parse_job_id_hint(std::string_view first, std::string_view second,
                                                          const std::optional<PanelSnapshot>& panel) {
  // What the user typed or selected comes before the panel, and the first text that parses as an
  // id wins.
  if (auto id = read_job_token(core, first)) return id;
  if (auto id = read_job_token(core, second)) return id;
  if (!panel) return std::nullopt;
  auto path = core.resolve_snapshot_host(panel).second;
  // A log whose job has gone names none: its number may be a new job's.
  if (path.starts_with("+Job:")) return core.gone_job_logs.contains(panel->panel_id) ? std::nullopt : read_job_token(core, path);
  // In a multiplexer panel the id is taken from the line the caret is on; other panels give none.
  if (panel->badge != mux_badge) return std::nullopt;
  auto [line, col] = mox_workspace::Kesti_text::pos_to_line_col(panel->body, panel->caret);
  std::int64_t n = 0;
  std::size_t start = 0;
  const auto& body = panel->body;
  while (n < line) {
    auto nl = body.find('\n', start);
    if (nl == std::string::npos) return std::nullopt;
    start = nl + 1;
    ++n;
  }
  if (start > body.size()) return std::nullopt;
  auto end = body.find('\n', start);
  return read_job_token(core, std::string_view(body).substr(start, end == std::string::npos ? std::string::npos : end - start));
}

std::optional<PanelSnapshot> DaemonApps::find_mux_panel_for(const HostContext& ctx) {
  for (auto& s : core.list_panels())
    if (s.badge == mux_badge && core.resolve_snapshot_host(s).first == ctx.alias) return s;
  return std::nullopt;
}

// A panel still being opened read the jobs before this change, perhaps: the redraw is queued on the
// same program, behind the open, and so finds the panel there.
void DaemonApps::refresh_mux_panel_if_open(const HostContext& ctx) {
  if (!find_mux_panel_for(ctx) && !mux_opening_.contains(ctx.alias)) return;
  // The host's cached data is refreshed before the redraw is asked for.
  if (auto host = core.get_host_opt(ctx.alias)) core.refresh_host_daemon_cache({}, host);
  core.call_sys_vm({}, DaemonCore::mux_vm_of(ctx.alias), "mux", "refresh-panel", {ctx.alias});
}

void DaemonApps::ensure_mux_panel_on(const HostContext& ctx) {
  if (auto host = core.get_host_opt(ctx.alias)) core.refresh_host_daemon_cache({}, host);
  // Counts the opens under way for each host, so that refresh_mux_panel_if_open also acts while
  // the panel does not exist yet. The count goes up before the call is queued.
  ++mux_opening_[ctx.alias];
  core.call_sys_vm([this, alias = ctx.alias] {
    // With two opens overlapping, the first to finish leaves 1 and the entry stays. It is erased
    // at zero because the refresh tests only whether the key is present.
    if (--mux_opening_[alias] <= 0) mux_opening_.erase(alias);
  }, DaemonCore::mux_vm_of(ctx.alias), "mux", "open-panel", {ctx.alias, "1"});
}

void DaemonApps::start_shell_job_on(const Host_ptr& ctx, std::string_view cwd, std::string_view command,
                                    std::string_view stdin_text, std::optional<Span_target> span) {
  sync_panels_now();
  // The work below runs after this function has returned, so the viewed texts are copied first.
  std::string cmd(command), cwd_s(cwd), in(stdin_text);
  if (!span) {
    // A job in "src" writes to "src/" followed by the errors title, so each directory has its own
    // output panel. An empty directory and "." share the plain title.
    std::string title = cwd.empty() || cwd == "." ? std::string(errors_title) : cwd_s + "/" + std::string(errors_title);
    core.closed_outputs.erase({ctx->alias, title});
    auto header = std::format("$ {}\n", cmd);
    auto panel = append_or_open_output_panel(*ctx, true, title, header, header, false);
    // The spawn runs on the host's worker. The job is told the same title and header that the
    // panel was opened with, which is how its output finds that panel.
    core.run_host_hi<std::expected<Mux::Spawned, std::string>>(
        {}, ctx,
        [this, ctx, title, header, cwd_s, cmd, in] {
          return Mux_calls::mux_spawn_job(*ctx, std::nullopt, std::nullopt, Mux::Append{title, header}, cwd_s, cmd, in,
                                          core.workspace_extra_env_for(*ctx, std::nullopt, std::nullopt));
        },
        [this, ctx, panel, cmd](std::expected<Mux::Spawned, std::string> r) {
          if (!r) {
            // No job exists to finish, so the busy mark is taken off here before the error is
            // reported.
            if (panel) (void)core.rpc(req::Set_busy{*panel, false});
            core.report_error(ctx->alias, "exec " + cmd, std::nullopt, "exec error: " + r.error());
            return;
          }
          core.set_status(std::format("{} mux job #{} (pid {}): `{}`", ctx->label, r->summary.id, r->summary.pid, cmd));
        });
    return;
  }
  // The span is named by the panel's id as the host knows it, while the busy mark uses the local
  // id. On success the mark is left on, because the job is still running.
  auto host_id = core.ensure_remote_id(*ctx, span->panel_id);
  (void)core.rpc(req::Set_busy{span->panel_id, true});
  auto target = Mux::Replace_span{host_id, span->start, span->end};
  core.run_host_hi<std::expected<Mux::Spawned, std::string>>(
      {}, ctx,
      [this, ctx, target, cwd_s, cmd, in] {
        return Mux_calls::mux_spawn_job(*ctx, std::nullopt, std::nullopt, target, cwd_s, cmd, in,
                                          core.workspace_extra_env_for(*ctx, std::nullopt, std::nullopt));
      },
      [this, ctx, span, cmd](std::expected<Mux::Spawned, std::string> r) {
        if (!r) {
          (void)core.rpc(req::Set_busy{span->panel_id, false});
          core.report_error(ctx->alias, "pipe " + cmd, std::nullopt, "pipe error: " + r.error());
          return;
        }
        core.set_status(std::format("{} mux pipe job #{} (`{}`)...", ctx->label, r->summary.id, cmd));
      });
}

void DaemonApps::open_job_logs_panel_on(const Host_ptr& ctx, std::int64_t job_id) {
  // The log is read on the host's worker, and panels are touched only in the completion. A failed
  // read opens no panel.
  core.run_host_hi<std::expected<Mux::Job_output_tail, std::string>>(
      {}, ctx, [ctx, job_id] { return Mux_calls::mux_read_job(*ctx, job_id); },
      [this, ctx, job_id](std::expected<Mux::Job_output_tail, std::string> r) {
        if (!r) {
          core.report_error(ctx->alias, "Logs", std::nullopt, "Logs error: " + r.error());
          return;
        }
        auto body = job_log_body(*r, ctx->label);
        auto title = job_title(job_id);
        std::optional<std::int64_t> id;
        // One log panel per host and job: asking again replaces the body of the open one and
        // focuses it.
        if (auto found = core.find_panel_by_host_path(ctx->alias, title)) {
          id = found->panel_id;
          // The job asked for is the multiplexer's job of that number: the panel is its log now.
          core.gone_job_logs.erase(*id);
          core.rpc_set_body(*id, body);
          (void)core.rpc(req::Focus_panel{*id});
        } else {
          auto tag = core.format_host_path(ctx->alias, title) + std::string(job_log_tag_tail);
          auto o = core.rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{},
                                            std::string(job_log_badge), Panel_ipc::PanelAccent::Cyan,
                                            Panel_ipc::PanelMode::Mono, tag, body, true});
          if (auto* opened = o ? std::get_if<msg::Opened>(&*o) : nullptr) {
            id = opened->panel_id;
            core.mark_panel_host(*id, ctx->alias);
          }
        }
        // The panel id is missing when the open call failed, and then there is nothing to attach
        // the job's canvases to.
        if (id && !r->canvases.empty())
          (void)core.rpc(req::Upsert_cell_output{*id, 0, Panel_ipc::CellOutput{0, 1, {}, r->canvases}});
        core.set_status(std::format("opened logs for {} mux job #{}", ctx->label, job_id));
      });
}

}  // namespace Daemon_apps
