#pragma once
// Admission of TCP peers before they hold anything: every handshake runs on the listener's own
// thread under one short deadline and reads no more than a small authentication frame, so a
// peer without the token takes no thread, no connection slot and little memory. Failed tokens
// from one address are checked one at a time, further and further apart (auth_backoff.hpp).

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/node_rpc/auth_backoff.hpp"

namespace Node_rpc {

class Tcp_admission {
 public:
  explicit Tcp_admission(std::string token, Auth_backoff& backoff = Auth_backoff::process())
      : token_(std::move(token)), backoff_(backoff) {}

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
  Auth_backoff& backoff_;
};

// The numeric text of a peer's address (without its port).
std::string peer_address_text(const sockaddr_storage& ss);

}  // namespace Node_rpc
