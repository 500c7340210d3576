#pragma once
// The threads that run the host operations which may wait on a remote host or a command: a few at
// a time, each owned here and asked to stop through its own stop token, joined when the pool
// closes. A full pool refuses the next operation rather than queue work nobody may wait for.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace Janet_ctl {

inline constexpr std::size_t host_op_threads_max = 8;

class Host_op_pool {
 public:
  Host_op_pool() = default;
  Host_op_pool(const Host_op_pool&) = delete;
  Host_op_pool& operator=(const Host_op_pool&) = delete;
  ~Host_op_pool() { close(); }

  // The running operation's stop handle, or nothing when `host_op_threads_max` run already or the
  // pool is closed.
  std::optional<std::stop_source> start(std::function<void(std::stop_token)> body);
  std::size_t running();
  // Asks every operation to stop and joins them; later starts are refused.
  void close();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Moves the finished entries out, to be joined outside the lock.
  std::list<Entry> take_finished_locked();

  std::mutex lock_;
  std::list<Entry> entries_;
  bool closed_ = false;
};

}  // namespace Janet_ctl
