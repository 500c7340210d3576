#include "mox_node_srv/srv_common/background.hpp"

#include <chrono>
#include <deque>
#include <list>

namespace Srv_common::detail {

namespace {

// Idle threads wait this long for new work before they end; at most this many wait at once.
constexpr auto idle_linger = std::chrono::seconds(30);
constexpr std::size_t max_idle = 32;

// The process's background threads. Work is handed to an idle thread when one is free of the
// work already handed out, else a thread is started for it: work never queues behind other work.
class Pool {
 public:
  void start(std::move_only_function<void()> work) {
    std::lock_guard lk(mu_);
    if (idle_ > queued_.size()) {
      queued_.push_back(std::move(work));
      cv_.notify_one();
      return;
    }
    std::erase_if(threads_, [](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Worker{std::jthread([this, done, w = std::move(work)]() mutable { run(std::move(w), *done); }),
                              done});
  }

  std::size_t threads() {
    std::lock_guard lk(mu_);
    std::erase_if(threads_, [](const Worker& w) { return w.done->load(); });
    return threads_.size();
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void run(std::move_only_function<void()> work, std::atomic<bool>& done) {
    for (;;) {
      work();
      work = nullptr;
      std::unique_lock lk(mu_);
      if (idle_ >= max_idle) break;
      ++idle_;
      cv_.wait_for(lk, idle_linger, [&] { return !queued_.empty(); });
      --idle_;
      if (queued_.empty()) break;
      work = std::move(queued_.front());
      queued_.pop_front();
    }
    done.store(true);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t idle_ = 0;  // threads waiting for work
  std::deque<std::move_only_function<void()>> queued_;  // handed to idle threads, not yet taken
  std::list<Worker> threads_;
};

// Never destroyed: a process may end (exit from another thread) while background work is still
// blocked in a read, and joining it then would keep the process from ending.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void start_background(std::move_only_function<void()> work) { pool().start(std::move(work)); }

std::size_t background_threads() { return pool().threads(); }

}  // namespace Srv_common::detail
