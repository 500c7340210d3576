/*
 * Finds out what a typed program name means and starts it. Names of built-in panels are tried
 * first, since they need no host; then the host is resolved and the name is compared with the
 * shipped apps and a few fixed panels. What is left is taken as a path: an open panel, a file on
 * the host, a local file, a bundled asset, and at last a shell command. The order matters, because
 * an earlier match hides a later one: "git" opens the shipped app even where a file git exists,
 * while "./git" gets through to the path search.
 */
#include "mox_node_srv/commands/named_programs.hpp"

#include <array>
#include <filesystem>
#include <format>

#include "mox_node_srv/commands/app_hooks.hpp"
#include "mox_node_srv/commands/apps_catalog.hpp"
#include "mox_node_srv/commands/bundled_docs.hpp"
#include "mox_node_srv/commands/course_docs.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/markdown.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Daemon_apps {

namespace {

namespace fs = std::filesystem;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;
using mox_workspace::contains_ci;

// A shipped app's source is read whole; the apps are a few hundred kilobytes at most.
constexpr std::int64_t asset_read_cap = 16 << 20;

// The comparison is exact, so callers pass the word already in lower case and the tables hold
// lower-case names.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view w) {
  for (auto n : names)
    if (n == w) return true;
  return false;
}

// The built-in panels a program name opens.
enum class Builtin { Apps, Play, Learn, Keys, Settings, Tutorial };
// A row has room for eight names and the Play row uses them all; a ninth there needs a larger
// array.
struct Builtin_name {
  std::array<std::string_view, 8> names;
  Builtin what;
};
constexpr std::array<Builtin_name, 6> builtin_names = {{
    {{"catalog", "+apps", "apps"}, Builtin::Apps},
    {{"tracker", "sound_tracker", "portal", "portal3d", "quenty", "platformer", "game", "breakout"}, Builtin::Play},
    {{"course", "+learn", "learn"}, Builtin::Learn},
    {{"+keys", "help", "keys"}, Builtin::Keys},
    {{"+settings", "settings"}, Builtin::Settings},
    {{"tutorial", "janet-js"}, Builtin::Tutorial},
}};

enum class Extra { None, Select_host, Gpg_then_select_host };
// on_local makes the app run in the daemon's own session whichever host the command was given for;
// otherwise it runs on that host. The file is a name inside the bundled "apps" directory.
struct Shipped_app {
  std::array<std::string_view, 8> names;
  std::string_view file;
  bool on_local;
  Extra extra;
};
// For example, "git" given for a remote host runs git_manager.janet locally and then tells it to
// select that host, while "tasks" runs task_dashboard.janet on the remote host itself.
constexpr std::array<Shipped_app, 6> shipped_apps = {{
    {{"atop_3d", "atop3d", "3datop"}, "atop_3d.janet", false, Extra::None},
    {{"tasks", "task-dashboard", "task_dashboard", "dashboard"}, "task_dashboard.janet", false, Extra::None},
    {{"inspect", "introspect", "inspector", "+inspect"}, "inspector.janet", true, Extra::None},
    {{"git", "+git", "git-manager", "git_manager"}, "git_manager.janet", true, Extra::Select_host},
    {{"transfer", "+transfer"}, "transfer.janet", true, Extra::None},
    {{"keyring", "+keyring", "sshkeys", "+sshkeys", "gpgkeys", "+gpgkeys", "key-manager", "key_manager"},
     "key_manager.janet", true, Extra::Select_host},
}};

// Returns whether the name was taken. The game player gets the program text as typed, with its
// case and any host part, because it does its own reading of the name; the other panels need only
// the match.
bool run_builtin_name(DaemonApps& apps, std::string_view alias, std::string_view lower, std::string_view program) {
  for (auto& b : builtin_names)
    if (one_of(b.names, lower)) {
      switch (b.what) {
        case Builtin::Apps: open_apps_panel(apps); break;
        case Builtin::Play: play_bundled_game(apps, std::string(alias), trim(program)); break;
        case Builtin::Learn: open_learn_hub(apps); break;
        case Builtin::Keys: open_keys_panel(apps); break;
        case Builtin::Settings: ensure_settings_panel(apps); break;
        case Builtin::Tutorial: open_tutorial_panel(apps, lower == "janet-js" ? "janet-js" : ""); break;
      }
      return true;
    }
  return false;
}

void start_shipped_app(DaemonApps& apps, const Host_ptr& ctx, const Shipped_app& row, std::string_view lower) {
  auto& core = apps.core;
  auto rel = "apps/" + std::string(row.file);
  // The source is located and read on the daemon's side even when the app will run remotely; the
  // reload then carries the text to the host.
  auto located = locate_bundled_asset(apps, {"apps", row.file});
  if (!located) {
    core.set_status(rel + " not found");
    return;
  }
  // The cap is 16 << 20, that is 16,777,216 bytes. A failed read ends in a status line and starts
  // nothing.
  auto source = Srv_common::read_file_capped_res(*located, asset_read_cap);
  if (!source) {
    core.set_status("Cannot read " + *located);
    return;
  }
  auto run_on = row.on_local ? core.local_ctx : ctx;
  // A shipped 60 FPS program plays as a game; the others run as live apps.
  if (!contains_ci(*source, "(defn render") && contains_ci(*source, "(defn run-shm-game")) {
    play_custom_janet_on(apps, run_on, rel, std::move(*source));
    return;
  }
  Reload_options opts{.source_name = rel};
  bool gpg = row.extra == Extra::Gpg_then_select_host && (lower == "gpgkeys" || lower == "+gpgkeys");
  // This asks about the host of the command, not the one the app runs on: the app is local here,
  // and only a remote host has to be selected in it.
  bool select = row.extra != Extra::None && !ctx->is_local();
  if (gpg || select)
    opts.on_ok = [&apps, gpg, select, alias = ctx->alias](const App_ptr& app) {
      // The hook goes to the local host because the rows that select a host all have on_local set.
      // It is sent from on_ok, so the app has loaded and can answer on-exec.
      auto local = apps.core.local_ctx;
      if (gpg) dispatch_janet_hook(apps, local, app, "on-exec", {"GpgTab", "", ""});
      if (select) dispatch_janet_hook(apps, local, app, "on-exec", {"SelectHost", alias, ""});
    };
  // The path given here becomes the app's table key: where the file was found for a local-only
  // app, the relative "apps/…" name for the others.
  reload_janet_app(apps, run_on, row.on_local ? *located : rel, std::move(*source), std::move(opts));
}

// Runs what the probe or an open panel found for the target.
void execute_resolved(DaemonApps& apps, const Host_ptr& ctx, const std::string& cwd, const std::string& target,
                      const std::string& path, std::string text, const Instead_of_shell& no_shell) {
  auto& core = apps.core;
  // The name of the file alone decides: Janet source starts as an app or game, a notebook has its
  // cells run, and anything else goes to the shell. The text is used only in the Janet case.
  if (Srv_common::is_janet_filename(path)) {
    run_janet_source_smart_on(apps, ctx, path, std::move(text));
    return;
  }
  if (!Daemon_mjval::is_notebook_filename(path)) {
    // The target is a command line that happens to name a file: the shell runs the text.
    if (no_shell) no_shell(ctx, path);
    else apps.start_shell_job_on(ctx, cwd, target, "");
    return;
  }
  auto on = core.find_panel_by_host_path(ctx->alias, path) || ctx->is_local() ? ctx : core.local_ctx;
  Daemon_core::Open_file_args a;
  a.path = path;
  // Runs after the file was opened. The sync comes first so that the new panel can be found, and
  // the cells are parsed from the panel's body. They run on ctx, the host the command was meant
  // for, even when the panel was opened on the local host.
  a.done = [&apps, ctx, on, path] {
    apps.sync_panels_now();
    // Looked up where it was opened: a notebook of a remote host stays bound to that host.
    auto panel = apps.core.find_panel_by_host_path(on->alias, apps.core.normalize_rel_for_host(*on, path));
    if (!panel) return;
    apps.run_all_cells_on(ctx, false, panel->panel_id, ".", mox_workspace::Cells::parse_cells(panel->body));
  };
  core.open_file_or_dir_on(on, std::move(a));
}

// Carries a search hit from the host job to its completion; the path is that of the place that
// matched, and its name later decides how the text is run.
struct Found {
  std::string path, text;
};

void run_generic_target(DaemonApps& apps, const Host_ptr& ctx, bool host_named, std::string_view alias,
                        std::string cwd, std::string_view base, std::string target, Instead_of_shell no_shell) {
  auto& core = apps.core;
  // The working directory belongs to the host the command came from, so it is used only when no
  // other host is meant: "a.janet" with cwd "src" becomes "src/a.janet". An empty cwd falls back
  // to base. For another host the target is read as a path of that host.
  auto path = !host_named && ctx->alias == alias
                  ? Daemon_mjval::join_rel_clamped(cwd.empty() ? std::string(base) : cwd, target)
                  : core.normalize_rel_for_host(*ctx, target);
  // Unsaved edits in an open panel of the file are what runs.
  if (auto open = core.find_panel_by_host_path(ctx->alias, path)) {
    execute_resolved(apps, ctx, cwd, target, path, open->body, no_shell);
    return;
  }
  // The local fallback leaves out cwd and base, so it tries the target as written.
  auto local_path = core.normalize_rel_for_host(*core.local_ctx, target);
  if (auto open = core.find_panel_by_host_path("local", local_path)) {
    execute_resolved(apps, ctx, cwd, target, local_path, open->body, no_shell);
    return;
  }
  // No panel has the file open, so the search goes on in a host job, because the probes may have
  // to wait for the host. The order is the target's host, the local host, then the bundled assets.
  core.run_host_hi<std::optional<Found>>(
      {}, ctx,
      [&apps, &core, ctx, path, local_path, target]() -> std::optional<Found> {
        auto probed = core.probe_kind_on(*ctx, path);
        if (auto* f = std::get_if<Daemon_core::Probe::File>(&probed)) return Found{path, f->content};
        auto local = core.probe_kind_on(*core.local_ctx, local_path);
        if (auto* f = std::get_if<Daemon_core::Probe::File>(&local)) return Found{local_path, f->content};
        // The asset lookup wants the path in parts: "apps/transfer.janet" becomes "apps" and
        // "transfer.janet". The parts are views into target, which the job holds for as long as
        // they are used.
        std::vector<std::string_view> parts;
        for (std::size_t at = 0;;) {
          auto slash = target.find('/', at);
          parts.push_back(std::string_view(target).substr(at, slash == std::string::npos ? std::string::npos : slash - at));
          if (slash == std::string::npos) break;
          at = slash + 1;
        }
        if (auto asset = locate_bundled_asset(apps, parts))
          if (auto text = Srv_common::read_file_capped_res(*asset, asset_read_cap))
            if (!fs::is_directory(*asset)) return Found{target, std::move(*text)};
        return std::nullopt;
      },
      [&apps, ctx, cwd, target, no_shell](std::optional<Found> found) {
        if (found) {
          execute_resolved(apps, ctx, cwd, target, found->path, std::move(found->text), no_shell);
          return;
        }
        // A name with a Janet or notebook ending can only have meant a file, so failing to find it
        // is an error; passed to the shell it would only give a confusing message. Any other text
        // may be a command.
        if (Srv_common::is_janet_filename(target) || Daemon_mjval::is_notebook_filename(target)) {
          apps.core.report_error(ctx->alias, "Run", std::nullopt, "Run: file not found: " + target);
          return;
        }
        // The replacement for the shell gets no path here, which tells it that no file was found;
        // execute_resolved passes the path of the file it found.
        if (no_shell) no_shell(ctx, std::nullopt);
        else apps.start_shell_job_on(ctx, cwd, target, "");
      });
}

}  // namespace

// Only the host part is split off by the parser; the target keeps its case for paths and shell
// commands, and a lower-case copy is used for the names.
void run_named_program_on(DaemonApps& apps, std::string_view alias, std::string_view cwd, std::string_view base,
                          std::string_view program, Instead_of_shell no_shell) {
  auto [host, raw_target] = apps.parse_host_and_target(program);
  auto target = std::string(trim(raw_target));
  auto lower = ascii_lower(target);
  if (run_builtin_name(apps, alias, lower, program)) return;
  // The host may be resolved after this function has returned, so the views are copied into
  // strings for the callback.
  apps.with_resolved_host(alias, host, [&apps, host_named = host.has_value(), alias = std::string(alias),
                                        cwd = std::string(cwd), base = std::string(base), target,
                                        lower, no_shell = std::move(no_shell)](const Host_ptr& ctx) {
    // Shipped names are tested before the fixed panel names and the path search, and the first row
    // that matches wins.
    for (auto& row : shipped_apps)
      if (one_of(row.names, lower)) {
        start_shipped_app(apps, ctx, row, lower);
        return;
      }
    if (lower == "monitor" || lower == "+atop" || lower == "atop") {
      start_atop_on(apps, ctx, "");
      return;
    }
    if (lower == "jobs" || lower == "+mux" || lower == "mux") {
      apps.ensure_mux_panel_on(*ctx);
      return;
    }
    if (lower == "agent" || lower == "+agent") {
      (void)apps.core.ensure_agent_panel_on(ctx, false, std::nullopt);
      apps.sync_panels_now(true);
      return;
    }
    run_generic_target(apps, ctx, host_named, alias, cwd, base, target, no_shell);
  });
}

// Turns a command word into text for run_named_program_on: "GitManager" with rest "x" gives "git
// x", and without a rest just "git". Inspect and Transfer ignore the rest. The words are matched
// with their case, so "git" in lower case gives nullopt, which says the word names no program
// here.
std::optional<std::string> program_word_text(std::string_view word, std::string_view rest) {
  auto with_rest = [rest](std::string name) { return rest.empty() ? name : name + " " + std::string(rest); };
  if (word == "+Git" || word == "Git" || word == "GitManager") return with_rest("git");
  if (word == "+Keyring" || word == "+SshKeys" || word == "Keyring" || word == "SshKeys") return with_rest("keyring");
  if (word == "+GpgKeys" || word == "GpgKeys") return with_rest("gpgkeys");
  if (word == "+Inspect" || word == "Inspect" || word == "Introspect") return "inspect";
  if (word == "+Transfer" || word == "Transfer") return "transfer";
  return std::nullopt;
}

}  // namespace Daemon_apps
