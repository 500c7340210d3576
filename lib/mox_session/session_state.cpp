/*
 * Carries the state changes of the desktop session: opening, closing and focusing panels, the
 * clipboard, sending to socket peers, fonts and settings, marker files and teardown. A panel lives
 * in two places, a viewer in the layout st.ws and a Pane in st.panes under the same id, so opening
 * and closing touch both and then set the key focus. Events are encoded once and pushed to each
 * subscribed peer through a per-peer queue; a peer that errors, stalls or overfills its queue is
 * dropped, not waited for. Settings changes go through a load, edit and save, then a broadcast.
 * Teardown runs once, and its order lets the daemon's loop end.
 */
#include "mox_session/session_state.hpp"

#include "mox_node_srv/facade/srv_common.hpp"
#include "mox_node_srv/facade/workspace_cfg.hpp"
#include "mox_node_srv/facade/workspace_daemon.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>

#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_session/session_render.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Session_state {

namespace kt = mox_workspace::Kesti_text;

namespace {

using mox_workspace::trim;
using mox_workspace::ascii_lower;

std::string upper(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool ends_with(std::string_view s, std::string_view suf) { return s.size() >= suf.size() && s.ends_with(suf); }

}  // namespace

double now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The strip gets what the two bars leave, but at least 120 pixels, so a very low window cannot
// produce a zero or negative height.
float strip_h_of(int window_height) {
  return static_cast<float>(std::max(120, window_height - top_bar_h - status_bar_h));
}

// Layout::step yields a new layout instead of editing the old one, so a refused action leaves
// st.ws exactly as it was and returns false. step_ws is the same call for places where a refusal
// needs no answer.
bool step_ws_ok(SessionState& st, const Layout::LayoutAction& a) {
  auto r = Layout::step(st.ws, a);
  if (!r) return false;
  st.ws = std::move(r->layout);
  return true;
}

void step_ws(SessionState& st, const Layout::LayoutAction& a) { (void)step_ws_ok(st, a); }

bool follows_default_wrap(PanelMode mode, std::string_view badge) {
  // The settings panel is lines of tokens to click, wider than half a screen: cut off at the
  // edge they cannot be reached, so it wraps whenever lines wrap.
  if (mode != PanelMode::Dir && Mox_node_srv::of_badge(badge).kind == Mox_node_srv::Badge_kind::Settings) return true;
  return Mox_node_srv::allows_default_wrap(mode, badge);
}

bool default_wrap_for(const SessionState& st, PanelMode mode, std::string_view badge) {
  return follows_default_wrap(mode, badge) ? st.wrap_default : false;
}

// Either sign is enough, in any letter case: a badge that begins with LIVE, or "+live" anywhere in
// the tag. spawn_panel also asks supports_live, so the marker alone does not make a pane live.
bool has_live_marker(std::string_view badge, std::string_view tag) {
  return upper(badge).starts_with("LIVE") || ascii_lower(tag).find("+live") != std::string::npos;
}

std::string title_of_tag(std::string_view tag) {
  std::string p = mox_workspace::Kesti_text::parse_tag_path(tag);
  return p.empty() ? std::string("(untitled)") : p;
}

std::optional<std::pair<Viewer_id, Pane*>> spawn_panel(SessionState& st, Panel_ipc::PanelPlace place,
                                                       const Layout::TrackWidth& width, std::string_view badge,
                                                       PanelAccent accent, PanelMode mode, std::string_view tag,
                                                       std::string_view body, bool caret_at_end) {
  // The layout goes first, because it hands out the viewer id under which the pane is stored. A
  // refused open returns before st.panes is touched.
  std::string title = title_of_tag(tag);
  Layout::Action::Open_viewer open{place == Panel_ipc::PanelPlace::Stack, width, st.node_id, title,
                                   std::string(tag)};
  if (!step_ws_ok(st, open)) return std::nullopt;
  // The id of the new viewer is read back as the focused one, so this relies on Open_viewer
  // leaving the focus on what it opened.
  auto vid = Layout::focused_viewer(st.ws);
  if (!vid) return std::nullopt;

  Pane p;
  p.kind = Mox_node_srv::of_badge(badge);
  p.live = Mox_node_srv::supports_live(p.kind) && has_live_marker(badge, tag);
  // A badge that is exactly LIVE says nothing about the content, so the base badge is worked out
  // from the rest: a title ending in ".janet" gives JANET in cyan, otherwise prose mode gives
  // NOTEBOOK and other modes give FILE, both neutral. Any other badge is its own base and keeps
  // the caller's accent.
  if (upper(trim(badge)) == "LIVE") {
    if (ends_with(ascii_lower(title), ".janet")) {
      p.base_badge = "JANET";
      p.base_accent = PanelAccent::Cyan;
    } else {
      p.base_badge = mode == PanelMode::Prose ? "NOTEBOOK" : "FILE";
      p.base_accent = PanelAccent::Neutral;
    }
  } else {
    p.base_badge = std::string(badge);
    p.base_accent = accent;
  }
  p.body = kt::of_string(std::string(body), false, caret_at_end);
  std::int64_t rev = kt::rev(p.body);
  st.pane_seq += 1;
  p.seq = st.pane_seq;
  // A live pane starts with -1 here instead of the body's revision, while seen_rev takes the
  // revision in both cases.
  p.live_rev = p.live ? -1 : rev;
  p.seen_rev = rev;
  p.wrap = default_wrap_for(st, mode, badge);
  p.tag = kt::of_string(std::string(tag), false, true);
  p.badge = std::string(badge);
  p.accent = accent;
  p.mode = mode;
  // The returned pointer refers to this entry of st.panes, not to a copy, so it must not be used
  // after the panel is closed. The pane is stored before focus_viewer runs.
  auto [it, _] = st.panes.insert_or_assign(*vid, std::move(p));
  focus_viewer(st, *vid);
  st.key_focus = BodyOf{*vid};
  return std::pair{*vid, &it->second};
}

// Does nothing for a pane without a channel, so it can be called for any pane. The two counters go
// back to zero together with the channel, so that a later channel on the same pane does not
// inherit them.
void close_pane_shm(Pane& p) {
  if (!p.shm) return;
  // Told first, so the app sees why its channel goes away; a full ring drops the event.
  (void)Mox_native_core::Shm_chan::push_input(*p.shm, {shm_close_event});
  Mox_native_core::Shm_chan::close(*p.shm);
  p.shm.reset();
  p.shm_seq = 0;
  p.shm_ack = 0;
}

// Sound and channel are dealt with while the pane still exists, since p refers into the map and
// dies with the erase. After that the cached body layout and the d2 views keyed by this id go,
// then the viewer itself. The steps after the lookup run even when no pane is stored under the id,
// so the closed event is still broadcast.
void close_panel_vid(SessionState& st, Viewer_id v) {
  if (auto it = st.panes.find(v); it != st.panes.end()) {
    Pane& p = it->second;
    if (p.shm || p.kind.kind == Mox_node_srv::Badge_kind::Tracker) {
      if (st.ops && st.ops->audio_ctl) st.ops->audio_ctl(st.win, 1, -1, 22050, 1, true, "");
    }
    close_pane_shm(p);
  }
  st.panes.erase(v);
  if (st.render_cache) st.render_cache->body_layouts.erase(v);
  std::erase_if(st.d2_views, [&](const auto& kv) { return kv.first.first == int(v); });
  step_ws(st, Layout::Action::Close_viewer{v});
  broadcast_event(st, Panel_ipc::msg::Closed_event{static_cast<std::int64_t>(v)});
  // Read only after Close_viewer has run, so the key focus follows the viewer the layout has
  // chosen next; with none left it falls back to the root tag.
  if (auto f = Layout::focused_viewer(st.ws))
    st.key_focus = BodyOf{*f};
  else
    st.key_focus = RootTag{};
}

// Until a row count above zero has been recorded for the pane, caret_window stands in for the
// height of its view.
std::int64_t body_view_rows(const Pane& p) { return p.view_rows > 0 ? p.view_rows : caret_window; }

bool view_at_end(const Pane& p) {
  // With no row count known, caret_window cancels out and the test is scroll line + near_end_lines
  // >= line count. A known height moves the threshold by its difference from caret_window, so a
  // taller view counts as at the end from further up.
  return kt::scroll_line(p.body) + body_view_rows(p) + (near_end_lines - caret_window) >= kt::line_count(p.body);
}

void focus_viewer(SessionState& st, Viewer_id v) {
  // Each focus change takes a new number, shared by the request and the confirmation below, which
  // is how the layout pairs the two.
  st.focus_seq += 1;
  // Request before confirm: a confirmation only moves the camera for the request it answers, so
  // the other order would mark the panel and leave it out of view.
  step_ws(st, Layout::Action::Request_focus{v, st.focus_seq, 100});
  step_ws(st, Layout::Action::Confirm_focus{v, st.focus_seq, 100});
}

void trigger_widget_click_pulse(SessionState& st, Viewer_id panel, int x, int y) {
  st.frame.widget_anims.click_pulse(panel, x, y, st.frame_no);
}

// The layout holds its own title and tag for each viewer. This copies them over from the pane's
// tag text, so it has to run after that text changes or the layout keeps the old ones.
void sync_slot_metadata(SessionState& st, Viewer_id v, const Pane& p) {
  const std::string& tag = kt::to_string(p.tag);
  step_ws(st, Layout::Action::Set_viewer_meta{v, title_of_tag(tag), tag});
}

std::string panel_reply_of_pane(Viewer_id v, const Pane& p) {
  const std::string& tag = kt::to_string(p.tag);
  const std::string title = title_of_tag(tag);
  auto [lo, hi] = kt::selection_range(p.body);
  return Panel_ipc::encode_panel_reply({static_cast<std::int64_t>(v), title, p.badge, p.accent, p.mode, tag,
                                        kt::to_string(p.body), kt::dirty(p.body), kt::caret(p.body), lo, hi});
}

Panel_ipc::PanelSnapshot snapshot_of_pane(Viewer_id v, const Pane& p) {
  Panel_ipc::PanelSnapshot s;
  s.panel_id = static_cast<std::int64_t>(v);
  s.title = title_of_tag(kt::to_string(p.tag));
  s.badge = p.badge;
  s.accent = p.accent;
  s.mode = p.mode;
  s.tag = kt::to_string(p.tag);
  s.body = kt::to_string(p.body);
  s.dirty = kt::dirty(p.body);
  s.caret = kt::caret(p.body);
  auto [lo, hi] = kt::selection_range(p.body);
  s.sel_lo = lo;
  s.sel_hi = hi;
  return s;
}

// The last field is true when the buffer is a tag, false for a body. If the focus names a panel
// that no longer has a pane, the root tag is returned, so the caller gets a buffer in every case.
// The pointers lead into st and go stale once the pane is erased.
Active_buffer active_buffer_of_focus(SessionState& st) {
  if (auto* t = std::get_if<TagOf>(&st.key_focus)) {
    if (auto it = st.panes.find(t->id); it != st.panes.end()) return {&it->second.tag, std::pair{t->id, &it->second}, true};
  } else if (auto* b = std::get_if<BodyOf>(&st.key_focus)) {
    if (auto it = st.panes.find(b->id); it != st.panes.end())
      return {&it->second.body, std::pair{b->id, &it->second}, false};
  }
  return {&st.root_tag, std::nullopt, true};
}

std::optional<std::pair<Viewer_id, Pane*>> context_pane_for(SessionState& st, std::optional<Viewer_id> v) {
  if (!v) v = Layout::focused_viewer(st.ws);
  if (!v) return std::nullopt;
  auto it = st.panes.find(*v);
  if (it == st.panes.end()) return std::nullopt;
  return std::pair{*v, &it->second};
}

// On a busy pane the refusal text goes to both the status line and st.word_failure, and true tells
// the caller to stop. An idle pane leaves both untouched.
bool reject_if_busy_body(SessionState& st, const Pane& p) {
  if (!p.busy) return false;
  st.status = p.busy_note.empty() ? std::string(busy_default) : p.busy_note + std::string(busy_suffix);
  st.word_failure = st.status;
  return true;
}

bool is_focus_body_busy(SessionState& st) {
  if (auto* b = std::get_if<BodyOf>(&st.key_focus))
    if (auto it = st.panes.find(b->id); it != st.panes.end()) return reject_if_busy_body(st, it->second);
  return false;
}

// Empty text is ignored, so an empty selection does not wipe what was copied before.
void set_snarf(SessionState& st, std::string_view text) {
  if (text.empty()) return;
  st.snarf = std::string(text);
  if (st.ops && st.ops->set_clipboard_text) st.ops->set_clipboard_text(st.win, text);
}

// The system clipboard wins over the session's own copy and refreshes it. st.snarf is the answer
// only when the clipboard is empty or the window offers no clipboard call.
std::string get_snarf(SessionState& st) {
  std::string c = st.ops && st.ops->get_clipboard_text ? st.ops->get_clipboard_text(st.win) : std::string();
  if (!c.empty()) {
    st.snarf = c;
    return c;
  }
  return st.snarf;
}

// The comparison is case-sensitive and the list is lower case, so the name has to be lowered
// first, as clipboard_is_agent_attachment does.
bool is_binary_or_doc_ext(std::string_view name) {
  static constexpr std::string_view exts[] = {".png", ".jpg", ".jpeg", ".bmp", ".gif",  ".webp", ".tga", ".ppm",
                                              ".pgm", ".pbm", ".pdf",  ".docx", ".xlsx", ".pptx", ".zip"};
  return std::ranges::any_of(exts, [&](std::string_view e) { return name.ends_with(e); });
}

// True for whatever exists and is not a directory. status follows symbolic links, so a link is
// judged by its target, and an error counts as false.
bool is_reg(const std::string& path) {
  std::error_code ec;
  auto s = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(s) && !std::filesystem::is_directory(s);
}

bool clipboard_is_agent_attachment(SessionState& st, const Pane& p) {
  if (p.kind.kind != Mox_node_srv::Badge_kind::Ai_agent) return false;
  auto [mime, data] = st.ops && st.ops->get_clipboard_data ? st.ops->get_clipboard_data(st.win)
                                                           : std::pair<std::string, std::string>{};
  if (data.empty()) return false;
  if (!mime.empty() && mime != "text/plain" && mime != "text/plain;charset=utf-8") return true;
  std::string t(trim(data));
  if (t.starts_with("file://")) return true;
  if (t.find_first_of("\r\n") != std::string::npos || t.size() >= 1024) return false;
  bool drive = t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':' &&
               (t[2] == '/' || t[2] == '\\');
  bool explicit_path = t.starts_with("/") || t.starts_with("~/") || drive;
  std::string cand = t;
  if (t.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) home = std::getenv("USERPROFILE");
    cand = (std::filesystem::path(home ? home : "") / t.substr(2)).string();
  }
  if (!is_reg(cand)) {
    // Second try, relative to the session root. The first try resolves a relative name against the
    // process's working directory, which may be a different place.
    cand = (std::filesystem::path(st.root) / t).string();
    if (!is_reg(cand)) return false;
  }
  if (is_binary_or_doc_ext(ascii_lower(std::filesystem::path(cand).filename().string()))) return true;
  return explicit_path && trim(kt::to_string(p.tag)).starts_with("@");
}

void reveal_selection(SessionState& st, Pane& p) {
  kt::ensure_caret_visible(p.body, caret_window);
  // Wrapped lines have no horizontal overflow, so the offset is reset and the column is not looked
  // at.
  if (p.wrap) {
    p.hscroll = 0;
    return;
  }
  auto [lo, hi] = kt::selection_range(p.body);
  (void)hi;
  auto [line, col] = kt::pos_to_line_col(kt::to_string(p.body), lo);
  (void)line;
  int cell = font_scale_of(st, st.font_delta).mono_cell_px;
  // From here on the unit is pixels. With 8-pixel cells, column 60 lies at x = 480; from hscroll 0
  // that is past 360, so hscroll becomes 480 - 64 = 416 and the selection start lands eight cells
  // from the left edge. Moving left past the edge leaves four cells of margin instead.
  int x = static_cast<int>(col) * cell;
  if (x < p.hscroll)
    p.hscroll = std::max(0, x - 4 * cell);
  else if (x > p.hscroll + 360)
    p.hscroll = std::max(0, x - 8 * cell);
}

// ---- peers

namespace {

// Puts the payload length in front as four bytes, lowest byte first: 300 bytes (0x12C) gives 2C 01
// 00 00.
std::string framed(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string f;
  f.reserve(payload.size() + 4);
  for (int shift = 0; shift < 32; shift += 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  f.append(payload);
  return f;
}

}  // namespace

// Writes queued frames in order until the queue is empty or the socket takes no more. False means
// the peer should be dropped: the write failed, or no byte has moved for longer than
// peer_stall_timeout. head_sent counts the bytes of the front frame already sent, and queued_bytes
// falls by what each write took.
bool flush_peer_out(IpcPeer& peer) {
  bool progressed = false;
  while (!peer.out_queue.empty()) {
    const std::string& f = peer.out_queue.front();
    auto n = Mox_native_core::Ipc::write_some(peer.conn, std::string_view(f).substr(peer.head_sent));
    if (!n) return false;
    if (*n > 0) progressed = true;
    peer.head_sent += *n;
    peer.queued_bytes.add(-static_cast<std::int64_t>(*n));
    if (peer.head_sent < f.size()) break;  // the socket is full; the rest waits for a later pass
    peer.out_queue.pop_front();
    peer.head_sent = 0;
  }
  if (peer.out_queue.empty()) {
    peer.stalled_since.reset();
    return true;
  }
  // A peer that took bytes is reading: its stall starts again from now.
  double now = now_s();
  if (progressed || !peer.stalled_since) {
    peer.stalled_since = now;
    return true;
  }
  return now - *peer.stalled_since <= peer_stall_timeout;
}

namespace {

// The message is `owned` when the caller gives it away: then what the socket does not take waits in
// the queue as the message itself, with the part already sent marked, instead of as a copy.
bool send_or_queue(IpcPeer& peer, std::string_view msg, std::string* owned) {
  // A payload over the frame bound cannot be framed; callers answer with a smaller message.
  if (msg.size() > MOX_IPC_MAX_FRAME) return false;
  // Older frames go first, which keeps the order, frees room under the cap and notices a stalled
  // peer before more is queued for it.
  if (!flush_peer_out(peer)) return false;
  const auto len = static_cast<std::int64_t>(msg.size() + 4);
  // The four length bytes count towards the cap. A message that does not fit is refused whole,
  // before any of it is sent, so the stream is never cut inside a frame here.
  if (peer.queued_bytes.value() + len > peer_queue_cap) return false;
  // A large payload with nothing queued before it is written from where it lies, and only what
  // the socket did not take is queued: a framed copy of a body of many megabytes costs more than
  // its write.
  constexpr std::size_t write_in_place = 64 * 1024;
  if (peer.out_queue.empty() && msg.size() >= write_in_place) {
    const auto u32 = static_cast<std::uint32_t>(msg.size());
    std::string length_word(4, '\0');
    for (int i = 0; i < 4; ++i) length_word[i] = static_cast<char>((u32 >> (8 * i)) & 0xFF);
    auto n = Mox_native_core::Ipc::write_some(peer.conn, length_word);
    if (!n) return false;
    // Even the length word may be taken in part. If 2 of its 4 bytes went out, the whole frame is
    // queued with head_sent = 2, so the next write continues at the third byte.
    if (*n < length_word.size()) {
      peer.out_queue.push_back(framed(msg));
      peer.head_sent = *n;
      peer.queued_bytes.add(len - static_cast<std::int64_t>(*n));
      return flush_peer_out(peer);
    }
    auto m = Mox_native_core::Ipc::write_some(peer.conn, msg);
    if (!m) return false;
    if (*m == msg.size()) return true;
    // The length word is already out, so only payload bytes are counted. If 40000 of 100000 bytes
    // were taken, 60000 are added: an owned message is queued whole with head_sent = 40000, a
    // borrowed one as a 60000-byte copy with head_sent = 0. Either way the queued entry carries no
    // length word of its own.
    peer.queued_bytes.add(static_cast<std::int64_t>(msg.size() - *m));
    if (owned) {
      peer.out_queue.push_back(std::move(*owned));
      peer.head_sent = *m;
    } else {
      peer.out_queue.push_back(std::string(msg.substr(*m)));
      peer.head_sent = 0;
    }
    return flush_peer_out(peer);
  }
  peer.out_queue.push_back(framed(msg));
  peer.queued_bytes.add(len);
  return flush_peer_out(peer);
}

}  // namespace

bool send_or_queue_peer(IpcPeer& peer, std::string_view msg) { return send_or_queue(peer, msg, nullptr); }

// The string is moved from only when a large message was partly written; callers should treat it
// as given away in any case.
bool send_or_queue_peer(IpcPeer& peer, std::string&& msg) { return send_or_queue(peer, msg, &msg); }

// The entry is only marked, not removed from st.peers, so this can be called while a loop walks
// that list. Removal is a separate step, as at the end of broadcast_event.
void drop_peer(IpcPeer& peer) {
  Mox_native_core::Ipc::conn_close(peer.conn);
  peer.dropped = true;
  // What it had queued is never sent: it leaves the total of all peers at once.
  peer.out_queue.clear();
  peer.head_sent = 0;
  peer.queued_bytes.set(0);
}

void shed_stalled_peers(SessionState& st) {
  // Each round drops the peer with the longest queue and sets its count to zero, so the total
  // shrinks until it fits or no peer here has anything queued.
  while (Peer_queue_bytes::total() > peers_queue_total_cap) {
    IpcPeer* most = nullptr;
    for (auto& p : st.peers)
      if (!p.dropped && (!most || p.queued_bytes.value() > most->queued_bytes.value())) most = &p;
    if (!most || most->queued_bytes.value() == 0) return;  // the rest is another desktop's
    drop_peer(*most);
  }
}

void broadcast_event(SessionState& st, const Panel_ipc::PanelIpcMessage& ev) {
  if (!has_subscribed_client(st)) return;
  std::string bytes = Panel_ipc::encode_msg(ev);
  // No subscriber could read an event over the frame bound; sending it would only cost them all.
  if (bytes.size() > MOX_IPC_MAX_FRAME) return;
  for (IpcPeer& p : st.peers)
    if (p.subscribed && !p.dropped && !send_or_queue_peer(p, bytes)) drop_peer(p);
  shed_stalled_peers(st);
  // While st.serving_ipc is set the dropped peers stay in the list, so code that walks st.peers
  // has to check the dropped flag.
  if (!st.serving_ipc) std::erase_if(st.peers, [](const IpcPeer& p) { return p.dropped; });
}

bool has_subscribed_client(const SessionState& st) {
  return std::ranges::any_of(st.peers, [](const IpcPeer& p) { return p.subscribed && !p.dropped; });
}

void notify_settings_changed(SessionState& st) {
  if (has_subscribed_client(st))
    broadcast_event(st, Panel_ipc::msg::Exec_event{std::nullopt, "SettingsChanged", "", "", 0, 0});
}

// ---- fonts and settings

std::vector<FontFamily> get_font_catalog(SessionState& st) {
  // The font search runs on the first call only; later calls return a copy of the stored catalog.
  if (!st.font_catalog)
    st.font_catalog = st.discover_fonts ? st.discover_fonts() : Mox_node_srv::Workspace_cfg::discover_font_families();
  return *st.font_catalog;
}

bool apply_role_family(SessionState& st, Font_role role, const FontFamily& f) {
  // Each role owns four consecutive slots in the order regular, bold, italic, bold italic: mono 0
  // to 3, sans 4 to 7, prose 8 to 11. parse_font_slot_name uses the same numbers, so the two must
  // change together.
  int first = role == Font_role::Mono ? 0 : role == Font_role::Prose ? 8 : 4;
  const std::string* faces[4] = {&f.regular, &f.bold, &f.italic, &f.bold_italic};
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    bool ok = st.ops && st.ops->load_font_file &&
              st.ops->load_font_file(st.win, static_cast<Mox_native::FontSlot>(first + i), *faces[i]);
    any = any || ok;
  }
  // One loaded face is enough to count as a change. If none loads, the generation stays and the
  // caller gets false.
  if (any) st.font_generation += 1;
  return any;
}

void apply_configured_fonts(SessionState& st, bool skip_builtin, const Settings& s) {
  const std::tuple<Font_role, const std::string&, std::string_view> roles[] = {
      {Font_role::Mono, s.mono_family, default_mono_family},
      {Font_role::Prose, s.prose_family, default_prose_family},
      {Font_role::Sans, s.sans_family, default_sans_family}};
  for (const auto& [role, id, def] : roles) {
    // With skip_builtin set, a role still on its default family is passed over and no font file is
    // loaded for it. A family that is not in the catalog is skipped too, which leaves that role's
    // slots as they were.
    if (skip_builtin && id == def) continue;
    if (auto f = Mox_node_srv::Workspace_cfg::find_font_family(get_font_catalog(st), role, id)) apply_role_family(st, role, *f);
  }
}

std::optional<Mox_native::FontSlot> parse_font_slot_name(std::string_view text) {
  static const std::pair<std::string_view, int> table[] = {
      {"mono", 0},          {"code", 0},          {"mono_regular", 0},      {"mono_bold", 1},
      {"mono_italic", 2},   {"mono_bold_italic", 3}, {"mono_bolditalic", 3}, {"sans", 4},
      {"ui", 4},            {"sans_regular", 4},  {"sans_bold", 5},         {"sans_italic", 6},
      {"sans_bold_italic", 7}, {"sans_bolditalic", 7}, {"prose", 8},        {"serif", 8},
      {"serif_regular", 8}, {"bold", 9},          {"serif_bold", 9},        {"italic", 10},
      {"serif_italic", 10}, {"serif_bold_italic", 11}, {"serif_bolditalic", 11}, {"custom", 12},
      {"custom_0", 12},     {"custom_1", 13},     {"custom_2", 14},         {"custom_3", 15}};
  // Names match whole, after trimming and lowering. The bare words "bold" and "italic" mean the
  // serif faces, 9 and 10; the mono and sans ones need their prefix.
  std::string t = ascii_lower(trim(text));
  for (const auto& [name, slot] : table)
    if (t == name) return static_cast<Mox_native::FontSlot>(slot);
  return std::nullopt;
}

void persist_cfg_update(SessionState& st, const std::function<void(Settings&)>& f) {
  // The settings are loaded afresh and edited by f, so fields that f leaves alone keep their
  // stored values. A failed save is reported in the status line, and subscribers are notified
  // either way.
  Settings s = st.settings_store.load ? st.settings_store.load() : Settings{};
  f(s);
  if (st.settings_store.save) {
    if (auto r = st.settings_store.save(s); !r) st.status = "Settings save failed: " + r.error();
  }
  notify_settings_changed(st);
}

Session_theme::FontScale font_scale_of(const SessionState& st, int delta) {
  return Session_theme::compute_font_scale(delta, [&](int px) {
    // Without a window to measure, a mono cell is taken as six tenths of the font size, rounded to
    // the nearest pixel: 14 px gives 89 / 10 = 8, 16 px gives 101 / 10 = 10.
    return st.ops && st.ops->mono_cell_width ? st.ops->mono_cell_width(st.win, px) : (px * 6 + 5) / 10;
  });
}

void set_font_delta(SessionState& st, int d) {
  st.font_delta = d;
  persist_cfg_update(st, [d](Settings& s) { s.font_delta = d; });
  auto fs = font_scale_of(st, d);
  st.status = std::format("font size → prose {}px · mono {}px", fs.prose_px, fs.mono_px);
}

// ---- markers and teardown

void write_marker(const std::optional<std::string>& path, const std::optional<std::string>& value) {
  if (!path || !value) return;
  // A fresh file renamed into place: truncating in place would follow a link planted at the path.
  (void)Mox_node_srv::write_file_atomic(*path, *value + "\n", 0600);
}

// Removes the marker only if it still holds the value this session expects, so one that another
// desktop has since written over it stays. Trimming takes off the newline that write_marker adds.
void cleanup_marker(const std::optional<std::string>& path, const std::optional<std::string>& expected) {
  if (!path || !expected) return;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  // One byte more than the limit is asked for, so that a file of exactly 512 bytes can be told
  // from a longer one.
  std::string buf(513, '\0');
  in.read(buf.data(), 513);
  if (in.bad()) return;
  buf.resize(static_cast<size_t>(in.gcount()));
  // A marker longer than 512 bytes is never this desktop's.
  if (buf.size() > 512) return;
  if (trim(buf) == *expected) std::filesystem::remove(*path, ec);
}

void shutdown_runtime(SessionState& st) {
  // The flag makes a second call do nothing, so several ways out may each call this.
  if (st.shut_down) return;
  st.shut_down = true;
  st.running = false;
  std::optional<std::string> addr;
  // The address is what the socket marker must contain to be removed. Without a listener it stays
  // empty and cleanup_marker leaves the file alone.
  if (st.ipc_listener) addr = st.ipc_listener->second;
  cleanup_marker(st.sock_marker, addr);
  cleanup_marker(st.remote_marker, st.remote_endpoint);
  // The daemon is taken out of st first, so nothing reached from here on finds it there. It is
  // asked to stop before the connections close, and waited for only after the listener is closed.
  auto daemon = std::exchange(st.daemon, nullptr);
  if (daemon) Mox_node_srv::Workspace_daemon::request_stop_workspace_daemon(*daemon);
  for (auto& [v, p] : st.panes) {
    if (p.shm) {
      Mox_native_core::Shm_chan::close(*p.shm);
      p.shm.reset();
    }
  }
  for (IpcPeer& p : st.peers) Mox_native_core::Ipc::conn_close(p.conn);
  st.peers.clear();
  if (st.ipc_listener) Mox_native_core::Ipc::srv_close(st.ipc_listener->first);
  // With the socket closed the daemon's reconnect fails at once and its loop ends.
  if (daemon) Mox_node_srv::Workspace_daemon::stop_workspace_daemon(*daemon, st.sleep_2ms);
}

}  // namespace Session_state
