#pragma once
// Admission of QUIC peers, on the rules of TCP admission: between its TLS handshake and its
// token check a connection is kept or dropped by the handshake table (handshake_table.hpp), for
// handshake_deadline at most; its token is checked as soon as it is in, and the refusal of a wrong
// one waits its turn under the shared back-off. Until it is admitted the transport lets it send a
// few KiB at most (Mox_quic::Admission_limits).

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mox_node_srv/node_rpc/auth_backoff.hpp"
#include "mox_node_srv/node_rpc/handshake_table.hpp"
#include "mox_quic/transport.hpp"

namespace Node_rpc {

class Quic_admission {
 public:
  explicit Quic_admission(Auth_backoff& backoff = Auth_backoff::process()) : backoff_(backoff) {}
  Quic_admission(const Quic_admission&) = delete;
  Quic_admission& operator=(const Quic_admission&) = delete;

  // A connection counted among the waiting ones for as long as this lives.
  class Waiting {
   public:
    Waiting() = default;
    Waiting(Waiting&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Waiting& operator=(Waiting&& o) noexcept;
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { leave(); }
    void leave();

   private:
    friend class Quic_admission;
    Waiting(Quic_admission* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Quic_admission* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };
  // Nothing when the table keeps no room for a connection from addr: it is closed then.
  std::optional<Waiting> enter(Mox_quic::Connection conn, const std::string& addr);

  enum class Verdict { admitted, refused };
  // Compares the tokens at once; a wrong one returns only when its refusal may go out, before the
  // deadline at the latest.
  Verdict check(Waiting& w, const std::string& addr, std::string_view token,
                const std::optional<std::string>& presented, Steady::time_point deadline);

  std::size_t waiting() const;

 private:
  struct Entry {
    std::uint64_t id;
    Mox_quic::Connection conn;
  };
  void leave(std::uint64_t id);

  Auth_backoff& backoff_;
  mutable std::mutex mu_;
  std::list<Entry> waiting_;
  Handshake_table table_;
  std::uint64_t next_id_ = 1;
};

}  // namespace Node_rpc
