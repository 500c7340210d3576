#pragma once
// The command words the desktop carries out itself; every other word leaves as an exec event for
// the subscribed IPC clients.

#include <optional>
#include <string_view>

#include "mox_session/session_state.hpp"

namespace Session_commands {

void execute_cmd(Session_state::SessionState& st, std::optional<Session_state::Viewer_id> panel, std::string_view word,
                 std::optional<std::string_view> argument);
void apply_font_command(Session_state::SessionState& st, std::string_view argument);
void dispatch_plumb(Session_state::SessionState& st, std::optional<Session_state::Viewer_id> panel,
                    Session_state::TextBuffer* click_buffer, std::string_view token);

}  // namespace Session_commands
