#include "mox_node_cli/logs_follow.hpp"

#include <algorithm>
#include <chrono>
#include <format>
#include <random>
#include <thread>

#include "mox_node_srv/facade/mux.hpp"
#include "mox_node_srv/facade/node_client.hpp"

namespace Node_client = Mox_node_srv::Node_client;

namespace Mox_node_cli {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(80);
// A hot upgrade gives the node five seconds to answer again, and a redial is tried at most every
// two: well past both, the node is gone rather than being replaced.
constexpr auto reconnect_window = std::chrono::seconds(30);
// A tail read takes as much as the ring keeps; a read from an offset as much as a node holds for
// a follower behind in one reply, so that it catches up in few reads.
constexpr std::uint32_t read_bytes = static_cast<std::uint32_t>(Mox_node_srv::Mux::ring_cap);
constexpr std::uint32_t follow_bytes = static_cast<std::uint32_t>(Mox_node_srv::Mux::follow_read_cap);
// How long a node may hold a read for output to come: well inside a call's time-out, short
// enough that a follower whose user went away is noticed soon.
constexpr std::uint32_t follow_wait_ms = 1000;
// A read asks for as much as the link brought back quickly before: the span doubles while whole
// spans come back within the first time and halves when one takes longer than the second, so a
// reply stays well inside a call's time-out on a slow link and grows to the node's largest on a
// fast one.
constexpr auto span_quick = std::chrono::milliseconds(500);
constexpr auto span_slow = std::chrono::seconds(2);

// The key under which the node keeps what this follower has yet to read.
std::uint64_t follower_key() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::string not_kept_marker(std::int64_t bytes) { return std::format("[\u2026 {} bytes not kept by the node]\n", bytes); }

std::expected<std::int64_t, std::string> follow_job_output(Node_client::NodeClient& c, std::uint32_t job,
                                                           const Node_client::Job_output_read& first,
                                                           const Follow_io& io) {
  using clock = std::chrono::steady_clock;
  std::int64_t seen = first.summary.seq;
  // The offset of the next byte to print; nothing when the node does not count its output, which
  // leaves only comparing its tail with what was printed.
  std::optional<std::int64_t> next_byte;
  if (first.span) next_byte = first.span->end;
  std::size_t printed = first.text.size();
  bool line_open = !first.text.empty() && first.text.back() != '\n';
  std::optional<clock::time_point> lost_since;
  auto print = [&](std::string_view s) {
    if (s.empty()) return;
    io.out(s);
    line_open = s.back() != '\n';
  };
  const std::uint64_t key = follower_key();
  // A node that holds a read until there is output paces the follower; with one that answers at
  // once, the follower pauses between reads that find it caught up.
  bool node_waits = false;
  using Read_result = decltype(Node_client::mux_read_job_output(c, job, read_bytes));
  std::uint32_t span = read_bytes;
  auto read = [&]() -> Read_result {
    if (!next_byte) return Node_client::mux_read_job_output(c, job, read_bytes);
    auto r = Node_client::mux_follow_job_output(c, job, span, *next_byte, follow_wait_ms, key);
    if (!r) return std::unexpected(r.error());
    node_waits = r->node_waits;
    return std::move(r->read);
  };
  for (;;) {
    const auto asked = clock::now();
    auto next = read();
    const auto took = clock::now() - asked;
    if (!next) {
      // A lost link is redialled by the next call; an upgrade of the node ends the link on purpose.
      // A reply that did not come in time on a link still alive is asked for again, smaller.
      const bool timed_out = next.error().text == Node_client::msg_timed_out;
      if (next.error().text != Node_client::msg_lost && !timed_out) return std::unexpected(next.error().text);
      if (timed_out) span = std::max(span / 4, read_bytes);
      const auto now = clock::now();
      if (!lost_since) {
        lost_since = now;
        if (!timed_out) io.note("mox remote logs: connection lost; reconnecting\n");
      } else if (now - *lost_since > reconnect_window) {
        return std::unexpected(next.error().text);
      }
      std::this_thread::sleep_for(poll_interval);
      continue;
    }
    lost_since.reset();
    bool caught_up = true;
    if (next_byte && next->span) {
      const auto [start, end] = *next->span;
      // A node that did not carry the count over an upgrade starts it again: go on from its end.
      if (end < *next_byte) next_byte = end;
      if (start > *next_byte) {
        if (line_open) print("\n");
        print(not_kept_marker(start - *next_byte));
      }
      print(next->text);
      next_byte = start + static_cast<std::int64_t>(next->text.size());
      caught_up = *next_byte >= end;
      if (next->text.size() >= span && took < span_quick) span = std::min(span * 2, follow_bytes);
      if (took > span_slow) span = std::max(span / 2, read_bytes);
    } else if (next->summary.seq != seen && next->text.size() > printed) {
      print(std::string_view(next->text).substr(printed));
      printed = next->text.size();
    }
    if (next->summary.seq != seen) {
      seen = next->summary.seq;
      io.canvases(next->canvases);
    }
    if (next->summary.exit_code && caught_up) return *next->summary.exit_code;
    if (caught_up && !node_waits) std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace Mox_node_cli
