/*
 * Items change hands under the bridge's mutex but run or fail outside it, so an item may itself
 * pump or close the bridge.
 */
#include "mox_node_srv/node_rpc/remote_bridge.hpp"

namespace Node_rpc::Remote_bridge {

Bridge_ptr create(const NodeClient& client) {
  auto b = std::make_shared<RemoteBridge>();
  b->badge = client.badge();
  b->thread_safe = client.is_thread_safe();
  return b;
}

void pump(RemoteBridge& b) {
  {
    std::lock_guard lk(b.mutex);
    // A pump from inside a running item returns here.
    if (b.pumping || b.closed) return;
    b.pumping = true;
  }
  // Clears the flag even when an item throws Cancelled; otherwise later pumps would return at
  // once.
  struct Clear {
    RemoteBridge& b;
    ~Clear() {
      std::lock_guard lk(b.mutex);
      b.pumping = false;
    }
  } clear{b};
  for (;;) {
    std::optional<Item> item;
    {
      std::lock_guard lk(b.mutex);
      if (b.closed || b.queue.empty()) return;
      item = std::move(b.queue.front());
      b.queue.pop_front();
    }
    item->run();
  }
}

void close(RemoteBridge& b) {
  std::deque<Item> removed;
  {
    std::lock_guard lk(b.mutex);
    b.closed = true;
    // An item pump already took is not here; it still answers its own waiter.
    removed.swap(b.queue);
  }
  for (auto& item : removed) item.fail();
}

}  // namespace Node_rpc::Remote_bridge
