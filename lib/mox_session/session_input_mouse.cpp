// The mouse: sweeps and chords in text, clicks on boxes, drags of panels, dividers, scrollbar thumbs
// and D2 diagrams, and the wheel.
#include <algorithm>
#include <cmath>
#include <format>

#include "mox_session/session_input_internal.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Session_input::detail {

namespace {

// Both limits are inclusive, and the time limit counts frames of frame_no, so its real length
// follows the frame rate.
constexpr int double_click_frames = 22;
constexpr int double_click_px = 6;
// In pixels on either axis: a press that wanders 4 px each way is still a click, 5 px on one axis
// makes it a drag.
constexpr int box_drag_threshold = 5;
constexpr int d2_min_height = Session_d2::min_view_height, d2_max_height = Session_d2::max_view_height;

// Counts a button-1 press towards a double or triple click.
void count_click(SessionState& st, int x, int y) {
  // A press at frame 100 and another at 122 in the same place count 2; at 123 the count starts
  // over at 1. Callers that act on a double click set the count to 0, so a quick further press
  // counts as 1 and not as a triple.
  if (st.frame_no - st.last_click_frame <= double_click_frames && std::abs(x - st.last_click_x) <= double_click_px &&
      std::abs(y - st.last_click_y) <= double_click_px)
    ++st.click_count;
  else
    st.click_count = 1;
  // Time and place are kept from the latest press, so the next one is compared with this press and
  // not with the first of the series.
  st.last_click_frame = st.frame_no;
  st.last_click_x = x;
  st.last_click_y = y;
}

// Runs when a further button goes down during a sweep. The sweep object decides whether that makes
// a cut or a paste, and this function carries it out on the region where the sweep began, even if
// the pointer has left it.
void chord_press(SessionState& st, const Env& in, const TextRegion& r, int x, int y, int b) {
  Pane* p = nullptr;
  if (auto v = Session_layout::region_pane(r)) p = pane_of(st, *v);
  const bool body = is_body_region(r);
  const bool busy = body && p && Session_state::reject_if_busy_body(st, *p);
  TextBuffer& buf = *r.buffer;
  // The sweep hears of the press before the busy tests below, so a refused edit does not hide a
  // button from it.
  const auto res = st.sweep.on_mouse_down(buf, byte_pos(st, in, r, x, y), b, 1);
  if (res == ws::ChordResult::Cut_chord) {
    if (busy) return;
    if (auto cut = kt::cut_selection(buf)) {
      Session_state::set_snarf(st, *cut);
      st.status = std::format("chord 1-2 Cut \u2192 {} bytes", cut->size());
    }
  } else if (res == ws::ChordResult::Paste_chord) {
    // Stands before the busy test, so an attachment for the agent is handed over even while the
    // body refuses edits.
    if (body && p && Session_state::clipboard_is_agent_attachment(st, *p)) {
      st.exec_hook(Session_layout::region_pane(r), "AgentPasteClipboard", Panel_ipc::WordOrigin::User);
      return;
    }
    if (busy) return;
    std::string t = Session_state::get_snarf(st);
    if (t.empty()) return;
    // The start is read before the insert changes the selection. With lo at 10 and 5 pasted bytes,
    // 10 to 15 ends up selected, ready for another chord.
    const auto lo = kt::selection_range(buf).first;
    kt::insert_text(buf, t);
    kt::set_selection(buf, lo, lo + std::int64_t(t.size()));
    st.status = std::format("chord 1-3 Paste \u2192 {} bytes", t.size());
  }
}

// A scrollbar of the last frame whose panel still holds the same body.
const Session_render::ScrollbarRec* find_scrollbar(SessionState& st, int x, int y) {
  const auto* sb = Session_render::scrollbar_at(st.frame.scrollbars, x, y);
  if (!sb) return nullptr;
  Pane* p = pane_of(st, sb->id);
  return p && sb->body.get() == &p->body ? sb : nullptr;
}

// Rectangles come from the last drawn frame, so the view may have gone since. The scene is
// required too, because on_wheel dereferences it to zoom.
const Session_render::D2Viewport* find_d2_viewport(const SessionState& st, int x, int y) {
  const auto* vp = Session_render::d2_viewport_at(st.frame.d2_viewports, x, y);
  return vp && view_alive(st, vp->view.get()) && vp->scene ? vp : nullptr;
}

const Session_render::D2Resizer* find_d2_resizer(const SessionState& st, int x, int y) {
  const auto* g = Session_render::d2_resizer_at(st.frame.d2_resizers, x, y);
  return g && view_alive(st, g->view.get()) ? g : nullptr;
}

// Turns the zone number of a drop preview into a layout zone; any number outside 0 to 3 means a
// swap.
Layout::DropZone drop_zone_of(int zone) {
  switch (zone) {
    case 0: return Layout::DropZone::Before;
    case 1: return Layout::DropZone::After;
    case 2: return Layout::DropZone::Above;
    case 3: return Layout::DropZone::Below;
    default: return Layout::DropZone::Swap;
  }
}

}  // namespace

// Tries the targets in order of priority and stops at the first that takes the press: a chord in a
// running sweep, overlay boxes, dividers, click boxes, an open overlay to close, D2 handles and
// diagrams, scrollbars, then text. Moving a test changes which of two overlapping targets wins.
void on_mouse_down(SessionState& st, const Env& in, const Mox_native::Mouse_down& e) {
  st.body_button_down = e.buttons;
  const int b = effective_button(e.button, e.mods);
  // Button n owns bit n-1. For button 3 that is 4, so with buttons at 5 the rest is 1: button 1 is
  // still held and the press is a chord.
  const int own_bit = 1 << (e.button - 1);
  if (st.sweep_region && !region_alive(st, *st.sweep_region)) reset_sweep(st);
  if (st.sweep_region && (e.buttons & ~own_bit) != 0) {
    // A copy, because the chord may run a hook that changes the session while the region is still
    // in use.
    TextRegion r = *st.sweep_region;
    return chord_press(st, in, r, e.x, e.y, b);
  }
  if (auto* ob = Session_render::click_box_at(st.frame.overlay_click_boxes, e.x, e.y)) {
    reset_sweep(st);
    // Copied out of the frame before the call, so the running action does not depend on its box
    // staying where it is.
    auto action = ob->action;
    if (action) action(b);
    return;
  }
  if (e.button == 1 && e.mods == 0) {
    if (auto* d = Session_render::divider_at(st.frame.dividers, e.x, e.y)) {
      // The drag state is built by value before the overlay is dismissed, since d points into the
      // frame. A row split gets upper_h twice: once as the start height and once as the last
      // height sent, so the first move yields a delta from the true start.
      auto start = std::visit(
          [&](const auto& v) -> Session_state::DragState {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Session_render::Column_divider>)
              return drag::Column_width{v.id, e.x, v.strip_w};
            else
              return drag::Row_split{v.upper, v.lower, e.y, v.upper_h, v.both_h, v.upper_h};
          },
          *d);
      dismiss_open_overlay(st);
      reset_sweep(st);
      st.panel_drag = std::move(start);
      return;
    }
  }
  if (auto* box = Session_render::click_box_at(st.frame.click_boxes, e.x, e.y)) {
    // Taken before anything is dismissed, as box points into the frame.
    auto ref = box->viewer_ref;
    auto action = box->action;
    // A box inside the open dropdown's own body leaves the dropdown open; a box elsewhere closes
    // it and still gets its click.
    if (st.frame.open_dropdown_panel) {
      const TextRegion* under = find_region(st, e.x, e.y);
      if (!under || under->owner != Session_render::RegionOwner{Body{*st.frame.open_dropdown_panel}})
        dismiss_open_overlay(st);
    }
    reset_sweep(st);
    // A box that stands for a viewer can be dragged, so its action waits in the drag state until
    // end_drag knows whether the pointer moved. Other boxes act on the press.
    if (ref && e.button == 1 && e.mods == 0)
      st.panel_drag = drag::Box_drag{ref->id, ref->title, e.x, e.y, e.x, e.y, false, std::move(action), b};
    else if (action)
      action(b);
    return;
  }
  // A press that closes an overlay is used up by that and does not reach what lies beneath.
  if (dismiss_open_overlay(st)) return reset_sweep(st);
  if (e.button == 1 && e.mods == 0) {
    if (auto* g = find_d2_resizer(st, e.x, e.y)) {
      // Holds the panel, view and start height by value, so g is not needed after the focus
      // changes.
      auto start = drag::D2_height{g->panel, g->view, e.y, g->view->view_height};
      reset_sweep(st);
      focus_body(st, start.panel);
      st.panel_drag = std::move(start);
      return;
    }
  }
  if (b == 1) {
    if (auto* vp = find_d2_viewport(st, e.x, e.y)) {
      auto view = vp->view;
      reset_sweep(st);
      focus_body(st, vp->panel);
      count_click(st, e.x, e.y);
      if (st.click_count >= 2) {
        // Zeroed so that a third quick press starts a pan instead of resetting the view again.
        st.click_count = 0;
        Session_d2::reset_view(*view);
        st.status = "D2 diagram reset to Fit";
      } else {
        st.panel_drag = drag::D2_pan{view, e.x, e.y, view->pan_x, view->pan_y};
      }
      return;
    }
  }
  if (auto* sb = find_scrollbar(st, e.x, e.y)) {
    // Copied because focus_body runs before the record is used; the pane is then looked up afresh
    // for the same reason.
    const Session_render::ScrollbarRec bar = *sb;
    reset_sweep(st);
    focus_body(st, bar.id);
    Pane* p = pane_of(st, bar.id);
    if (!p) return;
    // A panel drawn by an app has no text to scroll here, so the press is sent as the same event 8
    // that on_wheel sends, five steps back for button 1 and five forward otherwise.
    if (p->shm) return push_shm(*p->shm, 8, 0, 0, 0, 0, b == 1 ? -5 : 5, e.buttons, e.mods);
    TextBuffer& body = p->body;
    const int track_top = bar.y, track_h = bar.h;
    const int rel = std::max(0, e.y - track_top);
    const bool on_thumb = e.y >= bar.thumb_y && e.y <= bar.thumb_y + bar.thumb_h - 1;
    if (b == 1 && on_thumb) {
      // Keeps the distance from the thumb's top to the pointer, so the thumb does not jump when
      // the drag starts.
      st.panel_drag = drag::Scroll_thumb{bar.id, bar.body, track_top, track_h, bar.thumb_h, e.y - bar.thumb_y};
    } else if (b == 2) {
      kt::set_scroll_line(body, std::int64_t(rel) * kt::line_count(body) / std::max(1, track_h));
      st.panel_drag = drag::Scroll_thumb{bar.id, bar.body, track_top, track_h, bar.thumb_h, bar.thumb_h / 2};
    } else {
      // The step grows with the distance from the top of the track: 50 px down a 100 px track with
      // 40 visible lines moves 20 lines, and at least one line is moved. Button 1 goes back, other
      // buttons forward.
      const std::int64_t n = std::max<std::int64_t>(
          1, std::int64_t(std::max(1, rel)) * std::max(1, bar.visible_lines) / std::max(1, track_h));
      kt::set_scroll_line(body, kt::scroll_line(body) + (b == 1 ? -n : n));
    }
    return;
  }
  const TextRegion* hit = find_region(st, e.x, e.y);
  if (!hit) return reset_sweep(st);
  const TextRegion r = *hit;
  auto panel = Session_layout::region_pane(r);
  // The app gets the press in its own coordinates, 4 px in from the region's corner, and no sweep
  // is started over it.
  if (Pane* app = app_pane_of(st, &r)) {
    st.key_focus = r.owner;
    Session_state::focus_viewer(st, *panel);
    return push_shm(*app->shm, 3, e.button, e.x - r.x - 4, e.y - r.y - 4, 0, 0, e.buttons, e.mods);
  }
  // Only button 1 takes the key focus and counts clicks; other buttons just focus the panel.
  if (b == 1) {
    st.key_focus = r.owner;
    if (panel) Session_state::focus_viewer(st, *panel);
    count_click(st, e.x, e.y);
  } else if (panel) {
    Session_state::focus_viewer(st, *panel);
  }
  const int pos = byte_pos(st, in, r, e.x, e.y);
  Pane* p = panel ? pane_of(st, *panel) : nullptr;
  // A double click in a directory listing toggles the entry at that byte instead of selecting a
  // word, for example with "@tree_toggle:120". It returns before a sweep is stored, so the release
  // does nothing more.
  if (b == 1 && st.click_count == 2 && is_body_region(r) && p && p->mode == Panel_ipc::PanelMode::Dir) {
    st.click_count = 0;
    reset_sweep(st);
    kt::set_selection(*r.buffer, pos, pos);
    return Session_commands::dispatch_plumb(st, panel, r.buffer.get(), std::format("@tree_toggle:{}", pos));
  }
  // Stored by value; moves and releases work on this region until the last button is up, wherever
  // the pointer goes.
  st.sweep_region = r;
  st.sweep.on_mouse_down(*r.buffer, pos, b, st.click_count);
}

namespace {

// Settles a drag by its kind. Thumb drags and diagram pans have no branch, because move_drag has
// already applied them and they report nothing.
void end_drag(SessionState& st, Session_state::DragState d, int x, int y) {
  if (auto* bd = std::get_if<drag::Box_drag>(&d)) {
    if (bd->moved) {
      // The target is worked out again at the release point. With no target, or a layout step that
      // is refused, the panel stays and the status is left alone.
      auto prev = Session_render::compute_drop_preview(st.frame.visible_panels, bd->panel, x, y);
      if (prev && Session_state::step_ws_ok(st, Layout::Action::Drop_viewer{bd->panel, prev->target,
                                                                              drop_zone_of(prev->zone)})) {
        focus_body(st, bd->panel);
        st.status = std::format("arranged {} \u2192 {}", bd->label, prev->label);
      }
    } else if (bd->on_click) {
      // The delayed click of a box, run with the button stored at the press and not the one
      // released.
      bd->on_click(bd->button);
    }
  } else if (std::holds_alternative<drag::Column_width>(d)) {
    st.status = "resized column width";
  } else if (std::holds_alternative<drag::Row_split>(d)) {
    st.status = "resized row split";
  } else if (auto* dh = std::get_if<drag::D2_height>(&d)) {
    st.status = std::format("D2 diagram height \u2192 {}px",
                            view_alive(st, dh->view.get()) ? dh->view->view_height : dh->start_h);
  }
}

}  // namespace

// A drag takes the release for itself. Otherwise an app under the pointer is told, and then the
// running sweep ends and may execute or look up a word.
void on_mouse_up(SessionState& st, const Env& in, const Mox_native::Mouse_up& e) {
  st.body_button_down = e.buttons;
  const int b = effective_button(e.button, e.mods);
  if (st.panel_drag) {
    Session_state::DragState d = std::move(*st.panel_drag);
    // Cleared before end_drag, so that a click action which starts something new does not have it
    // wiped afterwards.
    st.panel_drag.reset();
    return end_drag(st, std::move(d), e.x, e.y);
  }
  const TextRegion* under = find_region(st, e.x, e.y);
  if (Pane* app = app_pane_of(st, under))
    push_shm(*app->shm, 4, e.button, e.x - under->x - 4, e.y - under->y - 4, 0, 0, e.buttons, e.mods);
  if (st.sweep_region && !region_alive(st, *st.sweep_region)) reset_sweep(st);
  if (!st.sweep_region) return;
  const TextRegion r = *st.sweep_region;
  const auto f = st.sweep.on_mouse_up(byte_pos(st, in, r, e.x, e.y), b, unsigned(e.buttons));
  // While another button is still held the region stays, so a chord can go on in it. It is dropped
  // before any command runs, which then works from the copy r.
  if (e.buttons == 0) st.sweep_region.reset();
  auto panel = Session_layout::region_pane(r);
  TextBuffer* buf = r.buffer.get();
  if (auto* ex = std::get_if<ws::SweepResult::Exec_sweep>(&f)) {
    // A sweep made backwards has from after to, so the ends are put in order first.
    const auto lo = std::min(ex->from, ex->to), hi = std::max(ex->from, ex->to);
    std::string word = kt::extract_span_or_token(*buf, lo, hi, kt::Token_mode::Command);
    std::optional<std::string> arg;
    // A 2-1 chord passes the selection as the argument.
    if (ex->with_arg) arg = kt::selected_text(*buf);
    execute_cmd(st, panel, word, arg ? std::optional<std::string_view>(*arg) : std::nullopt);
  } else if (auto* lk = std::get_if<ws::SweepResult::Look_sweep>(&f)) {
    // These keep the direction of the sweep: lo may be greater than hi, which is why the selection
    // below orders them again.
    const auto lo = lk->from, hi = lk->to;
    Pane* p = panel ? pane_of(st, *panel) : nullptr;
    if (lo == hi && is_body_region(r) && p && p->mode == Panel_ipc::PanelMode::Dir) {
      kt::set_selection(*buf, lo, lo);
      return Session_commands::dispatch_plumb(st, panel, buf, std::format("@tree_toggle:{}", lo));
    }
    std::string token = kt::extract_span_or_token(*buf, lo, hi, kt::Token_mode::Plumb);
    // An address such as ":12" in a body gets selected before it is dispatched. A sweep selects
    // just what was swept; a plain click selects the word unless it fell inside an existing
    // selection, which is kept.
    if (is_body_region(r) && token.starts_with(':')) {
      if (lo != hi) {
        kt::set_selection(*buf, std::min(lo, hi), std::max(lo, hi));
      } else {
        auto [slo, shi] = kt::selection_range(*buf);
        if (!(slo < shi && slo <= lo && lo <= shi)) kt::select_word_or_delim_at(*buf, lo);
      }
    }
    Session_commands::dispatch_plumb(st, panel, buf, token);
  }
}

namespace {

// Positions are worked out from the start of the drag rather than from the previous move, so
// rounding does not add up and a snapped edge comes free when the pointer moves on.
void move_drag(SessionState& st, const Env& in, Session_state::DragState& drag_state, const Mox_native::Mouse_move& e) {
  // Pointer distance is divided by z: at zoom 0.5, 100 px become 200 layout units. The floor of
  // 0.25 avoids a division by zero or huge jumps, and a NaN zoom counts as 0.25.
  const double z = std::isnan(in.zoom) ? 0.25 : std::max(0.25, in.zoom);
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, drag::Box_drag>) {
          d.cur_x = e.x, d.cur_y = e.y;
          // Once set, moved stays set, so returning to the start point does not turn the drag back
          // into a click.
          if (std::abs(e.x - d.start_x) >= box_drag_threshold || std::abs(e.y - d.start_y) >= box_drag_threshold)
            d.moved = true;
        } else if constexpr (std::is_same_v<T, drag::Column_width>) {
          double w = d.start_width + (e.x - d.start_x) / z;
          // In a 1212 px window at zoom 1, m is 1200 and the width snaps at 400, 600, 800 and
          // 1200. A width of 392 lies within 10 of the first and becomes 400.
          const double m = std::max(240.0, in.win_w - 12.0) / z;
          for (double snap : {m / 3, m / 2, 2 * m / 3, m})
            if (std::abs(w - snap) <= 10.0) {
              w = snap;
              break;
            }
          Session_state::step_ws(st, Layout::Action::Set_width{d.column, w});
        } else if constexpr (std::is_same_v<T, drag::Row_split>) {
          double s = d.start_split + (e.y - d.start_y) / z;
          // With a total of 600 the split snaps at 200, 300 and 400, so 293 becomes 300.
          const double t = std::max(d.total, 120.0);
          for (double snap : {t / 3, t / 2, 2 * t / 3})
            if (std::abs(s - snap) <= 9.0) {
              s = snap;
              break;
            }
          // Resize_split takes a change, not a height, so the last height sent is remembered.
          // Movements under 0.5 are not sent and leave last as it is, so they count towards the
          // next delta.
          const double delta = s - d.last;
          if (std::abs(delta) >= 0.5) {
            d.last = s;
            Session_state::step_ws(st, Layout::Action::Resize_split{d.upper, d.lower, delta});
          }
        } else if constexpr (std::is_same_v<T, drag::Scroll_thumb>) {
          Pane* owner = pane_of(st, d.panel);
          if (!owner || d.body.get() != &owner->body) return;
          const std::int64_t n = std::max<std::int64_t>(1, kt::line_count(owner->body));
          const int track = std::max(1, d.track_h - d.thumb_h);
          const int p = std::clamp(e.y - d.track_top - d.grab, 0, track);
          kt::set_scroll_line(owner->body, p * n / track);
        } else if constexpr (std::is_same_v<T, drag::D2_pan>) {
          if (!view_alive(st, d.view.get())) return;
          d.view->pan_x = d.pan_x + (e.x - d.start_x);
          d.view->pan_y = d.pan_y + (e.y - d.start_y);
        } else if constexpr (std::is_same_v<T, drag::D2_height>) {
          if (!view_alive(st, d.view.get())) return;
          const int h = std::clamp(d.start_h + (e.y - d.start_y), d2_min_height, d2_max_height);
          if (h != d.view->view_height) {
            d.view->view_height = h;
            // The revision goes up only when the clamped height differs, so dragging on past a
            // limit causes no further change.
            if (Pane* p = pane_of(st, d.panel)) ++p->outputs_rev;
          }
        }
      },
      drag_state);
}

}  // namespace

void on_mouse_move(SessionState& st, const Env& in, const Mox_native::Mouse_move& e) {
  st.mouse_x = e.x;
  st.mouse_y = e.y;
  st.body_button_down = e.buttons;
  if (st.panel_drag) {
    // No button down means the release was not seen here. The drag is forgotten without end_drag,
    // so nothing is dropped and no delayed click fires.
    if (e.buttons == 0) return st.panel_drag.reset();
    return move_drag(st, in, *st.panel_drag, e);
  }
  const TextRegion* under = find_region(st, e.x, e.y);
  if (Pane* app = app_pane_of(st, under))
    push_shm(*app->shm, 5, 0, e.x - under->x - 4, e.y - under->y - 4, 0, 0, e.buttons, e.mods);
  if (st.sweep_region && !region_alive(st, *st.sweep_region)) reset_sweep(st);
  if (!st.sweep_region) return;
  const TextRegion r = *st.sweep_region;
  st.sweep.on_mouse_move(*r.buffer, byte_pos(st, in, r, e.x, e.y), unsigned(e.buttons));
  if (e.buttons & 1) {
    // Near the left or right edge the region is scrolled so the caret stays in sight; near the top
    // or bottom of a body another frame is asked for. Tags are left out of the second test.
    if (e.x < r.x + 12 || e.x > r.x + r.w - 16) ensure_region_caret_visible(st, in.fs, r);
    if (!Session_layout::region_is_tag(r) && (e.y < r.y + 8 || e.y > r.y + r.h - 8)) st.needs_redraw = true;
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

// A negative dy is the wheel turned up. The diagram under the pointer comes first, then font size,
// then panning of the workspace, then the tag, app or body beneath.
void on_wheel(SessionState& st, const Env& in, const Mox_native::Scroll& e) {
  const bool ctrl = e.mods & mod_ctrl, alt = e.mods & mod_alt, shift = e.mods & mod_shift;
  if (auto* vp = find_d2_viewport(st, e.x, e.y)) {
    if (e.dy != 0 && (ctrl || vp->in_popout)) {
      // Zooms about the pointer. The factors nearly cancel, 1.15 times 0.87 being about 1.0005. A
      // diagram in the text needs ctrl, so a plain wheel over it goes on to scroll the body.
      Session_d2::zoom_at(vp->x, vp->y, vp->w, vp->h, e.x, e.y, e.dy < 0 ? 1.15 : 0.87, *vp->view, *vp->scene);
      return;
    }
    if (vp->in_popout && e.dx != 0) {
      vp->view->pan_x -= 24.0 * e.dx;
      return;
    }
  }
  if (ctrl && e.dy != 0) return Session_commands::apply_font_command(st, e.dy < 0 ? "+" : "-");
  if (alt || e.y >= in.win_h - Session_state::status_bar_h) return pan_by_wheel(st, e.dx, e.dy);
  const TextRegion* r = find_region(st, e.x, e.y);
  if (!r) return pan_by_wheel(st, e.dx, e.dy);
  const int cw = in.fs.mono_cell_px;
  const int v = e.dx != 0 ? e.dx : e.dy;
  if (Session_layout::region_is_tag(*r)) {
    // At least 4 cells for any movement: with 8 px cells, one step gives 32 px and three steps
    // give 48.
    const int amount = sign(v) * std::max(4 * cw, 2 * std::abs(v) * cw);
    const std::int64_t rows = std::max<std::int64_t>(1, r->lines ? std::int64_t(r->lines->size()) : 0);
    TextBuffer& b = *r->buffer;
    const std::int64_t n = kt::line_count(b), s = kt::scroll_line(b);
    // A plain wheel moves through the hidden lines of a tag one at a time; at either end it falls
    // through to sideways scrolling.
    if (e.dx == 0 && !shift && n > rows) {
      if (e.dy < 0 && s > 0) return kt::set_scroll_line(b, s - 1);
      if (e.dy > 0 && s + rows < n) return kt::set_scroll_line(b, s + 1);
    }
    if (r->max_scroll > 0 && amount != 0 && r->hscroll)
      *r->hscroll = std::clamp(*r->hscroll + amount, 0, r->max_scroll);
    return;
  }
  // Relies on a region that is not a tag being owned by a Body; std::get throws for any other
  // owner.
  const Viewer_id vid = std::get<Body>(r->owner).id;
  Pane* p = pane_of(st, vid);
  if (!p) return;
  if (p->shm) return push_shm(*p->shm, 8, 0, e.x - r->x - 4, e.y - r->y - 4, e.dx, e.dy, 0, e.mods);
  // Shift turns the wheel sideways, six cells an event whatever its size. A body with nothing
  // hidden at the side pans the workspace instead.
  if (shift || (e.dx != 0 && e.dy == 0)) {
    if (r->max_scroll > 0) p->hscroll = std::clamp(p->hscroll + sign(v) * 6 * cw, 0, r->max_scroll);
    else pan_by_wheel(st, e.dx, e.dy);
    return;
  }
  if (e.dy == 0) return;
  const std::int64_t maxline = std::max<std::int64_t>(0, kt::line_count(p->body) - 1);
  // Three lines an event, kept between the first and the last line: in a body of 100 lines, going
  // down from 98 stops at 99.
  std::int64_t target = std::clamp<std::int64_t>(kt::scroll_line(p->body) + (e.dy > 0 ? 3 : -3), 0, maxline);
  if (p->mode == Panel_ipc::PanelMode::Prose) {
    for (const auto& c : ws::Cells::parse_cells(kt::to_string(p->body))) {
      if (ws::ascii_lower(ws::trim(c.lang)) != "d2" || !(c.start_line < target && target <= c.end_line)) continue;
      auto it = st.d2_views.find({int(vid), c.index});
      if (it == st.d2_views.end() || !it->second.show_source)
        target = e.dy > 0 ? std::min<std::int64_t>(c.end_line + 1, maxline) : c.start_line;
      break;
    }
  }
  kt::set_scroll_line(p->body, target);
  // Marks a wheel turn made while button 1 sweeps this same body.
  if (st.sweep_region && (st.body_button_down & 1) && st.sweep_region->buffer.get() == &p->body)
    st.autoscrolled = true;
}

}  // namespace Session_input::detail
