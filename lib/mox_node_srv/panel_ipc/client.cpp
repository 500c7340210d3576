#include "mox_node_srv/panel_ipc/client.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

namespace Panel_ipc {

namespace {

namespace Ipc = Mox_native_core::Ipc;
using Clock = std::chrono::steady_clock;

Call_result fail(std::string_view text) { return std::unexpected(Ipc_error{std::string(text)}); }

// Milliseconds left before the deadline, rounded up; 0 once it has passed.
int wait_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

Call_result recv_reply(Ipc::Conn& conn, std::optional<Clock::time_point> deadline, const Event_handler& on_event) {
  while (true) {
    int wait = -1;
    if (deadline) {
      wait = wait_ms(*deadline);
      if (wait == 0) return fail(err_timeout);
    }
    auto got = Ipc::recv(conn, wait);
    if (std::holds_alternative<Ipc::Timeout>(got)) return fail(err_timeout);
    auto* frame = std::get_if<Ipc::Message>(&got);
    if (!frame) return fail(err_closed);
    auto m = decode_msg(frame->bytes);
    if (!m) return fail(err_malformed);
    if (!is_event(*m)) return std::move(*m);
    if (on_event) on_event(*m);
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool icontains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

int digit_value(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
  return d >= 0 && d < base ? d : -1;
}

// An optional sign, then decimal digits or a 0x / 0o / 0b number; underscores after the first
// digit are allowed. None for anything else or a value beyond 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  int base = 10;
  if (t.size() - i >= 2 && t[i] == '0') {
    switch (lower(t[i + 1])) {
      case 'x': base = 16; break;
      case 'o': base = 8; break;
      case 'b': base = 2; break;
      default: break;
    }
    if (base != 10) i += 2;
  }
  if (i >= t.size() || digit_value(t[i], base) < 0) return std::nullopt;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] == '_') continue;
    const int d = digit_value(t[i], base);
    if (d < 0 || v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (!neg && v == limit) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

}  // namespace

Call_result call_with_events(Ipc::Conn& conn, const PanelIpcRequest& req, int timeout_ms,
                             const Event_handler& on_event) {
  // The transport refuses a payload over the frame limit, so an oversized request ends here as a
  // send failure rather than a mis-framed stream.
  if (!Ipc::send(conn, encode_req(req))) return fail(err_send_failed);
  std::optional<Clock::time_point> deadline;
  if (timeout_ms >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Call_result r;
  try {
    r = recv_reply(conn, deadline, on_event);
  } catch (...) {
    Ipc::conn_close(conn);
    throw;
  }
  if (!r && r.error().message == err_timeout) Ipc::conn_close(conn);
  return r;
}

Call_result call_sync(Ipc::Conn& conn, const PanelIpcRequest& req, int timeout_ms) {
  return call_with_events(conn, req, timeout_ms, {});
}

std::optional<PanelSnapshot> find_panel(const std::vector<PanelSnapshot>& panels, std::string_view query) {
  const std::string_view q = trim(query);
  if (q.empty()) return panels.empty() ? std::nullopt : std::optional(panels.front());
  if (auto id = parse_integer(q)) {
    for (const auto& p : panels)
      if (p.panel_id == *id) return p;
    return std::nullopt;
  }
  for (const auto& p : panels)
    if (iequals(p.title, q) || iequals(p.badge, q)) return p;
  for (const auto& p : panels)
    if (icontains(p.title, q) || icontains(p.badge, q) || icontains(p.tag, q)) return p;
  return std::nullopt;
}

}  // namespace Panel_ipc
