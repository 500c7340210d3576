/*
 * Routes what happens on the desktop and on the hosts to the code that acts on it. Desktop
 * messages enter through handle_event, where command words go to Daemon_ops, which finds the host
 * and calls the action library. Results come back as multiplexer events, fetched by polls or
 * delivered by the UI bridge, and apply_mux_event turns them into panel updates. host_tick paces
 * the polls, pumps and panel syncs for each host. The core holds the shared state, and
 * components() builds the objects on first use and wraps them as the daemon's callbacks.
 */
#include "mox_node_srv/commands/daemon_events.hpp"

#include <algorithm>
#include <format>

#include "mox_node_srv/commands/agent_words.hpp"
#include "mox_node_srv/commands/app_hooks.hpp"
#include "mox_node_srv/commands/apps_catalog.hpp"
#include "mox_node_srv/commands/copy_words.hpp"
#include "mox_node_srv/commands/course_docs.hpp"
#include "mox_node_srv/commands/edit_words.hpp"
#include "mox_node_srv/commands/file_words.hpp"
#include "mox_node_srv/commands/host_words.hpp"
#include "mox_node_srv/commands/job_logs.hpp"
#include "mox_node_srv/commands/job_words.hpp"
#include "mox_node_srv/commands/named_programs.hpp"
#include "mox_node_srv/commands/plumb.hpp"
#include "mox_node_srv/commands/profile_hooks.hpp"
#include "mox_node_srv/commands/run_words.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/commands/settings_words.hpp"
#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_node_srv/commands/tree_words.hpp"
#include "mox_node_srv/commands/daemon_host_ops.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/markdown.hpp"
#include "mox_workspace/text_buffer.hpp"

namespace Daemon_events {

namespace {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::trim;

// Translates a host's own panel id into the desktop's. No entry means that no desktop panel stands
// for it here, and the callers then skip the panel update.
std::optional<std::int64_t> local_panel_of(const Daemon_core::HostContext& ctx, std::int64_t host_id) {
  auto it = ctx.remote_to_local.find(host_id);
  if (it == ctx.remote_to_local.end()) return std::nullopt;
  return it->second;
}

// The daemon's side of the routes.
class Daemon_ops final : public Exec_ops {
 public:
  Daemon_ops(Daemon_core::DaemonState& st, DaemonCore& core, DaemonApps& apps)
      : st_(st), core_(core), apps_(apps), profiles_(core, Daemon_apps::profile_hooks(apps)) {}

  std::optional<PanelSnapshot> get_panel(std::int64_t id) override { return core_.get_panel(id); }
  Panel_context context_of(const std::optional<PanelSnapshot>& p) override {
    return core_.context_of_snapshot(p);
  }
  // The masks are bit sets, and one common bit is enough: an app with mask 5 takes an offer with
  // mask 4 or 1 but not 2. True means that the hook was dispatched, not that it has finished or
  // succeeded.
  bool offer_live_app(const PanelSnapshot& p, int mask, const std::vector<std::string>& args) override {
    auto m = Daemon_apps::find_managing_janet_app(apps_, p);
    if (!m || (m->mask & mask) == 0) return false;
    Daemon_apps::dispatch_janet_hook(apps_, m->ctx, m->app, "on-exec", args);
    return true;
  }
  // The same offer to a VM registered with the control server, found by panel id and title.
  // Without a control server there is none to ask, so the offer is declined.
  bool offer_domain_vm(const PanelSnapshot& p, int mask, const std::vector<std::string>& args) override {
    if (!st_.ctl) return false;
    auto vm = Janet_ctl::find_managing_vm(*st_.ctl, p.panel_id, p.title);
    if (!vm || (vm->second & mask) == 0) return false;
    vm->first->call_hook_async("on-exec", args);
    return true;
  }
  void not_available(std::string_view word) override { apps_.not_available(word); }
  void set_status(std::string_view text) override { core_.set_status(text); }
  void open_errors_panel(std::string_view host, std::string_view hint) override {
    apps_.open_errors_panel(true, host, hint);
  }
  // The frame is captured by value, here and in the routes below, because a saved host may have to
  // be connected first and the callback then runs long after this call has returned.
  void run_cells(const std::optional<std::string>& host, const Exec_frame& f) override {
    apps_.with_resolved_host(f.context.alias, host, [this, f](const Host_ptr& ctx) { Run_words::run_cells(apps_, ctx, f); });
  }
  void live_run(const Exec_frame& f) override {
    apps_.with_resolved_host(f.context.alias, std::nullopt,
                             [this, f](const Host_ptr& ctx) { Run_words::live_run(apps_, ctx, f); });
  }
  void mux_panel(const std::optional<std::string>& host, const Exec_frame& f) override {
    apps_.with_resolved_host(f.context.alias, host, [this](const Host_ptr& ctx) { apps_.ensure_mux_panel_on(*ctx); });
  }
  // A word that came from a program must not end up starting a shell command. For such a frame the
  // runner gets a callback to use instead of the shell, which only puts the refusal on the status
  // line; for other frames the callback stays empty.
  void named_program(const Exec_frame& f, std::string_view program) override {
    Daemon_apps::Instead_of_shell no_shell;
    if (f.from_program())
      no_shell = [this, word = f.word](const Host_ptr&, std::optional<std::string>) {
        core_.set_status(program_shell_refusal(word));
      };
    Daemon_apps::run_named_program_on(apps_, f.context.alias, f.context.cwd, f.context.root, program,
                                      std::move(no_shell));
  }
  // Needs a frame with a panel. The cells are parsed from the body captured with the word, so
  // edits made while a host is still connecting do not change what runs.
  void run_all_cells(const std::optional<std::string>& host, const Exec_frame& f) override {
    apps_.with_resolved_host(f.context.alias, host, [this, f](const Host_ptr& ctx) {
      apps_.run_all_cells_on(ctx, false, f.panel->panel_id, f.context.cwd,
                             mox_workspace::Cells::parse_cells(f.panel->body));
    });
  }
  // The text after the word, the selection and the panel are all passed as hints for the job id.
  // When they yield none, the +Mux panel opens so that the user can pick a row there.
  void job_logs(const std::optional<std::string>& host, const Exec_frame& f) override {
    apps_.with_resolved_host(f.context.alias, host, [this, f](const Host_ptr& ctx) {
      if (auto id = apps_.parse_job_id_hint(f.rest, f.sel_text, f.panel)) {
        apps_.open_job_logs_panel_on(ctx, *id);
        return;
      }
      apps_.ensure_mux_panel_on(*ctx);
      core_.set_status("Logs: select a `#JOB` row in +Mux or run `Logs <id>`");
    });
  }
  // Spawns on the host in two steps: the first lambda makes the multiplexer call, and the second
  // takes its result and reports either the error or the new job's id and pid.
  void bg_job(const Exec_frame& f, std::string_view command) override {
    apps_.with_resolved_host(f.context.alias, std::nullopt, [this, f, cmd = std::string(command)](const Host_ptr& ctx) {
      core_.run_host_hi<std::expected<Mux::Spawned, std::string>>(
          {}, ctx,
          [this, ctx, cwd = f.context.cwd, cmd] {
            // A Background job belongs to no panel, so its end shows on the status line and in the
            // job views, and no panel's busy mark is touched.
            return Mux_calls::mux_spawn_job(*ctx, std::nullopt, std::nullopt, Mux::Background{}, cwd, cmd, "",
                                          core_.workspace_extra_env_for(*ctx, std::nullopt, std::nullopt));
          },
          [this, ctx, cmd](std::expected<Mux::Spawned, std::string> r) {
            if (!r) {
              core_.report_error(ctx->alias, "Bg " + cmd, std::nullopt, "Bg error: " + r.error());
              return;
            }
            apps_.refresh_mux_panel_if_open(*ctx);
            core_.set_status(std::format("spawned {} mux job #{} (pid {}): `{}`", ctx->label, r->summary.id, r->summary.pid, cmd));
          });
    });
  }
  // The monitor's VM is found by a name made from the panel id: panel 7 gives `__atop_7`. The name
  // has to stay the same as the one the VM is registered under.
  void atop_keyword(std::int64_t panel_id, std::string_view keyword) override {
    // Without a control server there is no monitor VM to take the keyword.
    if (st_.ctl) Janet_ctl::push_vm_keyword(*st_.ctl, std::format("__atop_{}", panel_id), keyword);
  }
  // With a span the output is meant to replace that stretch of the panel, so a form with a span
  // needs a frame with a panel. Without one the panel is not touched here and may be absent.
  void shell_job(const Exec_frame& f, const Shell_form& form) override {
    apps_.with_resolved_host(f.context.alias, std::nullopt, [this, f, form](const Host_ptr& ctx) {
      std::optional<Daemon_apps::Span_target> span;
      if (form.span) span = Daemon_apps::Span_target{f.panel->panel_id, form.span->first, form.span->second};
      apps_.start_shell_job_on(ctx, f.context.cwd, form.command, form.stdin_text, span);
    });
  }
  void run_program(const std::optional<std::string>&, const Exec_frame& f, std::string_view) override {
    // The program text keeps its host: the named-program runner parses it itself.
    named_program(f, f.rest);
  }
  void open_atop(const std::optional<std::string>& host, const Exec_frame& f, std::string_view filter) override {
    apps_.with_resolved_host(f.context.alias, host, [this, filter = std::string(filter)](const Host_ptr& ctx) {
      Daemon_apps::start_atop_on(apps_, ctx, filter);
    });
  }
  void open_game(const std::optional<std::string>& host, const Exec_frame& f) override {
    apps_.with_resolved_host(f.context.alias, host,
                             [this](const Host_ptr& ctx) { Daemon_apps::start_game_panel(apps_, ctx); });
  }
  void play(const Exec_frame& f, std::string_view text) override {
    Daemon_apps::play_bundled_game(apps_, f.context.alias, text);
  }
  // The path comes from the panel's own host spec, while the host argument only decides where the
  // program runs. Path and body are taken before the host is resolved, so the program that runs is
  // the one shown when the word was given.
  void play_panel_program(const std::optional<std::string>& host, const Exec_frame& f) override {
    auto path = core_.resolve_snapshot_host(*f.panel).second;
    apps_.with_resolved_host(f.context.alias, host, [this, path, body = f.panel->body](const Host_ptr& ctx) {
      Daemon_apps::play_custom_janet_on(apps_, ctx, path, body);
    });
  }
  void game_code(const Exec_frame&, std::string_view name) override { Daemon_apps::open_game_code(apps_, name); }
  void game_keyword(const Exec_frame& f, std::string_view keyword) override {
    Daemon_apps::send_game_keyword(apps_, *f.panel, keyword);
  }
  // A filter typed after the word wins over the one in the tag. The panel is read only when
  // nothing was typed, and must exist then.
  std::string atop_filter_text(const Exec_frame& f) override {
    return f.rest.empty() ? Daemon_mjval::extract_tag_pipe_filter(f.panel->tag) : f.rest;
  }
  bool shows_janet_file(const PanelSnapshot& p) override {
    return Srv_common::is_janet_filename(core_.resolve_snapshot_host(p).second);
  }
  void open_apps(const Exec_frame&) override { Daemon_apps::open_apps_panel(apps_); }
  void open_keys(const Exec_frame&) override { Daemon_apps::open_keys_panel(apps_); }
  void open_tutorial(const Exec_frame& f) override { Daemon_apps::open_tutorial_panel(apps_, f.rest); }
  void open_learn(const Exec_frame&) override { Daemon_apps::open_learn_hub(apps_); }
  void open_lesson(const Exec_frame& f) override { Daemon_apps::open_lesson_panel(apps_, f.rest); }
  // The catalog panel shows a built list, not a file, so Get and Refresh rebuild it here before
  // the file words could treat them as a reload.
  void file_word(const Exec_frame& f) override {
    if (f.panel && f.panel->badge == "APPS" && (f.word == "Get" || f.word == "Refresh")) {
      Daemon_apps::open_apps_panel(apps_, false);
      core_.set_status("refreshed +Apps catalog");
      return;
    }
    File_words::run(core_, apps_, f);
  }
  void copy_to(const Exec_frame& f) override { Copy_words::run(core_, apps_, f); }
  void edit_word(const Exec_frame& f) override { Edit_words::run(core_, apps_, f); }
  void stop_jobs(const Exec_frame& f) override { Job_words::stop_jobs(core_, apps_, f); }
  void tree_word(const Exec_frame& f) override { Tree_words::run(core_, apps_, f); }
  void tree_transfer(const Exec_frame& f) override { Tree_words::transfer(core_, apps_, f); }
  // Puts the token in the core's event queue, so it is not handled in the middle of the word that
  // produced it.
  void queue_plumb(std::int64_t panel_id, std::string_view token) override {
    core_.enqueue_ev(msg::Plumb_event{panel_id, std::string(token), false});
  }
  void settings_word(const Exec_frame& f) override { Settings_words::run(core_, apps_, f); }
  // The `.` is what gets opened on the host once the connection is up.
  void connect_host(std::string_view text) override {
    auto [alias, endpoint] = Daemon_apps::parse_alias_and_endpoint(text);
    Daemon_apps::start_connect_host_async(apps_, alias, ".", endpoint);
  }
  void connect_endpoint(std::string_view endpoint) override {
    Daemon_apps::start_connect_host_async(apps_, std::nullopt, ".", endpoint);
  }
  void disconnect_host(std::string_view alias) override { Daemon_apps::disconnect_host(apps_, alias); }
  void upgrade_node(const std::optional<std::string>& host, const Exec_frame& f, std::string_view target) override {
    apps_.with_resolved_host(f.context.alias, host, [this, t = std::string(target)](const Host_ptr& ctx) {
      Daemon_apps::upgrade_host_node(apps_, ctx, t);
    });
  }
  void agent_word(const Exec_frame& f) override { Agent_words::run(apps_, f); }
  void dump_profile(std::string_view target) override { profiles_.dump_desktop_profile(target); }
  void load_profile(std::string_view target) override { (void)profiles_.load_desktop_profile({}, target); }
  std::pair<std::optional<std::string>, std::string> split_host_spec(std::string_view t) override {
    return core_.split_host_spec(t);
  }
  std::pair<std::optional<std::string>, std::string> parse_host_and_target(std::string_view t) override {
    auto r = apps_.parse_host_and_target(t);
    return {r.host, r.target};
  }

 private:
  Daemon_core::DaemonState& st_;
  DaemonCore& core_;
  DaemonApps& apps_;
  Daemon_profiles::DaemonProfiles profiles_;
};

// What the desktop says of itself (its settings file or palette changed, a live program re-ran)
// arrives as words too, at any moment; none is the user's answer to a question they were just
// asked, so none may come between the question and the answer.
bool is_desktop_notice(const msg::Exec_event& e) {
  // Only the first word counts, and it has to match whole: `LiveRun 3` is a notice, `LiveRunner`
  // is not. Without a blank, find returns npos and substr takes the whole text.
  const std::string_view cmd = e.cmd;
  const auto word = cmd.substr(0, cmd.find(' '));
  return word == "SettingsChanged" || word == "ThemeChanged" || word == "LiveRun";
}

}  // namespace

// The bridge gets two ways back into this object: one applies an event that it received, the other
// asks for a poll. Both capture `this`, so the object must not move while the bridge exists.
DaemonEvents::DaemonEvents(Daemon_core::DaemonState& state, DaemonCore& core, DaemonApps& apps)
    : state_(state),
      core_(core),
      apps_(apps),
      ops_(std::make_unique<Daemon_ops>(state, core, apps)),
      bridge_(std::make_unique<Ui_bridge::Bridge>(
          core, apps,
          Ui_bridge::Hooks{[this](const Host_ptr& ctx, const Mux::MuxEvent& e) { apply_mux_event(ctx, e); },
                           [this](const Host_ptr& ctx) { poll_host_mux_tick(ctx); }})) {}

DaemonEvents::~DaemonEvents() = default;

void DaemonEvents::handle_event(const Panel_ipc::PanelIpcMessage& m) {
  if (auto* e = std::get_if<msg::Exec_event>(&m)) {
    if (!is_desktop_notice(*e)) core_.count_user_request();
    handle_exec(*ops_, *e);
    // A job the word started shows its first output without waiting for the next tick; on a
    // node's panel (a remote agent's `Ask` or `Send`, say) the job runs on that node.
    poll_host_mux_tick(core_.local_ctx);
    if (e->panel_id)
      if (auto it = core_.panel_hosts.find(*e->panel_id); it != core_.panel_hosts.end())
        if (auto ctx = core_.get_host_opt(it->second); ctx && !ctx->is_local()) poll_host_mux_tick(ctx);
    return;
  }
  if (auto* p = std::get_if<msg::Plumb_event>(&m)) {
    core_.count_user_request();
    Plumb::handle_plumb(core_, apps_, *p);
    return;
  }
  if (auto* c = std::get_if<msg::Closed_event>(&m)) {
    // The live apps are looked up before the panel's own state is dropped with it.
    auto it = core_.panel_meta.find(c->panel_id);
    // A panel without a recorded host counts as one of the primary host. Like the title, this is
    // read before handle_closed runs.
    auto bound_host = core_.panel_hosts.find(c->panel_id);
    auto closed_host = bound_host != core_.panel_hosts.end() ? bound_host->second : core_.primary_alias;
    // The panel list is requested from the desktop only when some host has a live app, so closing
    // a panel costs no extra request otherwise.
    if (std::ranges::any_of(core_.host_order, [this](auto& a) {
          auto h = core_.get_host_opt(a);
          return h && !h->janet_apps.empty();
        }))
      Daemon_apps::stop_apps_for_closed_panel(apps_, c->panel_id,
                                              it != core_.panel_meta.end() ? it->second.first : std::string(),
                                              closed_host, core_.list_panels());
    // Drops what the bridge kept for the panel id, so nothing stale is left under it once the
    // panel is gone.
    core_.bridge_outputs.erase(c->panel_id);
    core_.bridge_busy.erase(c->panel_id);
    Plumb::handle_closed(core_, apps_, *c);
  }
}

// A Run event carries its own work, which is called here in the daemon's event handling. The other
// two kinds report how a background connect ended.
void DaemonEvents::handle_internal_event(Daemon_core::InternalEvent_t& e) {
  if (auto* r = std::get_if<Daemon_core::InternalEvent::Run>(&e)) {
    r->fn();
    return;
  }
  if (auto* c = std::get_if<Daemon_core::InternalEvent::Host_connected>(&e)) Daemon_apps::on_host_connected(apps_, *c);
  else if (auto* f = std::get_if<Daemon_core::InternalEvent::Host_connect_failed>(&e))
    Daemon_apps::on_host_connect_failed(apps_, *f);
}

// Asks a host for the multiplexer events after the last revision seen and applies them when the
// answer arrives. Returns at once while polling is held for the host or an earlier poll is still
// under way; nothing is lost then, since the next poll starts from the same revision.
void DaemonEvents::poll_host_mux_tick(const Host_ptr& ctx) {
  if (ctx->mux_poll_held) return;
  std::atomic<bool>* busy = nullptr;
  if (ctx->worker) {
    // The exchange succeeds for one caller only, which keeps one poll per worker under way. The
    // first callback below clears the flag; if it stayed set, later polls of this host would all
    // return here. A host without a worker has no flag to take.
    bool expected = false;
    if (!ctx->worker->mux_poll_busy.compare_exchange_strong(expected, true)) return;
    busy = &ctx->worker->mux_poll_busy;
  }
  auto cursor = ctx->mux_rev;
  core_.run_host_lo<std::expected<Mux::Polled_events, std::string>>(
      [busy] {
        if (busy) busy->exchange(false);
      },
      ctx, [ctx, cursor] { return Mux_calls::mux_poll(*ctx, cursor); },
      [this, ctx](std::expected<Mux::Polled_events, std::string> r) {
        // A failed poll changes nothing, so the next one asks again from the same revision.
        if (!r) return;
        // The revision never goes back: if it has reached 45 by the time an answer with 42
        // arrives, it stays at 45.
        if (r->rev >= ctx->mux_rev) ctx->mux_rev = r->rev;
        // After a reset the answer's events are not applied one by one. Pending log refills for
        // the host are dropped and the job table is drawn again as a whole.
        if (r->reset) {
          Daemon_apps::drop_job_log_refills(core_, ctx->alias);
          apps_.refresh_mux_panel_if_open(*ctx);
          return;
        }
        for (auto& ev : r->events) apply_mux_event(ctx, ev);
      });
}

// Jobs are looked up by host alias and job id together, because two hosts can use the same job
// number. Output of a job not recorded as a toplevel cell passes through unchanged.
Panel_ipc::CellOutput DaemonEvents::shown_cell_output(const Daemon_core::HostContext& c, std::int64_t job_id,
                                                     const Panel_ipc::CellOutput& out) const {
  if (!toplevel_jobs_.contains({c.alias, job_id})) return out;
  return Daemon_apps::without_unit_answers(out);
}

// Turns one event into desktop updates, whether a poll or the bridge brought it. The running
// count, the set of toplevel jobs and the busy marks rely on seeing a job's start before its exit.
void DaemonEvents::apply_mux_event(const Host_ptr& ctx, const Mux::MuxEvent& e) {
  auto& c = *ctx;
  auto split_title = [this](const std::string& t) { return core_.split_host_spec(t).second; };
  if (auto* s = std::get_if<Mux::Job_started>(&e)) {
    ++c.mux_running_jobs;
    // The label is looked at only in the start event, so the job is remembered here for the output
    // events, which are filtered by job id.
    if (Daemon_apps::is_toplevel_cell_label(s->summary.label)) toplevel_jobs_.insert({c.alias, s->summary.id});
    core_.sync_host_snapshot();
    // A panel id of 0 or less means that the job belongs to no panel, so there is nothing to mark
    // busy.
    if (s->summary.panel_id > 0)
      if (auto id = local_panel_of(c, s->summary.panel_id)) (void)core_.rpc(req::Set_busy{*id, true});
    apps_.refresh_mux_panel_if_open(c);
    return;
  }
  if (auto* o = std::get_if<Mux::Job_output>(&e)) {
    // A cell's output is sent as the whole structured output under its anchor, while an Append job
    // sends only the new text. The header goes along in case the output panel has to be opened
    // first.
    if (auto* cell = std::get_if<Mux::Cell>(&o->mode)) {
      if (auto id = local_panel_of(c, cell->panel_id); id && o->output)
        (void)core_.rpc(req::Upsert_cell_output{*id, cell->anchor_id, shown_cell_output(c, o->job_id, *o->output)});
    } else if (auto* a = std::get_if<Mux::Append>(&o->mode); a && !o->text.empty()) {
      (void)apps_.append_or_open_output_panel(c, false, split_title(a->title), a->header + o->text, o->text);
    }
    // Every output event of a job whose log is read again is counted, text or none.
    if (Daemon_apps::take_job_log_output(core_, c.alias, *o) && !o->text.empty())
      // Every chunk of every job asks: a listing with bodies would cost as much as all the text shown.
      if (auto log = core_.find_panel_id_by_host_path(c.alias, std::format("+Job:{}", o->job_id));
          log && !core_.gone_job_logs.contains(*log))
        (void)core_.rpc(req::Append_body{*log, o->text, false});
    return;
  }
  // Job_exited is the kind that is left. Should a new kind of event be added without a branch
  // above, std::get throws here.
  auto& x = std::get<Mux::Job_exited>(e);
  // An exit can arrive for a job whose start was not counted. The floor keeps the count at 0 then
  // instead of -1, which host_tick relies on when it tests for running jobs.
  c.mux_running_jobs = std::max(0, c.mux_running_jobs - 1);
  core_.sync_host_snapshot();
  // The mode given at the spawn decides where the result goes. The last branch takes whatever is
  // not named before it and expects a panel id and a span, so a new mode needs a branch of its
  // own.
  std::visit(
      [&](const auto& mode) {
        using T = std::decay_t<decltype(mode)>;
        if constexpr (std::is_same_v<T, Mux::Background>) {
          core_.set_status(std::format("{} mux background job #{} → exit {}", c.label, x.job_id, x.exit_code));
        } else if constexpr (std::is_same_v<T, Mux::Cell>) {
          auto id = local_panel_of(c, mode.panel_id);
          if (id && x.output)
            (void)core_.rpc(req::Upsert_cell_output{*id, mode.anchor_id, shown_cell_output(c, x.job_id, *x.output)});
          // Erased only after the final output has been shown, since shown_cell_output still needs
          // the entry to filter it.
          toplevel_jobs_.erase({c.alias, x.job_id});
          core_.set_status(std::format("{} cell [{}] → exit {} (job #{}, run #{})", c.label, mode.anchor_id, x.exit_code,
                                       x.job_id, mode.run));
          if (id) {
            // Exit 0 is passed on as no failure; exit 2 becomes the text `exit 2`, which ends a
            // run of all cells.
            auto failure = x.exit_code == 0 ? std::nullopt : std::optional(std::format("exit {}", x.exit_code));
            // The busy mark comes off only when no further cell has started, otherwise it would
            // vanish between two cells of one run.
            if (!apps_.cell_run_ended(*id, static_cast<int>(mode.anchor_id), static_cast<int>(mode.run), failure))
              (void)core_.rpc(req::Set_busy{*id, false});
          }
        } else if constexpr (std::is_same_v<T, Mux::Append>) {
          // An open output panel already has the text from the output events and gets just the
          // exit line. One that has to be opened now gets the header, the job's text and the exit
          // line together.
          auto exit_line = std::format("[exit {}]\n\n", x.exit_code);
          (void)apps_.append_or_open_output_panel(c, false, split_title(mode.title), mode.header + x.text + exit_line,
                                                  exit_line, false);
          core_.set_status(std::format("{} mux job #{} → exit {}", c.label, x.job_id, x.exit_code));
        } else {
          // A pipe job writes nothing until it ends, then replaces the span with its text in one
          // request. This happens whatever the exit code is; an empty text removes the span.
          if (auto id = local_panel_of(c, mode.panel_id)) {
            (void)core_.rpc(req::Set_busy{*id, false});
            (void)core_.rpc(req::Replace_span{*id, mode.start, mode.end, x.text});
            core_.set_status(std::format("{} pipe job #{} → {} B (exit {})", c.label, x.job_id, x.text.size(), x.exit_code));
          }
        }
      },
      x.mode);
  // Follows for all modes, so an open log and the job table show the end of the job as well.
  Daemon_apps::show_job_log_exit(apps_, c, x.job_id, x.exit_code);
  apps_.refresh_mux_panel_if_open(c);
}

void DaemonEvents::pump_host_ui_bridge(const Host_ptr& ctx, bool force) { bridge_->pump(ctx, force); }

// Push handlers go on each link as its host is first pumped (Bridge::install_push_handler).
void DaemonEvents::register_remote_push() {}

// Returns true only for a link that can push, which tells host_tick to leave out its own panel
// sync. A host whose transport is not a client link gives false and is not pumped here.
bool DaemonEvents::tick_ui_bridge(const Host_ptr& ctx, double now, const std::function<void()>& drain) {
  auto* rt = std::get_if<Daemon_types::Remote_transport>(&ctx->transport);
  auto* cl = rt ? dynamic_cast<Daemon_types::Client_link*>(rt->client.get()) : nullptr;
  if (!cl) return false;
  auto& client = cl->client();
  bool active = !ctx->ui_peers.empty() || !ctx->ui_ups.empty() || !ctx->ui_downs.empty();
  if (client.supports_push() && client.is_thread_safe()) {
    // The handler is in place before the pushes are polled, so those already waiting have
    // somewhere to go.
    bridge_->install_push_handler(ctx);
    client.poll_pushes();
    // A new connection (a redial, an upgraded daemon) starts with a forced exchange and a full poll.
    if (auto gen = client.conn_gen(); gen != ctx->conn_gen) {
      // The generation is stored before the pump, so one new connection causes one forced exchange
      // and not one on each tick.
      ctx->conn_gen = gen;
      pump_host_ui_bridge(ctx, true);
      poll_host_mux_tick(ctx);
      drain();
    } else if (active) {
      ctx->last_ui_pump = now;
      pump_host_ui_bridge(ctx, false);
      drain();
    }
    return true;
  }
  // A link without pushes is pumped on a timer: at the busy rate while panels are mirrored or
  // ui_fast_until lies ahead, else at the idle rate. The result stays false even after a pump, so
  // the panel sync still runs for such a host.
  double every = active || now < ctx->ui_fast_until ? ui_pump_busy_s : ui_pump_idle_s;
  if (now - ctx->last_ui_pump < every) return false;
  ctx->last_ui_pump = now;
  pump_host_ui_bridge(ctx, false);
  drain();
  return false;
}

// The desktop's panel list, asked for at most once per tick, by the first host whose sync is due.
class DaemonEvents::Shared_snaps {
 public:
  Shared_snaps(Daemon_core::DaemonState& st, DaemonCore& core) : st_(st), core_(core) {}
  // Gives null while the daemon is stopping or when the request fails. A failure is not kept, so
  // the next host that is due asks again. The pointer is valid as long as this object lives.
  const std::vector<PanelSnapshot>* get() {
    if (snaps_) return &*snaps_;
    if (st_.stop.load()) return nullptr;
    auto r = core_.rpc(req::List_panels{});
    auto* p = r ? std::get_if<msg::Panels>(&*r) : nullptr;
    if (!p) return nullptr;
    snaps_ = std::move(p->panels);
    return &*snaps_;
  }

 private:
  Daemon_core::DaemonState& st_;
  DaemonCore& core_;
  std::optional<std::vector<PanelSnapshot>> snaps_;
};

// A node without pushes says nothing of its mirror: what the desktop changed reaches it from here
// (a word's own sync aside), soon while something is wanted and rarely otherwise.
void DaemonEvents::tick_panel_sync(const Host_ptr& ctx, double now, Shared_snaps& snaps,
                                   const std::function<void()>& drain) {
  bool busy = !core_.busy_panels.empty();
  bool wanted = ctx->panel_sync_needed || !ctx->unsynced_outputs.empty() || busy;
  // Busy panels take precedence over a plain request for a sync, and the idle interval applies
  // only when neither is present.
  double every = !wanted ? panel_sync_idle_s : busy ? panel_sync_busy_s : panel_sync_wanted_s;
  if (now - ctx->last_panel_sync < every) return;
  ctx->last_panel_sync = now;
  // Cleared before the sync, so a change that sets the flag while the sync runs is kept for the
  // next one.
  ctx->panel_sync_needed = false;
  if (auto* list = snaps.get()) apps_.sync_host_panels(ctx, false, true, *list);
  drain();
}

// Runs one pass over the hosts, each against its own timers. The order within a host is bridge,
// job poll, panel sync, table refresh, and drain is called after the steps that may have left work
// queued.
void DaemonEvents::host_tick(double now, const std::function<void()>& drain) {
  Shared_snaps snaps(state_, core_);
  double every = core_.busy_panels.empty() ? mux_poll_idle_s : mux_poll_busy_s;
  // Walks a copy of the order, because handlers run by drain may connect or disconnect hosts. For
  // the same reason an alias may have no host any more and is skipped, and ctx is a copy of the
  // stored pointer.
  for (auto& a : std::vector<std::string>(core_.host_order)) {
    // The order holds the aliases as the hosts are stored: no need to normalise them again.
    auto it = core_.hosts.find(a);
    if (it == core_.hosts.end() || !it->second) continue;
    auto ctx = it->second;
    bool push = !ctx->is_local() && tick_ui_bridge(ctx, now, drain);
    if (now - ctx->last_mux_poll >= every) {
      ctx->last_mux_poll = now;
      poll_host_mux_tick(ctx);
      drain();
    }
    // A host with pushes is kept up to date through the bridge, and the local host has no remote
    // mirror to update.
    if (!ctx->is_local() && !push) tick_panel_sync(ctx, now, snaps, drain);
    // Redraws the job table at an interval while jobs run, in addition to the redraws that starts
    // and exits cause.
    if (ctx->mux_running_jobs > 0 && now - ctx->last_mux_table_refresh >= mux_table_refresh_s) {
      ctx->last_mux_table_refresh = now;
      apps_.refresh_mux_panel_if_open(*ctx);
      drain();
    }
  }
}

namespace {
// The components of one daemon run, built over its core on first use.
struct Built {
  DaemonCore* core = nullptr;
  std::unique_ptr<DaemonApps> apps;
  std::unique_ptr<DaemonEvents> events;
  DaemonEvents& over(DaemonCore& c) {
    // Builds again only when called with a different core, so repeated calls for one run return
    // the same objects. The old events go first, because they refer to the apps that the next line
    // replaces.
    if (core != &c) {
      events.reset();
      apps = std::make_unique<DaemonApps>(c.state, c);
      apps->apps_panel_refresh_hook = [a = apps.get()] {
        if (Daemon_apps::find_apps_panel(*a)) Daemon_apps::open_apps_panel(*a, false);
      };
      events = std::make_unique<DaemonEvents>(c.state, c, *apps);
      // Set last, so if a constructor throws, the next call with this core builds again instead of
      // returning a half-built set.
      core = &c;
    }
    return *events;
  }
};
}  // namespace

Workspace_daemon::Components components() {
  // The callbacks share this object, and it lives until the last of them is gone. Nothing is built
  // yet, since no core is known before the first call.
  auto built = std::make_shared<Built>();
  Workspace_daemon::Components c;
  c.handle_event = [built](DaemonCore& core, const Panel_ipc::PanelIpcMessage& m) { built->over(core).handle_event(m); };
  c.handle_internal_event = [built](DaemonCore& core, Daemon_core::InternalEvent_t& e) {
    built->over(core).handle_internal_event(e);
  };
  c.poll_janet_apps_tick = [built](DaemonCore& core, double now) {
    // Called for its effect: `apps` is null until over() has run for this core. The callbacks
    // below that use `apps` directly start the same way.
    built->over(core);
    Daemon_apps::poll_janet_apps_tick(*built->apps, now);
  };
  c.poll_janet_disk_watch = [built](DaemonCore& core) {
    built->over(core);
    Daemon_apps::poll_janet_disk_watch(*built->apps);
  };
  c.host_tick = [built](DaemonCore& core, double now, const std::function<void()>& drain) {
    built->over(core).host_tick(now, drain);
  };
  c.teardown_host = [built](DaemonCore& core, const Host_ptr& ctx) {
    built->over(core);
    Daemon_apps::teardown_host(*built->apps, false, ctx);
  };
  c.refresh_settings_panel_if_open = [built](DaemonCore& core) {
    built->over(core);
    Daemon_apps::refresh_settings_panel_if_open(*built->apps);
  };
  c.reattached = [built](DaemonCore& core, const Host_ptr& ctx, const Mux::MuxSession& session) {
    built->over(core);
    Daemon_apps::refill_job_logs(*built->apps, ctx, session);
  };
  c.profile_hooks = [built](DaemonCore& core) {
    built->over(core);
    return Daemon_apps::profile_hooks(*built->apps);
  };
  // The returned handle owns the host operations, and its void type still destroys the right
  // object. They refer to the core, the apps and the profiles, so the caller has to release the
  // handle before those go. Registration comes last, once the object is fully built.
  c.start_host_ops = [built](DaemonCore& core, Daemon_profiles::DaemonProfiles& profiles) -> std::shared_ptr<void> {
    built->over(core);
    auto ops = std::make_shared<Daemon_host_ops::DaemonHostOps>(core.state, core, *built->apps, profiles);
    ops->register_ctl_and_hello();
    return ops;
  };
  return c;
}

}  // namespace Daemon_events
