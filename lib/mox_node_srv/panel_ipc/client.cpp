/*
 * Carries out one request and reply over an IPC connection, and picks a panel out of a list for a
 * user's query. A call encodes the request, checks its size, sends it and only then starts the
 * clock; recv_reply reads frames until one is not an event. Failures come back as Ipc_error texts,
 * and the timeout text also decides whether the connection is closed. find_panel stands apart and
 * works on the snapshots alone.
 */
#include "mox_node_srv/panel_ipc/client.hpp"

#include <chrono>
#include <cstdint>
#include <format>
#include <limits>

#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_workspace/int_literal.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Panel_ipc {

namespace {

namespace Ipc = Mox_native_core::Ipc;
using Clock = std::chrono::steady_clock;

Call_result fail(std::string_view text) { return std::unexpected(Ipc_error{std::string(text)}); }

// Milliseconds left before the deadline, rounded up; 0 once it has passed.
int wait_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up because recv_reply takes 0 as expired: 0.4 ms left still gives a wait of 1.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

Call_result recv_reply(Ipc::Conn& conn, std::optional<Clock::time_point> deadline, const Event_handler& on_event) {
  while (true) {
    int wait = -1;
    if (deadline) {
      // Worked out afresh for each frame, so events use up the same allowance: with 500 ms allowed
      // and an event read at 200, the next wait is about 300.
      wait = wait_ms(*deadline);
      if (wait == 0) return fail(err_timeout);
    }
    auto got = Ipc::recv(conn, wait);
    if (std::holds_alternative<Ipc::Timeout>(got)) return fail(err_timeout);
    auto* frame = std::get_if<Ipc::Message>(&got);
    // Neither a timeout nor a message is left, so this is reported as a closed connection.
    if (!frame) return fail(err_closed);
    auto m = decode_msg(frame->bytes);
    if (!m) return fail(err_malformed);
    if (!is_event(*m)) return std::move(*m);
    if (on_event) on_event(*m);
  }
}


// The text a request carries in bulk, when it has one: the part a user can make smaller.
std::optional<std::size_t> bulk_text_size(const PanelIpcRequest& req) {
  // Chosen by request type at compile time; a type not named here gives nullopt, and
  // request_too_large then falls back to the encoded size.
  return std::visit(
      []<class R>(const R& r) -> std::optional<std::size_t> {
        if constexpr (std::is_same_v<R, req::Open_panel> || std::is_same_v<R, req::Set_body>)
          return r.body.size();
        else if constexpr (std::is_same_v<R, req::Append_body> || std::is_same_v<R, req::Replace_span>)
          return r.text.size();
        else
          return std::nullopt;
      },
      req);
}

std::string request_too_large(const PanelIpcRequest& req, std::size_t encoded_bytes) {
  if (auto body = bulk_text_size(req)) return std::format("body of {} bytes is over the 16 MiB limit", *body);
  return std::format("request of {} bytes is over the 16 MiB limit", encoded_bytes);
}

using mox_workspace::trim;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares byte by byte after folding A to Z only, so bytes outside ASCII must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

Call_result call_with_events(Ipc::Conn& conn, const PanelIpcRequest& req, int timeout_ms,
                             const Event_handler& on_event) {
  const std::string bytes = encode_req(req);
  // Told apart from a failed send: nothing went out, and the connection is still good.
  if (bytes.size() > MOX_IPC_MAX_FRAME) return fail(request_too_large(req, bytes.size()));
  if (!Ipc::send(conn, bytes)) return fail(err_send_failed);
  std::optional<Clock::time_point> deadline;
  // A timeout of 0 makes the deadline already due, so recv_reply fails with err_timeout before it
  // reads a frame.
  if (timeout_ms >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Call_result r;
  try {
    r = recv_reply(conn, deadline, on_event);
  } catch (...) {
    Ipc::conn_close(conn);
    throw;
  }
  // The timeout is recognised by its text, so both timeout exits in recv_reply must keep returning
  // err_timeout for the connection to be closed here.
  if (!r && r.error().message == err_timeout) Ipc::conn_close(conn);
  return r;
}

Call_result call_sync(Ipc::Conn& conn, const PanelIpcRequest& req, int timeout_ms) {
  return call_with_events(conn, req, timeout_ms, {});
}

std::optional<PanelSnapshot> find_panel(const std::vector<PanelSnapshot>& panels, std::string_view query) {
  const std::string_view q = trim(query);
  if (q.empty()) return panels.empty() ? std::nullopt : std::optional(panels.front());
  // A number is final: "12" finds the panel with id 12 or nothing, even if another panel is titled
  // "12".
  if (auto id = mox_workspace::parse_int_literal(q)) {
    for (const auto& p : panels)
      if (p.panel_id == *id) return p;
    return std::nullopt;
  }
  // The whole list is searched for an exact match before any fragment counts: with titles "Notes
  // old" and "notes", the query "NOTES" gives the second.
  for (const auto& p : panels)
    if (iequals(p.title, q) || iequals(p.badge, q)) return p;
  for (const auto& p : panels)
    if (mox_workspace::contains_ci(p.title, q) || mox_workspace::contains_ci(p.badge, q) ||
        mox_workspace::contains_ci(p.tag, q))
      return p;
  return std::nullopt;
}

}  // namespace Panel_ipc
