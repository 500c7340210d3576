#pragma once
// Admission of TCP peers before they hold anything: every handshake runs on the listener's own
// thread under one short deadline and reads no more than a small authentication frame, so a
// peer without the token takes no thread, no connection slot and little memory. Which handshakes
// are kept is the handshake table's choice (handshake_table.hpp); a token is checked as soon as
// it is in, and the refusal of a wrong one is held back (auth_backoff.hpp).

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
#include "mox_node_srv/node_rpc/handshake_table.hpp"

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
  // `refusing`: the token was wrong and its refusal waits for `refuse_by`; nothing more is read.
  enum class Stage { preamble, length, body, refusing, draining };
  struct Pending {
    Handshake_table::Id id = 0;
    Mox_native_core::Fd fd;
    std::string addr;
    Steady::time_point deadline;
    Steady::time_point refuse_by{};
    Stage stage = Stage::preamble;
    std::size_t need = 0;
    std::string buf;
  };
  enum class Outcome { keep, drop, admit };
  Outcome read_some(Pending& p, Steady::time_point now);
  Outcome on_complete(Pending& p, Steady::time_point now);
  Outcome check(Pending& p, const std::optional<std::string>& presented, Steady::time_point now);
  Outcome refuse(Pending& p);

  std::string token_;
  std::deque<Pending> pending_;  // oldest first
  Handshake_table table_;
  Handshake_table::Id next_id_ = 1;
  Auth_backoff& backoff_;
};

// The numeric text of a peer's address (without its port).
std::string peer_address_text(const sockaddr_storage& ss);

}  // namespace Node_rpc
