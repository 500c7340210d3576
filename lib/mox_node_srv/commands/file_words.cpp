#include "mox_node_srv/commands/file_words.hpp"

#include <format>
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "mox_node_srv/commands/apps_catalog.hpp"
#include "mox_node_srv/commands/job_logs.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/commands/save_guard.hpp"
#include "mox_node_srv/commands/sys_sources.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/rpc_notes.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Daemon_events::File_words {

namespace {

namespace req = Panel_ipc::req;
using Daemon_core::Host_ptr;
using Daemon_mjval::join_rel_clamped;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

std::string where_of(const HostContext& ctx) { return ctx.is_local() ? "local" : "@" + ctx.alias; }

// Writers of one Putall on the local host.
constexpr std::size_t putall_writers = 8;

// The badge a tree panel is opened with, and the one its directory program draws it with.
constexpr std::string_view opened_tree_badge = "DIR";
constexpr std::string_view drawn_tree_badge = "TREE";

bool unsavable(std::string_view path) { return path.empty() || path.starts_with('+') || path.ends_with('/'); }

// After a body reached its file on the host: the system script or live app it feeds is told.
// Returns whether one was, so that the caller's own status is not set over theirs.
bool reload_after_save(DaemonCore& core, DaemonApps& apps, const Host_ptr& host, std::string_view saved_path,
                       std::string_view text) {
  const auto& ctx = *host;
  if (ctx.is_local() && core.state.ctl)
    if (auto name = Sys_scripts::name_of_rel_path(saved_path)) {
      Daemon_apps::reload_sys_janet_after_put(apps, *core.state.ctl, *name, saved_path,
                                              core.format_host_path(ctx.alias, saved_path), text, false);
      return true;
    }
  if (Srv_common::is_janet_filename(saved_path) && ctx.janet_apps.contains(std::string(saved_path))) {
    Daemon_apps::reload_janet_app(apps, host, saved_path, std::string(text), {.quiet = false, .transactional = true});
    return true;
  }
  return false;
}

// Calls that tell the desktop about saved panels, sent together (Daemon_core::rpc_notes).
using Notes = std::vector<Panel_ipc::PanelIpcRequest>;

void flush(DaemonCore& core, Notes& notes) {
  Daemon_core::rpc_notes(core, notes);
  notes.clear();
}

// Whether a body saved at the path feeds a system script or a live app (reload_after_save).
bool feeds_a_program(DaemonCore& core, const Host_ptr& host, std::string_view saved_path) {
  if (host->is_local() && core.state.ctl && Sys_scripts::name_of_rel_path(saved_path)) return true;
  return Srv_common::is_janet_filename(saved_path) && host->janet_apps.contains(std::string(saved_path));
}

// The save itself; a body the multiplexer's mirror kept only in part is refused before any
// host work, on the daemon thread where that mark lives. The body is not copied (it may be many
// megabytes): `owner` keeps its bytes alive until the host's worker is done with them.
void save_body_on(DaemonCore& core, const Host_ptr& ctx, std::int64_t panel_id, std::string path, std::string_view body,
                  std::shared_ptr<const void> owner, std::function<void(Save_guard::Outcome)> k,
                  bool clean_unread = false) {
  if (core.truncated_bodies.contains(panel_id)) {
    k({core.save_panel_file_on(*ctx, panel_id, path, body), std::nullopt, std::nullopt});
    return;
  }
  auto read = Save_guard::read_of(core, panel_id, *ctx, path);
  core.run_host_hi<Save_guard::Outcome>(
      {}, ctx,
      [&core, ctx, path = std::move(path), body, owner = std::move(owner), read, clean_unread] {
        return Save_guard::save_unless_changed(core, *ctx, path, body, read, clean_unread);
      },
      std::move(k));
}

// A save left undone because the file changed: said once, and the next save writes over it.
void report_changed(DaemonCore& core, const HostContext& ctx, std::int64_t panel_id, std::string_view path,
                    const Daemon_core::Disk_stamp& found) {
  Save_guard::note_refused(core, ctx, panel_id, path, found);
  auto display = core.format_host_path(ctx.alias, core.normalize_rel_for_host(ctx, path));
  core.report_error(ctx.alias, "Put " + std::string(path), std::nullopt, Save_guard::changed_message(display));
}

// The digest that marks a body saved. A large body's is taken on a thread of its own while the
// file is written, which costs about as long; a small one's when it is asked for.
std::shared_future<std::string> digest_of(std::shared_ptr<const PanelSnapshot> snap) {
  constexpr std::size_t beside_the_write = 1 << 20;
  const auto policy = snap->body.size() >= beside_the_write ? std::launch::async : std::launch::deferred;
  return std::async(policy, [snap = std::move(snap)] { return Panel_ipc::body_digest(snap->body); }).share();
}

// Whether a directory tree of the host (a lower-cased alias) is open. The panels' statistics give
// their titles and badges without their bodies, which a full listing would carry across.
bool has_open_tree_on(DaemonCore& core, std::string_view alias) {
  auto r = core.rpc(req::Get_panel_stats{});
  auto* stats = r ? std::get_if<Panel_ipc::msg::Panel_stats>(&*r) : nullptr;
  // The multiplexer's mirror, answering for a desktop that is away, has no statistics to give: its
  // panel list is read instead.
  if (!stats || stats->stats.empty()) {
    for (auto& s : core.list_panels())
      if (s.mode == Panel_ipc::PanelMode::Dir && core.resolve_snapshot_host(s).first == alias) return true;
    return false;
  }
  for (auto& st : stats->stats) {
    // The statistics carry no mode: a tree is known by the badge its opener or its program gives
    // it, or by the mirror its program keeps in the daemon.
    bool mirrored;
    {
      std::lock_guard lk(core.snapshot_lock);
      mirrored = core.dir_mirrors.contains(st.panel_id);
    }
    if (!mirrored && st.badge != opened_tree_badge && st.badge != drawn_tree_badge) continue;
    // A panel's title is its tag's path word, which is all the host resolution reads of the tag.
    PanelSnapshot s;
    s.panel_id = st.panel_id;
    if (st.title != Daemon_core::untitled_title) s.tag = st.title;
    if (core.resolve_snapshot_host(s).first == alias) return true;
  }
  return false;
}

// The panel's tag with its path word made the display path, when that changes it. A local save ran
// on this thread just after the snapshot was taken; a remote one took a round trip, during which
// the tag may have been edited. Its path word is then read again from the panels' statistics,
// which carry no bodies, and the whole panel is fetched only when that word is to be replaced.
std::optional<std::string> tag_naming(DaemonCore& core, const PanelSnapshot& p, bool local, std::string_view display) {
  auto tag = p.tag;
  if (!local) {
    auto r = core.rpc(req::Get_panel_stats{});
    if (auto* stats = r ? std::get_if<Panel_ipc::msg::Panel_stats>(&*r) : nullptr)
      for (auto& st : stats->stats)
        if (st.panel_id == p.panel_id && st.title == display) return std::nullopt;
    if (auto now = core.get_panel(p.panel_id)) tag = now->tag;
  }
  auto t = Kesti_text::replace_tag_path(tag, display);
  if (t == tag) return std::nullopt;
  return t;
}

void put(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (!f.panel) return;
  auto& p = *f.panel;
  bool named = !f.rest.empty();
  auto [host, path] = core.split_host_spec(named ? f.rest : std::string(trim(Kesti_text::parse_tag_path(p.tag))));
  if (named && !host) path = join_rel_clamped(f.context.cwd, path);
  if (unsavable(path)) {
    core.set_status(put_usage);
    return;
  }
  // One copy of the snapshot for the whole save: a body may be many megabytes.
  auto snap = std::make_shared<const PanelSnapshot>(p);
  apps.with_resolved_host(f.context.alias, host, [&core, &apps, snap, path, named](const Host_ptr& ctx) {
    auto& p = *snap;
    auto digest = digest_of(snap);
    save_body_on(core, ctx, p.panel_id, path, p.body, snap,
                 [&core, &apps, ctx, snap, path, named, digest](Save_guard::Outcome o) {
      if (o.changed) {
        report_changed(core, *ctx, snap->panel_id, path, *o.changed);
        return;
      }
      auto& r = o.saved;
      if (!r) {
        core.report_error(ctx->alias, "Put " + path, std::nullopt, "Put failed: " + r.error().message);
        return;
      }
      auto [saved, bytes] = *r;
      if (!named) Save_guard::note_written(core, snap->panel_id, *ctx, saved, o.stamp);
      refresh_open_trees_for_host(core, [&core, &apps, ctx, snap, saved, bytes, named, digest] {
        auto& p = *snap;
        auto display = core.format_host_path(ctx->alias, saved);
        Notes notes;
        if (!named) {
          if (auto q = core.note_panel_host(p.panel_id, ctx->alias)) notes.push_back(std::move(*q));
          if (auto t = tag_naming(core, p, ctx->is_local(), display)) {
            flush(core, notes);
            (void)core.rpc(req::Set_tag{p.panel_id, *t});
          }
        }
        notes.push_back(req::Mark_saved{p.panel_id, digest.get()});
        flush(core, notes);
        apps.sync_panels_now();
        if (reload_after_save(core, apps, ctx, saved, p.body)) return;
        core.set_status(std::format("Put → {} ({} B on {})", display, bytes, where_of(*ctx)));
      }, ctx->alias);
    }, !named && !p.dirty);
  });
}

void putall(DaemonCore& core, DaemonApps& apps) {
  struct Counters {
    int total = 0, finished = 0, saved = 0;
    bool in_first_pass = true;  // the outcomes of the local writes are being taken
  };
  struct Candidate {
    PanelSnapshot panel;
    Host_ptr host;
    std::string path;
  };
  // Shared with the saves still running on hosts' workers, which read the bodies in place.
  auto shared_todo = std::make_shared<std::vector<Candidate>>();
  auto& todo = *shared_todo;
  for (auto& p : core.list_panels())
    if (auto hp = save_candidate(core, p)) todo.push_back({std::move(p), core.get_host_opt(hp->first), hp->second});
  if (todo.empty()) {
    core.set_status("Putall → 0 panel(s) saved");
    return;
  }
  auto n = std::make_shared<Counters>();
  n->total = static_cast<int>(todo.size());
  // The panels saved in the first pass are marked together once it is over; a program fed by a
  // save, and the final status, see the marks made before them.
  auto notes = std::make_shared<Notes>();
  auto finish = [&core, &apps, n, shared_todo, notes](const Candidate& c) {
    return [&core, &apps, n, shared_todo, notes, &c](Save_guard::Outcome o) {
      ++n->finished;
      if (o.changed) report_changed(core, *c.host, c.panel.panel_id, c.path, *o.changed);
      auto& r = o.saved;
      if (r) {
        Save_guard::note_written(core, c.panel.panel_id, *c.host, r->first, o.stamp);
        ++n->saved;
        if (auto q = core.note_panel_host(c.panel.panel_id, c.host->alias)) notes->push_back(std::move(*q));
        notes->push_back(req::Mark_saved{c.panel.panel_id, Panel_ipc::body_digest(c.panel.body)});
        if (!n->in_first_pass || feeds_a_program(core, c.host, r->first)) flush(core, *notes);
        (void)reload_after_save(core, apps, c.host, r->first, c.panel.body);
      }
      if (n->finished < n->total) return;
      flush(core, *notes);
      apps.sync_panels_now();
      core.set_status(std::format("Putall → {} panel(s) saved", n->saved));
    };
  };
  // Files of the local host are written side by side, so that their flushes to disk overlap; the
  // outcomes are then taken in panel order on this thread, as one at a time would give them.
  std::vector<std::size_t> local;
  for (std::size_t i = 0; i < todo.size(); ++i)
    if (!todo[i].host->worker && !core.truncated_bodies.contains(todo[i].panel.panel_id)) local.push_back(i);
  std::vector<std::optional<Save_guard::Outcome>> written(todo.size());
  std::vector<std::optional<Daemon_core::Disk_read>> reads(todo.size());
  for (auto i : local) reads[i] = Save_guard::read_of(core, todo[i].panel.panel_id, *todo[i].host, todo[i].path);
  if (local.size() > 1) {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> writers;
    for (std::size_t k = 0; k < std::min(local.size(), putall_writers); ++k)
      writers.emplace_back([&] {
        for (std::size_t j; (j = next.fetch_add(1)) < local.size();) {
          auto& c = todo[local[j]];
          written[local[j]] = Save_guard::save_unless_changed(core, *c.host, c.path, c.panel.body, reads[local[j]]);
        }
      });
  }
  for (std::size_t i = 0; i < todo.size(); ++i) {
    auto& c = todo[i];
    if (written[i]) finish(c)(std::move(*written[i]));
    else save_body_on(core, c.host, c.panel.panel_id, c.path, c.panel.body, shared_todo, finish(c));
  }
  n->in_first_pass = false;
  flush(core, *notes);
}

void reload_file(DaemonCore& core, DaemonApps& apps, const Exec_frame& f, const Host_ptr& ctx, std::string path,
                 bool named_rest, bool host_named) {
  if (named_rest && !host_named) path = join_rel_clamped(f.context.cwd, path);
  auto& p = *f.panel;
  core.run_host_hi<Daemon_core::ProbeResult>(
      {}, ctx, [&core, ctx, path] { return core.probe_kind_on(*ctx, path); },
      [&core, &apps, ctx, p, path](Daemon_core::ProbeResult r) {
        if (auto* m = std::get_if<Daemon_core::Probe::Missing>(&r)) {
          auto why = m->present ? Daemon_core::cannot_open(core.format_host_path(ctx->alias, m->path), m->error) : m->error;
          core.report_error(ctx->alias, "Get " + path, std::nullopt, "Get error: " + why);
          return;
        }
        if (auto* d = std::get_if<Daemon_core::Probe::Dir>(&r)) {
          core.open_dir_on([&apps] { apps.sync_panels_now(); }, ctx, false, p.panel_id, d->path);
          return;
        }
        auto& file = std::get<Daemon_core::Probe::File>(r);
        core.mark_panel_host(p.panel_id, ctx->alias);
        core.remember_read_text(p.panel_id, *ctx, file.path, file.stamp, file.content);
        auto display = core.format_host_path(ctx->alias, file.path);
        auto spec = DaemonCore::editor_panel_spec(false, false, display, file.path);
        bool janet = Srv_common::is_janet_filename(file.path);
        (void)core.rpc(req::Set_meta{p.panel_id, spec.badge, janet ? spec.accent : p.accent, spec.mode});
        core.rpc_set_body(p.panel_id, file.content, false, 0);
        apps.sync_panels_now();
        if (janet && ctx->janet_apps.contains(file.path)) {
          Daemon_apps::reload_janet_app(apps, ctx, file.path, file.content, {.quiet = false, .transactional = true});
          return;
        }
        core.set_status("reloaded → " + display);
      });
}

void tree_refresh(DaemonCore& core, DaemonApps& apps, const Exec_frame& f, const Host_ptr& ctx) {
  auto& p = *f.panel;
  auto mirror = core.get_dir_mirror(p);
  auto path = core.resolve_snapshot_host(p).second;
  auto target = path.empty() || path == "./" ? std::string(".") : core.normalize_rel_for_host(*ctx, path);
  if (ascii_lower(ctx->alias) == mirror.host && target == mirror.root) {
    core.call_sys_vm([&apps] { apps.sync_panels_now(); }, DaemonCore::dir_vm_of(ctx->alias), "dir", "on-panel-exec",
                     {std::to_string(p.panel_id), f.word, "", f.sel_text});
    return;
  }
  core.open_dir_on([&apps] { apps.sync_panels_now(); }, ctx, false, p.panel_id, target);
}

void get(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  auto on_context = [&](std::function<void(const Host_ptr&)> k) {
    apps.with_resolved_host(f.context.alias, std::nullopt, k);
  };
  if (!f.panel) {
    on_context([&core, &apps](const Host_ptr& ctx) {
      core.open_dir_on([&apps] { apps.sync_panels_now(); }, ctx, false, std::nullopt, ".");
    });
    return;
  }
  auto& p = *f.panel;
  if (p.badge == Daemon_apps::apps_badge) {
    Daemon_apps::open_apps_panel(apps, false);
    core.set_status(apps_refreshed);
    return;
  }
  if (p.badge == "SETTINGS") {
    core.call_sys_vm({}, "__settings", "settings", "on-panel-exec",
                     {std::to_string(p.panel_id), "Refresh", f.rest, f.sel_text, p.body, std::to_string(p.caret)});
    return;
  }
  if (p.badge == Daemon_apps::mux_badge) {
    on_context([&core, &apps](const Host_ptr& ctx) {
      apps.ensure_mux_panel_on(*ctx);
      core.set_status("refreshed multiplexer → " + ctx->label);
    });
    return;
  }
  if (core.resolve_snapshot_host(p).second.starts_with("+Job:")) {
    on_context([&core, &apps, p](const Host_ptr& ctx) {
      if (auto id = apps.parse_job_id_hint("", "", p)) apps.open_job_logs_panel_on(ctx, *id);
      else if (core.gone_job_logs.contains(p.panel_id)) core.set_status(p.title + ": " + std::string(Daemon_apps::job_gone_note));
    });
    return;
  }
  if (p.mode == Panel_ipc::PanelMode::Dir && f.rest.empty()) {
    on_context([&core, &apps, f](const Host_ptr& ctx) { tree_refresh(core, apps, f, ctx); });
    return;
  }
  // Reloading throws the edits away: as with Del, a dirty panel asks first.
  if (p.dirty && !core.confirmed_twice(std::format("{}\t{}", f.word, p.panel_id),
                                       std::format("unsaved changes in {} · {} again to discard", p.title, f.word)))
    return;
  bool named_rest = !f.rest.empty();
  auto [host, path] = core.split_host_spec(named_rest ? f.rest : std::string(trim(Kesti_text::parse_tag_path(p.tag))));
  apps.with_resolved_host(f.context.alias, host, [&core, &apps, f, path, named_rest, named = host.has_value()](
                                                     const Host_ptr& ctx) {
    reload_file(core, apps, f, ctx, path, named_rest, named);
  });
}

void open(DaemonCore& core, DaemonApps& apps, const Exec_frame& f, std::string_view arg_text) {
  auto arg = std::string(trim(arg_text));
  if (arg.empty()) {
    apps.with_resolved_host(f.context.alias, std::nullopt, [&core, &apps, cwd = f.context.cwd](const Host_ptr& ctx) {
      core.open_dir_on([&apps] { apps.sync_panels_now(); }, ctx, false, std::nullopt, cwd);
      core.set_status(open_usage);
    });
    return;
  }
  auto addr = Kesti_text::parse_path_addr(arg);
  auto loc = Kesti_text::parse_path_loc(arg);
  auto [host, path] = core.split_host_spec(addr.address ? addr.path : loc.path);
  bool create = f.word != "Find" && !path.ends_with('/') && !arg.ends_with('/');
  apps.with_resolved_host(f.context.alias, host, [&core, &apps, f, host, path, addr, loc, create](const Host_ptr& ctx) {
    auto open_at = [&core, &apps, ctx, alias = f.context.alias, addr, loc, create](std::string p) {
      Daemon_core::Open_file_args a;
      a.done = [&apps] { apps.sync_panels_now(); };
      a.on_missing = [&core, alias, p] { core.report_error(alias, "Open", std::nullopt, "Open: not found: " + p); };
      a.address = addr.address;
      a.create = create;
      a.path = p;
      a.line = loc.line;
      a.col = loc.column;
      core.open_file_or_dir_on(ctx, std::move(a));
    };
    if (host || ascii_lower(ctx->alias) != ascii_lower(f.context.alias)) {
      open_at(core.normalize_rel_for_host(*ctx, path));
      return;
    }
    // The resolver probes the host, which for a remote host is a round trip: it runs on the worker.
    core.run_host_hi<std::string>(
        {}, ctx,
        [&core, ctx, cwd = f.context.cwd, base = f.context.root, path] {
          return resolve_arg_on(core, *ctx, cwd, base, path);
        },
        open_at);
  });
}

void new_panel(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  bool stack = f.word == "NewStack" || f.word == "Split";
  auto [host, path] = core.split_host_spec(f.rest);
  auto named_alias = host ? core.resolve_alias_token(*host) : std::string();
  bool untitled = path.empty() || (host && path == ".");
  std::string name = path;
  if (untitled) name = std::format("untitled-{}.mox", ++core.untitled_seq);
  auto dir = !host || named_alias == ascii_lower(f.context.alias) ? f.context.cwd : std::string(".");
  apps.with_resolved_host(f.context.alias, host, [&core, &apps, stack, name, untitled, dir](const Host_ptr& ctx) {
    Daemon_core::Open_file_args a;
    a.done = [&apps] { apps.sync_panels_now(); };
    a.create = true;
    a.stack = stack;
    a.base = dir;
    a.path = name;
    if (untitled) {
      // Nothing to look up: an untitled name is a new empty editor at once.
      core.open_new_blank_panel_on(*ctx, false, stack,
                                   core.normalize_rel_for_host(*ctx, join_rel_clamped(dir, name)));
      apps.sync_panels_now();
      return;
    }
    core.open_file_or_dir_on(ctx, std::move(a));
  });
}

}  // namespace

bool is_file_word(std::string_view w) {
  for (auto x : {"Put", "Putall", "Get", "Refresh", "Find", "Open", "New", "NewCol", "NewStack", "Split"})
    if (w == x) return true;
  return false;
}

void run(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (f.word == "Put") put(core, apps, f);
  else if (f.word == "Putall") putall(core, apps);
  else if (f.word == "Get" || f.word == "Refresh") get(core, apps, f);
  else if (f.word == "Find" || f.word == "Open" || f.word == "Edit") open(core, apps, f, f.rest);
  else new_panel(core, apps, f);
}

std::string resolve_arg_on(DaemonCore& core, const HostContext& ctx, std::string_view cwd, std::string_view base,
                           std::string_view arg) {
  auto p1 = join_rel_clamped(cwd, arg);
  if (cwd == base) return p1;
  auto missing = [&](const std::string& p) {
    return std::holds_alternative<Daemon_core::Probe::Missing>(core.probe_kind_on(ctx, p));
  };
  if (!missing(p1)) return p1;
  auto p2 = join_rel_clamped(base, arg);
  return missing(p2) ? p1 : p2;
}

void refresh_open_trees_for_host(DaemonCore& core, std::function<void()> done, std::string_view alias) {
  // Only the directory program refreshes trees: without a control server to run it, there is
  // nothing to look for.
  if (!core.state.ctl) {
    if (done) done();
    return;
  }
  auto a = ascii_lower(alias);
  if (has_open_tree_on(core, a)) {
    core.call_sys_vm(std::move(done), DaemonCore::dir_vm_of(a), "dir", "refresh-host", {a});
    return;
  }
  if (done) done();
}

std::optional<std::pair<std::string, std::string>> save_candidate(DaemonCore& core, const PanelSnapshot& p) {
  if (!p.dirty || p.badge == "SETTINGS") return std::nullopt;
  auto [host, path] = core.resolve_snapshot_host(p);
  if (unsavable(path) || !core.get_host_opt(host)) return std::nullopt;
  return std::pair{host, path};
}

}  // namespace Daemon_events::File_words
