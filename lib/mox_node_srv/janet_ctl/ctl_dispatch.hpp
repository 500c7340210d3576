#pragma once
// The control request dispatcher: one request frame in, the reply frame out, or nothing after
// parking a deferred reply on the connection.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mox_node_srv/janet_ctl/ctl_server.hpp"

namespace Janet_ctl {

inline constexpr std::string_view procs_unavailable_text = "this control server runs no multiplexer for child processes";

struct Poll_ready {
  std::string table;
};
struct Poll_wait {};
struct Poll_error {
  std::string message;
};
using Poll_step = std::variant<Poll_ready, Poll_wait, Poll_error>;
// One read of a streaming job's new output, interpreted by its stream kind. Without force,
// a step that has nothing to report waits.
Poll_step poll_proc_step(JanetCtlServer& s, int job_id, bool keyword_keys, bool force);

std::optional<std::string> handle_ctl_req(JanetCtlServer& s, CtlConn& conn, std::string_view payload);

// The first line of an error text that is not blank, trimmed; the whole text trimmed when
// every line is blank.
std::string first_error_line(std::string_view text);

}  // namespace Janet_ctl
