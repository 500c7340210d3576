#pragma once
// The threads a multiplexer starts. Finished ones are joined at the next start; all of them are
// joined when the set is closed. A job can be pruned while its threads still run, so threads are
// owned here rather than by their job.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace Mux {

class Thread_set {
 public:
  Thread_set() = default;
  Thread_set(const Thread_set&) = delete;
  Thread_set& operator=(const Thread_set&) = delete;
  ~Thread_set() { join_all(); }

  void start(std::function<void()> body);
  void reap();
  void join_all();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex lock_;
  std::list<Entry> entries_;
};

}  // namespace Mux
