#pragma once
// A second link over a real node connection that only its owner's thread may use, and that shows
// each request to the test before it goes: for tests that check on which thread the daemon asks
// the node for what.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The threads an owner-only link's requests were sent from.
struct Asking_threads {
  std::mutex lock;
  std::vector<std::thread::id> threads;

  std::size_t count() {
    std::lock_guard lk(lock);
    return threads.size();
  }
  // Whether every request came from `owner`; a node never asked does not pass, so a test cannot
  // pass by asking nothing.
  bool only(std::thread::id owner) {
    std::lock_guard lk(lock);
    if (threads.empty()) return false;
    for (auto& t : threads)
      if (t != owner) return false;
    return true;
  }
};

// An owner-only link that notes in `seen` the thread of each request.
inline std::shared_ptr<Node_client_link::Link> thread_noting_link(Node_client_link::Link& real, const std::string& endpoint,
                                                                  const std::shared_ptr<Asking_threads>& seen) {
  return owner_only_link(real, endpoint, [seen](std::string_view) {
    std::lock_guard lk(seen->lock);
    seen->threads.push_back(std::this_thread::get_id());
  });
}
