#include "mox_node_srv/node_rpc/handshake_table.hpp"

#include <algorithm>

namespace Node_rpc {

Handshake_table::Handshake_table() : rng_(std::random_device{}()) {}

std::optional<Handshake_table::Id> Handshake_table::victim_of(const std::string& addr) {
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end() || it->second.empty()) return std::nullopt;
  const auto& ids = it->second;
  const std::size_t start = std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng_);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Id id = ids[(start + i) % ids.size()];
    if (!entries_.at(id).refusing) return id;
  }
  return std::nullopt;
}

Handshake_table::Decision Handshake_table::enter(Id id, const std::string& addr) {
  Decision d;
  const auto mine = by_addr_.find(addr);
  const std::size_t held = mine == by_addr_.end() ? 0 : mine->second.size();
  const std::size_t n = entries_.size();
  if (held >= max_pending_per_address) {
    // The address's own share is full: one of its handshakes, chosen at random, makes room. When
    // all of them wait for their refusals the newcomer may still use what the table has left, so
    // that a guesser's connections do not keep the holder of the token out.
    d.evicted = victim_of(addr);
    if (!d.evicted && n >= max_pending_handshakes) return d;
  } else if (n >= max_pending_handshakes) {
    if (held >= early_drop_exempt) return d;
    // The table is full and the newcomer's address holds almost nothing: the address holding the
    // most gives up one of its handshakes.
    const std::string* heaviest = nullptr;
    std::size_t most = 0;
    for (const auto& [a, ids] : by_addr_)
      if (ids.size() > most) {
        most = ids.size();
        heaviest = &a;
      }
    if (!heaviest || most <= held + 1) return d;
    d.evicted = victim_of(*heaviest);
    if (!d.evicted) return d;
  } else if (n >= early_drop_start && held >= early_drop_exempt) {
    const std::size_t span = max_pending_handshakes - early_drop_start;
    if (std::uniform_int_distribution<std::size_t>(0, span - 1)(rng_) < n - early_drop_start + 1) return d;
  }
  if (d.evicted) leave(*d.evicted);
  entries_.emplace(id, Entry{addr, false});
  by_addr_[addr].push_back(id);
  d.taken = true;
  return d;
}

void Handshake_table::leave(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  auto a = by_addr_.find(it->second.addr);
  if (a != by_addr_.end()) {
    std::erase(a->second, id);
    if (a->second.empty()) by_addr_.erase(a);
  }
  entries_.erase(it);
}

void Handshake_table::mark_refusing(Id id) {
  if (auto it = entries_.find(id); it != entries_.end()) it->second.refusing = true;
}

}  // namespace Node_rpc
