#pragma once
// Work for a node client whose link only its event-loop thread may use: other threads queue it
// and wait; the owning thread runs the queue when it pumps.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/node_rpc/calls.hpp"

namespace Node_rpc::Remote_bridge {

inline constexpr std::string_view msg_closed = "remote bridge closed";
inline constexpr std::string_view msg_error_prefix = "remote bridge error: ";

// Raised by the event loop to end its fiber; the bridge lets it through after answering.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "event loop cancelled"; }
};

struct Item {
  std::function<void()> run;
  std::function<void()> fail;
};

struct RemoteBridge {
  std::string badge;
  bool thread_safe = false;
  std::mutex mutex;
  std::deque<Item> queue;
  bool closed = false;
  bool pumping = false;
};
using Bridge_ptr = std::shared_ptr<RemoteBridge>;

Bridge_ptr create(const NodeClient& client);

template <class T>
using Work = std::function<Call_result<T>()>;

void pump(RemoteBridge& b);
void close(RemoteBridge& b);

// Blocks until the work ran on the owning thread (at once on a thread-safe link). Never call it
// from the owning thread of a bridge that is not thread-safe.
template <class T>
Call_result<T> run_on_event_loop(RemoteBridge& b, const Work<T>& work) {
  {
    std::lock_guard lk(b.mutex);
    if (b.closed) return std::unexpected(Remote_error{std::string(msg_closed)});
  }
  if (b.thread_safe) return work();
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Call_result<T>> value;
    void deliver(Call_result<T> v) {
      {
        std::lock_guard lk(m);
        if (value) return;  // the first delivery wins
        value = std::move(v);
      }
      cv.notify_all();
    }
  };
  auto slot = std::make_shared<Slot>();
  Item item;
  item.run = [slot, work] {
    try {
      slot->deliver(work());
    } catch (const Cancelled&) {
      slot->deliver(std::unexpected(Remote_error{std::string(msg_error_prefix) + "event loop cancelled"}));
      throw;
    } catch (const std::exception& e) {
      slot->deliver(std::unexpected(Remote_error{std::string(msg_error_prefix) + e.what()}));
    }
  };
  item.fail = [slot] { slot->deliver(std::unexpected(Remote_error{std::string(msg_closed)})); };
  {
    std::lock_guard lk(b.mutex);
    if (b.closed) return std::unexpected(Remote_error{std::string(msg_closed)});
    b.queue.push_back(std::move(item));
  }
  std::unique_lock lk(slot->m);
  slot->cv.wait(lk, [&] { return slot->value.has_value(); });
  return std::move(*slot->value);
}

}  // namespace Node_rpc::Remote_bridge
