#pragma once
// What an exec event means: the frame built once per event (panel, context, exec text, word,
// rest), the reserved words that Janet programs are never offered, the table of built-in words,
// and the default branch (Atop keywords and shell forms). The routes act through `Exec_ops`, so
// the same table drives the daemon and the tests' recording fakes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/sys_vms.hpp"

namespace Daemon_events {

using Daemon_core::Panel_context;
using Panel_ipc::PanelSnapshot;

inline constexpr int hook_render = 1;
inline constexpr int hook_on_exec = 2;

inline constexpr std::string_view badge_atop = "ATOP";
inline constexpr std::string_view badge_agent = "AI AGENT";
inline constexpr std::string_view badge_shm = "SHM 60FPS";
inline constexpr std::string_view badge_settings = "SETTINGS";
inline constexpr std::string_view bg_usage = "Bg: specify a command (`Bg python3 server.py`)";

struct Exec_frame {
  std::optional<PanelSnapshot> panel;
  Panel_context context;
  std::string exec_text;
  std::string word;
  std::string rest;
  std::string sel_text;
  std::int64_t sel_lo = 0;
  std::int64_t sel_hi = 0;
  // A program's word (a panel IPC request, a canvas's hit box) runs built-in and panel words
  // alone: no text of it becomes a shell command.
  Panel_ipc::WordOrigin origin = Panel_ipc::WordOrigin::User;
  bool from_program() const { return origin == Panel_ipc::WordOrigin::Program; }
};

// What the user is told when a program's word would have run as a shell command.
std::string program_shell_refusal(std::string_view word);

// The exec text is the command, or command + " " + argument when both are given; the word runs
// up to the first U+0020 and the rest is what follows it, trimmed.
struct Word_split {
  std::string exec_text, word, rest;
  friend bool operator==(const Word_split&, const Word_split&) = default;
};
Word_split split_exec(std::string_view cmd, std::string_view arg);

bool is_reserved(std::string_view word, std::string_view rest, const std::optional<PanelSnapshot>& panel);
// The hook bits a word needs of a Janet program that would take it.
int wanted_hook_mask(std::string_view word);
// Every word the built-in table knows.
const std::vector<std::string_view>& builtin_words();

// A shell form of the default branch.
struct Shell_form {
  std::string command;
  std::string stdin_text;
  // Replace this span of the panel with the output; none: the output goes to the errors panel.
  std::optional<std::pair<std::int64_t, std::int64_t>> span;
};
// Nothing when the form does nothing (an empty command, or a "|" / "<" form without a panel).
std::optional<Shell_form> parse_shell_form(std::string_view exec_text, const std::optional<PanelSnapshot>& panel,
                                           std::string_view sel_text, std::int64_t sel_lo, std::int64_t sel_hi);
// The keyword a monitor word sends ("sort:cpu", "hup", ...), or nothing for other words.
std::optional<std::string> atop_keyword(std::string_view word, std::string_view rest);

// The operations the routes reach. Host-bound operations take the context host alias and the
// host named in the command, if any; resolving them is the implementation's business.
class Exec_ops {
 public:
  virtual ~Exec_ops() = default;
  virtual std::optional<PanelSnapshot> get_panel(std::int64_t id) = 0;
  virtual Panel_context context_of(const std::optional<PanelSnapshot>& panel) = 0;
  // True when a Janet program took the word.
  virtual bool offer_live_app(const PanelSnapshot& panel, int mask, const std::vector<std::string>& args) = 0;
  virtual bool offer_domain_vm(const PanelSnapshot& panel, int mask, const std::vector<std::string>& args) = 0;
  virtual void not_available(std::string_view word) = 0;
  virtual void set_status(std::string_view text) = 0;
  virtual void open_errors_panel(std::string_view host, std::string_view hint) = 0;
  virtual void run_cells(const std::optional<std::string>& host, const Exec_frame& f) = 0;
  virtual void run_all_cells(const std::optional<std::string>& host, const Exec_frame& f) = 0;
  virtual void job_logs(const std::optional<std::string>& host, const Exec_frame& f) = 0;
  virtual void bg_job(const Exec_frame& f, std::string_view command) = 0;
  virtual void atop_keyword(std::int64_t panel_id, std::string_view keyword) = 0;
  virtual void shell_job(const Exec_frame& f, const Shell_form& form) = 0;
  // "Exec" / "Run" with a program target.
  virtual void run_program(const std::optional<std::string>& host, const Exec_frame& f, std::string_view target) {
    (void)host, (void)target;
    not_available(f.word + " <program>");
  }
  // The words that name a shipped app, with their program text.
  virtual void named_program(const Exec_frame& f, std::string_view program) {
    (void)program;
    not_available(f.word);
  }
  virtual void live_run(const Exec_frame& f) { not_available(f.word); }
  virtual void mux_panel(const std::optional<std::string>& host, const Exec_frame& f) {
    (void)host;
    not_available(f.word);
  }
  // Put, Putall, Get, Refresh, Find, Open and the New words.
  virtual void file_word(const Exec_frame& f) { not_available(f.word); }
  // The words about +Settings, the theme, the default agent, preferences, fonts and the sources
  // of the system programs; Send and Run on the settings panel.
  virtual void settings_word(const Exec_frame& f) { not_available(f.word); }
  // CopyTo and Push.
  virtual void copy_to(const Exec_frame& f) { not_available(f.word); }
  // Look, inline Edit, Fmt and Format, +Cell and Cell, Notebook.
  virtual void edit_word(const Exec_frame& f) { not_available(f.word); }
  // The agent words, and Clear / Reset on any panel.
  virtual void agent_word(const Exec_frame& f) { not_available(f.word); }
  // Kill and Stop on a panel that is no monitor.
  virtual void stop_jobs(const Exec_frame& f) { not_available(f.word); }
  // The frame-channel panels: the monitor, the game, shipped and user games and their sources.
  virtual void open_atop(const std::optional<std::string>& host, const Exec_frame& f, std::string_view filter) {
    (void)host, (void)filter;
    not_available(f.word);
  }
  virtual void open_game(const std::optional<std::string>& host, const Exec_frame& f) {
    (void)host;
    not_available(f.word);
  }
  // The text is a game name with an optional host, as `Play` takes it.
  virtual void play(const Exec_frame& f, std::string_view text) {
    (void)text;
    not_available(f.word);
  }
  virtual void play_panel_program(const std::optional<std::string>& host, const Exec_frame& f) {
    (void)host;
    not_available(f.word);
  }
  virtual void game_code(const Exec_frame& f, std::string_view name) {
    (void)name;
    not_available(f.word);
  }
  virtual void game_keyword(const Exec_frame& f, std::string_view keyword) {
    (void)keyword;
    not_available(f.word);
  }
  // The shipped documents and the catalogue.
  virtual void open_apps(const Exec_frame& f) { not_available(f.word); }
  virtual void open_keys(const Exec_frame& f) { not_available(f.word); }
  virtual void open_tutorial(const Exec_frame& f) { not_available(f.word); }
  virtual void open_learn(const Exec_frame& f) { not_available(f.word); }
  virtual void open_lesson(const Exec_frame& f) { not_available(f.word); }
  // The filter a monitor's "Filter" sets: the rest, else the filter part of the panel's tag.
  virtual std::string atop_filter_text(const Exec_frame& f) { return f.rest; }
  // Whether the panel shows a Janet file (its host-resolved path).
  virtual bool shows_janet_file(const PanelSnapshot&) { return false; }
  // Connect: "[alias=]endpoint"; Disconnect: a host alias; UpgradeNode: the host and the target
  // executable ("" for the node's staged one). A Dir word naming an endpoint connects it.
  virtual void connect_host(std::string_view text) { (void)text, not_available("Connect"); }
  virtual void connect_endpoint(std::string_view endpoint) { (void)endpoint, not_available("Connect"); }
  virtual void disconnect_host(std::string_view alias) { (void)alias, not_available("Disconnect"); }
  virtual void upgrade_node(const std::optional<std::string>& host, const Exec_frame& f, std::string_view target) {
    (void)host, (void)target;
    not_available(f.word);
  }
  // Dump and Load: the target is a profile name, a dump file or empty (the last target).
  virtual void dump_profile(std::string_view target) { (void)target, not_available("Dump"); }
  virtual void load_profile(std::string_view target) { (void)target, not_available("Load"); }
  // Dir, Cd, the tree navigation words, Filter and Search.
  virtual void tree_word(const Exec_frame& f) { not_available(f.word); }
  // Transfer and +Transfer on a tree: its directory program's word.
  virtual void tree_transfer(const Exec_frame& f) { not_available(f.word); }
  // Hands the token to the plumbing as if it had been clicked in the panel's body.
  virtual void queue_plumb(std::int64_t panel_id, std::string_view token) {
    (void)panel_id, (void)token;
    not_available("Plumb");
  }
  // Splits host specs and host targets as the core and the action library do.
  virtual std::pair<std::optional<std::string>, std::string> split_host_spec(std::string_view text) = 0;
  virtual std::pair<std::optional<std::string>, std::string> parse_host_and_target(std::string_view text) = 0;
};

Exec_frame make_frame(Exec_ops& ops, const Panel_ipc::msg::Exec_event& e);
// Steps 3 to 7 of an exec event on a built frame.
void route_exec(Exec_ops& ops, const Exec_frame& f);
// An event whose panel has closed since is dropped: its word was that panel's, never the
// desktop's at large.
void handle_exec(Exec_ops& ops, const Panel_ipc::msg::Exec_event& e);
// The words the system's own programs send to a panel's program (an agent's telemetry, a file
// dropped on its deck, a widget's callback): never a command, whatever takes them or not.
bool is_internal_word(std::string_view word);

}  // namespace Daemon_events
