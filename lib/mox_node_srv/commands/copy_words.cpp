/*
 * Sends what a panel shows to another host, by one of two routes that run chooses from the panel's
 * mode. A directory tree resolves its source host and then the destination, and starts a
 * cross-host copy job that reports back through the core's internal queue. Any other panel
 * resolves only the destination, saves its text there as a file and opens the result. On both
 * routes the open trees of the destination host are refreshed after the write, and errors are
 * reported under the destination's alias.
 */
#include "mox_node_srv/commands/copy_words.hpp"

#include <format>

#include "mox_node_srv/commands/file_words.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_workspace/dir_tree.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Daemon_events::Copy_words {

namespace {

using Daemon_core::DaemonCore;
using Daemon_core::Host_ptr;
using Daemon_core::Save_result;
using mox_workspace::trim;

struct Destination {
  std::string alias;
  std::optional<std::string> path;  // the path part of an "@host:path" form
};

// Text that split_host_spec finds no host in is taken whole as an alias, and path stays unset. A
// host with an empty path gets ".", which run treats like an unset path when it copies a file.
Destination destination_of(DaemonCore& core, std::string_view text) {
  auto [host, path] = core.split_host_spec(text);
  if (host) return {*host, path.empty() ? std::string(".") : path};
  return {Workspace_cfg::sanitize_host_alias(text), std::nullopt};
}

// A leading "+" or a trailing "/" rules a path out as a file to write, so "+Apps" and "src/" are
// both refused.
bool no_filename(std::string_view path) { return path.empty() || path.starts_with('+') || path.ends_with('/'); }

std::string where_of(std::string_view alias) { return alias == "local" ? "local" : "@" + std::string(alias); }

void tree_copy(DaemonCore& core, Daemon_apps::DaemonApps& apps, const Host_ptr& src, std::string context_alias,
               std::string dst_alias, std::string dst_path, std::string source) {
  apps.with_resolved_host(context_alias, dst_alias, [&core, src, dst_path, source](const Host_ptr& dst) {
    auto* c = &core;
    // Runs on the copy's own thread: only the internal queue is touched there.
    auto done = [c, source](const Transfer_job::TransferJob& job,
                            const File_transfer::Result<File_transfer::CopyProgress>& r) {
      // The closure takes copies of the job's fields and of the result, because it runs later,
      // when the references handed to done may no longer hold.
      c->enqueue_int(Daemon_core::InternalEvent::Run{[c, id = job.id, alias = job.dst_alias, path = job.dst_dir, source, r] {
        // The refresh comes before the failure check, so the trees are brought up to date after a
        // failed copy too.
        File_words::refresh_open_trees_for_host(*c, {}, alias);
        if (!r) {
          c->report_error(alias, "CopyTo " + source, std::nullopt, "CopyTo failed: " + r.error());
          return;
        }
        c->set_status(std::format("CopyTo #{} \u2192 {} ({} file(s), {} B)", id, c->format_host_path(alias, path),
                                  r->done_files, r->done_bytes));
      }});
    };
    const auto id = Mux_calls::start_cross_host_copy(core, src, {source}, dst, dst_path,
                                                     File_transfer::default_copy_options, std::move(done));
    core.set_status(std::format("CopyTo #{}: {}:{} \u2192 {}:{} ...", id, src->alias, source, dst->alias, dst_path));
  });
}

void text_copy(DaemonCore& core, Daemon_apps::DaemonApps& apps, const Host_ptr& dst, std::string path, std::string body) {
  core.run_host_hi<Save_result>(
      {}, dst, [&core, dst, path, body = std::move(body)] { return core.save_file_on(*dst, path, body); },
      [&core, &apps, dst, path](Save_result r) {
        if (!r) {
          core.report_error(dst->alias, "CopyTo " + path, std::nullopt, "CopyTo failed: " + r.error().message);
          return;
        }
        auto [saved, bytes] = *r;
        File_words::refresh_open_trees_for_host(
            core,
            [&core, &apps, dst, saved, bytes] {
              // What gets opened is the path that save_file_on returned, not the one that was
              // asked for. The status is set in the open's own done callback, after the panels are
              // synced.
              Daemon_core::Open_file_args a;
              a.path = saved;
              a.done = [&core, &apps, alias = dst->alias, saved, bytes] {
                apps.sync_panels_now();
                core.set_status(std::format("CopyTo \u2192 {} ({} B on {})", core.format_host_path(alias, saved), bytes,
                                            where_of(alias)));
              };
              core.open_file_or_dir_on(dst, std::move(a));
            },
            dst->alias);
      });
}

}  // namespace

bool is_copy_word(std::string_view word) { return word == "CopyTo" || word == "Push"; }

std::string tree_path_of(std::string_view panel_path) {
  std::string p(trim(panel_path));
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "." : p;
}

// With the caret on "a/b.c", a tree at "src" gives "src/a/b.c", one at "." gives "a/b.c", and one
// at "/" gives "/a/b.c" instead of "//a/b.c". A caret on no entry gives the tree's own directory.
std::string tree_source_of(std::string_view tree_path, std::string_view body, std::int64_t caret) {
  std::optional<std::string> entry;
  if (auto t = mox_workspace::Dir_tree::resolve_at_pos(body, caret)) {
    if (auto* folder = std::get_if<mox_workspace::Dir_tree::Target_folder>(&*t)) entry = folder->rel;
    if (auto* file = std::get_if<mox_workspace::Dir_tree::Target_file>(&*t)) entry = file->path;
  }
  if (!entry) return std::string(tree_path);
  if (tree_path == ".") return *entry;
  if (tree_path == "/") return "/" + *entry;
  return std::string(tree_path) + "/" + *entry;
}

void run(DaemonCore& core, Daemon_apps::DaemonApps& apps, const Exec_frame& f) {
  if (!f.panel) {
    core.set_status(msg_no_panel);
    return;
  }
  const auto& p = *f.panel;
  // Words typed after the command win; the selection is used only when there are none.
  const std::string dest = f.rest.empty() ? std::string(trim(f.sel_text)) : f.rest;
  auto [panel_alias, panel_path] = core.resolve_snapshot_host(p);

  if (p.mode == Panel_ipc::PanelMode::Dir) {
    if (trim(dest).empty()) {
      core.set_status(msg_no_destination);
      return;
    }
    auto d = destination_of(core, dest);
    auto source = tree_source_of(tree_path_of(panel_path), p.body, p.caret);
    // The source host is resolved first and tree_copy then resolves the destination, both against
    // the alias of the frame's context.
    apps.with_resolved_host(f.context.alias, panel_alias,
                            [&core, &apps, ctx_alias = f.context.alias, d, source](const Host_ptr& src) {
                              tree_copy(core, apps, src, ctx_alias, d.alias, d.path.value_or("."), source);
                            });
    return;
  }

  auto d = destination_of(core, dest);
  // Without a path of its own, or with ".", the destination takes the panel's path: a panel on
  // src/a.md sent to "@box" is written to src/a.md there, while "@box:notes/b.md" names the file
  // itself.
  const std::string path = d.path && *d.path != "." ? *d.path : panel_path;
  if (no_filename(path)) {
    core.set_status(msg_no_filename);
    return;
  }
  // path and body are captured by value, so the callback does not depend on the frame still being
  // there when the host resolves.
  apps.with_resolved_host(f.context.alias, d.alias, [&core, &apps, path, body = p.body](const Host_ptr& dst) {
    text_copy(core, apps, dst, path, body);
  });
}

}  // namespace Daemon_events::Copy_words
