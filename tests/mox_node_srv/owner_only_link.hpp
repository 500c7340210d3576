#pragma once
// A second link over a real node connection that only its owner's thread may use, and that shows
// each request to the test before it goes: for tests that check on which thread the daemon asks
// the node for what.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/node_rpc/client.hpp"

inline std::shared_ptr<Node_client_link::Link> owner_only_link(Node_client_link::Link& real, const std::string& endpoint,
                                                               std::function<void(std::string_view request)> seen) {
  auto link = std::make_shared<Node_rpc::NodeLink>(*real.client().link());
  link->thread_safe = false;
  link->send_and_recv = [inner = link->send_and_recv, seen = std::move(seen)](const Node_rpc::Push_fn* cb,
                                                                               std::optional<int> t, std::string_view q) {
    if (!q.empty()) seen(q);
    return inner(cb, t, q);
  };
  return std::make_shared<Node_client_link::Link>(std::shared_ptr<Node_rpc::NodeClient>(Node_rpc::make_client(link)),
                                                  endpoint);
}
