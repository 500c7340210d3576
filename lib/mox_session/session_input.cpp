/*
 * Drains the window's event queue into session changes, and holds the focus, hit-test and caret
 * helpers that the keyboard and mouse handlers share. Each event is dispatched by its type;
 * pointer positions are resolved through the text regions of the last frame, keys through
 * st.key_focus. Since a region can outlast its panel, it is checked against the live buffer before
 * use. A focused body with a shared-memory channel receives plain keys itself, while other text
 * goes through one editing function that refuses busy bodies, refreshes tag metadata and scrolls
 * the caret into view.
 */
#include "mox_session/session_input.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "mox_session/session_input_internal.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Session_input {

namespace detail {

// The result points at st.win, so it must not outlive the session state.
Session_layout::Measure measure_of(const SessionState& st) { return {st.ops, &st.win}; }

std::optional<Viewer_id> focused_panel(const Session_state::Active_buffer& a) {
  return a.pane ? std::optional(a.pane->first) : std::nullopt;
}

Pane* pane_of(SessionState& st, Viewer_id v) {
  auto it = st.panes.find(v);
  return it == st.panes.end() ? nullptr : &it->second;
}

bool is_body_region(const TextRegion& r) { return std::holds_alternative<Body>(r.owner); }

// Null for a tag, for no region, and for a body whose pane is gone or has no shared-memory
// channel.
Pane* app_pane_of(SessionState& st, const TextRegion* r) {
  if (!r || !is_body_region(*r)) return nullptr;
  Pane* p = pane_of(st, std::get<Body>(r->owner).id);
  return p && p->shm ? p : nullptr;
}

void pan(SessionState& st, double dx) { Session_state::step_ws(st, Layout::Action::Pan_camera{dx}); }

// Views are held by address; the table drops those of a closed panel.
bool view_alive(const SessionState& st, const Session_d2::D2View* v) {
  // The pointer is only compared, never dereferenced, so one whose view has already been dropped
  // can still be passed in.
  if (!v) return false;
  for (const auto& [k, view] : st.d2_views)
    if (&view == v) return true;
  return false;
}

void reset_sweep(SessionState& st) {
  st.sweep.reset();
  st.sweep_region.reset();
}

int byte_pos(SessionState& st, const Env& in, const TextRegion& r, int x, int y) {
  return Session_layout::pixel_to_byte_pos(measure_of(st), in.fs, r, x, y);
}

// Records where the word begins, so that Ctrl+Enter can later find the completed command. With tag
// "notes.md | " and word "Open " the new text has 16 bytes and the word starts at 11. Asking again
// while the tag already ends in the word renews the record but leaves the text alone.
void set_prompt(SessionState& st, const KeyFocus& owner, TextBuffer& tag, std::string_view word) {
  std::string next = prompt_text(kt::to_string(tag), word);
  st.prompt = SessionState::Prompt{owner, std::int64_t(next.size() - word.size()), std::string(word)};
  if (next == kt::to_string(tag)) return;
  const auto len = std::int64_t(next.size());
  kt::set_string(tag, std::move(next), kt::dirty(tag), false, len);
}

void focus_body(SessionState& st, Viewer_id v) {
  Session_state::focus_viewer(st, v);
  st.key_focus = BodyOf{v};
}

}  // namespace detail

using namespace detail;

// Lets button 1 stand in for the others: Alt makes it 2, Ctrl makes it 3. Alt is tested first, so
// with both held (mods 3) the result is 2.
int effective_button(int button, int mods) {
  if (button != 1) return button;
  if (mods & mod_alt) return 2;
  if (mods & mod_ctrl) return 3;
  return 1;
}

// Keys with an ASCII control code use it; the rest start at 256, above anything a single character
// byte can give, so the two never collide on the channel.
int special_key_code(SpecialKey key) {
  switch (key) {
    case SpecialKey::Left: return 256;
    case SpecialKey::Right: return 257;
    case SpecialKey::Up: return 258;
    case SpecialKey::Down: return 259;
    case SpecialKey::Backspace: return 8;
    case SpecialKey::Enter: return 13;
    case SpecialKey::Esc: return 27;
    case SpecialKey::Tab: return 9;
    case SpecialKey::Home: return 260;
    case SpecialKey::End: return 261;
    case SpecialKey::PgUp: return 262;
    case SpecialKey::PgDn: return 263;
    case SpecialKey::Delete: return 127;
    case SpecialKey::F1: return 264;
  }
  return 0;
}

// The handlers send kind 1 for a key press and 2 for a release. The result of the push is dropped,
// so callers do not learn whether the event was taken.
void push_shm(Mox_native_core::Shm_chan::Chan& ch, int kind, int code, int x, int y, int dx, int dy, int buttons,
              int mods) {
  (void)Mox_native_core::Shm_chan::push_input(ch, {kind, code, x, y, dx, dy, buttons, mods});
}

// Empty when a tag has the focus, even the tag of an app's panel, so typing there edits the tag.
// The pointer leads into the pane and must not be kept past its closing.
std::optional<Mox_native_core::Shm_chan::Chan*> focused_shm_chan(SessionState& st) {
  auto* b = std::get_if<BodyOf>(&st.key_focus);
  if (!b) return std::nullopt;
  Pane* p = pane_of(st, b->id);
  if (!p || !p->shm) return std::nullopt;
  return &*p->shm;
}

// Compares addresses: the region's buffer must be the very tag or body that its owner has now, and
// an owner no longer in the table fails.
bool region_alive(const SessionState& st, const TextRegion& r) {
  const TextBuffer* b = r.buffer.get();
  if (!b) return false;
  if (std::holds_alternative<Session_state::RootTag>(r.owner)) return b == &st.root_tag;
  if (auto* t = std::get_if<Session_state::TagOf>(&r.owner)) {
    auto it = st.panes.find(t->id);
    return it != st.panes.end() && b == &it->second.tag;
  }
  auto it = st.panes.find(std::get<Body>(r.owner).id);
  return it != st.panes.end() && b == &it->second.body;
}

// Walks backwards because later regions are drawn over earlier ones. If the topmost hit is stale
// the answer is null; the search does not fall through to whatever lies beneath.
const TextRegion* find_region(const SessionState& st, int x, int y) {
  const auto& regions = st.frame.text_regions;
  for (auto it = regions.rbegin(); it != regions.rend(); ++it)
    if (Session_render::inside(x, y, it->x, it->y, it->w, it->h)) return region_alive(st, *it) ? &*it : nullptr;
  return nullptr;
}

bool dismiss_open_overlay(SessionState& st) {
  if (!st.frame.open_dropdown_panel) return false;
  auto v = *st.frame.open_dropdown_panel;
  // Cleared before the command runs, with the id copied out first, so the overlay counts as closed
  // from here on and a second call returns false.
  st.frame.open_dropdown_panel.reset();
  execute_cmd(st, v, "@ui:dd-close", std::nullopt);
  return true;
}

// A horizontal movement wins over a vertical one, and a plain wheel pans sideways too: dx 0 and dy
// 3 pan by 5.4.
void pan_by_wheel(SessionState& st, int dx, int dy) { pan(st, double(dx != 0 ? dx : dy) * 1.8); }

void move_active_panel(SessionState& st, std::optional<Viewer_id> panel, Layout::Direction dir) {
  auto v = panel ? panel : mox_workspace::Layout::focused_viewer(st.ws);
  if (!v) return;
  if (Session_state::step_ws_ok(st, Layout::Action::Move_viewer{*v, dir})) st.status = "moved panel";
}

// Adds the word at most once at the end, and separates it by two spaces unless the text already
// ends in one: "a" with "Look " gives "a  Look ".
std::string prompt_text(std::string_view t, std::string_view w) {
  if (t.ends_with(w)) return std::string(t);
  if (t.ends_with(' ')) return std::string(t) + std::string(w);
  return std::string(t) + "  " + std::string(w);
}

// A busy body refuses the edit, but its tag can still be changed. After a tag edit the slot's
// metadata is synced, because it depends on the tag's text.
void edit_focused_buf(SessionState& st, const FontScale& fs, TextBuffer* buffer,
                      std::optional<std::pair<Viewer_id, Pane*>> pane, bool is_tag,
                      const std::function<void(TextBuffer&)>& edit) {
  if (!buffer) return;
  if (!is_tag && Session_state::is_focus_body_busy(st)) return;
  edit(*buffer);
  if (is_tag && pane) Session_state::sync_slot_metadata(st, pane->first, *pane->second);
  ensure_focus_caret_visible(st, fs);
}

void ensure_focus_caret_visible(SessionState& st, const FontScale& fs) {
  for (const auto& r : st.frame.text_regions)
    if (r.owner == st.key_focus && region_alive(st, r)) {
      // Copied so that the call does not rely on the entry in the frame's list staying in place.
      const TextRegion copy = r;
      return ensure_region_caret_visible(st, fs, copy);
    }
}

// Scrolls vertically by whole lines first, then sideways by pixels through the region's hscroll.
// Bodies drawn by an app have no sideways step, and wrapped ones step their scroll line instead.
void ensure_region_caret_visible(SessionState& st, const FontScale& fs, const TextRegion& r) {
  if (!r.buffer || !region_alive(st, r)) return;
  TextBuffer& b = *r.buffer;
  const std::int64_t c = kt::caret(b);
  const bool tag = Session_layout::region_is_tag(r);
  Pane* p = nullptr;
  if (!tag) p = pane_of(st, std::get<Body>(r.owner).id);
  int lh = fs.mono_line_px;
  if (!tag && p && p->mode == Panel_ipc::PanelMode::Prose) lh = fs.prose_line_px;
  // Both maxima matter: the inner one prevents a division by zero, the outer one keeps at least
  // one row. A height of 200 with 18-pixel lines gives 11 rows.
  const int v = std::max(1, r.h / std::max(1, lh));
  kt::ensure_caret_visible(b, v);
  const std::string& text = kt::to_string(b);
  // Only the caret's own line, found around the caret: splitting the whole text would copy every
  // line of a long body on every keystroke.
  std::optional<ws::Line> line;
  if (c >= 0 && c <= std::int64_t(text.size())) {
    const auto at = std::size_t(c);
    // The search starts one byte before the caret, so a newline right at the caret ends this line
    // instead of starting it; at 0 there is nothing before, and at - 1 would wrap around. In
    // "ab\ncd" with the caret at 2, the line is "ab".
    const auto nl_before = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    const std::size_t start = nl_before == std::string::npos ? 0 : nl_before + 1;
    const std::size_t stop = std::min(text.find('\n', at), text.size());
    line = ws::Line{0, std::int64_t(start), std::int64_t(stop), text.substr(start, stop - start)};
  }
  if (!line || !r.hscroll) return;
  int cx = 0, a = 0, lm = 0, rm = 0;
  if (tag) {
    cx = Session_layout::visual_col_of_line_slice(line->text, int(c - line->start)) * fs.mono_cell_px;
    a = std::max(24, r.w - (r.text_x - r.x) - 20);
    lm = 8, rm = 16;
  } else {
    if (!p || p->shm) return;
    if (p->wrap) {
      *r.hscroll = 0;
      // Step the scroll line until a laid-out row holds the caret.
      const int steps = std::clamp(v, 1, 12);
      // The layout depends on the scroll line, so it is computed anew in each pass. A caret line
      // below the top advances the scroll by one, one above it is jumped to, and an equal one ends
      // the loop; at most 12 passes run.
      for (int i = 0; i < steps; ++i) {
        auto lay = Session_layout::compute_body_layout(measure_of(st), fs, st.d2_views,
                                                       std::get<Body>(r.owner).id, *p, r.x, r.y, r.w, r.h);
        // On a row that continues, a caret at its stop belongs to the next row; on the last row of
        // a line it still belongs here.
        for (const auto& row : lay.lines)
          if (row.start <= c && (row.more ? c < row.stop : c <= row.stop)) return;
        const auto L = kt::pos_to_line_col(text, c).first;
        const auto s = kt::scroll_line(b);
        if (L > s) kt::set_scroll_line(b, s + 1);
        else {
          if (L < s) kt::set_scroll_line(b, L);
          return;
        }
      }
      return;
    }
    Session_layout::LineKind k = Session_layout::kind::Mono_line{false};
    if (r.lines)
      for (const auto& row : *r.lines)
        if (row.start == line->start) {
          k = row.kind;
          break;
        }
    cx = Session_layout::x_of_byte_line(measure_of(st), fs, k, line->text, int(c - line->start));
    a = std::max(40, r.w - 36);
    lm = 12, rm = 20;
  }
  int& h = *r.hscroll;
  // Moves only when the caret nears an edge. With a 400, h 0 and cx 500 in a body, 500 exceeds
  // 392, so h becomes 120 and the caret sits at 380. Going back to cx 100, which is below 124,
  // sets h to 88.
  if (cx < h + 4) h = std::max(0, cx - lm);
  else if (cx > h + a - 8) h = cx - a + rm;
}

void drain_events(SessionState& st, int width, int height, const FontScale& fs, double zoom) {
  const Env in{fs, width, height, zoom};
  if (!st.ops || !st.ops->poll_event) return;
  while (auto ev = st.ops->poll_event(st.win)) {
    st.needs_redraw = true;
    // Closing the window is the Quit word: unsaved panels and running jobs are warned of first.
    if (std::holds_alternative<Mox_native::Quit>(*ev)) {
      // The command may leave the session running, in which case the remaining events are still
      // handled; once it has stopped they are left in the queue.
      execute_cmd(st, std::nullopt, "Quit", std::nullopt);
      if (!st.running) return;
      continue;
    }
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Mox_native::Resize>) {
            Session_state::step_ws(st, Layout::Action::Resize_viewport{double(e.w), double(Session_state::strip_h_of(e.h))});
          } else if constexpr (std::is_same_v<T, Mox_native::Drop_file>) {
            // A return in the visitor ends only this event; the pump goes on with the next.
            if (e.path.empty()) return;
            std::optional<Viewer_id> target;
            // The region under the drop decides, and the focused panel is used only when there is
            // none. A drop on the root tag therefore does not fall back to the focused panel.
            if (const TextRegion* r = find_region(st, e.x, e.y)) target = Session_layout::region_pane(*r);
            else target = focused_panel(Session_state::active_buffer_of_focus(st));
            Pane* p = target ? pane_of(st, *target) : nullptr;
            if (p && p->kind.kind == Mox_node_srv::Badge_kind::Ai_agent) st.exec_hook(target, "AgentAttachFile " + e.path, Panel_ipc::WordOrigin::User);
            else execute_cmd(st, p ? target : std::nullopt, "Open " + e.path, std::nullopt);
          } else if constexpr (std::is_same_v<T, Mox_native::Text_input>) {
            // Text is ignored while an app has the focus, since it already gets the same keys as
            // key events.
            if (e.text.empty() || !kt::is_valid_utf8(e.text) || focused_shm_chan(st)) return;
            auto a = Session_state::active_buffer_of_focus(st);
            edit_focused_buf(st, fs, a.buffer, a.pane, a.is_tag, [&](TextBuffer& b) { kt::insert_text(b, e.text); });
          } else if constexpr (std::is_same_v<T, Mox_native::Key_special>) {
            on_special(st, in, e);
          } else if constexpr (std::is_same_v<T, Mox_native::Key_char>) {
            on_char(st, in, e);
          } else if constexpr (std::is_same_v<T, Mox_native::Key_up_special>) {
            if (auto ch = focused_shm_chan(st)) push_shm(**ch, 2, special_key_code(e.key));
          } else if constexpr (std::is_same_v<T, Mox_native::Key_up_char>) {
            if (auto ch = focused_shm_chan(st)) {
              char c = e.ch >= 'A' && e.ch <= 'Z' ? char(e.ch - 'A' + 'a') : e.ch;
              push_shm(**ch, 2, static_cast<unsigned char>(c));
            }
          } else if constexpr (std::is_same_v<T, Mox_native::Mouse_down>) {
            on_mouse_down(st, in, e);
          } else if constexpr (std::is_same_v<T, Mox_native::Mouse_up>) {
            on_mouse_up(st, in, e);
          } else if constexpr (std::is_same_v<T, Mox_native::Mouse_move>) {
            on_mouse_move(st, in, e);
          } else if constexpr (std::is_same_v<T, Mox_native::Scroll>) {
            on_wheel(st, in, e);
          }
        },
        *ev);
  }
}

}  // namespace Session_input
