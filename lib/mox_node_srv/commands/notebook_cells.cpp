// Notebook cells: canvas cells built in the daemon, local Janet cells evaluated once on a
// background thread, every other cell a multiplexer job fed the cell's code on stdin.
#include <filesystem>
#include <format>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/canvas_text.hpp"
#include "mox_workspace/output_text.hpp"

namespace Daemon_apps {

namespace {
namespace req = Panel_ipc::req;
using Srv_common::detail::trim;

// Splits on newlines and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one
// empty line rather than none. Callers that want no line for empty text test for that first.
std::vector<std::string> split_lines(std::string_view t) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = t.find('\n', start);
    out.emplace_back(t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

bool is_janet_lang(std::string_view l) { return l == "janet" || l == "jdn"; }
}  // namespace

// Returns the shell command and the text for its stdin, so the cell's code never has to be quoted
// into a command line. A language not listed here runs as sh. The `;;` added for OCaml closes the
// last phrase, which the toplevel would otherwise not evaluate.
std::pair<std::string, std::string> cell_command(std::string_view lang, std::string_view code) {
  if (lang == "python" || lang == "py") return {"python3 -u -", std::string(code)};
  // The toplevel greets an input that is not a terminal with its version banner: not the cell's output.
  if (lang == "ocaml" || lang == "ml") return {"ocaml -noprompt -no-version", std::string(code) + "\n;;\n"};
  if (is_janet_lang(lang)) return {"mox janet eval --stdin", std::string(code)};
  return {"sh", std::string(code)};
}

// Turns an evaluation into what the cell shows: canvases are taken out of stdout, and the lines
// left are cleaned and dropped when blank. Error text comes after whatever was printed before the
// failure.
Cell_lines janet_cell_lines(const Mox_native_core::JanetEvalResult& r) {
  auto stream = mox_workspace::canvas::decode_canvas_stream(r.stdout);
  Cell_lines out;
  for (auto& l : stream.lines)
    if (auto shown = mox_workspace::plain_output_line(l); !trim(shown).empty()) out.lines.push_back(std::move(shown));
  out.canvases = std::move(stream.canvases);
  // The value stands in for output, so it appears just when a successful run printed nothing and
  // drew nothing. A value of "a\nb" becomes "=> a" and "   b", the second line indented to stay
  // aligned.
  if (r.ok && out.lines.empty() && out.canvases.empty() && !r.value.empty()) {
    auto v = split_lines(r.value);
    for (std::size_t i = 0; i < v.size(); ++i) out.lines.push_back((i == 0 ? "=> " : "   ") + v[i]);
  }
  if (!r.ok) {
    auto err = trim(r.stderr);
    if (!err.empty())
      for (auto& l : split_lines(err)) out.lines.push_back(mox_workspace::plain_output_line(l));
  }
  return out;
}

namespace {
constexpr std::string_view toplevel_unit_answer = "- : unit = ()";
}  // namespace

// Recognises the labels `run_cell_on` builds for OCaml cells, such as "cell[3]:ocaml" or
// "cell[3]:ml"; the two formats must change together.
bool is_toplevel_cell_label(std::string_view label) {
  return label.starts_with("cell[") && (label.ends_with("]:ocaml") || label.ends_with("]:ml"));
}

// Removes the toplevel's unit answers from a cell's output. An answer alone on its line takes the
// line with it. When the program printed without a final newline, the answer is glued to its text:
// "hi- : unit = ()" is cut back to "hi".
Panel_ipc::CellOutput without_unit_answers(Panel_ipc::CellOutput out) {
  std::vector<std::string> kept;
  kept.reserve(out.lines.size());
  for (auto& l : out.lines) {
    if (l == toplevel_unit_answer) continue;
    if (l.ends_with(toplevel_unit_answer)) l.resize(l.size() - toplevel_unit_answer.size());
    kept.push_back(std::move(l));
  }
  out.lines = std::move(kept);
  return out;
}

// Takes a new run number, then picks one of three ways: a canvas is drawn at once, a Janet cell of
// the local host is evaluated on a background thread, and the rest become multiplexer jobs. A
// Janet cell for a remote host also goes the last way, through the command `cell_command` gives
// it. `quiet` holds back the status messages, not the output or the errors shown in the cell.
void DaemonApps::run_cell_on(const Host_ptr& ctx, bool quiet, std::int64_t panel_id, std::string_view cwd,
                             const mox_workspace::NotebookCell& cell) {
  const int run = next_run_number(panel_id);
  const int index = cell.index;
  if (cell.lang == "canvas") {
    auto canvas = Daemon_mjval::eval_declarative_canvas_cell(state.theme.load(), run, cell.code);
    (void)core.rpc(req::Upsert_cell_output{panel_id, index, Panel_ipc::CellOutput{0, run, {}, {std::move(canvas)}}});
    if (!quiet) core.set_status(std::format("client cell [{}] → rendered <canvas> (#{})", index, run));
    return;
  }
  if (is_janet_lang(cell.lang) && ctx->is_local()) {
    auto root = std::filesystem::path(std::get<Daemon_types::Local_transport>(ctx->transport).root);
    // An absolute cwd replaces the root instead of extending it, as path's `/=` does: "/srv" with
    // "sub" gives "/srv/sub", but with "/tmp" gives "/tmp".
    if (!cwd.empty() && cwd != ".") root /= std::string(cwd);
    Mox_native_core::Janet::Oneshot_options o;
    o.sock = state.ui_sock;
    o.ctl_sock = state.ctl ? state.ctl->addr() : std::string();
    o.root = root.string();
    o.source = std::format("cell[{}].janet", index);
    o.stop = std::make_shared<Mox_native_core::Janet::Oneshot_stop>();
    // Registered under the panel before the thread starts, so that closing the panel can find the
    // stop handle from the first moment of the run.
    core.add_janet_cell(panel_id, o.stop);
    (void)core.rpc(req::Set_busy{panel_id, true});
    core.spawn_async([this, o, code = cell.code, panel_id, index, run, quiet] {
      auto r = Mox_native_core::Janet::eval_oneshot(code, o);
      // Dropped ahead of the stop check, so the handle is released even when the daemon is
      // shutting down and the result is thrown away.
      core.drop_janet_cell(o.stop);
      auto lines = janet_cell_lines(r);
      if (state.stop.load()) return;
      // The result is queued as an internal event, so the panel calls and the run's bookkeeping do
      // not happen on the evaluating thread.
      core.enqueue_int(Daemon_core::InternalEvent::Run{[this, r, lines, panel_id, index, run, quiet] {
        (void)core.rpc(req::Upsert_cell_output{panel_id, index,
                                               Panel_ipc::CellOutput{r.ok ? 0 : 1, run, lines.lines, lines.canvases}});
        auto error = Srv_common::first_nonempty_line(r.stderr);
        if (!quiet) {
          if (r.ok) core.set_status(std::format("janet cell [{}] → ok (#{})", index, run));
          else core.set_status("janet cell error: " + error);
        }
        // When `cell_run_ended` returns true the busy mark is left standing; otherwise the panel
        // is released here.
        if (!cell_run_ended(panel_id, index, run, r.ok ? std::nullopt : std::optional("janet error: " + error)))
          (void)core.rpc(req::Set_busy{panel_id, false});
      }});
    });
    return;
  }
  auto [command, input] = cell_command(cell.lang, cell.code);
  // The panel's id on the host, the same one its mirror record carries; the job is tied to that id
  // and not to the desktop's.
  auto host_id = core.ensure_remote_id(*ctx, panel_id);
  sync_panels_now();
  (void)core.rpc(req::Set_busy{panel_id, true});
  auto label = std::format("cell[{}]:{}", index, cell.lang);
  auto target = Mux::Cell{host_id, index, run};
  // Copied because the callables below may run after the caller's cwd and cell are gone.
  std::string cwd_s(cwd), lang = cell.lang;
  core.run_host_hi<std::expected<Mux::Spawned, std::string>>(
      {}, ctx,
      [this, ctx, label, target, cwd_s, command, input] {
        return Mux_calls::mux_spawn_job(*ctx, label, std::nullopt, target, cwd_s, command, input,
                                          core.workspace_extra_env_for(*ctx, std::nullopt, std::nullopt));
      },
      [this, ctx, panel_id, index, run, quiet, lang](std::expected<Mux::Spawned, std::string> r) {
        // A failed spawn leaves no job to report an end, so the output, the error entry and the
        // end of the run are all produced here. After a successful spawn the panel stays busy.
        if (!r) {
          (void)core.rpc(req::Upsert_cell_output{panel_id, index,
                                                 Panel_ipc::CellOutput{1, run, {"Mux error: " + r.error()}, {}}});
          core.report_error(ctx->alias, "Mux cell", std::nullopt, "Mux spawn error: " + r.error());
          if (!cell_run_ended(panel_id, index, run, "it did not start: " + r.error()))
            (void)core.rpc(req::Set_busy{panel_id, false});
          return;
        }
        if (!quiet)
          core.set_status(std::format("{} mux job #{} (pid {}) running {} cell [{}]...", ctx->label, r->summary.id, r->summary.pid,
                                      lang, index));
      });
}

}  // namespace Daemon_apps
