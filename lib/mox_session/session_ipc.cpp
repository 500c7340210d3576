/*
 * Serves requests that other programs send over local IPC, in passes made by pump_ipc. A pass
 * accepts new peers, then cuts length-prefixed frames out of each live peer's in_buf, decodes
 * them, has handle_ipc_req carry them out and sends or queues the replies. The handlers change
 * SessionState directly: its panes, the layout in ws, the appearance. Panel ids in requests are
 * looked up with find_vid before their pane is touched. Peers lost during a pass are only marked
 * and are erased at its end.
 */
#include "mox_session/session_ipc.hpp"

#include "mox_session/session_input.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_proto/panel_ipc/snapshot.hpp"
#include "mox_session/session_output_tail.hpp"
#include "mox_session/session_render.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Session_ipc {

using namespace Session_state;
namespace kt = mox_workspace::Kesti_text;
namespace msg = Panel_ipc::msg;
namespace req = Panel_ipc::req;
using Panel_ipc::PanelIpcMessage;

namespace {

// The length in front of a frame; it counts the payload alone, without these four bytes.
constexpr std::size_t frame_header = 4;
// Reads ask for at least this much, so small requests sent together arrive in one call.
constexpr std::size_t read_chunk = 64 * 1024;
// A request whose first bytes came this long ago and that is still incomplete will not be finished.
constexpr auto partial_frame_limit = std::chrono::seconds(3);

// Makes " live " into "LIVE". The casts to unsigned char matter: isspace and toupper have
// undefined behaviour for a negative char, which a byte above 127 may be.
std::string upper_trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  std::string r(s.substr(a, b - a));
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// The one answer for a panel id that find_vid cannot place.
PanelIpcMessage unknown() { return msg::Error{std::string(err_unknown_panel)}; }

// Replaces a tag's whole text the way a program does: no undo entry, caret at the end, clean.
void replace_tag_text(TextBuffer& b, std::string text) {
  // Measured before the move below, after which the string's size can no longer be relied on.
  auto end = static_cast<std::int64_t>(text.size());
  kt::set_string(b, std::move(text), false, false, end);
  kt::set_selection(b, end, end);
  kt::set_dirty(b, false);
}

// Hashing reads the whole body, so the digest is kept together with the revision it was made from
// and redone only when the revision differs. The reference is to the pane's own field and shows
// the new value after the next recomputation.
const std::string& body_digest_of(Pane& p) {
  if (p.digest_rev != kt::rev(p.body)) {
    p.digest = Panel_ipc::body_digest(kt::to_string(p.body));
    p.digest_rev = kt::rev(p.body);
  }
  return p.digest;
}

// A program's "clean" holds for a panel read from a file only while the body is what the file holds.
bool differs_from_file(Pane& p) { return p.file_digest && body_digest_of(p) != *p.file_digest; }

// Swaps in a whole new body while disturbing the reader as little as possible: scroll line,
// selection and the view at the end are noted first and put back where they still make sense.
void set_body(Pane& p, const req::Set_body& r) {
  TextBuffer& b = p.body;
  std::string old = kt::to_string(b);
  std::int64_t first = kt::scroll_line(b);
  auto [lo, hi] = kt::selection_range(b);
  // True when the new text is the old one with something added, as "ab" then "abc". An empty old
  // body does not count, so the first fill shows the caret the program asked for.
  bool extends = !old.empty() && r.body.size() >= old.size() && r.body.starts_with(old);
  bool had_sel = lo < hi;
  // Must be asked before the text changes, since afterwards the end lies elsewhere.
  bool near_end = view_at_end(p);
  // Directory listings and busy panels change too often or by program alone to be recorded for
  // undo.
  bool record = p.mode != PanelMode::Dir && !p.busy;
  auto len = static_cast<std::int64_t>(r.body.size());
  std::int64_t caret = std::clamp<std::int64_t>(r.cursor, 0, len);
  kt::set_string(b, r.body, r.dirty, record, caret);
  // Comes after set_string, as the digest has to be that of the new text.
  if (!r.dirty && differs_from_file(p)) kt::set_dirty(b, true);
  kt::set_selection(b, caret, caret);
  kt::set_scroll_line(b, first);
  // The offsets still name the same text only because the old body is unchanged in front;
  // otherwise the selection is given up.
  if (extends && had_sel && hi <= len)
    kt::set_selection(b, lo, hi);
  else if (!extends || near_end)  // a growing body read further up keeps the reader's place
    kt::ensure_caret_visible(b, body_view_rows(p));
}

// Adds to the end without moving a reader: a selection is kept, and the view follows the new text
// only if it was at the end and nothing was selected.
void append_body(Pane& p, const req::Append_body& r) {
  // Leaves early so that an empty append neither records an edit nor touches the dirty mark.
  if (r.text.empty()) return;
  TextBuffer& b = p.body;
  std::int64_t first = kt::scroll_line(b);
  auto [lo, hi] = kt::selection_range(b);
  bool near_end = view_at_end(p);
  bool record = p.mode != PanelMode::Dir && !p.busy;
  kt::append_text(b, r.text, r.dirty, record);
  if (!r.dirty && differs_from_file(p)) kt::set_dirty(b, true);
  kt::set_scroll_line(b, first);
  if (lo < hi && hi <= kt::length(b))
    kt::set_selection(b, lo, hi);
  else if (near_end)
    kt::ensure_caret_visible(b, body_view_rows(p));
  // Once trim_head reports true, the view set above may no longer fit, so a reader at the end is
  // brought to the caret again. It comes last because lo and hi are offsets into the untrimmed
  // text.
  if (Session_output_tail::trim_head(p) && near_end && lo >= hi) kt::ensure_caret_visible(b, body_view_rows(p));
}

// Selects the span and inserts over it. A partial replacement leaves the caret where the insert
// puts it; replacing the whole body restores the old caret and scroll line.
void replace_span(Pane& p, const req::Replace_span& r) {
  TextBuffer& b = p.body;
  // Compared before the insert, which changes the length.
  bool whole = r.lo == 0 && r.hi == kt::length(b);
  std::int64_t caret = kt::caret(b), first = kt::scroll_line(b);
  kt::set_selection(b, r.lo, r.hi);
  kt::insert_text(b, r.text);
  if (whole) {
    // The old caret may lie past the new end: a caret at 50 with 20 new bytes goes to 20.
    std::int64_t c = std::clamp<std::int64_t>(caret, 0, static_cast<std::int64_t>(r.text.size()));
    kt::set_selection(b, c, c);
    kt::set_scroll_line(b, first);
  }
}

void set_meta(SessionState& st, Pane& p, const req::Set_meta& r) {
  PanelMode old_mode = p.mode;
  std::string old_badge = p.badge;
  p.badge = r.badge;
  p.accent = r.accent;
  p.mode = r.mode;
  // LIVE is a badge laid over another one. It changes what is shown, while kind, base_badge and
  // base_accent keep describing the panel underneath.
  if (upper_trim(r.badge) != "LIVE") {
    p.kind = Mox_node_srv::of_badge(r.badge);
    p.base_badge = r.badge;
    p.base_accent = r.accent;
    if (!Mox_node_srv::supports_live(p.kind)) p.live = false;
  }
  // Sending the same mode and badge again leaves wrap alone, so a wrap chosen in the meantime is
  // not lost.
  if (p.mode != old_mode || p.badge != old_badge) p.wrap = default_wrap_for(st, p.mode, p.badge);
}

// Replaces the canvases stored under an anchor with this one, but keeps the rest of an existing
// output, such as its lines and count. A new entry starts with a count of 1.
void put_canvas(Pane& p, const req::Put_canvas& r) {
  Panel_ipc::CellOutput cur;
  if (auto it = p.outputs.find(r.anchor); it != p.outputs.end())
    cur = it->second;
  else
    cur.exec_count = 1;
  mox_workspace::Canvas c = r.canvas;
  // For anchors from 1 up the canvas takes the anchor as its id, whatever the request held; with 0
  // or less it keeps its own.
  if (r.anchor >= 1) c.id = static_cast<int>(r.anchor);
  cur.canvases = {std::move(c)};
  p.outputs[r.anchor] = std::move(cur);
  // Raised like this by the other requests that change outputs, so that a change can be told from
  // the number alone.
  p.outputs_rev += 1;
}

// Gives the panel a new channel. The old one is closed first, so if creating the new one fails the
// panel is left with none.
PanelIpcMessage attach_shm(Pane& p, std::int64_t id) {
  if (p.shm) {
    Mox_native_core::Shm_chan::close(*p.shm);
    p.shm.reset();
  }
  auto made = Mox_native_core::Shm_chan::create();
  if (!made) return msg::Error{std::string(err_shm_failed)};
  p.shm = std::move(made->first);
  // The counters belong to the old channel, and the new one starts from zero.
  p.shm_seq = 0;
  p.shm_ack = 0;
  return msg::Shm_attached{id, made->second};
}

void select_span(SessionState& st, Viewer_id v, Pane& p, const req::Select_span& r) {
  // The selection is set first because reveal_selection works from it; then both the panel and the
  // key focus move to the body.
  kt::set_selection(p.body, r.anchor, r.caret);
  reveal_selection(st, p);
  focus_viewer(st, v);
  st.key_focus = BodyOf{v};
}

PanelIpcMessage get_clipboard(SessionState& st) {
  // The window's clipboard comes first, with its own type, then the session's snarf as plain text.
  // With neither, both fields of the reply are empty. ops and its members may be unset.
  auto [mime, data] = st.ops && st.ops->get_clipboard_data ? st.ops->get_clipboard_data(st.win)
                                                           : std::pair<std::string, std::string>{};
  if (!data.empty()) return msg::Clipboard{mime, data};
  if (!st.snarf.empty()) return msg::Clipboard{"text/plain", st.snarf};
  return msg::Clipboard{"", ""};
}

// An empty type means plain text. Only the two text types reach snarf, so storing an image leaves
// the last text in it.
void set_clipboard(SessionState& st, const req::Set_clipboard& r) {
  std::string mime = r.mime.empty() ? std::string("text/plain") : r.mime;
  if (mime == "text/plain" || mime == "text/plain;charset=utf-8") st.snarf = r.data;
  if (st.ops && st.ops->set_clipboard_data) st.ops->set_clipboard_data(st.win, mime, r.data);
}

// ---- whole-desktop requests

constexpr double same_column = 1.0;
// A saved camera position that is the current one but for rounding leaves the camera still.
constexpr double camera_restore_slack = 0.999;

std::vector<double> column_xs(const std::vector<Layout::PlacedViewer>& entries) {
  std::vector<double> xs;
  for (const auto& e : entries)
    if (std::ranges::none_of(xs, [&](double x) { return std::abs(x - e.x) < same_column; })) xs.push_back(e.x);
  std::ranges::sort(xs);
  return xs;
}

// Describes the desktop as slots with a column and a row, both derived from placement on the
// strip, since the entries carry only coordinates.
PanelIpcMessage desktop_state(SessionState& st) {
  auto entries = Layout::strip_viewers(st.ws);
  auto xs = column_xs(entries);
  std::vector<std::pair<std::int64_t, Layout::PlacedViewer>> cols;
  for (const auto& e : entries) {
    std::int64_t c = 0;
    // One of the columns matches, because column_xs leaves out an x only when another within the
    // same tolerance is already in its list.
    for (size_t i = 0; i < xs.size(); ++i)
      if (std::abs(xs[i] - e.x) < same_column) {
        c = static_cast<std::int64_t>(i);
        break;
      }
    cols.emplace_back(c, e);
  }
  // Rows are counted in the loop below, which needs the panels grouped by column and ordered from
  // top to bottom.
  std::ranges::stable_sort(cols, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.y < b.second.y;
  });
  Panel_ipc::DesktopState ds;
  ds.theme = st.theme;
  ds.font_delta = st.font_delta;
  ds.sys_tag = kt::to_string(st.root_tag);
  ds.camera_x = st.ws.camera.x;
  // No column has index -1, so the first panel starts a column. Column indexes 0, 0, 1 give rows
  // 0, 1, 0.
  std::int64_t prev = -1, row = 0;
  for (const auto& [c, e] : cols) {
    if (c == prev)
      ++row;
    else {
      prev = c;
      row = 0;
    }
    // A placed viewer without a pane is still listed, as not live.
    auto it = st.panes.find(e.id);
    ds.slots.push_back({static_cast<std::int64_t>(e.id), c, row, e.width, e.height,
                        it != st.panes.end() && it->second.live, Layout::focused_viewer(st.ws) == e.id});
  }
  return msg::Desktop_state{std::move(ds)};
}

// Pans by a distance, not to a position, and follows with one tick in the same request so the
// camera is already under way.
void glide_camera(SessionState& st, double dx) {
  step_ws(st, Layout::Action::Pan_camera{dx});
  step_ws(st, Layout::Action::Tick_camera{0.016});
}

// Turns a track width into a length. In a window 1200 wide a third is 399.96, a half 600 and full
// 1176. The window counts as at least 320, or as 1520 when its size cannot be asked for, and a
// custom width is at least 120.
double width_pt_of_track(SessionState& st, const Layout::TrackWidth& w) {
  auto [ww, wh] = st.ops && st.ops->window_size ? st.ops->window_size(st.win) : std::pair{1520, 900};
  (void)wh;
  double vw = std::max(320.0, static_cast<double>(ww));
  struct V {
    double vw;
    double operator()(Layout::Third) const { return vw * 0.3333; }
    double operator()(Layout::Half) const { return vw * 0.5; }
    double operator()(Layout::TwoThirds) const { return vw * 0.6667; }
    double operator()(Layout::Full) const { return std::max(240.0, vw - 24); }
    double operator()(Layout::Custom c) const { return std::max(120.0, c.px); }
  };
  return std::visit(V{vw}, w);
}

PanelIpcMessage refuse_or_ok(bool ok, std::string_view refusal) {
  return ok ? PanelIpcMessage{msg::Ok{}} : PanelIpcMessage{msg::Error{std::string(refusal)}};
}

// Tries the operations one after another. Those made with step_ws_ok report a refusal by the
// layout; those made with step_ws answer Ok whether or not anything moved.
PanelIpcMessage layout_panel(SessionState& st, const Panel_ipc::LayoutOp& op) {
  namespace lo = Panel_ipc::layout_op;
  namespace A = Layout::Action;
  // Has to succeed before vid is trusted to name a panel: it rejects ids out of range, which the
  // bare cast in vid would cut down to some other number.
  auto known = [&](std::int64_t id) { return find_vid(st, id).has_value(); };
  auto vid = [](std::int64_t id) { return static_cast<Viewer_id>(id); };
  if (auto* m = std::get_if<lo::Move_dir>(&op)) {
    if (!known(m->panel_id)) return unknown();
    return refuse_or_ok(step_ws_ok(st, A::Move_viewer{vid(m->panel_id), m->dir}), "cannot move panel in direction");
  }
  if (auto* m = std::get_if<lo::Drop>(&op)) {
    if (!known(m->panel_id) || !known(m->target)) return unknown();
    return refuse_or_ok(step_ws_ok(st, A::Drop_viewer{vid(m->panel_id), vid(m->target), m->zone}),
                        "cannot drop panel on target");
  }
  if (auto* m = std::get_if<lo::Set_width>(&op)) {
    if (!known(m->panel_id)) return unknown();
    step_ws(st, A::Set_width{vid(m->panel_id), width_pt_of_track(st, m->width)});
    return msg::Ok{};
  }
  if (auto* m = std::get_if<lo::Cycle_width>(&op)) {
    if (!known(m->panel_id)) return unknown();
    step_ws(st, A::Cycle_width{vid(m->panel_id)});
    return msg::Ok{};
  }
  if (auto* m = std::get_if<lo::Resize_split>(&op)) {
    auto entries = Layout::strip_viewers(st.ws);
    auto self = std::ranges::find_if(entries, [&](const auto& e) { return e.id == vid(m->panel_id); });
    if (!known(m->panel_id) || self == entries.end()) return unknown();
    // The panels that share the named panel's column, within the same tolerance as column_xs,
    // ordered from top to bottom to find its neighbour.
    std::vector<Layout::PlacedViewer> col;
    for (const auto& e : entries)
      if (std::abs(e.x - self->x) < same_column) col.push_back(e);
    std::ranges::stable_sort(col, [](const auto& a, const auto& b) { return a.y < b.y; });
    auto at = std::ranges::find_if(col, [&](const auto& e) { return e.id == self->id; });
    if (col.size() < 2) return msg::Error{"panel is not in a stacked column"};
    // The split is given as upper and lower panel, and a positive delta makes the upper one
    // taller. The bottom panel is paired with the one above and the sign is turned, so 30 makes
    // the named panel taller in both cases. The size test above ensures a neighbour exists.
    if (at + 1 != col.end())
      step_ws(st, A::Resize_split{at->id, (at + 1)->id, m->delta});
    else
      step_ws(st, A::Resize_split{(at - 1)->id, at->id, -m->delta});
    return msg::Ok{};
  }
  if (auto* m = std::get_if<lo::Consume>(&op)) {
    if (!known(m->panel_id)) return unknown();
    return refuse_or_ok(step_ws_ok(st, A::Consume_left{vid(m->panel_id)}), "cannot consume panel left");
  }
  if (auto* m = std::get_if<lo::Expel>(&op)) {
    if (!known(m->panel_id)) return unknown();
    return refuse_or_ok(step_ws_ok(st, A::Expel_right{vid(m->panel_id)}), "cannot expel panel right");
  }
  if (auto* m = std::get_if<lo::Pan>(&op)) {
    glide_camera(st, m->dx);
    return msg::Ok{};
  }
  if (auto* m = std::get_if<lo::Set_camera>(&op)) {
    // Taken from target_x, where the camera is heading, and not from camera.x, where it may still
    // be on its way.
    glide_camera(st, m->x - st.ws.camera.target_x);
    return msg::Ok{};
  }
  // Reached by any operation not matched above, which is treated as a toggle of the overview.
  step_ws(st, A::Toggle_overview{});
  return msg::Ok{};
}

Session_theme::Theme palette_theme(Theme t) {
  // Any theme other than Light takes the dark palette.
  return t == Theme::Light ? Session_theme::Theme::Light : Session_theme::Theme::Dark;
}

// Reports the appearance in effect: font sizes are worked out from the current delta, and the
// palette is the theme's own with the overrides already laid over it.
PanelIpcMessage get_appearance(SessionState& st) {
  Panel_ipc::Appearance a;
  a.theme = st.theme;
  a.font_delta = st.font_delta;
  auto fs = font_scale_of(st, st.font_delta);
  a.prose_px = fs.prose_px;
  a.mono_px = fs.mono_px;
  a.mono_family = st.mono_family;
  a.prose_family = st.prose_family;
  a.sans_family = st.sans_family;
  a.sys_tag = kt::to_string(st.root_tag);
  for (const FontFamily& f : get_font_catalog(st)) {
    std::string role = f.role == Font_role::Mono ? "mono" : f.role == Font_role::Prose ? "prose" : "sans";
    a.fonts.push_back({f.id, f.name, role, f.builtin});
  }
  auto pal = Session_theme::apply_palette_overrides(Session_theme::palette_of(palette_theme(st.theme)),
                                                    st.palette_overrides);
  for (auto& [k, c] : Session_theme::palette_to_assoc(pal)) a.palette.push_back({k, c});
  return msg::Appearance{std::move(a)};
}

void apply_families(SessionState& st, const Panel_ipc::AppearanceUpdate& u) {
  // The last element refers to the field in st, so assigning to cell in the loop changes the
  // session itself.
  const std::tuple<Font_role, const std::optional<std::string>&, std::string&> roles[] = {
      {Font_role::Mono, u.mono_family, st.mono_family},
      {Font_role::Prose, u.prose_family, st.prose_family},
      {Font_role::Sans, u.sans_family, st.sans_family}};
  for (const auto& [role, want, cell] : roles) {
    if (!want) continue;
    // A family that is not in the catalog or cannot be applied leaves the old one in place without
    // an error. On success the catalog's id is stored, not the text of the request.
    if (auto f = Mox_node_srv::Workspace_cfg::find_font_family(get_font_catalog(st), role, *want);
        f && apply_role_family(st, role, *f))
      cell = f->id;
  }
}

// Changes only what the request carries, then saves the result. A font delta beyond the limits is
// pulled back to the nearest one.
PanelIpcMessage set_appearance(SessionState& st, const Panel_ipc::AppearanceUpdate& u) {
  if (u.theme) st.theme = *u.theme;
  if (u.font_delta)
    st.font_delta = static_cast<int>(std::clamp<std::int64_t>(*u.font_delta, Session_theme::font_step_min,
                                                               Session_theme::font_step_max));
  apply_families(st, u);
  if (u.sys_tag) replace_tag_text(st.root_tag, *u.sys_tag);
  // Comes before the colours are added, so one request can clear the old overrides and set new
  // ones.
  if (u.reset_colors) st.palette_overrides.clear();
  for (const auto& e : u.colors) {
    std::string key = Session_theme::normalize_pal_key(e.key);
    // Removing the key first keeps one override for it. Keys are normalized before the comparison,
    // so two spellings of the same key replace each other.
    std::erase_if(st.palette_overrides, [&](const auto& o) { return o.first == key; });
    st.palette_overrides.emplace_back(key, e.colour);
  }
  // Loaded afresh and then changed in part, so stored settings that this request does not concern
  // are written back as they were.
  Settings s = st.settings_store.load ? st.settings_store.load() : Settings{};
  st.show_chord_hud = s.user.contains("ui/show-chord-hud") && s.user["ui/show-chord-hud"] == "true";
  s.theme = st.theme;
  s.font_delta = st.font_delta;
  s.mono_family = st.mono_family;
  s.prose_family = st.prose_family;
  s.sans_family = st.sans_family;
  if (st.settings_store.save)
    if (auto r = st.settings_store.save(s); !r) st.status = "Settings save failed: " + r.error();
  return msg::Ok{};
}

// Brings back a saved desktop's theme, font size and tag, then either empties the layout or moves
// the camera. Nothing is written to the settings store. Font families come from the stored
// settings, not from the request.
PanelIpcMessage restore_desktop(SessionState& st, const req::Restore_desktop& r) {
  st.theme = r.theme;
  st.font_delta = static_cast<int>(
      std::clamp<std::int64_t>(r.font_delta, Session_theme::font_step_min, Session_theme::font_step_max));
  Settings s = st.settings_store.load ? st.settings_store.load() : Settings{};
  st.show_chord_hud = s.user.contains("ui/show-chord-hud") && s.user["ui/show-chord-hud"] == "true";
  apply_configured_fonts(st, false, s);
  // A blank saved tag keeps the present one, as replacing it would leave the root tag without its
  // words.
  if (!upper_trim(r.sys_tag).empty()) replace_tag_text(st.root_tag, r.sys_tag);
  if (r.reset_layout) {
    // The channels are closed while the panes that hold them still exist.
    for (auto& [v, p] : st.panes) Session_input::close_pane_shm(p);
    st.panes.clear();
    // Views, layouts, animations and the key focus may all refer to the panes just removed, so
    // they are dropped or moved to the root tag with them.
    st.d2_views.clear();
    if (st.render_cache) st.render_cache->body_layouts.clear();
    st.frame.hover_anims.clear();
    st.frame.widget_anims.clear();
    st.key_focus = RootTag{};
    auto [ww, wh] = st.ops && st.ops->window_size ? st.ops->window_size(st.win) : std::pair{1520, 900};
    // If no layout can be made for this size, the old one stays in place.
    if (auto l = Layout::create(std::max(320, ww), strip_h_of(std::max(240, wh)))) st.ws = *l;
  } else if (double d = r.camera_x - st.ws.camera.target_x; std::abs(d) > camera_restore_slack) {
    glide_camera(st, d);
  }
  return msg::Ok{};
}

// A rough size for the statistics, not a measurement: a fixed cost for the canvas and for each
// primitive, plus its variable data. One text of 10 bytes gives 128 + 48 + 10 = 186.
std::int64_t estimate_canvas_bytes(const mox_workspace::Canvas& c) {
  namespace cv = mox_workspace::canvas;
  std::int64_t n = 128;
  for (const auto& prim : c.prims) {
    n += std::visit(
        [](const auto& p) -> std::int64_t {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, cv::Text>) return 48 + std::int64_t(p.text.size());
          else if constexpr (std::is_same_v<T, cv::Hitbox>) return 48 + std::int64_t(p.payload.size());
          else if constexpr (std::is_same_v<T, cv::Pixels>) return 64 + std::int64_t(p.rgba.size());
          else if constexpr (std::is_same_v<T, cv::Wgpu>) return 64 + std::int64_t(p.scene.size());
          else if constexpr (std::is_same_v<T, cv::Ui_fx>)
            return 96 + std::int64_t(p.role.size() + p.key.size() + p.label.size());
          else return 48;
        },
        prim);
  }
  return n;
}

// Lists the panels in strip order and leaves out placed viewers that have no pane.
PanelIpcMessage panel_stats(SessionState& st) {
  msg::Panel_stats out;
  for (const auto& e : Layout::strip_viewers(st.ws)) {
    auto it = st.panes.find(e.id);
    if (it == st.panes.end()) continue;
    const Pane& p = it->second;
    Panel_ipc::PanelStats s;
    s.panel_id = e.id;
    s.title = e.title;
    s.badge = p.badge;
    // What Mark_panel_host stored for the panel wins over the session's own connection. Without
    // it, the session's endpoint decides whether the panel counts as remote, and the host and
    // endpoint fall back in the same way.
    s.is_remote = p.host_remote ? *p.host_remote : st.remote_endpoint.has_value();
    s.host = p.host_alias ? *p.host_alias : s.is_remote ? st.host_label : "local";
    s.endpoint = !p.host_endpoint.empty() ? p.host_endpoint
                 : s.is_remote            ? st.remote_endpoint.value_or(st.host_label)
                                          : st.hostname;
    // Counts the tag as well as the body.
    s.body_bytes = kt::length(p.tag) + kt::length(p.body);
    s.outputs_count = static_cast<std::int64_t>(p.outputs.size());
    for (const auto& [k, o] : p.outputs) {
      // The 16 stands for the cost of a line beyond its text, so a line of 10 bytes counts 26.
      for (const auto& l : o.lines) s.output_bytes += static_cast<std::int64_t>(l.size()) + 16;
      for (const auto& c : o.canvases) {
        s.canvas_count += 1;
        s.output_bytes += estimate_canvas_bytes(c);
      }
    }
    // The latest frame from an app counts as one more canvas, even though it is not among the
    // outputs.
    if (p.shm_frame) {
      s.canvas_count += 1;
      s.output_bytes += estimate_canvas_bytes(*p.shm_frame);
    }
    s.shm_active = p.shm.has_value();
    out.stats.push_back(std::move(s));
  }
  return out;
}

// None means try again in a later pass; Closed means the peer must be dropped, which covers a lost
// connection as well as an oversized or overdue frame.
enum class Next { Frame, None, Closed };

// The peer's next whole request: from bytes read in earlier passes, else from what its socket
// holds now. Never waits; a frame cut short waits in in_buf, for at most partial_frame_limit.
Next next_frame(IpcPeer& peer, std::string& payload) {
  for (;;) {
    // The header bytes still missing: with 3 bytes buffered it is 1, with 4 or more it is 0 and
    // the length can be read.
    std::size_t want = frame_header - std::min(frame_header, peer.in_buf.size());
    if (want == 0) {
      std::uint32_t len = 0;
      // The lowest byte comes first: 0, 1, 0, 0 means 256.
      for (std::size_t i = 0; i < frame_header; ++i)
        len |= std::uint32_t(static_cast<unsigned char>(peer.in_buf[i])) << (8 * i);
      // Tested before the payload is waited for, so in_buf is not filled towards a frame that
      // would be refused anyway.
      if (len > MOX_IPC_MAX_FRAME) return Next::Closed;
      if (peer.in_buf.size() >= frame_header + len) {
        payload.assign(peer.in_buf, frame_header, len);
        // Bytes behind this frame belong to the next request and stay buffered. The time limit
        // starts anew with it.
        peer.in_buf.erase(0, frame_header + len);
        peer.partial_since.reset();
        return Next::Frame;
      }
      want = frame_header + len - peer.in_buf.size();
    }
    // May read past the end of this frame. A result of 0 means that nothing is waiting now, not
    // that the peer has gone.
    auto got = Mox_native_core::Ipc::read_some(peer.conn, peer.in_buf, std::max(want, read_chunk));
    if (!got) return Next::Closed;
    if (*got > 0) continue;
    if (peer.in_buf.empty()) return Next::None;
    auto now = std::chrono::steady_clock::now();
    // Set at the first pass that finds the frame incomplete and not moved by later bytes; only a
    // finished frame clears it. A peer that sends a byte now and then therefore still runs out of
    // time.
    if (!peer.partial_since) peer.partial_since = now;
    return now - *peer.partial_since > partial_frame_limit ? Next::Closed : Next::None;
  }
}

// An oversized reply is replaced by an error that gives its size, so the peer still gets exactly
// one answer to its request.
std::string fitting_reply(std::string bytes) {
  if (bytes.size() <= MOX_IPC_MAX_FRAME) return bytes;
  return Panel_ipc::encode_msg(msg::Error{Panel_ipc::reply_too_large(bytes.size())});
}

std::string encode_reply(const PanelIpcMessage& reply) { return fitting_reply(Panel_ipc::encode_msg(reply)); }

// A panel's snapshot is encoded from the pane's texts where they lie, without a snapshot in
// between: a body may be many megabytes. None for a panel that does not exist.
std::optional<std::string> panel_reply(SessionState& st, const Panel_ipc::PanelIpcRequest& r) {
  auto* g = std::get_if<req::Get_panel>(&r);
  // Other kinds of request also yield none; drain_peer then passes them to handle_ipc_req, which
  // also words the answer for an unknown panel.
  if (!g) return std::nullopt;
  auto hit = find_vid(st, g->panel_id);
  if (!hit) return std::nullopt;
  return fitting_reply(panel_reply_of_pane(hit->first, *hit->second));
}

// Answers a peer's requests in the order they came. False means the peer must be dropped.
bool drain_peer(SessionState& st, IpcPeer& peer, bool& answered) {
  std::string frame;
  // The budget bounds what one peer gets in a pass, so the others have their turn. Frames beyond
  // it wait for a later pass.
  for (int budget = peer_budget; budget > 0; --budget) {
    Next n = next_frame(peer, frame);
    if (n == Next::None) return true;
    if (n == Next::Closed) return false;
    answered = true;
    // The answer for a frame that cannot be decoded. The peer is kept, because the length prefix
    // still shows where its next frame starts.
    PanelIpcMessage reply = msg::Error{std::string(err_bad_request)};
    auto decoded = Panel_ipc::decode_req(frame);
    if (decoded) {
      if (auto bytes = panel_reply(st, *decoded)) {
        if (!send_or_queue_peer(peer, std::move(*bytes))) return false;
        continue;
      }
      // Set before the request runs, so a handler need not ask for the redraw itself.
      if (!is_readonly_ipc_req(*decoded)) st.needs_redraw = true;
      reply = handle_ipc_req(st, peer, *decoded);
    }
    if (!send_or_queue_peer(peer, encode_reply(reply))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::pair<Viewer_id, Pane*>> find_vid(SessionState& st, std::int64_t id) {
  // The range is tested on the wide number, before the cast: 4294967297 could otherwise be cut
  // down to 1 and reach the wrong panel. The pointer returned leads into st.panes and must not be
  // kept past a call that closes panels.
  if (id <= 0 || id > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  auto it = st.panes.find(static_cast<Viewer_id>(id));
  if (it == st.panes.end()) return std::nullopt;
  return std::pair{it->first, &it->second};
}

// Lists the requests that call for no redraw. Subscribe and Audio_ctl do change something, but
// nothing that is drawn. A request missing from this list causes a redraw, which costs a frame but
// leaves nothing stale.
bool is_readonly_ipc_req(const Panel_ipc::PanelIpcRequest& r) {
  return std::holds_alternative<req::List_panels>(r) || std::holds_alternative<req::Get_desktop_state>(r) ||
         std::holds_alternative<req::Get_appearance>(r) || std::holds_alternative<req::Get_clipboard>(r) ||
         std::holds_alternative<req::Get_panel_stats>(r) || std::holds_alternative<req::Subscribe>(r) ||
         std::holds_alternative<req::Get_panel>(r) || std::holds_alternative<req::Audio_ctl>(r);
}

// Carries out one decoded request and returns its reply. The branch is chosen at compile time for
// each request type, so the work is done in the small functions above or in the branch itself.
PanelIpcMessage handle_ipc_req(SessionState& st, IpcPeer& peer, const Panel_ipc::PanelIpcRequest& request) {
  // Requests naming one panel: looked up first, "unknown panel_id" without a change otherwise.
  auto with_pane = [&](std::int64_t id, auto&& f) -> PanelIpcMessage {
    auto hit = find_vid(st, id);
    if (!hit) return unknown();
    return f(hit->first, *hit->second);
  };

  return std::visit(
      [&]<class R>(const R& r) -> PanelIpcMessage {
        if constexpr (std::is_same_v<R, req::Subscribe>) {
          peer.subscribed = r.subscribe;
          return msg::Ok{};
        } else if constexpr (std::is_same_v<R, req::Open_panel>) {
          auto opened = spawn_panel(st, r.place, r.width, r.badge, r.accent, r.mode, r.tag, r.body, r.caret_at_end);
          if (!opened) return msg::Error{std::string(err_open_failed)};
          return msg::Opened{static_cast<std::int64_t>(opened->first)};
        } else if constexpr (std::is_same_v<R, req::Get_panel>) {
          return with_pane(r.panel_id, [](Viewer_id v, Pane& p) -> PanelIpcMessage { return msg::Panel{snapshot_of_pane(v, p)}; });
        } else if constexpr (std::is_same_v<R, req::List_panels>) {
          // Goes by the layout's tracks, so panels come in layout order and a pane that is not
          // placed is left out.
          msg::Panels out;
          for (const auto& t : st.ws.tracks)
            for (const auto& e : t.viewers)
              if (auto it = st.panes.find(e.id); it != st.panes.end()) out.panels.push_back(snapshot_of_pane(e.id, it->second));
          return out;
        } else if constexpr (std::is_same_v<R, req::Focus_panel>) {
          return with_pane(r.panel_id, [&](Viewer_id v, Pane&) -> PanelIpcMessage {
            // Focus in the layout and the target of the keys are separate, so both have to be
            // moved.
            focus_viewer(st, v);
            st.key_focus = BodyOf{v};
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Close_panel>) {
          return with_pane(r.panel_id, [&](Viewer_id v, Pane&) -> PanelIpcMessage {
            // The pane is not to be used after this call, which is why the lambda leaves it
            // unnamed.
            close_panel_vid(st, v);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Set_meta>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            set_meta(st, p, r);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Set_tag>) {
          return with_pane(r.panel_id, [&](Viewer_id v, Pane& p) -> PanelIpcMessage {
            replace_tag_text(p.tag, r.tag);
            // Follows the new tag text, so what is synced for the slot is taken from the current
            // tag.
            sync_slot_metadata(st, v, p);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Set_body>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            set_body(p, r);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Replace_span>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            replace_span(p, r);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Set_busy>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            // Only the change from idle to busy sets the time, so repeating the request does not
            // restart it. Ending busy also removes its note.
            if (r.busy && !p.busy) p.busy_since = now_s();
            if (!r.busy) p.busy_note.clear();
            p.busy = r.busy;
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Set_busy_note>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            p.busy_note = r.note;
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Set_dirty>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            // Taken as given, without the comparison with the file that set_body and append_body
            // make.
            kt::set_dirty(p.body, r.dirty);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Mark_saved>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            // The saved text is the file's from now on; a body changed since is not saved.
            p.file_digest = r.digest;
            kt::set_dirty(p.body, body_digest_of(p) != r.digest);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Upsert_cell_output>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            // Replaces the whole output under the key, unlike put_canvas, which keeps its lines.
            p.outputs[r.key] = r.output;
            p.outputs_rev += 1;
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Put_canvas>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            put_canvas(p, r);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Clear_outputs>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            p.outputs.clear();
            p.outputs_rev += 1;
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Attach_shm>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage { return attach_shm(p, r.panel_id); });
        } else if constexpr (std::is_same_v<R, req::Set_status>) {
          st.status = r.text;
          return msg::Ok{};
        } else if constexpr (std::is_same_v<R, req::Trigger_exec>) {
          // A word meant for a panel that has closed is dropped: run without it, it would take
          // the focused panel's context or reach the shell forms as if the user had typed it.
          // A word that failed here says so; one that left for the workspace is only under way.
          auto run = [&](std::optional<Viewer_id> v) -> PanelIpcMessage {
            // Cleared first so that a failure left by an earlier word is not reported for this
            // one; the exchange below clears it again once it has been read.
            st.word_failure.reset();
            st.exec_hook(v, r.cmd, r.origin);
            if (auto why = std::exchange(st.word_failure, std::nullopt)) return msg::Error{std::move(*why)};
            return msg::Ok{};
          };
          if (!r.panel_id) return run(std::nullopt);
          return with_pane(*r.panel_id, [&](Viewer_id v, Pane&) -> PanelIpcMessage { return run(v); });
        } else if constexpr (std::is_same_v<R, req::Plumb>) {
          // Only passes the token on as an event. The panel id is not looked up, so it may name a
          // panel that does not exist.
          broadcast_event(st, msg::Plumb_event{r.panel_id, r.token, r.from_tag});
          return msg::Ok{};
        } else if constexpr (std::is_same_v<R, req::Select_span>) {
          return with_pane(r.panel_id, [&](Viewer_id v, Pane& p) -> PanelIpcMessage {
            select_span(st, v, p, r);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Append_body>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            append_body(p, r);
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Mark_panel_host>) {
          return with_pane(r.panel_id, [&](Viewer_id, Pane& p) -> PanelIpcMessage {
            p.host_alias = r.host;
            p.host_endpoint = r.dir;
            p.host_remote = r.remote;
            return msg::Ok{};
          });
        } else if constexpr (std::is_same_v<R, req::Get_clipboard>) {
          return get_clipboard(st);
        } else if constexpr (std::is_same_v<R, req::Set_clipboard>) {
          set_clipboard(st, r);
          return msg::Ok{};
        } else if constexpr (std::is_same_v<R, req::Audio_ctl>) {
          // Without audio support in ops the result is 0.
          int res = st.ops && st.ops->audio_ctl
                        ? st.ops->audio_ctl(st.win, static_cast<int>(r.op), static_cast<int>(r.slot),
                                            static_cast<int>(r.sample_rate), r.channels, r.clear_first, r.pcm_s16le)
                        : 0;
          return msg::Audio_result{res};
        } else if constexpr (std::is_same_v<R, req::Get_desktop_state>) {
          return desktop_state(st);
        } else if constexpr (std::is_same_v<R, req::Restore_desktop>) {
          return restore_desktop(st, r);
        } else if constexpr (std::is_same_v<R, req::Layout_panel>) {
          return layout_panel(st, r.op);
        } else if constexpr (std::is_same_v<R, req::Get_appearance>) {
          return get_appearance(st);
        } else if constexpr (std::is_same_v<R, req::Set_appearance>) {
          return set_appearance(st, r.update);
        } else {
          // Stops the build if a request type is added without a branch of its own, instead of
          // answering it with statistics.
          static_assert(std::is_same_v<R, req::Get_panel_stats>);
          return panel_stats(st);
        }
      },
      request);
}

// Takes in the connections that are waiting. New peers go to the front and shift the others, so
// this must not run while pump_ipc holds a reference into the list.
void accept_peers(SessionState& st) {
  if (!st.ipc_listener) return;
  while (auto c = Mox_native_core::Ipc::accept(st.ipc_listener->first)) {
    IpcPeer p;
    p.conn = std::move(*c);
    p.serial = ++st.peers_accepted;
    st.peers.insert(st.peers.begin(), std::move(p));
  }
}

bool pump_ipc(SessionState& st) {
  if (!st.ipc_listener) return false;
  bool answered = false;
  // Reading the flag also clears it, so a mark of idleness saves the accept for one pass only and
  // must be set again for the next.
  if (!std::exchange(st.listener_idle, false)) accept_peers(st);
  // Broadcasts made by the handlers only mark the peers they lose; the list keeps its shape until
  // the pass is over, so the peer being served stays where it is.
  st.serving_ipc = true;
  for (size_t i = 0; i < st.peers.size(); ++i) {
    IpcPeer& p = st.peers[i];
    if (p.dropped) continue;
    // Bytes of earlier passes still wait to be served (or to time out), and queued output to go.
    if (std::exchange(p.input_idle, false) && p.in_buf.empty() && p.out_queue.empty()) continue;
    // Earlier replies go out before new requests are read, and those just made are sent after.
    // Once a step fails, the later ones are skipped.
    bool closed = !flush_peer_out(p);
    if (!closed) closed = !drain_peer(st, p, answered);
    if (!closed) closed = !flush_peer_out(p);
    if (closed) drop_peer(p);
  }
  // Still within the serving state, so stalled peers are marked like the others and leave the list
  // in the erase below.
  shed_stalled_peers(st);
  st.serving_ipc = false;
  std::erase_if(st.peers, [](const IpcPeer& p) { return p.dropped; });
  return answered;
}

}  // namespace Session_ipc
