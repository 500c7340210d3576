/*
 * Tracks QUIC connections that have not yet passed their token check. enter registers one and
 * returns a Waiting that removes it again when destroyed; check compares the token and holds back
 * a refusal. One mutex guards the ids, the table and the list. A Waiting keeps a plain pointer to
 * its Quic_admission and must not outlive it.
 */
#include "mox_node_srv/node_rpc/quic_admission.hpp"

#include <thread>

#include "mox_node_srv/node_rpc/protocol.hpp"

namespace Node_rpc {

Quic_admission::Waiting& Quic_admission::Waiting::operator=(Waiting&& o) noexcept {
  if (this != &o) {
    // The place held so far is given up first, or it would stay counted with nobody left to
    // release it.
    leave();
    owner_ = std::exchange(o.owner_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void Quic_admission::Waiting::leave() {
  // Clearing owner_ first makes a second call, or the destructor after it, do nothing.
  if (auto* o = std::exchange(owner_, nullptr)) o->leave(id_);
}

std::optional<Quic_admission::Waiting> Quic_admission::enter(Mox_quic::Connection conn, const std::string& addr) {
  std::optional<Mox_quic::Connection> dropped;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    const auto d = table_.enter(id, addr);
    if (d.evicted)
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
        if (it->id == *d.evicted) {
          // Only moved out here; the close waits until mu_ is released, because leave takes the
          // same mutex.
          dropped = std::move(it->conn);
          waiting_.erase(it);
          break;
        }
    if (d.taken) waiting_.push_back(Entry{id, conn});
    else dropped = std::move(conn);
    // Ids start at 1, so 0 is free to mean that the connection was not taken.
    if (!d.taken) id = 0;
  }
  // Its handler sees the connection end and lets go of it.
  if (dropped) dropped->close(0, "");
  if (id == 0) return std::nullopt;
  return Waiting(this, id);
}

void Quic_admission::leave(std::uint64_t id) {
  std::lock_guard lk(mu_);
  table_.leave(id);
  std::erase_if(waiting_, [id](const Entry& e) { return e.id == id; });
}

std::size_t Quic_admission::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

Quic_admission::Verdict Quic_admission::check(Waiting& w, const std::string& addr, std::string_view token,
                                              const std::optional<std::string>& presented, Steady::time_point deadline) {
  if (!token.empty() && presented && constant_time_token_equal(token, *presented)) return Verdict::admitted;
  const auto now = Steady::now();
  {
    std::lock_guard lk(mu_);
    // A Waiting that was moved from or has already left has no owner, and its old id must not be
    // marked.
    if (w.owner_ == this) table_.mark_refusing(w.id_);
  }
  // The sleep comes after the lock is released, so one refused peer does not block the others.
  std::this_thread::sleep_until(std::min(backoff_.refuse_at(addr, now), deadline));
  return Verdict::refused;
}

}  // namespace Node_rpc
