#pragma once
// The desktop's whole UI state in one record, the record of one open panel, and the operations every
// desktop module shares: opening, closing and focusing panels, the cut buffer, the queues towards
// connected IPC clients, event broadcast, fonts, settings, the marker files and the teardown.
// Everything here runs on the desktop's main fiber; nothing takes a lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mox_native/mox_native.hpp"
#include "mox_native_core/ipc.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_node_srv/facade/badge.hpp"
#include "mox_node_srv/facade/workspace_cfg.hpp"
#include "mox_node_srv/facade/workspace_daemon_fwd.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"
#include "mox_session/session_d2.hpp"
#include "mox_session/session_focus.hpp"
#include "mox_session/peer_queue.hpp"
#include "mox_session/session_records.hpp"
#include "mox_session/session_theme.hpp"
#include "mox_workspace/canvas.hpp"
#include "mox_workspace/layout.hpp"
#include "mox_workspace/layout_reducer.hpp"
#include "mox_workspace/markdown.hpp"
#include "mox_workspace/sweep.hpp"
#include "mox_workspace/text_buffer.hpp"

namespace Session_render {
struct Render_cache;
}

namespace Workspace_daemon {
struct WorkspaceDaemonHandle;
}

namespace Session_state {

using mox_workspace::Viewer_id;
using mox_workspace::Kesti_text::TextBuffer;
using Panel_ipc::PanelAccent;
using Panel_ipc::PanelMode;
using Panel_ipc::Theme;
namespace Layout = mox_workspace::Layout;

inline constexpr std::int64_t peer_queue_cap = 16777216;
// Across all peers: a peer whose frame would pass it is dropped as one over its own cap is.
inline constexpr std::int64_t peers_queue_total_cap = 4 * peer_queue_cap;
inline constexpr double peer_stall_timeout = 30.0;
inline constexpr int top_bar_h = 36;
inline constexpr int status_bar_h = 32;
inline constexpr std::string_view root_tag_text = "Apps  New  Exit | ";
inline constexpr std::string_view busy_suffix = " (wait or click Stop)";
inline constexpr std::string_view busy_default = "panel busy (wait or click Stop)";
// Lines kept visible around the caret, and the "view follows the end" window.
inline constexpr std::int64_t caret_window = 22;
inline constexpr std::int64_t near_end_lines = 26;
// Input event kind that tells a panel app its panel is closing.
inline constexpr int shm_close_event = 7;

// Built-in family ids of the three font roles.
inline constexpr std::string_view default_mono_family = "IBM_Plex_Mono";
inline constexpr std::string_view default_prose_family = "IBM_Plex_Serif";
inline constexpr std::string_view default_sans_family = "IBM_Plex_Sans";

// The part of the user's settings the desktop reads and writes. The settings file itself belongs
// to the workspace daemon; the desktop reaches it only through `Settings_store`.
struct Settings {
  std::optional<Theme> theme;
  int font_delta = 0;
  std::string mono_family = std::string(default_mono_family);
  std::string prose_family = std::string(default_prose_family);
  std::string sans_family = std::string(default_sans_family);
  // User preferences as JSON texts by key ("ui/wrap-lines" → "false").
  std::map<std::string, std::string> user;
};

// Where settings come from and go to. Without a store the desktop runs on defaults and keeps
// changes for the run only.
struct Settings_store {
  std::function<Settings()> load;
  std::function<std::expected<void, std::string>(const Settings&)> save;
};

// The store over the settings file (its default path when none is given).
Settings_store workspace_cfg_store(std::optional<std::string> path = std::nullopt);

// The desktop's fonts are the workspace font catalogue's families.
using Font_role = Mox_node_srv::Workspace_cfg::FontRole;
using Mox_node_srv::Workspace_cfg::FontFamily;


struct D2_link {
  Viewer_id source = 0;
  int index = 0;
  int line = 0;
  friend bool operator==(const D2_link&, const D2_link&) = default;
};

struct Pane {
  int seq = 0;
  Mox_node_srv::Badge kind;
  std::string base_badge;
  PanelAccent base_accent = PanelAccent::Neutral;
  std::string badge;
  PanelAccent accent = PanelAccent::Neutral;
  PanelMode mode = PanelMode::Prose;
  TextBuffer tag;
  TextBuffer body;
  int tag_hscroll = 0;
  int hscroll = 0;
  std::map<std::int64_t, Panel_ipc::CellOutput> outputs;
  std::int64_t outputs_rev = 0;
  std::optional<Mox_native_core::Shm_chan::Chan> shm;
  std::optional<mox_workspace::Canvas> shm_frame;
  std::uint64_t shm_seq = 0;
  std::uint64_t shm_ack = 0;
  std::pair<int, int> shm_size{0, 0};
  bool busy = false;
  double busy_since = 0.0;
  std::string busy_note;
  bool live = false;
  bool wrap = false;
  std::int64_t seen_rev = 0;
  std::int64_t changed_frame = 0;
  std::int64_t live_rev = 0;
  // The body's digest and the revision of the body it was taken of (0: none yet): a body marked
  // saved again unchanged is not hashed again.
  std::int64_t digest_rev = 0;
  std::string digest;
  // The digest of the text its file held when last read or saved (none: a panel bound to no file).
  // A program that replaces the body of such a panel leaves it unsaved unless the new body is
  // that text.
  std::optional<std::string> file_digest;
  std::optional<std::string> host_alias;
  std::string host_endpoint;
  std::optional<bool> host_remote;
  std::optional<D2_link> d2_link;
  // Lines of the body the box showed when it was last laid out (0: not laid out yet).
  int view_rows = 0;
  // Bytes an output panel's bounded tail has let go of so far (session_output_tail.hpp).
  std::int64_t dropped_bytes = 0;
};

// Lines the view keeps around the caret: what the box shows, once it has been laid out.
std::int64_t body_view_rows(const Pane& p);
// Whether the view shows the body's end (or close to it), so that text appended there should stay
// in view: a log, a job's output, +Errors follow their end as a terminal does.
bool view_at_end(const Pane& p);

// What the mouse drag in progress moves. Buffers and views are the session's own, held without
// ownership; a drag whose panel or view went away since the press does nothing.
namespace drag {
struct Box_drag {
  Viewer_id panel = 0;
  std::string label;
  int start_x = 0, start_y = 0, cur_x = 0, cur_y = 0;
  bool moved = false;
  std::function<void(int)> on_click;
  int button = 1;  // effective button of the press
};
struct Column_width {
  Viewer_id column = 0;
  int start_x = 0;
  double start_width = 0;
};
struct Row_split {
  Viewer_id upper = 0, lower = 0;
  int start_y = 0;
  double start_split = 0, total = 0, last = 0;
};
struct Scroll_thumb {
  Viewer_id panel = 0;
  std::shared_ptr<TextBuffer> body;
  int track_top = 0, track_h = 0, thumb_h = 0, grab = 0;
};
struct D2_pan {
  std::shared_ptr<Session_d2::D2View> view;
  int start_x = 0, start_y = 0;
  double pan_x = 0, pan_y = 0;
};
struct D2_height {
  Viewer_id panel = 0;
  std::shared_ptr<Session_d2::D2View> view;
  int start_y = 0, start_h = 0;
};
}  // namespace drag
using DragState = std::variant<drag::Box_drag, drag::Column_width, drag::Row_split, drag::Scroll_thumb,
                               drag::D2_pan, drag::D2_height>;

// Neither direction ever waits on the peer: what its socket does not take now stays queued, and
// the bytes of a request that has not fully arrived stay in `in_buf` until the next pass.
struct IpcPeer {
  Mox_native_core::Ipc::Conn conn;
  bool subscribed = false;
  // Frames (length word and payload), the first of them possibly only the tail of one whose
  // start went out directly. Each goes on the wire exactly once: `head_sent` bytes of the first
  // one are already written, and only the rest follows.
  std::deque<std::string> out_queue;
  std::size_t head_sent = 0;
  Peer_queue_bytes queued_bytes;  // bytes of `out_queue` not yet written
  std::optional<double> stalled_since;
  std::string in_buf;  // read but not yet served: whole request frames, then at most part of one
  std::optional<std::chrono::steady_clock::time_point> partial_since;  // when in_buf last held a cut frame
  bool dropped = false;  // closed; leaves `peers` at the end of the current pass
  // The wait before this pass watched the socket and it had nothing to read: the pass skips it.
  bool input_idle = false;
  // Tells this connection from an earlier one whose closed descriptor number it reuses.
  std::uint64_t serial = 0;
};

// Panels that asked for a destructive word while holding unsaved changes: the same word again
// proceeds, any other word forgets the warning.
struct Discard_warning {
  std::string word;  // "Del" for Del/Close, "Quit" for Quit/Exit
  std::vector<Viewer_id> panels;
  std::int64_t running_jobs = 0;  // this machine's jobs, which end with the desktop
  friend bool operator==(const Discard_warning&, const Discard_warning&) = default;
};

struct SessionState {
  const Mox_native::Window_ops* ops = nullptr;
  Mox_native::WindowHandle win;
  bool headless = false;
  std::string root;
  std::optional<std::pair<Mox_native_core::Ipc::Server, std::string>> ipc_listener;
  std::optional<std::string> sock_marker;
  std::optional<std::string> remote_marker;
  std::optional<std::string> remote_endpoint;
  std::uint32_t node_id = 1;
  std::string host_label = "local";
  std::function<void()> sleep_2ms;
  Settings_store settings_store;

  Theme theme = Theme::Dark;
  std::optional<std::vector<FontFamily>> font_catalog;
  // Font discovery; without it the standard font directories are scanned.
  std::function<std::vector<FontFamily>()> discover_fonts;
  std::vector<IpcPeer> peers;
  std::uint64_t peers_accepted = 0;  // serials of the peers
  bool serving_ipc = false;  // inside a server pass: peers are marked dropped, not removed
  // The wait before this pass watched the listening socket and no connection came: the pass does
  // not ask it.
  bool listener_idle = false;
  std::map<Viewer_id, Pane> panes;
  // The workspace daemon's handle, while one runs for this desktop.
  std::shared_ptr<Mox_node_srv::Workspace_daemon::WorkspaceDaemonHandle> daemon;
  bool running = true;
  bool shut_down = false;
  Layout::WorkspaceLayout ws;
  int font_delta = 0;
  int font_generation = 0;
  int pane_seq = 0;
  std::vector<std::pair<std::string, Session_theme::Colour>> palette_overrides;
  std::string mono_family;
  std::string prose_family;
  std::string sans_family;
  bool wrap_default = true;
  bool show_chord_hud = false;
  std::string hostname;
  TextBuffer root_tag;
  int root_tag_hscroll = 0;
  KeyFocus key_focus = RootTag{};
  std::string snarf;
  int body_button_down = 0;  // buttons held at the last mouse event: bit 0 left, bit 1 middle, bit 2 right
  std::string status;
  mox_workspace::Sweep sweep;
  // The region the current sweep started in, refreshed by every frame that draws it.
  std::optional<Session_render::TextRegion> sweep_region;
  double autoscroll_acc = 0.0;
  // The body being swept scrolled under the pointer: the next frame moves the sweep to the pointer.
  bool autoscrolled = false;
  std::int64_t last_click_frame = -100;
  int last_click_x = -100;
  int last_click_y = -100;
  int click_count = 0;
  std::int64_t focus_seq = 10;
  int new_panel_seq = 0;
  // Runs a word as if executed in the panel's tag; a program's word (origin Program) keeps that
  // origin on its way to the subscribers, which never run it as a shell command.
  std::function<void(std::optional<Viewer_id>, std::string_view, Panel_ipc::WordOrigin)> exec_hook =
      [](auto, auto, auto) {};
  // Why the word last run ended without doing its work, as the user was told; a program that
  // asked for the word is answered with it.
  std::optional<std::string> word_failure;
  bool needs_redraw = true;
  std::int64_t frame_no = 0;
  std::optional<DragState> panel_drag;
  std::optional<int> sticky_overlay;
  int mouse_x = -100;
  int mouse_y = -100;
  double last_tick = 0.0;
  double frame_dt = 0.016;
  Session_d2::View_table d2_views;  // by (panel id, diagram cell index)
  std::optional<Discard_warning> discard_warning;
  // The word a shortcut put at the end of a tag for the user to complete ("Look ", "Open "), and
  // where it starts: Ctrl+Enter after it runs the prompt, not whatever else follows the tag's bar.
  struct Prompt {
    KeyFocus tag;
    std::int64_t at = 0;
    std::string word;
  };
  std::optional<Prompt> prompt;
  // What the frame renderer leaves for the input handling and keeps between frames: the hit lists,
  // and the hover values, widget animations and dropdown overlays that live across frames.
  Session_render::Frame_records frame;
  std::shared_ptr<Session_render::Render_cache> render_cache;
};

// Wall-clock seconds.
double now_s();

float strip_h_of(int window_height);
bool step_ws_ok(SessionState& st, const Layout::LayoutAction& a);
void step_ws(SessionState& st, const Layout::LayoutAction& a);
// Whether a panel's soft wrap follows the session's default: the panels that allow default wrap,
// and the settings panel.
bool follows_default_wrap(PanelMode mode, std::string_view badge);
bool default_wrap_for(const SessionState& st, PanelMode mode, std::string_view badge);
bool has_live_marker(std::string_view badge, std::string_view tag);
std::string title_of_tag(std::string_view tag);

std::optional<std::pair<Viewer_id, Pane*>> spawn_panel(SessionState& st, Panel_ipc::PanelPlace place,
                                                       const Layout::TrackWidth& width, std::string_view badge,
                                                       PanelAccent accent, PanelMode mode, std::string_view tag,
                                                       std::string_view body, bool caret_at_end);
// Sends the attached app the close event, then closes the panel's shared-memory channel.
void close_pane_shm(Pane& p);
void close_panel_vid(SessionState& st, Viewer_id v);
void focus_viewer(SessionState& st, Viewer_id v);
// A click at (x, y) in a panel restarts the pulse of its widgets drawn in this or the previous frame
// whose rectangle holds the point.
void trigger_widget_click_pulse(SessionState& st, Viewer_id panel, int x, int y);
void sync_slot_metadata(SessionState& st, Viewer_id v, const Pane& p);
Panel_ipc::PanelSnapshot snapshot_of_pane(Viewer_id v, const Pane& p);
// The encoded Get_panel reply of the pane, written from its texts where they lie.
std::string panel_reply_of_pane(Viewer_id v, const Pane& p);
struct Active_buffer {
  TextBuffer* buffer;
  std::optional<std::pair<Viewer_id, Pane*>> pane;
  bool is_tag;
};
Active_buffer active_buffer_of_focus(SessionState& st);
std::optional<std::pair<Viewer_id, Pane*>> context_pane_for(SessionState& st, std::optional<Viewer_id> v);
bool reject_if_busy_body(SessionState& st, const Pane& p);
bool is_focus_body_busy(SessionState& st);
void set_snarf(SessionState& st, std::string_view text);
bool is_binary_or_doc_ext(std::string_view name);
bool is_reg(const std::string& path);
// Whether the clipboard holds something an agent panel takes as an attachment (an image, a file).
bool clipboard_is_agent_attachment(SessionState& st, const Pane& p);
std::string get_snarf(SessionState& st);
// Scrolls a body so its caret is visible and keeps the horizontal scroll on the selection.
void reveal_selection(SessionState& st, Pane& p);

bool flush_peer_out(IpcPeer& peer);
void drop_peer(IpcPeer& peer);
// While all peers together hold more than `peers_queue_total_cap`, drops the one holding the most.
void shed_stalled_peers(SessionState& st);
// Writes what the peer's socket takes now and queues the rest; false tells the caller to drop it.
bool send_or_queue_peer(IpcPeer& peer, std::string_view msg);
// The same for a message given away: what the socket does not take is queued without a copy.
bool send_or_queue_peer(IpcPeer& peer, std::string&& msg);
void broadcast_event(SessionState& st, const Panel_ipc::PanelIpcMessage& ev);
bool has_subscribed_client(const SessionState& st);
void notify_settings_changed(SessionState& st);

std::vector<FontFamily> get_font_catalog(SessionState& st);
bool apply_role_family(SessionState& st, Font_role role, const FontFamily& f);
void apply_configured_fonts(SessionState& st, bool skip_builtin, const Settings& s);
std::optional<Mox_native::FontSlot> parse_font_slot_name(std::string_view text);
void persist_cfg_update(SessionState& st, const std::function<void(Settings&)>& f);
void set_font_delta(SessionState& st, int d);
Session_theme::FontScale font_scale_of(const SessionState& st, int delta);

void write_marker(const std::optional<std::string>& path, const std::optional<std::string>& value);
void cleanup_marker(const std::optional<std::string>& path, const std::optional<std::string>& expected);
void shutdown_runtime(SessionState& st);

// The desktop's own errors panel and D2 pop-outs.
std::string error_entry(int hour, int minute, int second, std::string_view source, std::string_view message);
void append_local_error_panel(SessionState& st, std::string_view source, std::string_view message);
std::optional<mox_workspace::NotebookCell> find_d2_cell_in_buf(const TextBuffer& b, int index, int line);
void open_d2_popout_panel(SessionState& st, Viewer_id source, int index);
bool return_d2_popout_panel(SessionState& st, Viewer_id popout);
// A pop-out without edits of its own shows its source block as the source now holds it; true when
// its body was replaced.
bool sync_d2_popout(SessionState& st, Pane& popout);

}  // namespace Session_state
