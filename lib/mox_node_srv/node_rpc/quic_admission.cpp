#include "mox_node_srv/node_rpc/quic_admission.hpp"

#include <thread>

#include "mox_node_srv/node_rpc/protocol.hpp"

namespace Node_rpc {

Quic_admission::Waiting& Quic_admission::Waiting::operator=(Waiting&& o) noexcept {
  if (this != &o) {
    leave();
    owner_ = std::exchange(o.owner_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void Quic_admission::Waiting::leave() {
  if (auto* o = std::exchange(owner_, nullptr)) o->leave(id_);
}

Quic_admission::Waiting Quic_admission::enter(Mox_quic::Connection conn) {
  std::optional<Mox_quic::Connection> dropped;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (waiting_.size() >= max_pending_handshakes) {
      dropped = std::move(waiting_.front().conn);
      waiting_.pop_front();
    }
    id = next_id_++;
    waiting_.push_back(Entry{id, std::move(conn)});
  }
  // Its handler sees the connection end and lets go of it.
  if (dropped) dropped->close(0, "");
  return Waiting(this, id);
}

void Quic_admission::leave(std::uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(waiting_, [id](const Entry& e) { return e.id == id; });
}

std::size_t Quic_admission::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

Quic_admission::Verdict Quic_admission::check(const std::string& addr, std::string_view token,
                                              const std::optional<std::string>& presented, Steady::time_point deadline) {
  const auto compare = [&] { return !token.empty() && presented && constant_time_token_equal(token, *presented); };
  for (;;) {
    const auto now = Steady::now();
    if (now >= deadline) return Verdict::no_turn;
    if (auto ok = backoff_.try_check(addr, now, compare)) return *ok ? Verdict::admitted : Verdict::refused;
    // Woken at the turn: the first of the address's waiters takes it, the others wait for the next.
    const auto next = backoff_.next_check(addr).value_or(now);
    if (next >= deadline) return Verdict::no_turn;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace Node_rpc
