#pragma once
// What the parts of the input pump share: the environment of one pass, the modifier bits, and the
// helpers of hit tests and focus. The keyboard and text editing live in session_input_keys.cpp, the
// mouse (sweeps, chords, clicks on boxes, drags) and the wheel in session_input_mouse.cpp.

#include "mox_session/session_commands.hpp"
#include "mox_session/session_d2.hpp"
#include "mox_session/session_input.hpp"
#include "mox_session/session_render.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Session_input::detail {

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

inline constexpr int mod_ctrl = 1, mod_alt = 2, mod_shift = 4;

// What one pass of the event pump knows besides the session: the frame's font scale, the window size
// and the camera zoom.
struct Env {
  FontScale fs;
  int win_w = 0, win_h = 0;
  double zoom = 1.0;
};

Session_layout::Measure measure_of(const SessionState& st);
std::optional<Viewer_id> focused_panel(const Session_state::Active_buffer& a);
Pane* pane_of(SessionState& st, Viewer_id v);
bool is_body_region(const TextRegion& r);
Pane* app_pane_of(SessionState& st, const TextRegion* r);
void pan(SessionState& st, double dx);
// Views are held by address; the table drops those of a closed panel.
bool view_alive(const SessionState& st, const Session_d2::D2View* v);
void reset_sweep(SessionState& st);
int byte_pos(SessionState& st, const Env& in, const TextRegion& r, int x, int y);
// Puts the word at the end of the tag (owner: its focus) for the user to complete.
void set_prompt(SessionState& st, const KeyFocus& owner, TextBuffer& tag, std::string_view word);
void focus_body(SessionState& st, Viewer_id v);

// The keyboard.
void on_special(SessionState& st, const Env& in, const Mox_native::Key_special& k);
void on_char(SessionState& st, const Env& in, const Mox_native::Key_char& k);

// The mouse and the wheel.
void on_mouse_down(SessionState& st, const Env& in, const Mox_native::Mouse_down& e);
void on_mouse_up(SessionState& st, const Env& in, const Mox_native::Mouse_up& e);
void on_mouse_move(SessionState& st, const Env& in, const Mox_native::Mouse_move& e);
void on_wheel(SessionState& st, const Env& in, const Mox_native::Scroll& e);

}  // namespace Session_input::detail
