/*
 * Decides what an executed word does. make_frame turns the desktop's event into a frame with
 * panel, host context, word, rest and selection; route_exec first offers an unreserved word to the
 * programs of its panel, then looks it up in the built-in table, and hands what is left to
 * default_branch as an atop keyword or shell text. Effects go through Exec_ops, so this code holds
 * no daemon state of its own. The order is the rule to keep: reserved words bypass panel programs,
 * internal words never reach the shell, and shell text from a program is refused.
 */
#include "mox_node_srv/commands/exec_dispatch.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/commands/edit_words.hpp"
#include "mox_node_srv/commands/named_programs.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_events {

namespace {

using Node_rpc::is_ssh_endpoint;
using Srv_common::detail::trim;

// Words a panel's program is never offered, whatever the panel. A built-in missing here, such as
// Put or Find, can be taken by the program first. The array size must match the list: a larger
// number would add empty entries and so reserve the empty word.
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

// Used twice: builtin_table gives these words the Game_word route everywhere, while is_reserved
// withholds them from panel programs only on a panel with the shm badge.
constexpr std::array<std::string_view, 11> game_words = {"Level1", "Level2", "Level3", "Chamber1", "Chamber2", "Chamber3",
                                                         "Song1",  "Song2",  "Song3",  "Music",    "SaveSong"};
// Reserved only on agent panels; elsewhere a panel's program may take them first. Their routes are
// set separately in builtin_table.
constexpr std::array<std::string_view, 9> agent_words = {"AgentCtl", "AgentResetWarm", "Clear", "Kill", "Look",
                                                         "Providers", "Reset", "Send", "Stop"};

// Words that play a shipped game, with the game's name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> named_games = {{
    {"+Tracker", "tracker"}, {"PlayTracker", "tracker"}, {"Tracker", "tracker"}, {"PlayPlatformer", "platformer"},
    {"PlayAtop3D", "atop3d"}, {"PlayPortal", "portal"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> code_words = {{
    {"CodeGit", "git"}, {"CodeTracker", "tracker"}, {"CodePlatformer", "platformer"}, {"CodeAtop3D", "atop3d"},
    {"CodePortal", "portal"}, {"CodeKeyring", "keyring"}, {"CodeInspect", "inspect"}, {"CodeTransfer", "transfer"},
}};

// Gives an empty view for an unknown word. Callers in route_exec do not meet that case, because
// the table fills the Play_named and Code routes from these same arrays.
template <std::size_t N>
std::string_view paired(const std::array<std::pair<std::string_view, std::string_view>, N>& a, std::string_view w) {
  for (auto& [k, v] : a)
    if (k == w) return v;
  return {};
}

// One value for each branch of route_exec. That switch has no default, so a value added here
// without a case there would make its words do nothing.
enum class Route { Errors, Run, RunAll, Bg, Logs, Kill_stop, Game_word, File, Atop, Game, Play, Play_named, Code, Clear_reset, Filter, Apps, Keys, Tutorial, Learn, Lesson, Settings, Copy_to, Connect, Disconnect, Upgrade, Dir, Edit, Program, Live_run, Mux_panel, Tree, Agent, Dump, Load };

// Every built-in word with its route.
const std::unordered_map<std::string_view, Route>& builtin_table() {
  // Built on first use and then kept. The keys are views of string literals, so they stay valid
  // for the whole run. A word entered twice would keep the later route.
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
    for (auto w : {"+Atop", "+Monitor", "Atop"}) t[w] = Route::Atop;
    for (auto w : {"+Game", "Game"}) t[w] = Route::Game;
    t["Play"] = Route::Play;
    for (auto& [w, name] : named_games) t[w] = Route::Play_named;
    for (auto& [w, name] : code_words) t[w] = Route::Code;
    for (auto w : {"Clear", "Reset"}) t[w] = Route::Clear_reset;
    for (auto w : {"Filter", "Search"}) t[w] = Route::Filter;
    for (auto w : {"+Apps", "+Catalog", "Apps", "Catalog"}) t[w] = Route::Apps;
    for (auto w : {"+Help", "+Keys", "Help", "Keybindings", "Keys"}) t[w] = Route::Keys;
    for (auto w : {"+Tutorial", "Tutorial"}) t[w] = Route::Tutorial;
    for (auto w : {"+Course", "+Learn", "Course", "Learn"}) t[w] = Route::Learn;
    t["Lesson"] = Route::Lesson;
    for (auto w : {"+Hosts", "+Settings", "Fonts", "Hosts", "Settings", "AgentSource", "SettingsSource", "DirSource",
                   "TreeSource", "MuxSource", "AtopSource", "GameSource", "PanelSource", "SysSource", "SettingsChanged",
                   "ThemeChanged", "RescanFonts", "ResetFonts", "Pref", "SetPref", "DelPref", "DefaultAgent",
                   "SetAgent", "Send"})
      t[w] = Route::Settings;
    for (auto w : {"CopyTo", "Push"}) t[w] = Route::Copy_to;
    t["Connect"] = Route::Connect;
    t["Disconnect"] = Route::Disconnect;
    t["UpgradeNode"] = Route::Upgrade;
    for (auto w : {"Dir", "NewDir", "NewTree", "Tree"}) t[w] = Route::Dir;
    for (auto w : {"+Git", "Git", "GitManager", "+Keyring", "+SshKeys", "Keyring", "SshKeys", "+GpgKeys", "GpgKeys",
                   "+Inspect", "Inspect", "Introspect", "+Transfer", "Transfer"})
      t[w] = Route::Program;
    t["LiveRun"] = Route::Live_run;
    t["Dump"] = Route::Dump;
    t["Load"] = Route::Load;
    for (auto w : {"+Mux", "Jobs", "Mux"}) t[w] = Route::Mux_panel;
    for (auto w : {"Look", "Edit", "Fmt", "Format", "+Cell", "Cell", "Notebook"}) t[w] = Route::Edit;
    for (auto w : {"Cd", "CollapseAll", "ExpandAll", "Home", "Mox", "MoxHome", "Root", "Tmp", "Up", "Workspace"})
      t[w] = Route::Tree;
    for (auto w : {"+Agent", "+NewAgent", "Agent", "NewAgent", "Providers", "AgentCtl", "AgentResetWarm", "Ask",
                   "AskAgent"})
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

// Words meant for a panel's own program. When none takes them, route_exec drops them without a
// message, so they never become shell commands.
constexpr std::array<std::string_view, 3> internal_words = {"AgentAttachFile", "AgentPasteClipboard", "AgentTelemetry"};
constexpr std::string_view widget_prefix = "@ui:";

// Last stop for a word without another destination. An atop panel gets its sorting and signal
// words first; the rest is parsed as shell text. The refusal comes after parsing, so text that
// forms no command, such as a lone "!", is ignored silently even when a program sent it.
void default_branch(Exec_ops& ops, const Exec_frame& f) {
  if (has_badge(f.panel, badge_atop))
    if (auto kw = atop_keyword(f.word, f.rest)) {
      ops.atop_keyword(f.panel->panel_id, *kw);
      return;
    }
  auto form = parse_shell_form(f.exec_text, f.panel, f.sel_text, f.sel_lo, f.sel_hi);
  if (!form) return;
  if (f.from_program()) ops.set_status(program_shell_refusal(f.word));
  else ops.shell_job(f, *form);
}

}  // namespace

// Joins command and argument with one blank, then cuts at the first blank: "Run" with "@box demo"
// gives the word "Run" and the rest "@box demo". Only a blank separates, so a tab stays inside the
// word. exec_text keeps the joined text uncut for use as a shell command.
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

// A bare Exec, Run or RunAll may still be taken by the panel's program; with an argument it is
// reserved and goes straight to the built-in. The badge tests need a panel, since has_badge is
// false without one.
bool is_reserved(std::string_view word, std::string_view rest, const std::optional<PanelSnapshot>& panel) {
  if (one_of(reserved_words, word)) return true;
  if ((word == "Exec" || word == "Run" || word == "RunAll") && !rest.empty()) return true;
  if (has_badge(panel, badge_shm) && one_of(game_words, word)) return true;
  if (has_badge(panel, badge_agent) && one_of(agent_words, word)) return true;
  return false;
}

// Widget words ask for the exec hook alone; other words also accept a program that has just the
// render hook.
int wanted_hook_mask(std::string_view word) { return word.starts_with("@ui:") ? hook_on_exec : hook_render | hook_on_exec; }

// Sorted once from the routing table, so the list cannot drift from what route_exec recognises.
const std::vector<std::string_view>& builtin_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> w;
    for (auto& [k, v] : builtin_table()) w.push_back(k);
    std::sort(w.begin(), w.end());
    return w;
  }();
  return words;
}

// Turns a word into the keyword atop_keyword in Exec_ops expects: "Sort CPU" becomes "sort:cpu".
// Only default_branch calls it, after checking for the atop badge, so on other panels the same
// words keep their ordinary meaning.
std::optional<std::string> atop_keyword(std::string_view word, std::string_view rest) {
  if (word == "Sort") return "sort:" + Srv_common::detail::ascii_lower(rest);
  if (word == "Hup") return "hup";
  if (word == "Int") return "int";
  if (word == "Kill") return "kill";
  if (word == "Term") return "term";
  return std::nullopt;
}

// The first character sets the form: | takes input and a span from the body, < takes a span
// without input, > takes the selected text as input without a span, ! takes neither. Text with no
// such mark is the command as it stands, untrimmed. A mark with nothing after it gives no form,
// and so do | and < without a panel.
std::optional<Shell_form> parse_shell_form(std::string_view text, const std::optional<PanelSnapshot>& panel,
                                           std::string_view sel_text, std::int64_t sel_lo, std::int64_t sel_hi) {
  if (text.empty()) return std::nullopt;
  auto command = std::string(trim(text.substr(1)));
  switch (text.front()) {
    case '|': {
      if (!panel || command.empty()) return std::nullopt;
      auto size = static_cast<std::int64_t>(panel->body.size());
      std::int64_t lo = 0, hi = size;
      // With no selection the whole body is the input and the span. A selection is cut to the
      // body: with 10 bytes, 4 to 20 becomes 4 to 10. Using lo as the lower bound keeps the range
      // ordered, so substr never gets a negative length.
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
      // Unlike |, an empty selection stays an empty span at that position instead of growing to
      // the whole body. A reversed pair such as 4 and 2 becomes 4 and 4.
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

// Quotes at most the first 80 bytes of the word, which keeps the status short when a program sends
// a long text without blanks.
std::string program_shell_refusal(std::string_view word) {
  return "not run: `" + std::string(word.substr(0, 80)) + "` came from a program, whose words are never shell commands";
}

bool is_internal_word(std::string_view word) {
  return one_of(internal_words, word) || word.starts_with(widget_prefix);
}

// An event that names a panel no longer found is dropped; running it without the panel would give
// it another context. An event with no id, or an id of zero or less, is meant to run without a
// panel.
void handle_exec(Exec_ops& ops, const Panel_ipc::msg::Exec_event& e) {
  auto f = make_frame(ops, e);
  if (e.panel_id && *e.panel_id > 0 && !f.panel) return;
  route_exec(ops, f);
}

Exec_frame make_frame(Exec_ops& ops, const Panel_ipc::msg::Exec_event& e) {
  Exec_frame f;
  if (e.panel_id && *e.panel_id > 0) f.panel = ops.get_panel(*e.panel_id);
  // The host context is derived from the panel, so the panel has to be looked up first.
  f.context = ops.context_of(f.panel);
  auto s = split_exec(e.cmd, e.arg);
  f.exec_text = std::move(s.exec_text);
  f.word = std::move(s.word);
  f.rest = std::move(s.rest);
  // An agent panel's tag path ("+Agent:mox-local", "+Agent#2:cmd:aider") is the agent word with
  // that provider: executed, it opens or re-tags an agent panel rather than running as a command.
  for (std::string_view w : {"+NewAgent", "+Agent"}) {
    if (!f.word.starts_with(w)) continue;
    // In "+Agent#2:cmd:aider" this starts at 6 on the #, moves past the digit to the colon at 8,
    // and leaves "cmd:aider" as the provider. The cast keeps isdigit defined for bytes above 127.
    std::size_t at = w.size();
    if (at < f.word.size() && f.word[at] == '#')
      while (++at < f.word.size() && std::isdigit(static_cast<unsigned char>(f.word[at]))) {
      }
    // The plain word, or one with nothing after the colon, is left unchanged.
    if (at + 1 >= f.word.size() || f.word[at] != ':') break;
    std::string provider = f.word.substr(at + 1);
    // The provider goes before any argument, so the rest "fix it" becomes "cmd:aider fix it".
    // exec_text keeps the original text; only word and rest, which decide the route, are
    // rewritten.
    f.rest = f.rest.empty() ? provider : provider + " " + f.rest;
    f.word = std::string(w);
    break;
  }
  f.sel_text = e.sel_text;
  f.sel_lo = e.sel_lo;
  f.sel_hi = e.sel_hi;
  f.origin = e.origin;
  return f;
}

void route_exec(Exec_ops& ops, const Exec_frame& f) {
  // Panel programs come before the built-ins, the live app before the domain VM, and the first to
  // accept ends the routing. This lets a program give its own meaning to an unreserved built-in
  // such as Find.
  if (f.panel && !is_reserved(f.word, f.rest, f.panel)) {
    std::vector<std::string> args{f.word, f.rest, f.sel_text};
    int mask = wanted_hook_mask(f.word);
    if (ops.offer_live_app(*f.panel, mask, args)) return;
    if (ops.offer_domain_vm(*f.panel, mask, args)) return;
  }
  auto it = builtin_table().find(f.word);
  if (it == builtin_table().end()) {
    // Its program was not there to take it (the panel closing, its VM gone): nothing else may.
    if (is_internal_word(f.word)) return;
    default_branch(ops, f);
    return;
  }
  switch (it->second) {
    case Route::Errors:
      ops.open_errors_panel(f.context.alias, f.rest);
      return;
    case Route::Run: {
      // An explicit target runs whatever the panel is. Without one the panel decides: the settings
      // and catalogue panels have their own meaning for Run, but only when no host is named; a
      // named host goes on to run_cells.
      auto [host, target] = ops.parse_host_and_target(f.rest);
      if (!target.empty()) {
        ops.run_program(host, f, target);
        return;
      }
      if (!f.panel) {
        if (host) {
          ops.open_apps(f);
          ops.set_status("Run @" + *host + ": focus a .janet / notebook panel first, or specify `Run @" + *host +
                         " <program>`");
        }
        return;
      }
      if (!host && f.panel->badge == "SETTINGS") {
        ops.settings_word(f);
        return;
      }
      if (!host && f.panel->badge == "APPS") {
        // The catalogue's tokens run by selecting one and executing Run.
        if (auto sel = trim(f.sel_text); sel.starts_with('@')) ops.queue_plumb(f.panel->panel_id, sel);
        else ops.open_apps(f);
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
      // The usage line is shown before the origin is checked, so an empty command from a program
      // gets the usage and only a real one the refusal.
      auto cmd = trim(f.rest);
      if (cmd.empty()) ops.set_status(bg_usage);
      else if (f.from_program()) ops.set_status(program_shell_refusal(f.word));
      else ops.bg_job(f, cmd);
      return;
    }
    case Route::Logs:
      ops.job_logs(ops.split_host_spec(f.rest).first, f);
      return;
    case Route::Kill_stop:
      // On an atop panel Kill becomes that panel's kill keyword in default_branch; on any other
      // panel both words go to stop_jobs.
      if (!f.panel || f.panel->badge == badge_atop) default_branch(ops, f);
      else ops.stop_jobs(f);
      return;
    case Route::Game_word:
      // Off a game panel these names are ordinary text, so Music there is handled as a shell
      // command.
      if (has_badge(f.panel, badge_shm)) ops.game_keyword(f, Srv_common::detail::ascii_lower(f.word));
      else default_branch(ops, f);
      return;
    case Route::File:
      if (f.word == "Put" && !f.panel) return;
      ops.file_word(f);
      return;
    case Route::Settings:
      // Send is the settings panel's own word there, and the agent's everywhere else.
      if (f.word == "Send" && !has_badge(f.panel, badge_settings)) ops.agent_word(f);
      else ops.settings_word(f);
      return;
    case Route::Atop: {
      auto [host, path] = ops.split_host_spec(f.rest);
      // When a host is given, "." stands for no path, so an empty path is passed on; without a
      // host, "." is kept. UpgradeNode treats its path the same way.
      ops.open_atop(host, f, host && path == "." ? std::string() : path);
      return;
    }
    case Route::Game:
      ops.open_game(ops.parse_host_and_target(f.rest).first, f);
      return;
    case Route::Play: {
      auto [host, target] = ops.parse_host_and_target(f.rest);
      // Passes the whole rest and not just the target, so a host named in it stays part of the
      // request.
      if (!target.empty()) ops.play(f, f.rest);
      else if (!f.panel) ops.open_apps(f);
      else if (ops.shows_janet_file(*f.panel)) ops.play_panel_program(host, f);
      else ops.play(f, f.rest);
      return;
    }
    case Route::Play_named: {
      auto name = std::string(paired(named_games, f.word));
      // The shipped name goes first and the user's argument after it: "Tracker @box" is played as
      // "tracker @box".
      ops.play(f, f.rest.empty() ? name : name + " " + f.rest);
      return;
    }
    case Route::Code:
      ops.game_code(f, paired(code_words, f.word));
      return;
    case Route::Clear_reset:
      // On atop and game panels Clear and Reset do the same thing, since the badge and not the
      // word chooses the keyword. Elsewhere the agent gets the word, and without a panel nothing
      // happens.
      if (has_badge(f.panel, badge_atop)) ops.atop_keyword(f.panel->panel_id, "clear");
      else if (has_badge(f.panel, badge_shm)) ops.game_keyword(f, "reset");
      else if (f.panel) ops.agent_word(f);
      return;
    case Route::Filter:
      if (has_badge(f.panel, badge_atop)) ops.atop_keyword(f.panel->panel_id, "filter:" + ops.atop_filter_text(f));
      else ops.tree_word(f);
      return;
    case Route::Apps:
      ops.open_apps(f);
      return;
    case Route::Keys:
      ops.open_keys(f);
      return;
    case Route::Tutorial:
      ops.open_tutorial(f);
      return;
    case Route::Learn:
      ops.open_learn(f);
      return;
    case Route::Lesson:
      ops.open_lesson(f);
      return;
    case Route::Copy_to:
      ops.copy_to(f);
      return;
    case Route::Connect: {
      // The argument wins over the selected text, and on a settings panel the draft typed in its
      // prompt is the last resort.
      auto text = f.rest.empty() ? std::string(trim(f.sel_text)) : f.rest;
      if (text.empty() && has_badge(f.panel, badge_settings))
        text = Daemon_apps::extract_settings_prompt_draft(f.panel->body);
      ops.connect_host(text);
      return;
    }
    case Route::Disconnect: {
      auto text = f.rest.empty() ? std::string(trim(f.sel_text)) : f.rest;
      // With neither argument nor selection, the host disconnected is the one the panel belongs
      // to.
      ops.disconnect_host(text.empty() ? f.context.alias : text);
      return;
    }
    case Route::Upgrade: {
      auto [host, path] = ops.split_host_spec(f.rest);
      ops.upgrade_node(host, f, host && path == "." ? "" : path);
      return;
    }
    case Route::Dir: {
      auto lower = Srv_common::detail::ascii_lower(f.rest);
      // An address opens a connection instead of a directory. The quic and tcp schemes are
      // compared in lower case, but the text is passed on as typed.
      if (!f.rest.empty() && (is_ssh_endpoint(f.rest) || lower.starts_with("quic://") || lower.starts_with("tcp://")))
        ops.connect_endpoint(f.rest);
      else ops.tree_word(f);
      return;
    }
    case Route::Tree:
      ops.tree_word(f);
      return;
    case Route::Edit:
      // An Edit whose script is no script names a file to open.
      if (f.word == "Edit" && !Edit_words::edit_runs_inline(f.panel, f.rest)) ops.file_word(f);
      else ops.edit_word(f);
      return;
    case Route::Program:
      // A tree's own transfer word belongs to its directory program.
      if ((f.word == "+Transfer" || f.word == "Transfer") && f.panel && f.panel->mode == Panel_ipc::PanelMode::Dir)
        ops.tree_transfer(f);
      else ops.named_program(f, *Daemon_apps::program_word_text(f.word, f.rest));
      return;
    case Route::Live_run:
      if (f.panel) ops.live_run(f);
      return;
    case Route::Mux_panel:
      ops.mux_panel(ops.split_host_spec(f.rest).first, f);
      return;
    case Route::Agent:
      ops.agent_word(f);
      return;
    case Route::Dump:
      ops.dump_profile(f.rest);
      return;
    case Route::Load:
      ops.load_profile(f.rest);
      return;
  }
}

}  // namespace Daemon_events
