/*
 * Runs each operation on a thread of its own and keeps it in a list until it is collected. A
 * finished thread only sets its flag; start, running and close take entries out under the lock and
 * join them after releasing it.
 */
#include "mox_node_srv/janet_ctl/host_op_pool.hpp"

namespace Janet_ctl {

std::list<Host_op_pool::Entry> Host_op_pool::take_finished_locked() {
  std::list<Entry> finished;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Splicing moves the node to the other list, so its successor is taken first.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), entries_, it);
    it = next;
  }
  return finished;
}

std::optional<std::stop_source> Host_op_pool::start(std::function<void(std::stop_token)> body) {
  // Declared before the guard and so destroyed after it: the joins run with the lock free.
  std::list<Entry> finished;
  std::lock_guard g(lock_);
  finished = take_finished_locked();
  if (closed_ || entries_.size() >= host_op_threads_max) return std::nullopt;
  auto done = std::make_shared<std::atomic<bool>>(false);
  entries_.push_back(Entry{done, std::jthread([body = std::move(body), done](std::stop_token stop) {
                             body(std::move(stop));
                             done->store(true);
                           })});
  return entries_.back().thread.get_stop_source();
}

std::size_t Host_op_pool::running() {
  std::list<Entry> finished;
  std::lock_guard g(lock_);
  finished = take_finished_locked();
  return entries_.size();
}

void Host_op_pool::close() {
  std::list<Entry> all;
  {
    std::lock_guard g(lock_);
    closed_ = true;
    all.splice(all.end(), entries_);
  }
  for (auto& e : all) e.thread.request_stop();
  // Joined here by the list's destructor.
}

}  // namespace Janet_ctl
