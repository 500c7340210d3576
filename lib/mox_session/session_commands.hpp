#pragma once
// The command words the desktop carries out itself; every other word leaves as an exec event for
// the subscribed IPC clients.

#include <optional>
#include <string_view>

#include "mox_session/session_state.hpp"

namespace Session_commands {

// A program's word (a panel IPC request, a canvas's hit box) runs as the user's would, except
// that it leaves with its origin, which keeps it from the shell forms.
void execute_cmd(Session_state::SessionState& st, std::optional<Session_state::Viewer_id> panel, std::string_view word,
                 std::optional<std::string_view> argument,
                 Panel_ipc::WordOrigin origin = Panel_ipc::WordOrigin::User);
// Moves a panel into the row below the last panel of the nearest column on its left: none when there
// is no column on its left, else whether the layout took the move.
std::optional<bool> stack_onto_left_column(Session_state::SessionState& st, Session_state::Viewer_id v);
void apply_font_command(Session_state::SessionState& st, std::string_view argument);
void dispatch_plumb(Session_state::SessionState& st, std::optional<Session_state::Viewer_id> panel,
                    Session_state::TextBuffer* click_buffer, std::string_view token);

}  // namespace Session_commands
