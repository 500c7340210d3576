#include "mox_node_srv/commands/exec_dispatch.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_events {

namespace {

using Srv_common::detail::trim;

constexpr std::array<std::string_view, 95> reserved_words = {
    "+Agent",      "+Apps",      "+Atop",          "+Catalog",   "+Course",     "+Errors",      "+Game",
    "+Git",        "+GpgKeys",   "+Help",          "+Hosts",     "+Inspect",    "+Keyring",     "+Keys",
    "+Learn",      "+Monitor",   "+Mux",           "+NewAgent",  "+Settings",   "+SshKeys",     "+Tracker",
    "+Transfer",   "+Tutorial",  "Agent",          "AgentSource", "Apps",       "Ask",          "AskAgent",
    "Atop",        "AtopSource", "Catalog",        "CodeAtop3D", "CodeGit",     "CodeInspect",  "CodeKeyring",
    "CodePlatformer", "CodePortal", "CodeTracker", "CodeTransfer", "Connect",   "CopyTo",       "Course",
    "DefaultAgent", "DelPref",   "DirSource",      "Disconnect", "Dump",        "Errors",       "Fmt",
    "Fonts",       "Format",     "Game",           "GameSource", "Git",         "GitManager",   "GpgKeys",
    "Help",        "Hosts",      "Inspect",        "Introspect", "Jobs",        "Keybindings",  "Keyring",
    "Keys",        "Learn",      "Lesson",         "LiveRun",    "Load",        "Mux",          "MuxSource",
    "New",         "NewAgent",   "NewCol",         "NewStack",   "PanelSource", "Play",         "PlayAtop3D",
    "PlayPlatformer", "PlayPortal", "PlayTracker", "Pref",       "Push",        "SetAgent",     "SetPref",
    "Settings",    "SettingsChanged", "SettingsSource", "Split", "SshKeys",     "SysSource",    "ThemeChanged",
    "Tracker",     "Transfer",   "TreeSource",     "Tutorial",
};

constexpr std::array<std::string_view, 11> game_words = {"Level1", "Level2", "Level3", "Chamber1", "Chamber2", "Chamber3",
                                                         "Song1",  "Song2",  "Song3",  "Music",    "SaveSong"};
constexpr std::array<std::string_view, 9> agent_words = {"AgentCtl", "AgentResetWarm", "Clear", "Kill", "Look",
                                                         "Providers", "Reset", "Send", "Stop"};

enum class Route { Errors, Run, RunAll, Bg, Logs, Kill_stop, Game_word, File, Agent, Later };

// Every built-in word with its route. Words whose handlers belong to subsystems this build does
// not carry all take the one `Later` route.
const std::unordered_map<std::string_view, Route>& builtin_table() {
  static const std::unordered_map<std::string_view, Route> table = [] {
    std::unordered_map<std::string_view, Route> t;
    for (auto w : {"+Errors", "Errors"}) t[w] = Route::Errors;
    for (auto w : {"Exec", "Run"}) t[w] = Route::Run;
    t["RunAll"] = Route::RunAll;
    for (auto w : {"Bg", "Spawn"}) t[w] = Route::Bg;
    t["Logs"] = Route::Logs;
    for (auto w : {"Kill", "Stop"}) t[w] = Route::Kill_stop;
    for (auto w : game_words) t[w] = Route::Game_word;
    for (auto w : {"Put", "Putall", "Get", "Refresh", "Find", "Open", "New", "NewCol", "NewStack", "Split"})
      t[w] = Route::File;
    for (auto w : {
             "+Apps", "+Catalog", "Apps", "Catalog", "+Help", "+Keys", "Help", "Keybindings", "Keys", "+Hosts",
             "+Settings", "Fonts", "Hosts", "Settings", "+Tutorial", "Tutorial", "+Course", "+Learn", "Course",
             "Learn", "Lesson", "+Git", "Git", "GitManager", "+Keyring", "+SshKeys", "Keyring", "SshKeys",
             "+GpgKeys", "GpgKeys", "+Inspect", "Inspect", "Introspect", "+Transfer", "Transfer", "+Tracker",
             "PlayTracker", "Tracker", "PlayPlatformer", "PlayAtop3D", "PlayPortal", "CodeGit", "CodeTracker",
             "CodePlatformer", "CodeAtop3D", "CodePortal", "CodeKeyring", "CodeInspect", "CodeTransfer", "Play",
             "AgentSource", "SettingsSource", "DirSource", "TreeSource", "MuxSource", "AtopSource", "GameSource",
             "PanelSource", "SysSource", "SettingsChanged", "ThemeChanged", "RescanFonts", "ResetFonts", "Pref",
             "SetPref", "DelPref", "DefaultAgent", "SetAgent", "Connect", "Disconnect", "Dump", "Load", "Look",
             "Edit", "Fmt", "Format", "+Cell", "Cell", "Notebook", "Dir", "NewDir", "NewTree", "Tree", "Cd",
             "CollapseAll", "ExpandAll", "Home", "Mox", "MoxHome", "Root", "Tmp", "Up", "Workspace", "Filter",
             "Search", "LiveRun", "+Mux", "Jobs", "Mux", "+Atop", "+Monitor", "Atop", "+Game", "Game",
             "UpgradeNode", "CopyTo", "Push"})
      t[w] = Route::Later;
    for (auto w : {"+Agent", "+NewAgent", "Agent", "NewAgent", "Providers", "Send", "AgentCtl", "AgentResetWarm",
                   "Clear", "Reset", "Ask", "AskAgent"})
      t[w] = Route::Agent;
    return t;
  }();
  return table;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& a, std::string_view w) {
  return std::find(a.begin(), a.end(), w) != a.end();
}

bool has_badge(const std::optional<PanelSnapshot>& p, std::string_view badge) { return p && p->badge == badge; }

void default_branch(Exec_ops& ops, const Exec_frame& f) {
  if (has_badge(f.panel, badge_atop))
    if (auto kw = atop_keyword(f.word, f.rest)) {
      ops.atop_keyword(f.panel->panel_id, *kw);
      return;
    }
  if (auto form = parse_shell_form(f.exec_text, f.panel, f.sel_text, f.sel_lo, f.sel_hi)) ops.shell_job(f, *form);
}

}  // namespace

Word_split split_exec(std::string_view cmd, std::string_view arg) {
  Word_split s;
  // Either alone when the other is empty: an empty command with an argument is the argument.
  if (cmd.empty() || arg.empty()) s.exec_text = cmd.empty() ? std::string(arg) : std::string(cmd);
  else s.exec_text = std::string(cmd) + " " + std::string(arg);
  auto blank = s.exec_text.find(' ');
  if (blank == std::string::npos) {
    s.word = s.exec_text;
    return s;
  }
  s.word = s.exec_text.substr(0, blank);
  s.rest = std::string(trim(std::string_view(s.exec_text).substr(blank + 1)));
  return s;
}

bool is_reserved(std::string_view word, std::string_view rest, const std::optional<PanelSnapshot>& panel) {
  if (one_of(reserved_words, word)) return true;
  if ((word == "Exec" || word == "Run" || word == "RunAll") && !rest.empty()) return true;
  if (has_badge(panel, badge_shm) && one_of(game_words, word)) return true;
  if (has_badge(panel, badge_agent) && one_of(agent_words, word)) return true;
  return false;
}

int wanted_hook_mask(std::string_view word) { return word.starts_with("@ui:") ? hook_on_exec : hook_render | hook_on_exec; }

const std::vector<std::string_view>& builtin_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> w;
    for (auto& [k, v] : builtin_table()) w.push_back(k);
    std::sort(w.begin(), w.end());
    return w;
  }();
  return words;
}

std::optional<std::string> atop_keyword(std::string_view word, std::string_view rest) {
  if (word == "Sort") return "sort:" + Srv_common::detail::ascii_lower(rest);
  if (word == "Hup") return "hup";
  if (word == "Int") return "int";
  if (word == "Kill") return "kill";
  if (word == "Term") return "term";
  return std::nullopt;
}

std::optional<Shell_form> parse_shell_form(std::string_view text, const std::optional<PanelSnapshot>& panel,
                                           std::string_view sel_text, std::int64_t sel_lo, std::int64_t sel_hi) {
  if (text.empty()) return std::nullopt;
  auto command = std::string(trim(text.substr(1)));
  switch (text.front()) {
    case '|': {
      if (!panel || command.empty()) return std::nullopt;
      auto size = static_cast<std::int64_t>(panel->body.size());
      std::int64_t lo = 0, hi = size;
      if (sel_lo < sel_hi) {
        lo = std::clamp<std::int64_t>(sel_lo, 0, size);
        hi = std::clamp<std::int64_t>(sel_hi, lo, size);
      }
      auto input = panel->body.substr(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
      return Shell_form{command, input, std::pair{lo, hi}};
    }
    case '<': {
      if (!panel || command.empty()) return std::nullopt;
      // The event's offsets are the desktop's word only: a span outside the body is cut to it.
      auto size = static_cast<std::int64_t>(panel->body.size());
      auto lo = std::clamp<std::int64_t>(sel_lo, 0, size);
      return Shell_form{command, "", std::pair{lo, std::clamp<std::int64_t>(sel_hi, lo, size)}};
    }
    case '>':
      if (command.empty()) return std::nullopt;
      return Shell_form{command, std::string(sel_text), std::nullopt};
    case '!':
      if (command.empty()) return std::nullopt;
      return Shell_form{command, "", std::nullopt};
    default:
      return Shell_form{std::string(text), "", std::nullopt};
  }
}

Exec_frame make_frame(Exec_ops& ops, const Panel_ipc::msg::Exec_event& e) {
  Exec_frame f;
  if (e.panel_id && *e.panel_id > 0) f.panel = ops.get_panel(*e.panel_id);
  f.context = ops.context_of(f.panel);
  auto s = split_exec(e.cmd, e.arg);
  f.exec_text = std::move(s.exec_text);
  f.word = std::move(s.word);
  f.rest = std::move(s.rest);
  f.sel_text = e.sel_text;
  f.sel_lo = e.sel_lo;
  f.sel_hi = e.sel_hi;
  return f;
}

void route_exec(Exec_ops& ops, const Exec_frame& f) {
  if (f.panel && !is_reserved(f.word, f.rest, f.panel)) {
    std::vector<std::string> args{f.word, f.rest, f.sel_text};
    int mask = wanted_hook_mask(f.word);
    if (ops.offer_live_app(*f.panel, mask, args)) return;
    if (ops.offer_domain_vm(*f.panel, mask, args)) return;
  }
  auto it = builtin_table().find(f.word);
  if (it == builtin_table().end()) {
    default_branch(ops, f);
    return;
  }
  switch (it->second) {
    case Route::Errors:
      ops.open_errors_panel(f.context.alias, f.rest);
      return;
    case Route::Run: {
      auto [host, target] = ops.parse_host_and_target(f.rest);
      if (!target.empty()) {
        ops.run_program(host, f, target);
        return;
      }
      if (!f.panel) {
        if (host) {
          ops.not_available("+Apps");
          ops.set_status("Run @" + *host + ": focus a .janet / notebook panel first, or specify `Run @" + *host +
                         " <program>`");
        }
        return;
      }
      if (!host && (f.panel->badge == "SETTINGS" || f.panel->badge == "APPS")) {
        ops.not_available(f.word + " in " + f.panel->badge);
        return;
      }
      ops.run_cells(host, f);
      return;
    }
    case Route::RunAll: {
      if (!f.panel) return;
      ops.run_all_cells(ops.parse_host_and_target(f.rest).first, f);
      return;
    }
    case Route::Bg: {
      auto cmd = trim(f.rest);
      if (cmd.empty()) ops.set_status(bg_usage);
      else ops.bg_job(f, cmd);
      return;
    }
    case Route::Logs:
      ops.job_logs(ops.split_host_spec(f.rest).first, f);
      return;
    case Route::Kill_stop:
      if (!f.panel || f.panel->badge == badge_atop) default_branch(ops, f);
      else ops.stop_jobs(f);
      return;
    case Route::Game_word:
      if (has_badge(f.panel, badge_shm)) ops.not_available(f.word);
      else default_branch(ops, f);
      return;
    case Route::File:
      if (f.word == "Put" && !f.panel) return;
      ops.file_word(f);
      return;
    case Route::Agent:
      ops.agent_word(f);
      return;
    case Route::Later:
      ops.not_available(f.word);
      return;
  }
}

}  // namespace Daemon_events
