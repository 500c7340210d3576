#pragma once
// What every listener grants a peer that has not shown the token yet, and the record of failed
// authentications by peer address that slows a guesser's answers down.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mox_node_srv/node_rpc/handshake_table.hpp"

namespace Node_rpc {

using Steady = std::chrono::steady_clock;

// From the connection to the token check: the preamble and the authentication frame must be in
// by then, over TCP and over QUIC.
inline constexpr std::chrono::milliseconds handshake_deadline{5'000};
// An authentication frame longer than this is refused before any of its bytes are read.
inline constexpr std::size_t max_auth_frame_bytes = 4'096;
// Wrong tokens an address may present back to back before their refusals are held back.
inline constexpr int auth_free_failures = 5;
inline constexpr std::chrono::milliseconds auth_backoff_first{100};
inline constexpr std::chrono::milliseconds auth_backoff_max{2'000};
// An address whose last failure is older than this starts afresh.
inline constexpr std::chrono::seconds auth_failure_memory{60};

// Failed authentications by peer address. Every token is checked as soon as it is in, so the
// holder of the right one is admitted at once whatever else its address sends (on loopback every
// local user and the desktop share one). What is slowed is the answer to a wrong one: its
// refusal waits longer and longer, and the refusals of one address leave one at a time, so a
// guesser learns little faster than that even with many connections at once. One record serves
// every listener of the process, so that a guesser gains nothing by turning to another one (a
// fast-lane listener, say). Any thread.
class Auth_backoff {
 public:
  static Auth_backoff& process();

  // Records a wrong token from the address and answers when its refusal may be sent.
  Steady::time_point refuse_at(const std::string& addr, Steady::time_point now);

 private:
  struct Entry {
    int failures = 0;
    Steady::time_point last{};
    Steady::time_point last_refusal{};  // when the latest refusal it was given may leave
  };
  void prune(Steady::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> by_addr_;
};

}  // namespace Node_rpc
