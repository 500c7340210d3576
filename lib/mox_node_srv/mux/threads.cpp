/*
 * Runs each body on a thread of its own and pairs it with a flag set as the body's last act, so
 * that reap can pick out finished threads without waiting for running ones.
 */
#include "mox_node_srv/mux/threads.hpp"

namespace Mux {

void Thread_set::start(std::function<void()> body) {
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(lock_);
  entries_.push_back(Entry{done, std::jthread([body = std::move(body), done] {
                             body();
                             done->store(true);
                           })});
}

void Thread_set::reap() {
  std::list<Entry> finished;
  {
    std::lock_guard lock(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), entries_, it);
      it = next;
    }
  }
  // Joined here, outside the lock, by the list's destructor.
}

void Thread_set::join_all() {
  while (true) {
    // Joins as it goes out of scope, after the lock is released: a body still running may call
    // start, which needs the lock, and the next round collects that thread.
    std::list<Entry> all;
    {
      std::lock_guard lock(lock_);
      if (entries_.empty()) return;
      all.splice(all.end(), entries_);
    }
  }
}

}  // namespace Mux
