/*
 * Turns an action word and its text argument into a change of the workspace. run_settings_action
 * finds the word in one static table, and that entry opens a panel or file, connects a host or
 * edits the saved settings. Work on a host is passed as a callback that may run after the request
 * has returned, so callbacks copy the text they need and hold ops by reference; ops must outlive
 * them. Changes of font size, font family, wrapping and the chord overlay keep one order: update
 * the settings, tell the desktop, redraw the settings panel.
 */
#include "mox_node_srv/commands/settings_actions.hpp"

#include <algorithm>
#include <format>
#include <functional>
#include <optional>

#include "mox_node_srv/commands/apps_catalog.hpp"
#include "mox_node_srv/commands/app_hooks.hpp"
#include "mox_node_srv/commands/bundled_docs.hpp"
#include "mox_node_srv/commands/course_docs.hpp"
#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/daemon_host_ops.hpp"
#include "mox_node_srv/commands/host_words.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/commands/named_programs.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/daemon_profiles.hpp"
#include "mox_node_srv/daemon/font_scan.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Settings_actions {

namespace {

namespace req = Panel_ipc::req;
using Daemon_core::Host_ptr;
using Daemon_host_ops::DaemonHostOps;
using mox_workspace::ascii_lower;
using mox_workspace::trim;

// The desktop's reply is dropped, so the caller goes on to its redraw and status whether or not
// the command was taken.
void desktop(DaemonHostOps& ops, std::string cmd) { (void)ops.core.rpc(req::Trigger_exec{0, std::move(cmd)}); }

void refresh_settings_panel(DaemonHostOps& ops) { Daemon_apps::refresh_settings_panel_if_open(ops.apps); }

// dir: what a saved host that is not connected yet opens once it is (f runs only on a connected one).
void on_host(DaemonHostOps& ops, const std::optional<std::string>& host, std::function<void(const Host_ptr&)> f,
             const std::optional<std::string>& dir = std::nullopt) {
  ops.apps.with_resolved_host("local", host, f, dir);
}

// Given as the done callback of an open, so that the panels are synced after the open has finished
// and not while it is still under way.
std::function<void()> sync_after(DaemonHostOps& ops) {
  return [&apps = ops.apps] { apps.sync_panels_now(); };
}

// The argument holds a kind and a host. One that cannot be cut in two, or whose kind is not
// handled below, does nothing.
void open_host_panel(DaemonHostOps& ops, std::string_view arg) {
  auto cut = Daemon_mjval::split_tab2(arg);
  if (!cut) return;
  const std::string kind = cut->first;
  const std::string host(trim(cut->second));
  auto dir_of = [&]() -> std::optional<std::string> {
    if (kind == "home") return "~";
    if (kind == "tmp") return "/tmp";
    if (kind == "dir") return ".";
    return std::nullopt;
  };
  // The directory is passed twice: the callback opens it on a connected host, and the last
  // argument is what a saved host opens once its connection is up. The other kinds have no
  // directory to give, so they pass none.
  if (auto dir = dir_of()) {
    on_host(
        ops, host,
        [&ops, d = *dir](const Host_ptr& ctx) { ops.core.open_dir_on(sync_after(ops), ctx, false, std::nullopt, d); },
        *dir);
  } else if (kind == "agent") {
    on_host(ops, host, [&ops](const Host_ptr& ctx) {
      ops.core.ensure_agent_panel_on(ctx, false, std::nullopt);
      ops.apps.sync_panels_now();
    });
  } else if (kind == "mux") {
    on_host(ops, host, [&ops](const Host_ptr& ctx) { ops.apps.ensure_mux_panel_on(*ctx); });
  } else if (kind == "atop") {
    on_host(ops, host, [&ops](const Host_ptr& ctx) { Daemon_apps::start_atop_on(ops.apps, ctx, ""); });
  } else if (kind == "new") {
    on_host(ops, host, [&ops](const Host_ptr& ctx) {
      // The counter is shared by the whole daemon and raised before use, so two new files do not
      // get the same number even on different hosts. With untitled_seq at 2 the next file is
      // untitled-3.mox.
      const auto n = ++ops.core.untitled_seq;
      Daemon_core::Open_file_args a;
      a.done = sync_after(ops);
      a.create = true;
      a.canvas = true;
      a.path = std::format("untitled-{}.mox", n);
      ops.core.open_file_or_dir_on(ctx, std::move(a));
    });
  }
}

void open_path(DaemonHostOps& ops, std::string_view arg) {
  auto cut = Daemon_mjval::split_tab2(arg);
  if (!cut) return;
  on_host(ops, cut->first, [&ops, path = cut->second](const Host_ptr& ctx) {
    Daemon_core::Open_file_args a;
    a.done = sync_after(ops);
    // The alias and path are copied because the host may answer after this function has returned.
    // For a host box and the path /x the report reads "open failed on @box: not found (/x)".
    a.on_missing = [&ops, alias = ctx->alias, local = ctx->is_local(), path] {
      ops.core.report_error(alias, "Open", std::nullopt,
                            std::format("open failed on {}: not found ({})", local ? "local" : "@" + alias, path));
    };
    a.path = path;
    ops.core.open_file_or_dir_on(ctx, std::move(a));
  });
}

// The host is part of the text here, and a text that names none means the local one. Unlike
// open_path, which passes its path on as given, this normalizes the path for the host before
// opening.
void open_spec(DaemonHostOps& ops, std::string_view arg) {
  auto [host, path] = ops.core.split_host_spec(arg);
  on_host(ops, host.value_or("local"), [&ops, path](const Host_ptr& ctx) {
    Daemon_core::Open_file_args a;
    a.done = sync_after(ops);
    a.path = ops.core.normalize_rel_for_host(*ctx, path);
    ops.core.open_file_or_dir_on(ctx, std::move(a));
  });
}

// The argument holds three fields: the panel's host, its directory and the token. The first cut
// takes off the host and the second parts the directory from the token, so a token may itself hold
// further separators only as far as split_tab2 leaves its second half whole.
void plumb_path(DaemonHostOps& ops, std::string_view arg) {
  auto first = Daemon_mjval::split_tab2(arg);
  if (!first) return;
  auto second = Daemon_mjval::split_tab2(first->second);
  if (!second) return;
  const std::string panel_host = first->first, dir = second->first, token = second->second;
  // The token is parsed in two ways, as a path with an address and as a path with a line and
  // column. The address form gives the path when it has an address; otherwise the path comes from
  // the location form.
  auto addr = mox_workspace::Kesti_text::parse_path_addr(token);
  auto loc = mox_workspace::Kesti_text::parse_path_loc(token);
  auto [named, rest] = ops.core.split_host_spec(addr.address ? addr.path : loc.path);
  const std::string target = named.value_or(panel_host);
  // The panel's directory means something on the panel's own host alone. A token that names
  // another host is therefore resolved from "." there. The names are compared trimmed and in lower
  // case, so "Box" and "box" keep the directory.
  const std::string base = ascii_lower(trim(target)) == ascii_lower(trim(panel_host)) ? dir : ".";
  ops.apps.with_resolved_host(panel_host, target, [&ops, addr, loc, base, rest, token](const Host_ptr& ctx) {
    Daemon_core::Open_file_args a;
    a.done = sync_after(ops);
    // A miss is an ordinary outcome of looking, so it goes to the status line and not to the error
    // report that open_path uses.
    a.on_missing = [&ops, token] { ops.core.set_status("Look (no match): " + token); };
    a.address = addr.address;
    a.base = base;
    a.path = rest;
    a.line = loc.line;
    a.col = loc.column;
    ops.core.open_file_or_dir_on(ctx, std::move(a));
  });
}

// Preferences are stored as the texts "true" and "false". The change is made inside update, on the
// settings as they are at that moment, so other fields keep their latest values.
void set_pref(DaemonHostOps& ops, std::string_view key, bool on) {
  Workspace_cfg::update(ops.state.settings_path, [&](Workspace_cfg::WorkspaceSettings s) {
    return Workspace_cfg::upsert_user_setting(std::move(s), key, on ? "true" : "false");
  });
}

void font_size(DaemonHostOps& ops, std::string_view arg) {
  // The delta is read and written in one hold of the settings lock: a change made meanwhile by a
  // script through the control server is not undone.
  auto s = Workspace_cfg::update(ops.state.settings_path, [&](Workspace_cfg::WorkspaceSettings s) {
    s.font_delta = next_font_delta(s.font_delta, arg);
    return s;
  });
  desktop(ops, "Font " + std::string(arg));
  refresh_settings_panel(ops);
  // The sizes are worked out from the delta that update returned, so they match what was stored. A
  // delta of 2 gives prose 17 + 2 = 19 and mono 14 + 8 / 5 = 15, the division dropping the
  // fraction.
  ops.core.set_status(std::format("font size → prose {}px · mono {}px", std::max(prose_px + s.font_delta, min_prose_px),
                                  mono_px_at(s.font_delta)));
}

void font_family(DaemonHostOps& ops, std::string_view arg) {
  auto cut = Daemon_mjval::split_tab2(arg);
  if (!cut) return;
  const std::string role = cut->first;
  const std::string key(trim(cut->second));
  // A role other than "prose" or "mono" is taken as the UI typeface, with no error.
  auto r = role == "prose" ? Workspace_cfg::FontRole::Prose
           : role == "mono" ? Workspace_cfg::FontRole::Mono
                            : Workspace_cfg::FontRole::Sans;
  const char* label = r == Workspace_cfg::FontRole::Prose ? "Prose / Notebook"
                      : r == Workspace_cfg::FontRole::Mono ? "Mono / Code"
                                                           : "UI / Sans";
  // The family is looked up before anything is written, so an unknown key leaves the settings, the
  // desktop and the panel as they were.
  auto family = Workspace_cfg::find_font_family(ops.core.get_font_catalog(), r, key);
  if (!family) {
    ops.core.set_status("font family not found: " + key);
    return;
  }
  // The nested conditional yields a reference to one of the three fields, so a single assignment
  // stores the id for the chosen role and leaves the other two alone.
  Workspace_cfg::update(ops.state.settings_path, [&](Workspace_cfg::WorkspaceSettings s) {
    (r == Workspace_cfg::FontRole::Prose ? s.prose_family : r == Workspace_cfg::FontRole::Mono ? s.mono_family
                                                                                               : s.sans_family) = family->id;
    return s;
  });
  desktop(ops, std::format("Font family {} {}", role, family->id));
  refresh_settings_panel(ops);
  ops.core.set_status(std::format("{} typeface → {}", label, family->name));
}

void reset_fonts(DaemonHostOps& ops) {
  // The size and the three families change in one update, so no reader of the settings finds a mix
  // of old and new fonts.
  Workspace_cfg::update(ops.state.settings_path, [](Workspace_cfg::WorkspaceSettings s) {
    s.font_delta = 0;
    s.mono_family = "IBM_Plex_Mono";
    s.prose_family = "IBM_Plex_Serif";
    s.sans_family = "IBM_Plex_Sans";
    return s;
  });
  desktop(ops, "Font reset-all");
  refresh_settings_panel(ops);
  ops.core.set_status("reset all fonts & sizes → IBM Plex (Built-in)");
}

void rescan_fonts(DaemonHostOps& ops) {
  // The held catalog is dropped first, so that its old families are not taken for the result of
  // the new scan.
  ops.core.font_catalog.reset();
  ops.core.set_status("scanning system fonts in background...");
  // No panel redraw is needed here: start_font_catalog_scan redraws an open settings panel before
  // it calls this.
  Daemon_apps::start_font_catalog_scan(ops.apps, [&ops](const std::vector<Workspace_cfg::FontFamily>& families) {
    desktop(ops, "Font rescan");
    ops.core.set_status(std::format("rescanned system fonts → {} families", families.size()));
  });
}

void mark_host(DaemonHostOps& ops, std::string_view arg) {
  auto cut = Daemon_mjval::split_tab2(arg);
  if (!cut) return;
  // The first field must be a panel id written as an integer; other text is ignored without a
  // message. The sync afterwards lets the panels take up the new host mark.
  auto id = Daemon_apps::parse_int_literal(cut->first);
  if (!id) return;
  ops.core.mark_panel_host(*id, cut->second);
  ops.apps.sync_panels_now();
}

// Changes the saved settings and nothing else: a connection that is open stays open, as closing it
// is the work of disconnect-host.
void forget_host(DaemonHostOps& ops, std::string_view arg) {
  Workspace_cfg::update(ops.state.settings_path, [&](Workspace_cfg::WorkspaceSettings s) {
    return Workspace_cfg::remove_saved_host(std::move(s), arg);
  });
  refresh_settings_panel(ops);
  ops.core.set_status("removed saved host @" + std::string(arg));
}

void refresh_hosts(DaemonHostOps& ops) {
  // The loop walks a copy of host_order, so a host added or removed during the refreshes cannot
  // invalidate the iteration. Hosts without a context are skipped, and the panel is redrawn as
  // each cache refresh reports back, with no wait for the slowest.
  for (auto& alias : std::vector<std::string>(ops.core.host_order))
    if (auto ctx = ops.core.get_host_opt(alias)) ops.core.refresh_host_daemon_cache([&ops] { refresh_settings_panel(ops); }, ctx);
  ops.core.set_status("refreshed +Settings & host telemetry");
}

void del_profile(DaemonHostOps& ops, std::string_view arg) {
  // The profile name is part of the token, so a first request for one profile does not count as
  // the confirmation for another. The first request shows the prompt and ends here.
  const std::string token = "@del-profile:" + std::string(arg);
  if (!ops.core.confirmed_twice(token, std::format("delete saved desktop profile {}? · {} again to delete", arg, token)))
    return;
  if (Workspace_cfg::Profile_dump::delete_profile(ops.state.settings_path, arg)) {
    refresh_settings_panel(ops);
    ops.core.set_status("deleted saved desktop profile " + std::string(arg));
  } else {
    ops.core.set_status("profile not found: " + std::string(arg));
  }
}

// A right click never runs a command line: a program text that would end as a shell job opens
// the file it names instead, or says that nothing by that name ships.
void run_prog(DaemonHostOps& ops, std::string_view arg) {
  // The name is copied into the callback because arg is a view that may be gone when the callback
  // runs. The callback either opens the path it was given or reports the name.
  Daemon_apps::run_named_program_on(
      ops.apps, "local", ".", ".", arg,
      [&ops, name = std::string(arg)](const Host_ptr& ctx, std::optional<std::string> found) {
        if (!found) {
          ops.core.set_status("Run: no program or file named " + name);
          return;
        }
        Daemon_core::Open_file_args a;
        a.done = sync_after(ops);
        a.path = *found;
        ops.core.open_file_or_dir_on(ctx, std::move(a));
      });
}

void open_transfer(DaemonHostOps& ops, std::string_view arg) {
  constexpr std::string_view rel = "apps/transfer.janet";
  auto path = Daemon_apps::locate_bundled_asset(ops.apps, {"apps", "transfer.janet"});
  if (!path) {
    ops.core.set_status(std::string(rel) + " not found");
    return;
  }
  auto source = Srv_common::read_file_full(*path);
  if (!source) {
    ops.core.set_status("Cannot read " + *path);
    return;
  }
  // The app is known by its relative name while its source is read from the located path, so the
  // name does not depend on where the bundle is installed.
  Daemon_apps::Reload_options opts{.source_name = std::string(rel)};
  // The prefill is sent from on_ok because the hook needs a loaded app to receive it. A blank
  // argument sets no callback, and the app starts without a prefill.
  if (!trim(arg).empty())
    opts.on_ok = [&ops, prefill = std::string(arg)](const Daemon_apps::App_ptr& app) {
      Daemon_apps::dispatch_janet_hook(ops.apps, ops.core.local_ctx, app, "on-exec", {"TransferPrefill", prefill, ""});
    };
  Daemon_apps::reload_janet_app(ops.apps, ops.core.local_ctx, *path, std::move(*source), std::move(opts));
}

void connect_host(DaemonHostOps& ops, std::string_view arg) {
  // The text may carry an endpoint beside the alias, which is how this differs from connect-alias:
  // that one takes an alias alone and goes through the usual host lookup.
  auto [alias, endpoint] = Daemon_apps::parse_alias_and_endpoint(arg);
  Daemon_apps::start_connect_host_async(ops.apps, alias, ".", endpoint);
}

using Action = std::function<void(DaemonHostOps&, std::string_view word, std::string_view arg)>;

// The word views a string literal and so stays valid for the whole run. The function is given the
// word as well, though the entries below ignore it.
struct Entry {
  std::string_view word;
  Action run;
};

// The table is a local static, built at the first call, so action_words can read it during static
// initialization. The array size must equal the number of entries: with too few, the rest would
// hold an empty word and an empty function, and calling that throws.
const std::array<Entry, 33>& table() {
  static const std::array<Entry, 33> t{{
      {"settings", [](DaemonHostOps& o, auto, auto) { Daemon_apps::ensure_settings_panel(o.apps); }},
      {"keys", [](DaemonHostOps& o, auto, auto) { Daemon_apps::open_keys_panel(o.apps); }},
      {"apps", [](DaemonHostOps& o, auto, auto) { Daemon_apps::open_apps_panel(o.apps); }},
      {"learn", [](DaemonHostOps& o, auto, auto) { Daemon_apps::open_learn_hub(o.apps); }},
      {"lesson", [](DaemonHostOps& o, auto, std::string_view b) { Daemon_apps::open_lesson_panel(o.apps, b); }},
      {"tutorial",
       [](DaemonHostOps& o, auto, std::string_view b) { Daemon_apps::open_tutorial_panel(o.apps, b); }},
      {"errors", [](DaemonHostOps& o, auto, std::string_view b) { o.apps.open_errors_panel(true, b, ""); }},
      {"code-game",
       [](DaemonHostOps& o, auto, std::string_view b) { Daemon_apps::open_game_code(o.apps, b); }},
      {"play-game",
       [](DaemonHostOps& o, auto, std::string_view b) { Daemon_apps::play_bundled_game(o.apps, std::nullopt, b); }},
      {"run-prog", [](DaemonHostOps& o, auto, std::string_view b) { run_prog(o, b); }},
      {"open-host-panel", [](DaemonHostOps& o, auto, std::string_view b) { open_host_panel(o, b); }},
      {"open-path", [](DaemonHostOps& o, auto, std::string_view b) { open_path(o, b); }},
      {"open-spec", [](DaemonHostOps& o, auto, std::string_view b) { open_spec(o, b); }},
      {"plumb-path", [](DaemonHostOps& o, auto, std::string_view b) { plumb_path(o, b); }},
      {"open-transfer", [](DaemonHostOps& o, auto, std::string_view b) { open_transfer(o, b); }},
      {"connect", [](DaemonHostOps& o, auto, std::string_view b) { connect_host(o, b); }},
      {"connect-alias",
       [](DaemonHostOps& o, auto, std::string_view b) {
         // The alias is sanitized before the lookup. "." is given both to the callback and as the
         // directory to open after connecting, so either way the host's directory appears.
         on_host(
             o, Workspace_cfg::sanitize_host_alias(b),
             [&o](const Host_ptr& ctx) { o.core.open_dir_on({}, ctx, false, std::nullopt, "."); }, ".");
       }},
      {"disconnect-host",
       [](DaemonHostOps& o, auto, std::string_view b) { Daemon_apps::disconnect_host(o.apps, b); }},
      {"upgrade-host",
       [](DaemonHostOps& o, auto, std::string_view b) {
         on_host(o, std::string(b), [&o](const Host_ptr& ctx) { Daemon_apps::upgrade_host_node(o.apps, ctx, ""); });
       }},
      {"forget-host", [](DaemonHostOps& o, auto, std::string_view b) { forget_host(o, b); }},
      {"refresh-hosts", [](DaemonHostOps& o, auto, auto) { refresh_hosts(o); }},
      {"mark-host", [](DaemonHostOps& o, auto, std::string_view b) { mark_host(o, b); }},
      {"theme",
       [](DaemonHostOps& o, auto, std::string_view b) {
         Daemon_apps::apply_theme_change(o.apps, Srv_common::parse_hollin_theme(ascii_lower(b)));
       }},
      {"wrap",
       [](DaemonHostOps& o, auto, std::string_view b) {
         const bool on = wrap_on(b);
         set_pref(o, pref_wrap_lines, on);
         desktop(o, on ? "Wrap default on" : "Wrap default off");
         refresh_settings_panel(o);
       }},
      {"chord-hud",
       [](DaemonHostOps& o, auto, std::string_view b) {
         const bool on = chord_hud_on(b);
         set_pref(o, pref_chord_hud, on);
         desktop(o, on ? "ChordHud on" : "ChordHud off");
         refresh_settings_panel(o);
       }},
      {"font-size", [](DaemonHostOps& o, auto, std::string_view b) { font_size(o, b); }},
      {"font-family", [](DaemonHostOps& o, auto, std::string_view b) { font_family(o, b); }},
      {"reset-fonts", [](DaemonHostOps& o, auto, auto) { reset_fonts(o); }},
      {"rescan-fonts", [](DaemonHostOps& o, auto, auto) { rescan_fonts(o); }},
      {"default-agent",
       [](DaemonHostOps& o, auto, std::string_view b) { Daemon_apps::apply_default_agent(o.apps, b); }},
      {"dump-profile", [](DaemonHostOps& o, auto, std::string_view b) { o.profiles.dump_desktop_profile(b); }},
      {"load-profile", [](DaemonHostOps& o, auto, std::string_view b) { (void)o.profiles.load_desktop_profile({}, b); }},
      {"del-profile", [](DaemonHostOps& o, auto, std::string_view b) { del_profile(o, b); }},
  }};
  return t;
}

}  // namespace

// Copied from the table in its order, so the list of words cannot drift from what
// run_settings_action accepts.
const std::array<std::string_view, 33> action_words = [] {
  std::array<std::string_view, 33> w{};
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = table()[i].word;
  return w;
}();

// Signs and words step or reset the delta, and a number is an absolute prose size. "24" gives 24 -
// 17 = 7; "50" is clamped to 37 and gives 20; "5" is clamped to 12 and gives -5. "0" is tested
// before the number, so it resets and is not clamped to 12. Other text leaves the delta as it was.
int next_font_delta(int d, std::string_view b) {
  if (b == "+" || b == "inc") return std::min(d + 1, font_delta_max);
  if (b == "-" || b == "dec") return std::max(d - 1, font_step_down_min);
  if (b == "0" || b == "reset") return 0;
  if (auto n = Daemon_apps::parse_int_literal(b)) {
    auto px = std::clamp<std::int64_t>(*n, std::int64_t(prose_px + font_delta_min), std::int64_t(prose_px + font_delta_max));
    return int(px) - prose_px;
  }
  return d;
}

// Trimmed and lower-cased first, so " OFF " turns wrapping off. An empty argument turns it on,
// whereas chord_hud_on takes an empty one as off.
bool wrap_on(std::string_view b) {
  auto v = ascii_lower(trim(b));
  return !(v == "false" || v == "off" || v == "0");
}

bool chord_hud_on(std::string_view b) {
  auto v = ascii_lower(trim(b));
  return v == "on" || v == "true" || v == "show" || v == "1";
}

// The first entry with the word runs and ends the search. The argument is a view, so an entry that
// starts later work must copy it.
void run_settings_action(DaemonHostOps& ops, std::string_view word, std::string_view arg) {
  for (auto& e : table())
    if (e.word == word) return e.run(ops, word, arg);
}

}  // namespace Settings_actions
