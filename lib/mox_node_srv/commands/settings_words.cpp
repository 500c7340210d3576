/*
 * Carries out the command words that concern settings, preferences, themes, fonts and program
 * sources. is_settings_word tells whether a word belongs here, and run then acts on it, trying the
 * tables first and single words after. What a word works on comes from the text after it, the
 * selection or the panel it was run in, in an order that differs by word. The work itself is
 * passed on to the Daemon_apps functions, the settings program or the event queue, while
 * preferences are written to the settings file from here.
 */
#include "mox_node_srv/commands/settings_words.hpp"

#include <algorithm>
#include <array>
#include <format>
#include <utility>

#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/commands/sys_sources.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_events::Settings_words {

namespace {

namespace msg = Panel_ipc::msg;
using Srv_common::detail::trim;

constexpr std::array<std::string_view, 5> open_words = {"+Hosts", "+Settings", "Fonts", "Hosts", "Settings"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> source_words = {{
    {"AgentSource", "agent"},
    {"SettingsSource", "settings"},
    {"DirSource", "dir"},
    {"TreeSource", "dir"},
    {"MuxSource", "mux"},
    {"AtopSource", "atop"},
    {"GameSource", "game"},
}};
// Must match the branches of run: a word listed here without a branch there is claimed by
// is_settings_word and then does nothing.
constexpr std::array<std::string_view, 13> other_words = {
    "PanelSource", "SysSource", "SettingsChanged", "ThemeChanged", "RescanFonts", "ResetFonts", "Pref",
    "SetPref",     "DelPref",   "DefaultAgent",    "SetAgent",     "Send",        "Run"};

bool has_badge(const Exec_frame& f, std::string_view badge) { return f.panel && f.panel->badge == badge; }

// The program whose source a panel shows, by its kind.
std::optional<std::string_view> program_of_panel(const Exec_frame& f) {
  if (!f.panel) return std::nullopt;
  auto& b = f.panel->badge;
  // Badges of the agent and settings panels are tested before the panel's mode, so they win over
  // Dir mode. A panel of no known kind gives nullopt, which the caller answers with the usage
  // line.
  if (b == badge_agent) return "agent";
  if (b == Daemon_apps::settings_badge) return "settings";
  if (f.panel->mode == Panel_ipc::PanelMode::Dir || b == "TREE") return "dir";
  if (b == Daemon_apps::mux_badge) return "mux";
  if (b == badge_atop) return "atop";
  if (b == badge_shm) return "game";
  return std::nullopt;
}

// Needs f.panel to be set; run makes sure of it by testing the badge first. The argument order is
// what the on-panel-exec hook receives: panel id, word, rest, selection, body, caret.
void to_settings_program(DaemonCore& core, const Exec_frame& f, std::string_view word) {
  auto& p = *f.panel;
  core.call_sys_vm({}, Daemon_apps::settings_vm, Daemon_apps::settings_program, "on-panel-exec",
                   {std::to_string(p.panel_id), std::string(word), f.rest, f.sel_text, p.body, std::to_string(p.caret)});
}

void set_pref(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  // The first blank splits key from value, so "tab.width 4 5" gives the key tab.width and the
  // value "4 5". Text with no blank has no value and gets the usage line.
  auto t = trim(f.rest);
  auto blank = t.find(' ');
  if (blank == std::string_view::npos) return core.set_status(set_pref_usage);
  auto key = Workspace_cfg::normalize_setting_key(t.substr(0, blank));
  auto value = std::string(trim(t.substr(blank + 1)));
  if (key.empty()) return core.set_status(set_pref_usage);
  (void)Workspace_cfg::update(core.state.settings_path, [&](Workspace_cfg::WorkspaceSettings s) {
    return Workspace_cfg::upsert_user_setting(std::move(s), key, value);
  });
  // The refresh comes after the update, so that the panel is redrawn from the new settings.
  Daemon_apps::refresh_settings_panel_if_open(apps);
  core.set_status(std::format("saved setting {} = {}", key, Workspace_cfg::canonicalize_json_str(value)));
}

void del_pref(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  // With no key typed after the word, the selected text is the key.
  auto key = Workspace_cfg::normalize_setting_key(f.rest.empty() ? std::string_view(f.sel_text) : f.rest);
  if (key.empty()) return core.set_status(del_pref_usage);
  (void)Workspace_cfg::update(core.state.settings_path, [&](Workspace_cfg::WorkspaceSettings s) {
    return Workspace_cfg::remove_user_setting(std::move(s), key);
  });
  Daemon_apps::refresh_settings_panel_if_open(apps);
  core.set_status("deleted setting " + key);
}

// Typed text wins. In the settings panel its own draft comes next, even when something is selected
// there; in other panels the selection comes before the draft of an open settings panel. With none
// of these the answer is "auto".
std::string agent_text(DaemonApps& apps, const Exec_frame& f) {
  if (!f.rest.empty()) return f.rest;
  if (has_badge(f, Daemon_apps::settings_badge)) return Daemon_apps::extract_settings_agent_draft(f.panel->body);
  if (auto sel = trim(f.sel_text); !sel.empty()) return std::string(sel);
  if (auto s = Daemon_apps::find_settings_panel(apps)) return Daemon_apps::extract_settings_agent_draft(s->body);
  return "auto";
}

}  // namespace

bool is_settings_word(std::string_view w) {
  return std::ranges::find(open_words, w) != open_words.end() || std::ranges::find(other_words, w) != other_words.end() ||
         std::ranges::any_of(source_words, [w](auto& p) { return p.first == w; });
}

void run(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  const auto& w = f.word;
  if (std::ranges::find(open_words, w) != open_words.end()) return Daemon_apps::ensure_settings_panel(apps);
  for (auto& [word, program] : source_words)
    if (w == word) return Daemon_apps::open_sys_source_panel(apps, program);
  if (w == "PanelSource" || w == "SysSource") {
    if (!f.rest.empty()) return Daemon_apps::open_sys_source_panel(apps, f.rest);
    // An explicit name is taken before the panel's kind, so `SysSource mux` works from any panel.
    if (auto program = program_of_panel(f)) return Daemon_apps::open_sys_source_panel(apps, *program);
    return core.set_status(panel_source_usage);
  }
  if (w == "SettingsChanged") return Daemon_apps::refresh_settings_panel_if_open(apps);
  if (w == "ThemeChanged") {
    auto theme = Srv_common::parse_hollin_theme(f.rest);
    // The theme is stored before the snapshot and the broadcast, so that whatever reads the state
    // from there on sees the new one.
    core.state.theme.store(theme);
    core.sync_host_snapshot();
    Daemon_apps::broadcast_theme_to_shm_vms(apps, theme);
    return Daemon_apps::refresh_settings_panel_if_open(apps);
  }
  if (w == "RescanFonts" || w == "ResetFonts") {
    // Stays empty when the word was run with no panel. The request is queued as a plumbed token
    // rather than handled here.
    std::optional<std::int64_t> id;
    if (f.panel) id = f.panel->panel_id;
    core.enqueue_ev(msg::Plumb_event{id, w == "RescanFonts" ? "@rescan-fonts" : "@reset-fonts", true});
    return;
  }
  if (w == "Pref" || w == "SetPref") return set_pref(core, apps, f);
  if (w == "DelPref") return del_pref(core, apps, f);
  if (w == "DefaultAgent" || w == "SetAgent") return Daemon_apps::apply_default_agent(apps, agent_text(apps, f));
  // These two words mean something here only in the settings panel; elsewhere they are reported as
  // not available.
  if (w == "Send" || w == "Run") {
    if (has_badge(f, Daemon_apps::settings_badge)) return to_settings_program(core, f, w);
    return apps.not_available(w);
  }
}

}  // namespace Daemon_events::Settings_words
