#pragma once
// The action library: the workspace operations that the event dispatcher, the profile component
// and the host operations share. Built once per daemon run over the core; building it installs
// the core's error-report, sync-now and font-rescan hooks.
//
// The record's members keep the order of `member_names`. Operations whose subsystem this build
// does not have yet are not members of the class: a caller routes the word to `not_available`,
// which says so on the status line.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_workspace/markdown.hpp"

namespace Daemon_apps {

using Daemon_core::DaemonCore;
using Daemon_core::DaemonState;
using Daemon_core::Host_ptr;
using Daemon_core::HostContext;
using Panel_ipc::PanelSnapshot;

struct Member {
  std::string_view name;
  bool built;
};

// The 85 members in record order; `built` says whether this build carries the operation.
extern const std::array<Member, 85> member_names;

inline constexpr std::array<std::string_view, 11> shipped_asset_paths_list = {
    "apps/atop_3d.janet",        "apps/task_dashboard.janet", "apps/git_manager.janet",
    "apps/key_manager.janet",    "apps/inspector.janet",      "apps/transfer.janet",
    "apps/platformer_2d.janet",  "apps/portal_3d.janet",      "apps/sound_tracker.janet",
    "tutorials/learn.mox",       "tutorials/janet_for_js_devs.mox",
};

inline constexpr std::string_view errors_title = "+Errors";
inline constexpr std::string_view errors_tag_tail = "  Ask  Clear  Del | ";
inline constexpr std::string_view job_log_badge = "JOB LOG";
inline constexpr std::string_view job_log_tag_tail = "  Refresh  Stop  Del | ";
inline constexpr std::string_view mux_badge = "MUX";
inline constexpr std::size_t job_log_rule_len = 64;

// The text set on the status line for a word the panel it was given in does not take.
std::string not_available_text(std::string_view word);

// Where a pipe form writes its output: the span of a panel (desktop panel id).
struct Span_target {
  std::int64_t panel_id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Parsed host and target of a command text.
struct Host_and_target {
  std::optional<std::string> host;
  std::string target;
  friend bool operator==(const Host_and_target&, const Host_and_target&) = default;
};

// The fields a pending panel sync of a remote host carries.
struct Sync_job {
  bool force = false;
  bool only_marked = true;
  std::vector<Mux::MuxPersistedPanel> records;
  std::string digest;
  std::vector<std::pair<std::int64_t, std::int64_t>> marks;
};

// A job token: "#12", "#Job:12", "+Job:12", "@host:12", "12 more words".
std::optional<std::int64_t> read_job_token(DaemonCore& core, std::string_view text);
// An integer literal with an optional sign and a 0x / 0o / 0b prefix; underscores between digits.
std::optional<std::int64_t> parse_int_literal(std::string_view text);
// The lines a local Janet cell shows: printed lines, or the value as "=> " lines, then errors.
struct Cell_lines {
  std::vector<std::string> lines;
  std::vector<mox_workspace::Canvas> canvases;
};
Cell_lines janet_cell_lines(const Mox_native_core::JanetEvalResult& r);
// Whether a multiplexer job's label names a notebook cell that the OCaml toplevel runs.
bool is_toplevel_cell_label(std::string_view label);
// The output without the toplevel's answer to each phrase that only had an effect ("- : unit = ()",
// which follows on the same line text printed without a line end): that echo is not the cell's output.
Panel_ipc::CellOutput without_unit_answers(Panel_ipc::CellOutput out);
// Command line and stdin of a cell run as a job, by language word.
std::pair<std::string, std::string> cell_command(std::string_view lang, std::string_view code);

class DaemonApps {
 public:
  // Construction sends no request and starts no thread.
  DaemonApps(DaemonState& state, DaemonCore& core);
  DaemonApps(const DaemonApps&) = delete;
  DaemonApps& operator=(const DaemonApps&) = delete;

  DaemonState& state;
  DaemonCore& core;

  // Output and error panels.
  std::optional<std::int64_t> append_or_open_output_panel(const HostContext& ctx, bool reopen, std::string_view title,
                                                          std::string_view body, std::string_view append,
                                                          std::optional<bool> busy = std::nullopt);
  void open_errors_panel(bool focus, std::string_view default_host, std::string_view hint);
  void emit_janet_stdout_on(const HostContext& ctx, std::string_view name, std::string_view printed);
  void report_error_impl(const std::optional<std::string>& host, std::string_view source,
                         const std::optional<std::string>& detail, std::string_view message);

  // Host panel sync.
  std::vector<Mux::MuxPersistedPanel> build_persisted_panels_for(HostContext& ctx, bool only_marked,
                                                                 const std::vector<PanelSnapshot>& snaps);
  void commit_synced_panels_ui(HostContext& ctx, const std::string& digest,
                               const std::vector<std::pair<std::int64_t, std::int64_t>>& marks);
  void sync_host_panels(const Host_ptr& ctx, bool force, bool only_marked, const std::vector<PanelSnapshot>& snaps);
  void sync_panels_now(bool force_primary = false, bool only_marked = true);

  // Shell jobs and job logs.
  std::optional<PanelSnapshot> find_mux_panel_for(const HostContext& ctx);
  void refresh_mux_panel_if_open(const HostContext& ctx);
  void ensure_mux_panel_on(const HostContext& ctx);
  void open_job_logs_panel_on(const Host_ptr& ctx, std::int64_t job_id);
  std::optional<std::int64_t> parse_job_id_hint(std::string_view first, std::string_view second,
                                                const std::optional<PanelSnapshot>& panel);
  void run_cell_on(const Host_ptr& ctx, bool quiet, std::int64_t panel_id, std::string_view cwd,
                   const mox_workspace::NotebookCell& cell);
  // The cells in document order, each once the one before has ended: a cell may read what the one
  // before it wrote. The first failing cell ends the run and the status line names it; the panel
  // stays busy until the last cell has ended.
  void run_all_cells_on(const Host_ptr& ctx, bool quiet, std::int64_t panel_id, std::string_view cwd,
                        std::vector<mox_workspace::NotebookCell> cells);
  // Every end of a cell run comes here, with what went wrong when it failed. True when the panel
  // stays busy because this was a cell of a run of all its cells and the next one has started: the
  // caller then leaves the busy mark on.
  bool cell_run_ended(std::int64_t panel_id, int index, int run, const std::optional<std::string>& failure);
  // A closed panel's run of all its cells ends where it is: the cells still to come never start.
  void drop_cells_run(std::int64_t panel_id) { cells_runs_.erase(panel_id); }
  void start_shell_job_on(const Host_ptr& ctx, std::string_view cwd, std::string_view command,
                          std::string_view stdin_text, std::optional<Span_target> span = std::nullopt);

  // Host targets.
  Host_and_target parse_host_and_target(std::string_view text);
  // A saved host that is not connected yet is connected in the background first: open_after,
  // when given, is opened on it once it is up, and k runs then, so that the word is done once
  // (a connection that fails says why instead).
  void with_resolved_host(std::string_view default_alias, const std::optional<std::string>& host,
                          const std::function<void(const Host_ptr&)>& k,
                          const std::optional<std::string>& open_after = std::nullopt);

  // The per-panel run counter that notebook cells and agent turns share: the next run's number.
  int next_run_number(std::int64_t panel_id);

  // One place for every word and operation whose subsystem this build lacks.
  void not_available(std::string_view word);

  // Value members.
  std::function<void()> apps_panel_refresh_hook = [] {};
  int user_program_counter = 0;
  std::unordered_map<std::string, std::vector<std::string>> catalog_scan_cache;
  const std::array<std::string_view, 11>& shipped_asset_paths = shipped_asset_paths_list;

 private:
  // A run of all the cells of one panel, keyed by the panel: the cell running now (index and run
  // number) and those still to come.
  struct Cells_run {
    Host_ptr ctx;
    bool quiet = false;
    std::string cwd;
    std::deque<mox_workspace::NotebookCell> rest;
    int index = 0;
    int run = 0;
    int ran = 0;
  };
  std::unordered_map<std::int64_t, Cells_run> cells_runs_;
  bool start_next_cell(std::int64_t panel_id);
  // The hosts whose +Mux panel is being opened, with how many opens are on their way: the panel
  // is not listed until its program has made it, and a job change meanwhile still redraws it.
  std::unordered_map<std::string, int> mux_opening_;

  void send_host_panels(const Host_ptr& ctx, bool force, bool only_marked, std::vector<Mux::MuxPersistedPanel> records);
  void drain_pending_sync(const Host_ptr& ctx);
};

}  // namespace Daemon_apps
