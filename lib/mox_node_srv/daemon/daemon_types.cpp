/*
 * Runs blocking jobs for remote hosts on two threads per host, fed from a high and a low queue
 * under one lock. Each thread owns a share of its worker, so the worker outlives the host context
 * that started it until both threads have left. Stopping drops the queued jobs and lets running
 * ones finish; joining also waits for the threads.
 */
#include "mox_node_srv/daemon/daemon_types.hpp"

#include "mox_node_srv/srv_common/clock.hpp"

namespace Daemon_types {

namespace {

constexpr int worker_threads = 2;

// The caller must hold the worker's lock, as the queues are cleared here.
void release(std::deque<Host_job>& q) {
  for (auto& j : q)
    if (j.busy) j.busy->store(false);
  q.clear();
}

void enqueue(HostWorker& w, bool hi, std::function<void()> job, std::atomic<bool>* busy) {
  {
    std::lock_guard lk(w.lock);
    if (!w.stopping) {
      (hi ? w.high : w.low).push_back(Host_job{std::move(job), busy});
      w.wake.notify_one();
      return;
    }
  }
  // Dropped: its busy flag must not stay taken, or that kind of job would never be queued again.
  if (busy) busy->store(false);
}

}  // namespace

HostWorker::~HostWorker() {
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
}

// Stops without joining, so a job still running does not block whoever drops the last reference to
// the context.
HostContext::~HostContext() { stop_host_worker_opt(worker); }

Host_ptr make_host_ctx(std::string alias, std::string root, std::string label, HostTransport transport,
                       Error_handler on_error) {
  double now = Srv_common::wall_now();
  Worker_ptr worker;
  // A local host gets no worker; the stop and join functions accept the null pointer.
  if (std::holds_alternative<Remote_transport>(transport)) worker = start_host_worker(std::move(on_error));
  auto ctx = std::shared_ptr<HostContext>(new HostContext{
      .alias = std::move(alias),
      .root = std::move(root),
      .label = std::move(label),
      .transport = std::move(transport),
      .worker = std::move(worker),
  });
  ctx->last_mux_poll = now;
  ctx->last_panel_sync = now;
  return ctx;
}

Worker_ptr start_host_worker(Error_handler on_error) {
  auto w = std::make_shared<HostWorker>();
  std::lock_guard lk(w->threads_lock_);
  w->threads_started_ = worker_threads;
  for (int i = 0; i < worker_threads; ++i)
    w->threads_.emplace_back([self = w, on_error]() mutable {
      worker_loop(*self, on_error);
      // Counted before the reference is given up: the reset may destroy the worker and its counter
      // with it.
      self->threads_left_.fetch_add(1);
      self.reset();
    });
  return w;
}

void worker_loop(HostWorker& w, const Error_handler& on_error) {
  for (;;) {
    Host_job job;
    {
      std::unique_lock lk(w.lock);
      w.wake.wait(lk, [&] { return w.stopping || !w.high.empty() || !w.low.empty(); });
      if (w.stopping) return;
      // A low job is taken only when no high job waits. With two threads, jobs may overlap and
      // finish out of order.
      auto& q = w.high.empty() ? w.low : w.high;
      job = std::move(q.front());
      q.pop_front();
    }
    w.running.fetch_add(1);
    try {
      // The loop leaves j.busy alone after a run, so a job that runs must clear its own flag.
      job.run();
    } catch (...) {
      if (on_error) {
        // An exception that escaped the thread's function would end the process, so even the
        // handler's own are swallowed.
        try {
          on_error(std::current_exception());
        } catch (...) {
        }
      }
    }
    w.running.fetch_sub(1);
  }
}

void enqueue_host_hi(HostWorker& w, std::function<void()> job, std::atomic<bool>* busy) {
  enqueue(w, true, std::move(job), busy);
}

void enqueue_host_lo(HostWorker& w, std::function<void()> job, std::atomic<bool>* busy) {
  enqueue(w, false, std::move(job), busy);
}

void stop_host_worker_opt(const Worker_ptr& w) {
  if (!w) return;
  {
    std::lock_guard lk(w->lock);
    // Set under the lock, so a thread about to wait cannot miss it and no later job can enter the
    // queues.
    w->stopping = true;
    release(w->high);
    release(w->low);
    w->pending_sync.reset();
  }
  w->wake.notify_all();
}

void join_host_worker(const Worker_ptr& w) {
  if (!w) return;
  stop_host_worker_opt(w);
  // The threads are moved out under the lock and joined after it is released. A second caller
  // finds them no longer joinable, so none is joined twice.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(w->threads_lock_);
    for (auto& t : w->threads_)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) threads.push_back(std::move(t));
  }
  for (auto& t : threads) t.join();
}

}  // namespace Daemon_types
