#pragma once
// One multiplexer per host: the state every multiplexer operation works on, its jobs, the event
// log and the push sink through which events reach a connected desktop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_node_srv/mux/fd.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/mux/ring.hpp"
#include "mox_node_srv/mux/stop_event.hpp"
#include "mox_node_srv/mux/threads.hpp"

namespace Mux {

// Limits shared by the multiplexer.
inline constexpr std::size_t ring_cap = 262'144;
inline constexpr std::size_t recent_lines_cap = 400;
inline constexpr std::size_t events_kept = 2'048;
inline constexpr std::size_t events_trim_above = 2'304;
inline constexpr std::size_t stdin_queue_cap = 4'194'304;
inline constexpr std::size_t canvas_block_cap = 4'194'304;
inline constexpr std::size_t exited_jobs_kept = 64;
inline constexpr std::int64_t first_job_id = 1;
inline constexpr std::int64_t first_panel_id = 1000;
// One read of a job's output: large enough that a job printing fast is read in few rounds (each a
// lock, a batch and an event), small enough that the events kept (each holding its batch's text)
// stay within a few tens of MiB when a job floods.
inline constexpr std::size_t output_chunk = 16'384;
inline constexpr int output_poll_ms = 30;
inline constexpr std::size_t line_cap = 1'048'576;
inline constexpr std::size_t panel_buf_cut_above = 327'680;
inline constexpr std::size_t label_cap = 40;
inline constexpr std::string_view handoff_magic = "MOXMUXH1";

// A follower reading a job's output from an offset holds what it has yet to read beyond the ring:
// up to follow_keep bytes of one job, follow_budget bytes over all jobs of the multiplexer, for as
// long as it keeps asking (a follower silent for follow_hold_idle is gone). One read from an
// offset carries at most follow_read_cap bytes, well inside a frame; a read may wait up to
// follow_wait_cap for output past its offset.
inline constexpr std::size_t follow_keep = 16'777'216;
inline constexpr std::size_t follow_budget = 67'108'864;
inline constexpr std::size_t follow_holds_per_job = 8;
inline constexpr std::size_t follow_read_cap = 8'388'608;
inline constexpr std::chrono::seconds follow_hold_idle{10};
inline constexpr std::chrono::milliseconds follow_wait_cap{2000};

inline constexpr std::string_view line_cut_marker = " ... [line truncated at 1 MiB]";
inline constexpr std::string_view canvas_cut_marker = "[mox] @canvas block exceeded 4 MiB without @endcanvas — dropped";

// Where one follower of a job has read to; `key` is the follower's own choice.
struct Follow_hold {
  std::uint64_t key = 0;
  std::int64_t from = 0;
  std::chrono::steady_clock::time_point seen;
};

struct Stdin_chunk {
  std::string data;
  bool eof = false;
};

// One shell command run by the multiplexer. Fields id to started_at never change after spawn;
// the others change only under the state lock.
struct MuxJob {
  std::int64_t id = 0;
  std::int64_t pid = 0;
  std::string label;
  std::string command;
  std::string cwd;
  MuxOutputMode mode;
  double started_at = 0;
  std::optional<double> ended_at;
  std::optional<std::int64_t> exit_code;
  std::optional<Unique_fd> stdin_fd;
  std::deque<Stdin_chunk> stdin_queue;
  std::size_t stdin_queued = 0;
  bool stdin_closed = true;
  bool writer_active = false;
  std::optional<Unique_fd> stdout_fd;
  // The master of the job's controlling terminal, held until the job has ended (hangup_line.hpp).
  std::optional<Unique_fd> hangup_fd;
  bool reader_active = false;
  std::string pending_line;
  std::optional<std::string> pending_canvas;
  std::int64_t out_bytes = 0;
  std::int64_t seq = 1;
  Byte_ring raw_ring{ring_cap};
  std::vector<Follow_hold> follow_holds;
  Byte_ring stream_ring{ring_cap};
  std::int64_t stream_end = 0;
  std::deque<std::string> recent_lines;  // newest first
  std::size_t recent_count = 0;
  // Plain lines the job has written in all, of which recent_lines keeps the newest.
  std::int64_t lines_total = 0;
  std::vector<mox_workspace::Canvas> canvases;
};
using Job_ptr = std::shared_ptr<MuxJob>;

// The one connection that receives pushed frames. The callback answers false when the frame
// could not be delivered.
struct Push_sink {
  std::int64_t id = 0;
  bool ui = false;
  std::function<bool(std::string_view frame)> callback;
};

// The node's Janet control hooks: whatever the Janet service keeps, and how to stop it.
struct Ctl_hooks {
  std::shared_ptr<void> handle;
  std::function<void()> stop;
};

// One program connected to the bridge. The connection and the channel are shared with the bridge
// thread's snapshot, so a peer closed meanwhile is never used after its handles are freed.
struct Bridge_peer {
  struct Pending {
    std::string payload;
    bool delivered = false;  // its Ui_request frame has left for the desktop
    bool own = false;        // asked by the bridge for the program: its reply is not the program's
    bool answered = false;   // the mirror answered it while the desktop was quiet: its reply is dropped
  };
  std::int64_t id = 0;
  // The desktop has heard of this connection and of its channel; a program that connected, or
  // attached a channel, while no desktop was served is made known once one is.
  bool announced = false;
  Mox_native_core::Ipc::Conn conn;
  std::mutex send_lock;  // replies come from the bridge thread and from exchanges
  std::optional<std::pair<std::int64_t, std::shared_ptr<Mox_native_core::Shm_chan::Chan>>> channel;
  std::deque<Pending> unanswered;
  // Requests the desktop had received but the mirror answered: their late replies are dropped.
  std::size_t stale_replies = 0;
};
using Peer_ptr = std::shared_ptr<Bridge_peer>;

// The bridge thread holds the server too: it is released, and its socket file removed, once
// both the state and the thread have let go of it.
struct Bridge_listener {
  std::shared_ptr<Mox_native_core::Ipc::Server> server;
  std::string addr;
};

struct MuxState {
  std::string root;
  bool writable = false;
  bool hot_exec = false;
  std::string self_exe;
  // Hashing the executable costs milliseconds that a short-lived multiplexer (one `mox janet eval`)
  // never needs: build_id() computes it on first use.
  std::once_flag build_id_once;
  std::string build_id_value;
  std::mutex state_lock;
  // Told whenever a job's text ring grows or a job ends, and when the state shuts down or hands
  // off: readers waiting for a job's output wait on it with the state lock.
  std::condition_variable_any output_changed;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> handoff{false};
  std::atomic<int> active_readers{0};
  std::atomic<int> active_writers{0};
  bool has_session = false;
  std::int64_t rev = 0;
  std::int64_t next_job_id = first_job_id;
  std::int64_t next_panel_id = first_panel_id;
  std::vector<MuxPersistedPanel> panels;
  std::unordered_map<std::string, std::string> panel_bufs;
  std::unordered_set<std::string> panel_bufs_cut;  // titles whose pending buffer lost its head
  std::vector<Job_ptr> jobs;  // newest first
  std::set<std::int64_t> stopped_jobs;  // the jobs that ran when mux-stop came: the stop ended them
  std::int64_t first_event_rev = 1;
  std::deque<MuxEvent> events;  // newest first
  std::size_t event_count = 0;
  std::unordered_map<std::int64_t, std::string> panel_titles;
  std::mutex ui_lock;
  std::atomic<double> last_exchange{0.0};
  // The node link through which a desktop without pushes last polled, 0 for none: while that
  // link stays open the desktop is known to be there even when a busy moment stretches its polls.
  std::atomic<std::int64_t> ui_link{0};
  std::optional<Bridge_listener> bridge_listener;
  std::int64_t next_conn_id = 1;
  std::vector<Peer_ptr> bridge_peers;  // newest first
  std::deque<MuxUiUp> ui_frames;
  std::atomic<std::shared_ptr<const Push_sink>> push_sink;
  std::mutex hooks_lock;
  std::optional<Ctl_hooks> ctl_hooks;
  std::string sys_manifest;
  std::pair<std::string, std::string> clipboard;
  // Called, without the state lock, after a job started or ended; set before the first spawn.
  std::function<void()> jobs_changed;

  // Set only when the state itself goes away: job threads leave their loops without waiting.
  std::atomic<bool> closing{false};
  // Raised with handoff or closing: job threads wait on their pipes and this, never on a clock.
  Stop_event stop_event;
  Thread_set threads;

  MuxState() = default;
  MuxState(const MuxState&) = delete;
  MuxState& operator=(const MuxState&) = delete;
  // Shuts down (idempotently) and joins every thread the state started.
  ~MuxState();
};

using State_ptr = std::unique_ptr<MuxState>;

State_ptr create(std::string root, bool writable, bool hot_exec = false);
// The running program's build id: its executable's hash, read through /proc/self/exe so that a
// file replaced on disk since the start still gives the build that runs.
const std::string& build_id(MuxState& t);
// Begins that hash on one of the state's threads. A server calls it as it starts: its clients ask
// for the build as they connect, and the first would otherwise wait on its link for the whole read.
void start_build_id(MuxState& t);
// Build id of the file at the first of the paths that reads non-empty; "unknown" when none does.
std::string build_id_of_files(const std::vector<std::string>& paths);

const std::string& root_dir(const MuxState& t);
bool is_writable(const MuxState& t);
bool can_hot_exec(const MuxState& t);

template <class F>
auto with_lock(MuxState& t, F&& f) {
  std::lock_guard lock(t.state_lock);
  return std::forward<F>(f)();
}

std::string sys_manifest(MuxState& t);
void set_sys_manifest(MuxState& t, std::string m);
bool is_shutdown_requested(const MuxState& t);

void bind_push_sink(MuxState& t, bool ui, std::int64_t id, std::function<bool(std::string_view)> callback);
void unbind_push_sink(MuxState& t, std::int64_t id);
void notify_push_event(MuxState& t, std::int64_t rev, const MuxEvent& e);
// The polling desktop's link: held by the link that exchanged last, released as that link ends
// (a release by a link that no longer holds it changes nothing).
void hold_ui_link(MuxState& t, std::int64_t link_id);
void release_ui_link(MuxState& t, std::int64_t link_id);
// The push frame: u8 0x79, u32 revision, u8 0, u16 1, the event.
std::string push_frame(std::int64_t rev, const MuxEvent& e);

void stop_ctl_hooks(MuxState& t);
// Installs hooks unless some are present; answers the hooks in place.
Ctl_hooks install_ctl_hooks(MuxState& t, std::function<Ctl_hooks()> make);

std::pair<std::int64_t, std::int64_t> panel_anchor_of_mode(const MuxOutputMode& m);
MuxJobSummary summary_of_job(double now, const MuxJob& j);

std::int64_t bump_rev_locked(MuxState& t);
void push_event_locked(MuxState& t, MuxEvent e, std::int64_t rev);

struct Polled_events {
  std::int64_t rev = 0;
  bool reset = false;
  std::vector<MuxEvent> events;  // oldest first
};
Polled_events poll_events(MuxState& t, std::int64_t since);

std::vector<mox_workspace::Canvas> merge_canvases(std::vector<mox_workspace::Canvas> existing,
                                                  const std::vector<mox_workspace::Canvas>& fresh);
// The last n bytes, moved forward to a code-point start when the cut falls inside a character.
std::string cap_tail(std::string_view s, std::size_t n);
template <class T>
std::vector<T> take(std::size_t n, const std::vector<T>& list) {
  return std::vector<T>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size())));
}

template <class F>
auto with_ui_lock(MuxState& t, F&& f) {
  std::lock_guard lock(t.ui_lock);
  return std::forward<F>(f)();
}

// The bridge (bridge.cpp): the listener's address, or none when no listener can be created.
std::optional<std::string> ensure_ui_bridge(MuxState& t);
void close_ui_bridge(MuxState& t);

void request_shutdown(MuxState& t);

}  // namespace Mux
