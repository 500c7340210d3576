/*
 * Opens the panels in which Janet games, the process monitor and user programs draw, and starts
 * the programs behind them. A panel is opened first, because its id names the VM (`__game_<id>`,
 * `__atop_<id>`) and is the first launch argument; it is then bound to its host. Local games run
 * in a VM of this daemon, remote ones are sent as source to the node and started there by
 * launch_on_node. play_bundled_game turns a typed name into one of these launches, and
 * open_game_code opens the source instead. Completions hold the DaemonApps by reference, so it
 * must outlive the queued work.
 */
#include "mox_node_srv/commands/shm_panels.hpp"

#include <algorithm>
#include <filesystem>
#include <format>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/commands/bundled_docs.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/daemon/remote_janet.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"

namespace Daemon_apps {

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Panel_ipc::PanelAccent;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

constexpr std::string_view atop_tag_words = "  Term  Kill  Clear  Del | ";
constexpr std::string_view game_tag_words = "  Reset  Del | ";
constexpr std::string_view user_wrapper_head = "(defn __mox_run_main [&]\n  (def mox/args @[])\n";
// The leading newline matters: if the source ended in a comment without one, the closing
// parenthesis would become part of that comment.
constexpr std::string_view user_wrapper_tail = "\n)\n";

// Gives nullopt both when the call failed and when the answer is of another kind, so callers have
// one test before they use the id.
std::optional<std::int64_t> opened_id(const Panel_ipc::Call_result& r) {
  auto* o = r ? std::get_if<msg::Opened>(&*r) : nullptr;
  if (!o) return std::nullopt;
  return o->panel_id;
}

// The template's first blank-delimited token replaced by the title.
std::string with_leading_token(std::string_view tmpl, std::string_view title) {
  auto t = trim(tmpl);
  // The rest is kept from the blank onwards, spacing included: "+Portal3D  Reset" with the title
  // "T" becomes "T  Reset". A template of a single word gives the title alone.
  auto blank = t.find(' ');
  return std::string(title) + (blank == std::string_view::npos ? std::string() : std::string(t.substr(blank)));
}

// A node's answer to loading a script leads with the VM's hook line; the error is what follows.
std::string without_meta(std::string_view text) {
  // A hook line with no newline after it has no error text behind it, so the text is then returned
  // whole.
  if (text.starts_with("@META\t"))
    if (auto nl = text.find('\n'); nl != std::string_view::npos) return std::string(text.substr(nl + 1));
  return std::string(text);
}

// On the host's worker: the source goes into the node's VM, then the entry starts there and the
// call returns while it runs. The completion gets the first failure.
void launch_on_node(DaemonApps& apps, const Host_ptr& ctx, std::string vm, std::string script, std::string source,
                    std::string entry, std::vector<std::string> args,
                    std::function<void(Remote_janet::Reply)> done) {
  apps.core.run_host_hi<Remote_janet::Reply>(
      {}, ctx,
      [ctx, vm = std::move(vm), script = std::move(script), source = std::move(source), entry = std::move(entry),
       args = std::move(args)]() -> Remote_janet::Reply {
        // This answer is needed before going on, because its status decides whether the entry may
        // start. Starting the entry after a failed load would run old code or none.
        auto loaded = Remote_janet::janet_call(*ctx, vm, script, "@reload_raw", {source}, false);
        if (!loaded) return loaded;
        // A script that was delivered but did not load is turned into an error value, so
        // completions need to test only the reply itself.
        if (loaded->status != 0) return std::unexpected(without_meta(loaded->output));
        return Remote_janet::janet_call(*ctx, vm, script, entry, args, true);
      },
      std::move(done));
}

// A keyword for a VM of the node; the answer is not waited for on the daemon thread.
void send_node_keyword(DaemonApps& apps, const Host_ptr& ctx, std::string vm, std::string script,
                       std::string_view keyword) {
  // Keywords travel as a hook name with a fixed prefix and no arguments.
  auto hook = std::string(Remote_janet::keyword_hook_prefix) + std::string(keyword);
  apps.core.run_host_hi<Remote_janet::Reply>(
      {}, ctx,
      [ctx, vm = std::move(vm), script = std::move(script), hook = std::move(hook)] {
        return Remote_janet::janet_call(*ctx, vm, script, hook, {}, true);
      },
      [](Remote_janet::Reply) {});
}

}  // namespace

// Sends the program the stop keyword first and then stops the VM itself, in that order on one
// worker task. Both answers are ignored, so the second call is made even if the first fails. It
// uses the low queue, unlike the launches.
void stop_remote_vm(DaemonApps& apps, const Host_ptr& ctx, std::string vm) {
  apps.core.run_host_lo<bool>(
      {}, ctx,
      [ctx, vm = std::move(vm)] {
        const auto stop = std::string(Remote_janet::keyword_hook_prefix) + "stop";
        (void)Remote_janet::janet_call(*ctx, vm, "sys", stop, {}, true);
        (void)Remote_janet::janet_call(*ctx, vm, "sys", "@stop", {}, true);
        return true;
      },
      [](bool) {});
}

// The VM name must be built exactly as it was at launch, or the keyword goes to a VM that is not
// running this game.
void send_remote_game_keyword(DaemonApps& apps, const Host_ptr& ctx, std::int64_t panel_id, std::string_view keyword) {
  boost_remote_ui(*ctx);
  send_node_keyword(apps, ctx, std::format("__game_{}", panel_id), "game", keyword);
}

// Names are matched against lowercased input, so they must be lower case. The empty name in the
// first row makes Play without an argument start the platformer. The first word of each tag is
// only a placeholder, replaced by the title with its host when the panel opens.
const std::vector<Shipped_game>& shipped_games() {
  static const std::vector<Shipped_game> table = {
      {{"", "quenty", "platformer", "platformer_2d"}, "platformer_2d.janet", "+Platformer",
       "+Platformer  Reset  Del | ", "60 FPS 2D Platformer (+Platformer)", PanelAccent::Cyan},
      {{"portal", "3d", "portal3d"}, "portal_3d.janet", "+Portal3D", "+Portal3D  Reset  Del | ",
       "60 FPS 3D Portal Chambers (+Portal3D)", PanelAccent::Orange},
      {{"tracker", "music", "sound-tracker", "sound_tracker"}, "sound_tracker.janet", "+Tracker",
       "+Tracker  SaveSong  Reset  Del | ", "60 FPS 4-Channel Sound Tracker (+Tracker)", PanelAccent::Cyan},
      {{"atop_3d", "atop3d", "3datop"}, "atop_3d.janet", "+Atop3D", "+Atop3D  Reset  Del | ",
       "60 FPS 3D Atop Process Cityscape (+Atop3D)", PanelAccent::Green},
  };
  return table;
}

// The pointer leads into the static table and stays valid for the life of the program. Null means
// that the name is not a shipped game, and play_bundled_game then looks for a program of the
// user's.
const Shipped_game* find_shipped_game(std::string_view name) {
  for (auto& g : shipped_games())
    if (std::ranges::find(g.names, name) != g.names.end()) return &g;
  return nullptr;
}

// Finds the source to show for a name. A row with an empty file stands for the built-in game
// script, which open_game_code handles separately. The row without names can never match, so it
// serves as the default and must stay last: an unknown name such as "foo" gives
// platformer_2d.janet.
const Game_source& game_source_for(std::string_view name) {
  static const std::vector<Game_source> table = {
      {{"portal", "3d", "portal3d"}, "portal_3d.janet",
       "3D Portal Chambers source (click Run for live mode or PlayPortal for 60 FPS!)"},
      {{"tracker", "music", "sound-tracker", "sound_tracker"}, "sound_tracker.janet",
       "4-Channel Sound Tracker source (click Run for live mode or PlayTracker for 60 FPS!)"},
      {{"atop_3d", "atop3d", "3datop"}, "atop_3d.janet",
       "3D Atop Process Cityscape source (click Run or `Run @<host>` for live 3D city!)"},
      {{"tasks", "task-dashboard", "task_dashboard", "dashboard"}, "task_dashboard.janet",
       "Hybrid Task & UI Dashboard source (click Run or `Run @<host>`!)"},
      {{"git", "git-manager", "git_manager"}, "git_manager.janet",
       "Git Repository Manager source (+Git — Varnok UI Controls & Commit DAG!)"},
      {{"keyring", "gpgkeys", "sshkeys", "key-manager", "key_manager"}, "key_manager.janet",
       "SSH & GPG Keyring Manager source (+Keyring — Varnok UI Controls!)"},
      {{"inspect", "introspect", "inspector", "+inspect"}, "inspector.janet",
       "Runtime Introspection source (+Inspect — Janet VMs, Panel Memory & Host Latency!)"},
      {{"transfer", "+transfer", "sync", "cp"}, "transfer.janet",
       "Cross-Node File & Directory Transfer source (+Transfer — Hollin v11 UI!)"},
      {{"breakout", "game"}, "", ""},
      {{}, "platformer_2d.janet",
       "2D Mushroom Run Platformer source (click Run for live mode or PlayPlatformer for 60 FPS!)"},
  };
  for (auto& row : table)
    if (std::ranges::find(row.names, name) != row.names.end()) return row;
  return table.back();
}

std::string wrap_user_program(std::string_view source) {
  return std::string(user_wrapper_head) + std::string(source) + std::string(user_wrapper_tail);
}

// "demos/snake.janet" gives "+Snake". A name that is all extension, such as ".janet", leaves an
// empty stem and gives "+App". Only the first letter is raised, and only if it is ASCII.
std::string user_program_title(std::string_view name) {
  auto stem = fs::path(std::string(name)).filename().string();
  if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  if (stem.empty()) stem = "App";
  if (stem[0] >= 'a' && stem[0] <= 'z') stem[0] = static_cast<char>(stem[0] - 'a' + 'A');
  return "+" + stem;
}

// A search of the text, not a parse: the source is lowercased first, and exactly one blank must
// stand between "(defn" and the entry name.
bool defines_shm_game(std::string_view source) {
  return ascii_lower(source).find("(defn " + std::string(shm_entry)) != std::string::npos;
}

// The order is what the entry functions receive: panel id, theme name, then "0". The theme is the
// one in force at the moment of launch.
std::vector<std::string> launch_args(const DaemonApps& apps, std::int64_t panel_id) {
  return {std::to_string(panel_id), std::string(Srv_common::theme_name(apps.state.theme.load())), "0"};
}

void start_atop_on(DaemonApps& apps, const Host_ptr& ctx, std::string_view filter) {
  auto& core = apps.core;
  core.set_status(std::format("spawning live Janet ATOP monitor on {}...", ctx->label));
  auto title = core.format_host_path(ctx->alias, "+Atop");
  auto tag = title + std::string(atop_tag_words) + "Filter " + std::string(filter);
  auto id = opened_id(core.rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{},
                                               std::string(atop_badge), PanelAccent::Green, Panel_ipc::PanelMode::Mono,
                                               tag, "", false}));
  // Without a panel there is no id to name the VM by, so nothing is started.
  if (!id) return;
  core.mark_panel_host(*id, ctx->alias);
  attach_atop_on(apps, ctx, *id, filter);
}

// Separate from opening, so it can be run for a panel that already exists. The monitor goes
// through call_sys_vm for remote hosts too and learns its host from the alias argument, whereas a
// remote game is sent to the node.
void attach_atop_on(DaemonApps& apps, const Host_ptr& ctx, std::int64_t panel_id, std::string_view filter) {
  apps.core.call_sys_vm({}, std::format("__atop_{}", panel_id), "atop", "run-atop",
                        {std::to_string(panel_id), ctx->alias, std::string(Srv_common::theme_name(apps.state.theme.load())),
                         std::string(filter), "0"});
}

void start_game_panel(DaemonApps& apps, const Host_ptr& given) {
  auto& core = apps.core;
  // A null host means the local one.
  auto ctx = given ? given : core.local_ctx;
  auto tag = core.format_host_path(ctx->alias, "+Game") + std::string(game_tag_words);
  core.set_status(std::format("spawning 60 FPS Janet Shm_chan game on {}...", ctx->label));
  auto id = opened_id(core.rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{},
                                               std::string(shm_badge), PanelAccent::Cyan, Panel_ipc::PanelMode::Mono,
                                               tag, "", false}));
  if (!id) return;
  core.mark_panel_host(*id, ctx->alias);
  // A local game is run through call_sys_vm. For a remote host the script text is loaded on this
  // side and sent along, so the node needs no copy of its own.
  if (ctx->is_local()) {
    attach_game_panel(apps, *id);
    return;
  }
  boost_remote_ui(*ctx);
  launch_on_node(apps, ctx, std::format("__game_{}", *id), Sys_scripts::rel_path("game"),
                 Sys_scripts::load(std::nullopt, apps.state.root, "game"), "run-game", launch_args(apps, *id),
                 [&apps, ctx](Remote_janet::Reply r) {
                   if (r) {
                     boost_remote_ui(*ctx);
                     return;
                   }
                   // The status line has room for one line, so it gets the first that is not
                   // empty; the full text goes with the report.
                   apps.core.report_error(ctx->alias, "+Game", r.error(),
                                          "remote +Game error: " + Srv_common::first_nonempty_line(r.error()));
                 });
}

void attach_game_panel(DaemonApps& apps, std::int64_t panel_id) {
  apps.core.call_sys_vm({}, std::format("__game_{}", panel_id), "game", "run-game", launch_args(apps, panel_id));
}

void play_shm_code_on(DaemonApps& apps, const Host_ptr& ctx, std::string_view script, std::string_view title,
                      std::string_view tag_template, std::string_view label, PanelAccent accent,
                      std::string_view entry, std::string source) {
  auto& core = apps.core;
  auto t = core.format_host_path(ctx->alias, title);
  auto tag = with_leading_token(tag_template, t);
  auto shown = ctx->alias == "local" ? std::string(label) : std::format("{} on @{}", label, ctx->alias);
  // The title includes the host, so the same game can be open once per host. Playing it again on
  // the same host focuses the running panel and starts no second VM.
  for (auto& p : core.list_panels())
    if (p.badge == shm_badge && p.title == t) {
      (void)core.rpc(req::Focus_panel{p.panel_id});
      core.set_status("focused " + shown);
      return;
    }
  auto id = opened_id(core.rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::TwoThirds{},
                                               std::string(shm_badge), accent, Panel_ipc::PanelMode::Mono, tag, "",
                                               false}));
  if (!id) return;
  core.mark_panel_host(*id, ctx->alias);
  if (!ctx->is_local()) {
    boost_remote_ui(*ctx);
    // The panel list is synced before the launch is queued, so the new panel is already known when
    // the node's program starts to draw into it.
    apps.sync_panels_now(true);
    core.set_status("launching " + shown + "...");
    // The views are copied, since the launch runs after this function returns. Moving source is
    // fine here because this branch returns, and the local path below still finds it whole.
    launch_on_node(apps, ctx, std::format("__game_{}", *id), std::string(script), std::move(source), std::string(entry),
                   launch_args(apps, *id), [&apps, ctx, shown, script = std::string(script)](Remote_janet::Reply r) {
                     if (r) {
                       boost_remote_ui(*ctx);
                       apps.core.set_status("launched " + shown);
                       return;
                     }
                     apps.core.report_error(ctx->alias, "Play " + script, r.error(),
                                            "remote launch error: " + Srv_common::first_nonempty_line(r.error()));
                   });
    return;
  }
  if (!apps.state.ctl) {
    core.set_status(no_ctl_status);
    return;
  }
  auto vm = Janet_ctl::ensure_system_vm(*apps.state.ctl, std::format("__game_{}", *id), script, source);
  // Does not wait for the entry, which runs on while the daemon thread continues.
  vm->call_hook_async(std::string(entry), launch_args(apps, *id));
  apps.sync_panels_now(true);
  core.set_status("launched " + shown);
}

// Runs a program of the user's in one of two ways. If it defines the game entry, it gets a panel
// and the launch arguments like a shipped game. Otherwise it is wrapped into a function and run
// with no arguments, and no panel is opened for it here.
void play_custom_janet_on(DaemonApps& apps, const Host_ptr& ctx, std::string_view name, std::string source) {
  auto title = user_program_title(name);
  if (defines_shm_game(source)) {
    play_shm_code_on(apps, ctx, name, title, title + std::string(game_tag_words),
                     std::format("60 FPS {} ({})", title, name), PanelAccent::Cyan, shm_entry, std::move(source));
    return;
  }
  auto& core = apps.core;
  if (!ctx->is_local()) {
    // There is no panel id to name the VM by, so a counter does it: the first run is __game_usr_1,
    // the next __game_usr_2. Each run thus has a VM name of its own; local and remote runs share
    // the counter.
    auto n = ++apps.user_program_counter;
    boost_remote_ui(*ctx);
    core.set_status(std::format("running {} on @{} Janet VM...", name, ctx->alias));
    launch_on_node(apps, ctx, std::format("__game_usr_{}", n), std::string(name), wrap_user_program(source),
                   "__mox_run_main", {}, [&apps, ctx, name = std::string(name)](Remote_janet::Reply r) {
                     if (r) {
                       boost_remote_ui(*ctx);
                       return;
                     }
                     apps.core.report_error(ctx->alias, "Play " + name, r.error(),
                                            "remote janet error: " + Srv_common::first_nonempty_line(r.error()));
                   });
    return;
  }
  if (!apps.state.ctl) {
    core.set_status(no_ctl_status);
    return;
  }
  auto n = ++apps.user_program_counter;
  auto vm = Janet_ctl::ensure_system_vm(*apps.state.ctl, std::format("__game_usr_{}", n), name, wrap_user_program(source));
  vm->call_hook_async("__mox_run_main", {});
  core.set_status(std::format("running {} on local Janet VM...", name));
}

// Looks for the program in a fixed order: the built-in game, the shipped games, an open panel on
// the chosen host, an open local panel, and last the files on the host and then locally. The first
// hit wins, so a user's file called "portal" is not reached by that name.
void play_bundled_game(DaemonApps& apps, std::optional<std::string> default_alias, std::string_view text) {
  auto parsed = apps.parse_host_and_target(text);
  // The lowercased name is for the tables only. Paths use target, which keeps its case.
  auto name = ascii_lower(trim(parsed.target));
  auto target = std::string(trim(parsed.target));
  // A host written in the text takes part in the choice, and "local" is the fallback alias. The
  // texts are captured as copies because the callback may outlive the view passed in.
  apps.with_resolved_host(default_alias.value_or("local"), parsed.host, [&apps, name, target](const Host_ptr& ctx) {
    auto& core = apps.core;
    if (name == "breakout" || name == "game") {
      start_game_panel(apps, ctx);
      return;
    }
    if (auto* g = find_shipped_game(name)) {
      auto rel = "apps/" + std::string(g->file);
      auto path = locate_bundled_asset(apps, {"apps", g->file});
      if (!path) {
        core.set_status("Game asset not found: " + rel);
        return;
      }
      auto source = Srv_common::read_file_full(*path);
      if (!source) {
        core.set_status("Cannot read " + *path);
        return;
      }
      // A workspace copy that differs from the shipped game is opened for reading instead of being
      // run under the shipped game's name; the user can play it from its own panel.
      if (is_workspace_variant(apps, *path, {"apps", g->file}, *source)) {
        open_bundled_doc(apps, {.width = mox_workspace::Layout::Half{}},
                         "workspace copy of " + rel + " (not the shipped game: Play it from its panel to run it)",
                         {"apps", g->file});
        return;
      }
      play_shm_code_on(apps, ctx, rel, g->title, g->tag, g->label, g->accent, shm_entry, std::move(*source));
      return;
    }
    auto path = core.normalize_rel_for_host(*ctx, target);
    // The text of an open panel comes before the file, so edits that have not been saved are what
    // runs.
    if (auto open = core.find_panel_by_host_path(ctx->alias, path)) {
      play_custom_janet_on(apps, ctx, path, open->body);
      return;
    }
    auto local_path = core.normalize_rel_for_host(*core.local_ctx, target);
    // Only the source is local here: the program still runs on the chosen host.
    if (auto open = core.find_panel_by_host_path("local", local_path)) {
      play_custom_janet_on(apps, ctx, target, open->body);
      return;
    }
    using Found = std::optional<std::pair<std::string, std::string>>;
    // Probing may read files on a remote host, so it is done on the worker and only the result
    // comes back.
    core.run_host_hi<Found>(
        {}, ctx,
        [&core, ctx, path, local_path]() -> Found {
          for (auto [host, p] : {std::pair{ctx, path}, std::pair{core.local_ctx, local_path}}) {
            auto probed = core.probe_kind_on(*host, p);
            // Only a regular file ends the search; a directory or a failed probe on the host moves
            // on to the local path.
            if (auto* f = std::get_if<Daemon_core::Probe::File>(&probed)) return std::pair{p, f->content};
          }
          return std::nullopt;
        },
        [&apps, ctx, target](Found f) {
          if (!f) {
            apps.core.report_error(ctx->alias, "Play", std::nullopt, "Play: program not found: " + target);
            return;
          }
          play_custom_janet_on(apps, ctx, f->first, std::move(f->second));
        });
  });
}

void open_game_code(DaemonApps& apps, std::string_view text) {
  // A host in the text is split off and not used, since the source is opened locally.
  auto name = ascii_lower(trim(apps.parse_host_and_target(text).target));
  auto& row = game_source_for(name);
  if (!row.file.empty()) {
    open_bundled_doc(apps, {.live = false, .run_all = false, .width = mox_workspace::Layout::Half{}}, row.description,
                     {"apps", row.file});
    return;
  }
  auto& core = apps.core;
  auto rel = Sys_scripts::rel_path("game");
  auto abs = (fs::path(core.host_abs_root(*core.local_ctx)) / rel).string();
  std::error_code ec;
  // Written only when the file is missing, so a copy the user has edited is left as it is.
  if (!fs::exists(abs, ec)) {
    // Recorded as written by the system, so a later built-in text still replaces it; an
    // unwritable workspace still opens whatever is there.
    auto text = Sys_scripts::load(std::nullopt, apps.state.root, "game");
    if (Srv_common::write_file_atomic(abs, text)) Sys_scripts::mark_pristine(apps.state.root, "game", text);
  }
  Daemon_core::Open_file_args a;
  // Runs once the file has been opened, so that the sync takes in the new panel.
  a.done = [&apps] { apps.sync_panels_now(true); };
  a.path = rel;
  core.open_file_or_dir_on(core.local_ctx, std::move(a));
}

void send_game_keyword(DaemonApps& apps, const PanelSnapshot& panel, std::string_view keyword) {
  auto& core = apps.core;
  // The host recorded when the panel was opened comes first; the snapshot's own context is used
  // only for a panel with no such record.
  auto bound = core.panel_hosts.find(panel.panel_id);
  auto alias = bound != core.panel_hosts.end() ? bound->second : core.context_of_snapshot(panel).alias;
  auto ctx = core.get_host_opt(alias);
  if (ctx && !ctx->is_local()) {
    send_remote_game_keyword(apps, ctx, panel.panel_id, keyword);
    return;
  }
  // Without the VM registry there is no local VM to reach, and the keyword is dropped.
  if (apps.state.ctl)
    Janet_ctl::push_vm_keyword(*apps.state.ctl, std::format("__game_{}", panel.panel_id), keyword);
}

}  // namespace Daemon_apps
