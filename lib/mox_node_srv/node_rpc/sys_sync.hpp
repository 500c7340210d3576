#pragma once
// Bringing a node's copy of the system scripts up to the local ones: one round trip with the
// digest of the whole set when the node already has it, the whole set otherwise.

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"

namespace Node_rpc {

inline constexpr int sys_sync_timeout_ms = 5000;

// The local scripts a sync offers, with the digest of the whole set.
struct Sys_sync_set {
  std::vector<Sys_scripts::Entry> entries;
  std::string digest;
};
Sys_sync_set local_sys_sync_set(const std::optional<std::string>& root);

// The number of scripts the node reports having written; 0 when it was already in sync.
Call_result<int> sync_sys_janet(NodeClient& c, const std::optional<std::string>& root);

// The same on a bare link, before any client holds it, each exchange bounded by timeout_ms.
Call_result<int> sync_sys_janet_conn(const std::optional<std::string>& root, int timeout_ms, NodeLink& link);
// With the local set already read.
Call_result<int> sync_sys_janet_conn(const Sys_sync_set& set, int timeout_ms, NodeLink& link);

// The same beside the link's first requests rather than before them, for a link no client holds
// yet: a connect that runs one command then costs no round trip more for the sync. The link
// returned holds back each request that may run a system script until the sync is done (the
// node would run the copies it had); files, commands and status go at once. Closing it waits
// for the sync, which the time-out of each exchange bounds.
// probe: the probe when it went ahead of the node's greeting (sync_probe_request).
Link_ptr sync_sys_janet_beside(std::shared_future<Sys_sync_set> set, int timeout_ms, Link_ptr link,
                               std::optional<Sent_ahead> probe = std::nullopt);

// The first request of a sync, the digest alone.
std::string sync_probe_request(const Sys_sync_set& set);

}  // namespace Node_rpc
