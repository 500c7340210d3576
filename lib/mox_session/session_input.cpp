#include "mox_session/session_input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <format>

#include "mox_session/session_commands.hpp"
#include "mox_session/session_d2.hpp"
#include "mox_session/session_render.hpp"
#include "mox_workspace/address.hpp"
#include "mox_workspace/dir_tree.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/markdown.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Session_input {

namespace {

namespace ws = mox_workspace;
namespace kt = mox_workspace::Kesti_text;
using Mox_native::SpecialKey;
using Session_commands::execute_cmd;
using Session_state::BodyOf;
using Session_state::KeyFocus;
using Session_state::RootTag;
using Session_state::TagOf;
using Session_state::TextBuffer;
namespace drag = Session_state::drag;
using Body = Session_state::BodyOf;

constexpr int mod_ctrl = 1, mod_alt = 2, mod_shift = 4;
constexpr double pan_step = 380.0;
constexpr int double_click_frames = 22;
constexpr int double_click_px = 6;
constexpr int box_drag_threshold = 5;
constexpr int d2_min_height = Session_d2::min_view_height, d2_max_height = Session_d2::max_view_height;

constexpr std::array<std::string_view, 48> known_command_words = {
    "Edit", "Look", "Filter", "Connect", "Dir", "Cd", "New", "Split", "Open", "Find", "Put", "Get",
    "CopyTo", "Dump", "Load", "Font", "Theme", "Wrap", "Format", "Fmt", "Tutorial", "Learn", "Course", "Lesson",
    "Keys", "+Keys", "Help", "Play", "Apps", "+Apps", "Catalog", "Run", "Exec", "RunAll", "Tracker", "+Tracker",
    "Git", "+Git", "Keyring", "+Keyring", "SshKeys", "GpgKeys", "Errors", "+Errors", "Ask", "AskAgent", "Controls",
    "Deck"};

// What one pass of the event pump knows besides the session: the frame's font scale, the window size
// and the camera zoom.
struct Env {
  FontScale fs;
  int win_w = 0, win_h = 0;
  double zoom = 1.0;
};

Session_layout::Measure measure_of(const SessionState& st) { return {st.ops, &st.win}; }

std::optional<Viewer_id> focused_panel(const Session_state::Active_buffer& a) {
  return a.pane ? std::optional(a.pane->first) : std::nullopt;
}

Pane* pane_of(SessionState& st, Viewer_id v) {
  auto it = st.panes.find(v);
  return it == st.panes.end() ? nullptr : &it->second;
}

bool is_body_region(const TextRegion& r) { return std::holds_alternative<Body>(r.owner); }

Pane* app_pane_of(SessionState& st, const TextRegion* r) {
  if (!r || !is_body_region(*r)) return nullptr;
  Pane* p = pane_of(st, std::get<Body>(r->owner).id);
  return p && p->shm ? p : nullptr;
}

void pan(SessionState& st, double dx) { Session_state::step_ws(st, Layout::Action::Pan_camera{dx}); }

// Counts a button-1 press towards a double or triple click.
void count_click(SessionState& st, int x, int y) {
  if (st.frame_no - st.last_click_frame <= double_click_frames && std::abs(x - st.last_click_x) <= double_click_px &&
      std::abs(y - st.last_click_y) <= double_click_px)
    ++st.click_count;
  else
    st.click_count = 1;
  st.last_click_frame = st.frame_no;
  st.last_click_x = x;
  st.last_click_y = y;
}

// Views are held by address; the table drops those of a closed panel.
bool view_alive(const SessionState& st, const Session_d2::D2View* v) {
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

void set_prompt(TextBuffer& tag, std::string_view word) {
  std::string next = prompt_text(kt::to_string(tag), word);
  if (next == kt::to_string(tag)) return;
  const auto len = std::int64_t(next.size());
  kt::set_string(tag, std::move(next), kt::dirty(tag), false, len);
}

// ---- keyboard

std::string ctrl_enter_command(const Session_state::Active_buffer& a) {
  TextBuffer& b = *a.buffer;
  const std::string& t = kt::to_string(b);
  auto [lo, hi] = kt::selection_range(b);
  if (a.is_tag && lo == hi) {
    const auto p = std::size_t(std::clamp<std::int64_t>(kt::caret(b), 0, std::int64_t(t.size())));
    const auto nl = p == 0 ? std::string::npos : t.rfind('\n', p - 1);
    const std::size_t ls = nl == std::string::npos ? 0 : nl + 1;
    std::size_t le = t.find_first_of("\n\r", p);
    if (le == std::string::npos) le = t.size();
    std::optional<std::size_t> from;
    auto bar = t.find('|', ls);
    if (bar != std::string::npos && bar < le && bar < p) from = bar + 1;
    else if (ls != 0) from = ls;
    if (from) {
      std::string cand(ws::trim(std::string_view(t).substr(*from, le - *from)));
      if (!cand.empty()) {
        auto word = Session_layout::split_word(cand).first;
        bool known = std::find(known_command_words.begin(), known_command_words.end(), word) !=
                     known_command_words.end();
        if (known || cand.starts_with('!') || cand.starts_with('|') || cand.starts_with('<') ||
            cand.starts_with('>'))
          return cand;
      }
    }
  }
  return kt::extract_span_or_token(b, lo, hi, kt::Token_mode::Command);
}

void on_enter(SessionState& st, const Env& in, const Session_state::Active_buffer& a, bool ctrl) {
  auto panel = focused_panel(a);
  if (!ctrl) {
    if (a.is_tag) {
      edit_focused_buf(st, in.fs, a.buffer, a.pane, true, [](TextBuffer& b) { kt::insert_text(b, "\n"); });
    } else if (a.pane && a.pane->second->mode == Panel_ipc::PanelMode::Dir) {
      Session_commands::dispatch_plumb(st, panel, a.buffer, std::format("@tree_toggle:{}", kt::caret(*a.buffer)));
    } else {
      edit_focused_buf(st, in.fs, a.buffer, a.pane, false, [](TextBuffer& b) { kt::insert_newline_autoindent(b); });
    }
    return;
  }
  if (!a.is_tag && a.pane) {
    const Pane& p = *a.pane->second;
    if (p.kind.kind == Srv_common::Badge_kind::Ai_agent) return execute_cmd(st, panel, "Send", std::nullopt);
    if (p.kind.kind == Srv_common::Badge_kind::Settings) return execute_cmd(st, panel, "Connect", std::nullopt);
    const std::string& body = kt::to_string(p.body);
    auto line = kt::pos_to_line_col(body, kt::caret(p.body)).first;
    if (ws::Cells::cell_at_line(ws::Cells::parse_cells(body), int(line)))
      return execute_cmd(st, panel, "Run", std::nullopt);
  }
  execute_cmd(st, panel, ctrl_enter_command(a), std::nullopt);
}

bool dir_rule(SessionState& st, const Env& in, const Session_state::Active_buffer& a, SpecialKey key) {
  if (a.is_tag || !a.pane || a.pane->second->mode != Panel_ipc::PanelMode::Dir) return false;
  TextBuffer& body = a.pane->second->body;
  const std::string& t = kt::to_string(body);
  const auto c = kt::caret(body);
  auto entry = ws::Dir_tree::resolve_at_pos(t, c);
  auto* folder = entry ? std::get_if<ws::Dir_tree::Target_folder>(&*entry) : nullptr;
  if (key == SpecialKey::Left) {
    if (folder && folder->expanded) {
      Session_commands::dispatch_plumb(st, a.pane->first, &body, std::format("@tree_collapse:{}", c));
    } else if (auto p = ws::Dir_tree::parent_dir_pos(t, c)) {
      kt::set_selection(body, std::int64_t(*p), std::int64_t(*p));
    } else {
      kt::move_caret(body, kt::CaretMotion::Left{}, false);
    }
    kt::ensure_caret_visible(body, 20);
    return true;
  }
  if (folder && !folder->expanded) {
    Session_commands::dispatch_plumb(st, a.pane->first, &body, std::format("@tree_expand:{}", c));
  } else {
    kt::move_caret(body, folder ? kt::CaretMotion(kt::CaretMotion::Down{}) : kt::CaretMotion(kt::CaretMotion::Right{}),
                   false);
    ensure_focus_caret_visible(st, in.fs);
  }
  return true;
}

void on_special(SessionState& st, const Env& in, const Mox_native::Key_special& k) {
  auto a = Session_state::active_buffer_of_focus(st);
  auto panel = focused_panel(a);
  const bool arrow = k.key == SpecialKey::Left || k.key == SpecialKey::Right || k.key == SpecialKey::Up ||
                     k.key == SpecialKey::Down;
  auto dir_of = [](SpecialKey key) {
    switch (key) {
      case SpecialKey::Left: return Layout::Direction::Left;
      case SpecialKey::Right: return Layout::Direction::Right;
      case SpecialKey::Up: return Layout::Direction::Up;
      default: return Layout::Direction::Down;
    }
  };
  if (k.alt && k.shift && arrow) return move_active_panel(st, panel, dir_of(k.key));
  if (k.alt && (k.key == SpecialKey::Left || k.key == SpecialKey::Right))
    return pan(st, k.key == SpecialKey::Left ? -pan_step : pan_step);
  if (k.alt && k.key == SpecialKey::Tab) return Session_state::step_ws(st, Layout::Action::Toggle_overview{});
  if (k.key == SpecialKey::F1) return execute_cmd(st, panel, "Keys", std::nullopt);
  if (auto ch = focused_shm_chan(st); ch && !k.ctrl && !k.alt) {
    if (k.key == SpecialKey::Esc && k.shift) st.key_focus = RootTag{};
    else push_shm(**ch, 1, special_key_code(k.key));
    return;
  }
  TextBuffer& b = *a.buffer;
  auto caret_move = [&](const kt::CaretMotion& m) {
    kt::move_caret(b, m, k.shift);
    ensure_focus_caret_visible(st, in.fs);
  };
  const bool plain = !k.ctrl && !k.alt && !k.shift;
  const std::int64_t page = a.is_tag ? 4 : 16;
  switch (k.key) {
    case SpecialKey::Left:
      if (!(plain && dir_rule(st, in, a, k.key))) caret_move(kt::CaretMotion::Left{});
      break;
    case SpecialKey::Right:
      if (!(plain && dir_rule(st, in, a, k.key))) caret_move(kt::CaretMotion::Right{});
      break;
    case SpecialKey::Up: caret_move(kt::CaretMotion::Up{}); break;
    case SpecialKey::Down: caret_move(kt::CaretMotion::Down{}); break;
    case SpecialKey::Home: caret_move(kt::CaretMotion::Home{}); break;
    case SpecialKey::End: caret_move(kt::CaretMotion::End{}); break;
    case SpecialKey::PgUp: caret_move(kt::CaretMotion::Page_up{page}); break;
    case SpecialKey::PgDn: caret_move(kt::CaretMotion::Page_down{page}); break;
    case SpecialKey::Backspace: edit_focused_buf(st, in.fs, &b, a.pane, a.is_tag, kt::backspace); break;
    case SpecialKey::Delete: edit_focused_buf(st, in.fs, &b, a.pane, a.is_tag, kt::delete_forward); break;
    case SpecialKey::Tab:
      edit_focused_buf(st, in.fs, &b, a.pane, a.is_tag, [](TextBuffer& t) { kt::insert_text(t, "  "); });
      break;
    case SpecialKey::Esc:
      if (!dismiss_open_overlay(st)) kt::set_selection(b, kt::caret(b), kt::caret(b));
      break;
    case SpecialKey::Enter: on_enter(st, in, a, k.ctrl); break;
    case SpecialKey::F1: break;
  }
}

void on_char(SessionState& st, const Env& in, const Mox_native::Key_char& k) {
  auto a = Session_state::active_buffer_of_focus(st);
  auto panel = focused_panel(a);
  TextBuffer& b = *a.buffer;
  auto run = [&](std::string_view w) { execute_cmd(st, panel, w, std::nullopt); };
  if (k.ctrl) {
    char c = k.ch >= 'A' && k.ch <= 'Z' ? char(k.ch - 'A' + 'a') : k.ch;
    switch (c) {
      case '+': case '=': return Session_commands::apply_font_command(st, "+");
      case '-': case '_': return Session_commands::apply_font_command(st, "-");
      case '0': return Session_commands::apply_font_command(st, "0");
      case ',':
        if (a.pane && a.pane->second->kind.kind == Srv_common::Badge_kind::Ai_agent) run("Controls");
        return;
      case 'a': return kt::set_selection(b, 0, kt::length(b));
      case 'b': return run("Bold");
      case 'c': return run("Snarf");
      case 'i': return run("Italic");
      case 'm': return run("Mono");
      case 'q': st.running = false; return;
      case 'r': return run("Run");
      case 's': return run("Put");
      case 't': return run("Theme");
      case 'v': return run("Paste");
      case 'x': return run("Cut");
      case 'y': case 'z':
        if (!a.is_tag && Session_state::is_focus_body_busy(st)) return;
        if (c == 'y') kt::redo(b);
        else kt::undo(b);
        return;
      case 'o': {
        std::string s(ws::trim(kt::selected_text(b)));
        if (!s.empty()) return run("Open " + s);
        if (a.pane) {
          set_prompt(a.pane->second->tag, "Open ");
          Session_state::sync_slot_metadata(st, a.pane->first, *a.pane->second);
          st.key_focus = TagOf{a.pane->first};
        } else {
          set_prompt(st.root_tag, "Open ");
          st.key_focus = RootTag{};
        }
        st.status = "Open: type any path (/tmp, ~/file, @host:/path) and press Ctrl+Enter";
        return;
      }
      case 'f': case 'g': {
        if (auto ch = focused_shm_chan(st)) return push_shm(**ch, 1, 47);
        if (!a.pane) {
          if (!kt::selected_text(st.root_tag).empty()) (void)kt::look(st.root_tag, kt::selected_text(st.root_tag));
          return;
        }
        Pane& p = *a.pane->second;
        if (!kt::selected_text(p.body).empty() || c == 'g') return run("Look");
        set_prompt(p.tag, "Look ");
        Session_state::sync_slot_metadata(st, a.pane->first, p);
        st.key_focus = TagOf{a.pane->first};
        st.status = "Look: type text or /regexp/ and press Ctrl+Enter (or middle-click)";
        return;
      }
      default: return;
    }
  }
  if (k.alt) {
    switch (k.ch) {
      case 'H': return move_active_panel(st, panel, Layout::Direction::Left);
      case 'J': return move_active_panel(st, panel, Layout::Direction::Down);
      case 'K': return move_active_panel(st, panel, Layout::Direction::Up);
      case 'L': return move_active_panel(st, panel, Layout::Direction::Right);
      case 'h': return pan(st, -pan_step);
      case 'l': return pan(st, pan_step);
      case ',': case '[': return run("Consume");
      case '.': case ']': return run("Expel");
      case 'a': case 'A': return run("Apps");
      case 'z': case 'Z': return run("Wrap");
      case 'f': case 'F': return run("Format");
      case '?': case '/': return run("Keys");
      default: return;
    }
  }
  if (auto ch = focused_shm_chan(st)) return push_shm(**ch, 1, static_cast<unsigned char>(k.ch));
  if (st.ops && st.ops->text_input_active && st.ops->text_input_active(st.win)) return;
  const std::string one(1, k.ch);
  edit_focused_buf(st, in.fs, &b, a.pane, a.is_tag, [&](TextBuffer& t) { kt::insert_text(t, one); });
}

// ---- mouse

void chord_press(SessionState& st, const Env& in, const TextRegion& r, int x, int y, int b) {
  Pane* p = nullptr;
  if (auto v = Session_layout::region_pane(r)) p = pane_of(st, *v);
  const bool body = is_body_region(r);
  const bool busy = body && p && Session_state::reject_if_busy_body(st, *p);
  TextBuffer& buf = *r.buffer;
  const auto res = st.sweep.on_mouse_down(buf, byte_pos(st, in, r, x, y), b, 1);
  if (res == ws::ChordResult::Cut_chord) {
    if (busy) return;
    if (auto cut = kt::cut_selection(buf)) {
      Session_state::set_snarf(st, *cut);
      st.status = std::format("chord 1-2 Cut \u2192 {} bytes", cut->size());
    }
  } else if (res == ws::ChordResult::Paste_chord) {
    if (body && p && Session_state::clipboard_is_agent_attachment(st, *p)) {
      st.exec_hook(Session_layout::region_pane(r), "AgentPasteClipboard");
      return;
    }
    if (busy) return;
    std::string t = Session_state::get_snarf(st);
    if (t.empty()) return;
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

const Session_render::D2Viewport* find_d2_viewport(const SessionState& st, int x, int y) {
  const auto* vp = Session_render::d2_viewport_at(st.frame.d2_viewports, x, y);
  return vp && view_alive(st, vp->view.get()) && vp->scene ? vp : nullptr;
}

const Session_render::D2Resizer* find_d2_resizer(const SessionState& st, int x, int y) {
  const auto* g = Session_render::d2_resizer_at(st.frame.d2_resizers, x, y);
  return g && view_alive(st, g->view.get()) ? g : nullptr;
}

void focus_body(SessionState& st, Viewer_id v) {
  Session_state::focus_viewer(st, v);
  st.key_focus = BodyOf{v};
}

Layout::DropZone drop_zone_of(int zone) {
  switch (zone) {
    case 0: return Layout::DropZone::Before;
    case 1: return Layout::DropZone::After;
    case 2: return Layout::DropZone::Above;
    case 3: return Layout::DropZone::Below;
    default: return Layout::DropZone::Swap;
  }
}

void on_mouse_down(SessionState& st, const Env& in, const Mox_native::Mouse_down& e) {
  st.body_button_down = e.buttons;
  const int b = effective_button(e.button, e.mods);
  const int own_bit = 1 << (e.button - 1);
  if (st.sweep_region && !region_alive(st, *st.sweep_region)) reset_sweep(st);
  if (st.sweep_region && (e.buttons & ~own_bit) != 0) {
    TextRegion r = *st.sweep_region;
    return chord_press(st, in, r, e.x, e.y, b);
  }
  if (auto* ob = Session_render::click_box_at(st.frame.overlay_click_boxes, e.x, e.y)) {
    reset_sweep(st);
    auto action = ob->action;
    if (action) action(b);
    return;
  }
  if (e.button == 1 && e.mods == 0) {
    if (auto* d = Session_render::divider_at(st.frame.dividers, e.x, e.y)) {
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
    auto ref = box->viewer_ref;
    auto action = box->action;
    if (st.frame.open_dropdown_panel) {
      const TextRegion* under = find_region(st, e.x, e.y);
      if (!under || under->owner != Session_render::RegionOwner{Body{*st.frame.open_dropdown_panel}})
        dismiss_open_overlay(st);
    }
    reset_sweep(st);
    if (ref && e.button == 1 && e.mods == 0)
      st.panel_drag = drag::Box_drag{ref->id, ref->title, e.x, e.y, e.x, e.y, false, std::move(action), b};
    else if (action)
      action(b);
    return;
  }
  if (dismiss_open_overlay(st)) return reset_sweep(st);
  if (e.button == 1 && e.mods == 0) {
    if (auto* g = find_d2_resizer(st, e.x, e.y)) {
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
    const Session_render::ScrollbarRec bar = *sb;
    reset_sweep(st);
    focus_body(st, bar.id);
    Pane* p = pane_of(st, bar.id);
    if (!p) return;
    if (p->shm) return push_shm(*p->shm, 8, 0, 0, 0, 0, b == 1 ? -5 : 5, e.buttons, e.mods);
    TextBuffer& body = p->body;
    const int track_top = bar.y, track_h = bar.h;
    const int rel = std::max(0, e.y - track_top);
    const bool on_thumb = e.y >= bar.thumb_y && e.y <= bar.thumb_y + bar.thumb_h - 1;
    if (b == 1 && on_thumb) {
      st.panel_drag = drag::Scroll_thumb{bar.id, bar.body, track_top, track_h, bar.thumb_h, e.y - bar.thumb_y};
    } else if (b == 2) {
      kt::set_scroll_line(body, std::int64_t(rel) * kt::line_count(body) / std::max(1, track_h));
      st.panel_drag = drag::Scroll_thumb{bar.id, bar.body, track_top, track_h, bar.thumb_h, bar.thumb_h / 2};
    } else {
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
  if (Pane* app = app_pane_of(st, &r)) {
    st.key_focus = r.owner;
    Session_state::focus_viewer(st, *panel);
    return push_shm(*app->shm, 3, e.button, e.x - r.x - 4, e.y - r.y - 4, 0, 0, e.buttons, e.mods);
  }
  if (b == 1) {
    st.key_focus = r.owner;
    if (panel) Session_state::focus_viewer(st, *panel);
    count_click(st, e.x, e.y);
  } else if (panel) {
    Session_state::focus_viewer(st, *panel);
  }
  const int pos = byte_pos(st, in, r, e.x, e.y);
  Pane* p = panel ? pane_of(st, *panel) : nullptr;
  if (b == 1 && st.click_count == 2 && is_body_region(r) && p && p->mode == Panel_ipc::PanelMode::Dir) {
    st.click_count = 0;
    reset_sweep(st);
    kt::set_selection(*r.buffer, pos, pos);
    return Session_commands::dispatch_plumb(st, panel, r.buffer.get(), std::format("@tree_toggle:{}", pos));
  }
  st.sweep_region = r;
  st.sweep.on_mouse_down(*r.buffer, pos, b, st.click_count);
}

void end_drag(SessionState& st, Session_state::DragState d, int x, int y) {
  if (auto* bd = std::get_if<drag::Box_drag>(&d)) {
    if (bd->moved) {
      auto prev = Session_render::compute_drop_preview(st.frame.visible_panels, bd->panel, x, y);
      if (prev && Session_state::step_ws_ok(st, Layout::Action::Drop_viewer{bd->panel, prev->target,
                                                                              drop_zone_of(prev->zone)})) {
        focus_body(st, bd->panel);
        st.status = std::format("arranged {} \u2192 {}", bd->label, prev->label);
      }
    } else if (bd->on_click) {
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

void on_mouse_up(SessionState& st, const Env& in, const Mox_native::Mouse_up& e) {
  st.body_button_down = e.buttons;
  const int b = effective_button(e.button, e.mods);
  if (st.panel_drag) {
    Session_state::DragState d = std::move(*st.panel_drag);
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
  if (e.buttons == 0) st.sweep_region.reset();
  auto panel = Session_layout::region_pane(r);
  TextBuffer* buf = r.buffer.get();
  if (auto* ex = std::get_if<ws::SweepResult::Exec_sweep>(&f)) {
    const auto lo = std::min(ex->from, ex->to), hi = std::max(ex->from, ex->to);
    std::string word = kt::extract_span_or_token(*buf, lo, hi, kt::Token_mode::Command);
    std::optional<std::string> arg;
    // A 2-1 chord passes the selection as the argument.
    if (ex->with_arg) arg = kt::selected_text(*buf);
    execute_cmd(st, panel, word, arg ? std::optional<std::string_view>(*arg) : std::nullopt);
  } else if (auto* lk = std::get_if<ws::SweepResult::Look_sweep>(&f)) {
    const auto lo = lk->from, hi = lk->to;
    Pane* p = panel ? pane_of(st, *panel) : nullptr;
    if (lo == hi && is_body_region(r) && p && p->mode == Panel_ipc::PanelMode::Dir) {
      kt::set_selection(*buf, lo, lo);
      return Session_commands::dispatch_plumb(st, panel, buf, std::format("@tree_toggle:{}", lo));
    }
    std::string token = kt::extract_span_or_token(*buf, lo, hi, kt::Token_mode::Plumb);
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

void move_drag(SessionState& st, const Env& in, Session_state::DragState& drag_state, const Mox_native::Mouse_move& e) {
  const double z = std::isnan(in.zoom) ? 0.25 : std::max(0.25, in.zoom);
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, drag::Box_drag>) {
          d.cur_x = e.x, d.cur_y = e.y;
          if (std::abs(e.x - d.start_x) >= box_drag_threshold || std::abs(e.y - d.start_y) >= box_drag_threshold)
            d.moved = true;
        } else if constexpr (std::is_same_v<T, drag::Column_width>) {
          double w = d.start_width + (e.x - d.start_x) / z;
          const double m = std::max(240.0, in.win_w - 12.0) / z;
          for (double snap : {m / 3, m / 2, 2 * m / 3, m})
            if (std::abs(w - snap) <= 10.0) {
              w = snap;
              break;
            }
          Session_state::step_ws(st, Layout::Action::Set_width{d.column, w});
        } else if constexpr (std::is_same_v<T, drag::Row_split>) {
          double s = d.start_split + (e.y - d.start_y) / z;
          const double t = std::max(d.total, 120.0);
          for (double snap : {t / 3, t / 2, 2 * t / 3})
            if (std::abs(s - snap) <= 9.0) {
              s = snap;
              break;
            }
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
            if (Pane* p = pane_of(st, d.panel)) ++p->outputs_rev;
          }
        }
      },
      drag_state);
}

void on_mouse_move(SessionState& st, const Env& in, const Mox_native::Mouse_move& e) {
  st.mouse_x = e.x;
  st.mouse_y = e.y;
  st.body_button_down = e.buttons;
  if (st.panel_drag) {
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
    if (e.x < r.x + 12 || e.x > r.x + r.w - 16) ensure_region_caret_visible(st, in.fs, r);
    if (!Session_layout::region_is_tag(r) && (e.y < r.y + 8 || e.y > r.y + r.h - 8)) st.needs_redraw = true;
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

void on_wheel(SessionState& st, const Env& in, const Mox_native::Scroll& e) {
  const bool ctrl = e.mods & mod_ctrl, alt = e.mods & mod_alt, shift = e.mods & mod_shift;
  if (auto* vp = find_d2_viewport(st, e.x, e.y)) {
    if (e.dy != 0 && (ctrl || vp->in_popout)) {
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
    const int amount = sign(v) * std::max(4 * cw, 2 * std::abs(v) * cw);
    const std::int64_t rows = std::max<std::int64_t>(1, r->lines ? std::int64_t(r->lines->size()) : 0);
    TextBuffer& b = *r->buffer;
    const std::int64_t n = kt::line_count(b), s = kt::scroll_line(b);
    if (e.dx == 0 && !shift && n > rows) {
      if (e.dy < 0 && s > 0) return kt::set_scroll_line(b, s - 1);
      if (e.dy > 0 && s + rows < n) return kt::set_scroll_line(b, s + 1);
    }
    if (r->max_scroll > 0 && amount != 0 && r->hscroll)
      *r->hscroll = std::clamp(*r->hscroll + amount, 0, r->max_scroll);
    return;
  }
  const Viewer_id vid = std::get<Body>(r->owner).id;
  Pane* p = pane_of(st, vid);
  if (!p) return;
  if (p->shm) return push_shm(*p->shm, 8, 0, e.x - r->x - 4, e.y - r->y - 4, e.dx, e.dy, 0, e.mods);
  if (shift || (e.dx != 0 && e.dy == 0)) {
    if (r->max_scroll > 0) p->hscroll = std::clamp(p->hscroll + sign(v) * 6 * cw, 0, r->max_scroll);
    else pan_by_wheel(st, e.dx, e.dy);
    return;
  }
  if (e.dy == 0) return;
  const std::int64_t maxline = std::max<std::int64_t>(0, kt::line_count(p->body) - 1);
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
  if (st.sweep_region && (st.body_button_down & 1) && st.sweep_region->buffer.get() == &p->body)
    st.autoscrolled = true;
}

}  // namespace

// ---- public operations

int effective_button(int button, int mods) {
  if (button != 1) return button;
  if (mods & mod_alt) return 2;
  if (mods & mod_ctrl) return 3;
  return 1;
}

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

void push_shm(Mox_native_core::Shm_chan::Chan& ch, int kind, int code, int x, int y, int dx, int dy, int buttons,
              int mods) {
  (void)Mox_native_core::Shm_chan::push_input(ch, {kind, code, x, y, dx, dy, buttons, mods});
}

std::optional<Mox_native_core::Shm_chan::Chan*> focused_shm_chan(SessionState& st) {
  auto* b = std::get_if<BodyOf>(&st.key_focus);
  if (!b) return std::nullopt;
  Pane* p = pane_of(st, b->id);
  if (!p || !p->shm) return std::nullopt;
  return &*p->shm;
}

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

const TextRegion* find_region(const SessionState& st, int x, int y) {
  const auto& regions = st.frame.text_regions;
  for (auto it = regions.rbegin(); it != regions.rend(); ++it)
    if (Session_render::inside(x, y, it->x, it->y, it->w, it->h)) return region_alive(st, *it) ? &*it : nullptr;
  return nullptr;
}

bool dismiss_open_overlay(SessionState& st) {
  if (!st.frame.open_dropdown_panel) return false;
  auto v = *st.frame.open_dropdown_panel;
  st.frame.open_dropdown_panel.reset();
  execute_cmd(st, v, "@ui:dd-close", std::nullopt);
  return true;
}

void pan_by_wheel(SessionState& st, int dx, int dy) { pan(st, double(dx != 0 ? dx : dy) * 1.8); }

void move_active_panel(SessionState& st, std::optional<Viewer_id> panel, Layout::Direction dir) {
  auto v = panel ? panel : mox_workspace::Layout::focused_viewer(st.ws);
  if (!v) return;
  if (Session_state::step_ws_ok(st, Layout::Action::Move_viewer{*v, dir})) st.status = "moved panel";
}

std::string prompt_text(std::string_view t, std::string_view w) {
  if (t.ends_with(w)) return std::string(t);
  if (t.ends_with(' ')) return std::string(t) + std::string(w);
  return std::string(t) + "  " + std::string(w);
}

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
      const TextRegion copy = r;
      return ensure_region_caret_visible(st, fs, copy);
    }
}

void ensure_region_caret_visible(SessionState& st, const FontScale& fs, const TextRegion& r) {
  if (!r.buffer || !region_alive(st, r)) return;
  TextBuffer& b = *r.buffer;
  const std::int64_t c = kt::caret(b);
  const bool tag = Session_layout::region_is_tag(r);
  Pane* p = nullptr;
  if (!tag) p = pane_of(st, std::get<Body>(r.owner).id);
  int lh = fs.mono_line_px;
  if (!tag && p && p->mode == Panel_ipc::PanelMode::Prose) lh = fs.prose_line_px;
  const int v = std::max(1, r.h / std::max(1, lh));
  kt::ensure_caret_visible(b, v);
  const std::string& text = kt::to_string(b);
  // Only the caret's own line, found around the caret: splitting the whole text would copy every
  // line of a long body on every keystroke.
  std::optional<ws::Line> line;
  if (c >= 0 && c <= std::int64_t(text.size())) {
    const auto at = std::size_t(c);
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
      for (int i = 0; i < steps; ++i) {
        auto lay = Session_layout::compute_body_layout(measure_of(st), fs, st.d2_views,
                                                       std::get<Body>(r.owner).id, *p, r.x, r.y, r.w, r.h);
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
  if (cx < h + 4) h = std::max(0, cx - lm);
  else if (cx > h + a - 8) h = cx - a + rm;
}

void drain_events(SessionState& st, int width, int height, const FontScale& fs, double zoom) {
  const Env in{fs, width, height, zoom};
  if (!st.ops || !st.ops->poll_event) return;
  while (auto ev = st.ops->poll_event(st.win)) {
    st.needs_redraw = true;
    if (std::holds_alternative<Mox_native::Quit>(*ev)) {
      st.running = false;
      return;
    }
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Mox_native::Resize>) {
            Session_state::step_ws(st, Layout::Action::Resize_viewport{double(e.w), double(Session_state::strip_h_of(e.h))});
          } else if constexpr (std::is_same_v<T, Mox_native::Drop_file>) {
            if (e.path.empty()) return;
            std::optional<Viewer_id> target;
            if (const TextRegion* r = find_region(st, e.x, e.y)) target = Session_layout::region_pane(*r);
            else target = focused_panel(Session_state::active_buffer_of_focus(st));
            Pane* p = target ? pane_of(st, *target) : nullptr;
            if (p && p->kind.kind == Srv_common::Badge_kind::Ai_agent) st.exec_hook(target, "AgentAttachFile " + e.path);
            else execute_cmd(st, p ? target : std::nullopt, "Open " + e.path, std::nullopt);
          } else if constexpr (std::is_same_v<T, Mox_native::Text_input>) {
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
