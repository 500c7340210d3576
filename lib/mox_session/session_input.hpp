#pragma once
// Window input: the per-frame event pump, the keyboard (caret motions, edits, shortcuts), the mouse
// (sweeps, chords, clicks on boxes, drags of panels, dividers, scrollbar thumbs and D2 diagrams) and
// the wheel. Hit tests run against the records the renderer left for the previous frame.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mox_session/session_layout.hpp"
#include "mox_session/session_records.hpp"
#include "mox_session/session_state.hpp"

namespace Session_input {

using Session_render::TextRegion;
using Session_state::Pane;
using Session_state::SessionState;
using Session_state::Viewer_id;
using Session_theme::FontScale;
namespace Layout = mox_workspace::Layout;

// Handles the window's pending events. Hit tests run against the records of the last drawn frame in
// `st.frame`; the gesture in progress (sweep, drag, click count) lives in the session state.
void drain_events(SessionState& st, int width, int height, const FontScale& fs, double zoom);

void edit_focused_buf(SessionState& st, const FontScale& fs, Session_state::TextBuffer* buffer,
                      std::optional<std::pair<Viewer_id, Pane*>> pane, bool is_tag,
                      const std::function<void(Session_state::TextBuffer&)>& edit);
std::optional<Mox_native_core::Shm_chan::Chan*> focused_shm_chan(SessionState& st);
void ensure_region_caret_visible(SessionState& st, const FontScale& fs, const TextRegion& r);
void ensure_focus_caret_visible(SessionState& st, const FontScale& fs);
void move_active_panel(SessionState& st, std::optional<Viewer_id> panel, Layout::Direction dir);

int effective_button(int button, int mods);
int special_key_code(Mox_native::SpecialKey key);
void push_shm(Mox_native_core::Shm_chan::Chan& ch, int kind, int code = 0, int x = 0, int y = 0, int dx = 0,
              int dy = 0, int buttons = 0, int mods = 0);
void close_pane_shm(Pane& p);

bool dismiss_open_overlay(SessionState& st);
void pan_by_wheel(SessionState& st, int dx, int dy);
// The topmost region of the last frame under a point whose panel is still open.
const TextRegion* find_region(const SessionState& st, int x, int y);
// Whether a region's buffer is still the one of its owner (its panel may have closed since).
bool region_alive(const SessionState& st, const TextRegion& r);

// Appends a prompt word ("Open ", "Look ") to a tag text.
std::string prompt_text(std::string_view tag, std::string_view word);

}  // namespace Session_input
