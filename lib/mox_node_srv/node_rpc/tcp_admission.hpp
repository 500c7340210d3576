#pragma once
// Admission of TCP peers before they hold anything: every handshake runs on the listener's own
// thread under one short deadline and reads no more than a small authentication frame, so a
// peer without the token takes no thread, no connection slot and little memory. Failed tokens
// from one address are checked one at a time, further and further apart.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "mox_native_core/fd.hpp"

namespace Node_rpc {

using Steady = std::chrono::steady_clock;

// From accept to the token check: the preamble and the authentication frame must be in by then
// (on QUIC links too).
inline constexpr std::chrono::milliseconds handshake_deadline{5'000};
// An authentication frame longer than this is refused before any of its bytes are read.
inline constexpr std::size_t max_auth_frame_bytes = 4'096;
// Handshakes under way at once; a newcomer beyond this drops the oldest.
inline constexpr std::size_t max_pending_handshakes = 512;
// Wrong tokens an address may present back to back before its checks are spaced out.
inline constexpr int auth_free_failures = 5;
inline constexpr std::chrono::milliseconds auth_backoff_first{100};
inline constexpr std::chrono::milliseconds auth_backoff_max{2'000};
// An address whose last failure is older than this starts afresh.
inline constexpr std::chrono::seconds auth_failure_memory{60};

// Failed authentications by peer address.
class Auth_backoff {
 public:
  bool may_check(const std::string& addr, Steady::time_point now) const;
  // When the address may next be checked; none when it may be now or has no record.
  std::optional<Steady::time_point> next_check(const std::string& addr) const;
  void record(const std::string& addr, bool admitted, Steady::time_point now);

 private:
  struct Entry {
    int failures = 0;
    Steady::time_point next{};
    Steady::time_point last{};
  };
  void prune(Steady::time_point now);
  std::unordered_map<std::string, Entry> by_addr_;
};

class Tcp_admission {
 public:
  explicit Tcp_admission(std::string token) : token_(std::move(token)) {}

  // Takes a freshly accepted, non-blocking connection and the text of its peer's address.
  void add(Mox_native_core::Fd fd, std::string addr, Steady::time_point now);
  std::size_t pending() const { return pending_.size(); }
  // One entry per pending handshake, in the order advance expects them back.
  void poll_fds(std::vector<pollfd>& out) const;
  // Moves every handshake on with what the poll saw and returns the connections admitted,
  // blocking again and ready for the welcome.
  std::vector<Mox_native_core::Fd> advance(std::span<const pollfd> polled, Steady::time_point now);
  // Milliseconds until the next deadline or back-off turn, at most cap.
  int wait_ms(Steady::time_point now, int cap) const;

 private:
  enum class Stage { preamble, length, body, checking, draining };
  struct Pending {
    Mox_native_core::Fd fd;
    std::string addr;
    Steady::time_point deadline;
    Stage stage = Stage::preamble;
    std::size_t need = 0;
    std::string buf;
    std::optional<std::string> presented;
  };
  enum class Outcome { keep, drop, admit };
  Outcome read_some(Pending& p);
  Outcome on_complete(Pending& p);
  Outcome check(Pending& p, Steady::time_point now);
  static Outcome refuse(Pending& p);

  std::string token_;
  std::deque<Pending> pending_;  // oldest first
  Auth_backoff backoff_;
};

// The numeric text of a peer's address (without its port).
std::string peer_address_text(const sockaddr_storage& ss);

}  // namespace Node_rpc
