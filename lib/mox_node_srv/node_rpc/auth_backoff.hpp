#pragma once
// What every listener grants a peer that has not shown the token yet, and the record of failed
// authentications by peer address that spaces a guesser's tries further and further apart.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Node_rpc {

using Steady = std::chrono::steady_clock;

// From the connection to the token check: the preamble and the authentication frame must be in
// by then, over TCP and over QUIC.
inline constexpr std::chrono::milliseconds handshake_deadline{5'000};
// An authentication frame longer than this is refused before any of its bytes are read.
inline constexpr std::size_t max_auth_frame_bytes = 4'096;
// Handshakes one listener has under way at once; a newcomer beyond this drops the oldest.
inline constexpr std::size_t max_pending_handshakes = 512;
// Wrong tokens an address may present back to back before its checks are spaced out.
inline constexpr int auth_free_failures = 5;
inline constexpr std::chrono::milliseconds auth_backoff_first{100};
inline constexpr std::chrono::milliseconds auth_backoff_max{2'000};
// An address whose last failure is older than this starts afresh.
inline constexpr std::chrono::seconds auth_failure_memory{60};

// Failed authentications by peer address. One record serves every listener of the process, so
// that a guesser gains nothing by turning to another one (a fast-lane listener, say). Any thread.
class Auth_backoff {
 public:
  static Auth_backoff& process();

  // Runs check when the address's turn has come and records what it said; nothing, without
  // running it, while the address must still wait. The checks of one address never overlap.
  std::optional<bool> try_check(const std::string& addr, Steady::time_point now, const std::function<bool()>& check);
  // When the address may next be checked; none when it may be now or has no record.
  std::optional<Steady::time_point> next_check(const std::string& addr) const;

 private:
  struct Entry {
    int failures = 0;
    Steady::time_point next{};
    Steady::time_point last{};
  };
  void record(const std::string& addr, bool admitted, Steady::time_point now);
  void prune(Steady::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> by_addr_;
};

}  // namespace Node_rpc
