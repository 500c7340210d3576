/*
 * Runs Janet code either directly on a Vm or through a Session, which gives one VM its own worker.
 * Session calls become commands in Core's queue; the worker takes them in order, makes the C call,
 * refreshes the cached panels and hook mask, and answers through a Reply or a callback. Closing
 * answers the commands still queued with a fixed text, queues a stop and interrupts the one
 * running. The worker co-owns Core, which therefore outlives a Session dropped inside a callback.
 * cmd_mu guards the queue, vm_mu the VM pointer and exit_mu the end of the worker.
 */
#include "mox_native_core/janet.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "mox_native_core/mox_janet_vm.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"

namespace Mox_native_core::Janet {

namespace {

// Takes a malloc'd text from the host; null becomes "".
std::string take(char* s) {
  if (!s) return {};
  std::string r(s);
  free(s);
  return r;
}

JanetEvalResult mk_err(std::string_view message) {
  return JanetEvalResult{false, {}, std::string(message), {}};
}

// source is a std::string because the C call needs a terminating null, while code goes with its
// length. All three texts are taken on success and failure alike, so that none leaks.
JanetEvalResult eval_raw(mox_janet_vm* vm, std::string_view code, const std::string& source,
                         bool transactional) {
  char *out = nullptr, *err = nullptr, *value = nullptr;
  const int rc = mox_janet_vm_eval(vm, code.data(), code.size(), source.c_str(), transactional ? 1 : 0,
                                   &out, &err, &value);
  return JanetEvalResult{rc == 0, take(out), take(err), take(value)};
}

MarshalAnswer marshal_raw(mox_janet_vm* vm, std::string_view code) {
  uint8_t* bytes = nullptr;
  size_t len = 0;
  char* err = nullptr;
  const int rc = mox_janet_vm_eval_marshal(vm, code.data(), code.size(), &bytes, &len, &err);
  std::string image(reinterpret_cast<const char*>(bytes), bytes ? len : 0);
  free(bytes);
  // Taken even on success, because taking it frees it.
  std::string text = take(err);
  if (rc != 0) return std::unexpected(std::move(text));
  return image;
}

// Code 1 means that the VM has no function of that name.
HookAnswer hook_raw(mox_janet_vm* vm, const std::string& name, bool pass_state,
                    const std::vector<std::string>& args) {
  // The pointers borrow from args, which outlives the call. Arguments beyond
  // MOX_JANET_MAX_HOOK_ARGS are dropped.
  const char* argv[MOX_JANET_MAX_HOOK_ARGS];
  const int argc = int(std::min<size_t>(args.size(), MOX_JANET_MAX_HOOK_ARGS));
  for (int i = 0; i < argc; ++i) argv[i] = args[size_t(i)].c_str();
  char *out = nullptr, *err = nullptr, *value = nullptr;
  const int rc = mox_janet_vm_call_hook(vm, name.c_str(), pass_state ? 1 : 0, argc, argv, &out, &err,
                                        &value);
  JanetEvalResult r{rc == 0, take(out), take(err), take(value)};
  if (rc == 1) return Undefined{};
  return Called{std::move(r)};
}

ManagedPanels snapshot(mox_janet_vm* vm) {
  int32_t ids[MOX_JANET_MAX_MANAGED];
  char titles[MOX_JANET_MAX_MANAGED][MOX_JANET_TITLE_BYTES];
  const int n = mox_janet_vm_snapshot_managed(vm, ids, titles, MOX_JANET_MAX_MANAGED);
  ManagedPanels panels;
  panels.reserve(size_t(n));
  for (int i = 0; i < n; ++i) panels.emplace_back(ids[i], std::string(titles[i]));
  return panels;
}

// A synchronous caller's slot: the worker (or close) fills it once.
template <class T>
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> answer;

  void fill(T value) {
    std::lock_guard lock(mu);
    answer = std::move(value);
    cv.notify_one();
  }
  T wait() {
    std::unique_lock lock(mu);
    // The predicate covers an answer that arrives before the wait begins, as well as spurious
    // wake-ups. The answer is then moved out, so wait is for one call per Reply.
    cv.wait(lock, [&] { return answer.has_value(); });
    return std::move(*answer);
  }
};

// The blocking call sets reply and the asynchronous one sets on_done, which may itself be empty;
// whoever answers must test both.
struct Reload_cmd {
  std::string code;
  std::string source;
  bool transactional = true;
  std::shared_ptr<Reply<JanetEvalResult>> reply;
  Reload_done on_done;
};
struct Eval_marshal_cmd {
  std::string code;
  std::shared_ptr<Reply<MarshalAnswer>> reply;
  Marshal_done on_done;
};
struct Call_hook_cmd {
  std::string name;
  bool pass_state = false;
  std::vector<std::string> args;
  std::shared_ptr<Reply<HookAnswer>> reply;
  Hook_done on_done;
};
struct Stop_cmd {};

using Command = std::variant<Reload_cmd, Eval_marshal_cmd, Call_hook_cmd, Stop_cmd>;

const ManagedPanels no_panels;

// The answers of one kind of command for a closed session, a refused submission and a VM
// that never started.
struct Fixed_answers {
  JanetEvalResult reload;
  MarshalAnswer marshal;
  HookAnswer hook;
};
const Fixed_answers closed_answers{mk_err(session_closed_text),
                                   std::unexpected(std::string(session_closed_text)),
                                   Called{mk_err(session_closed_text)}};
const Fixed_answers boot_failed_answers{mk_err(boot_failed_text),
                                        std::unexpected(std::string(boot_failed_text)),
                                        Called{mk_err(boot_failed_text)}};

// Fills the slot, then calls the callback, with the fixed answer of the command's kind.
void answer_fixed(Command& cmd, const Fixed_answers& a) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Reload_cmd>) {
          if (c.reply) c.reply->fill(a.reload);
          if (c.on_done) c.on_done(a.reload, no_panels, 0);
        } else if constexpr (std::is_same_v<C, Eval_marshal_cmd>) {
          if (c.reply) c.reply->fill(a.marshal);
          if (c.on_done) c.on_done(a.marshal);
        } else if constexpr (std::is_same_v<C, Call_hook_cmd>) {
          if (c.reply) c.reply->fill(a.hook);
          if (c.on_done) c.on_done(a.hook, no_panels, 0);
        }
      },
      cmd);
}

}  // namespace

struct Session::Core {
  std::mutex cmd_mu;
  std::condition_variable cmd_cv;
  std::deque<Command> queue;
  bool closed = false;

  std::mutex exit_mu;
  std::condition_variable exit_cv;
  bool ended = false;
  std::thread joiner;  // the worker, when the session started its own thread

  // Guards the pointer, not the running of commands: run does not hold it, so interrupt can reach
  // a busy VM.
  mutable std::mutex vm_mu;
  std::atomic<bool> booted{false};
  std::atomic<bool> exited{false};
  std::atomic<int> domain{-1};
  // Commands queued or running: a caller that skips work while the session is busy (a tick, say)
  // must also see the command that waits for the worker, or its work piles up in the queue.
  std::atomic<int> pending{0};
  std::atomic<mox_janet_vm*> vm{nullptr};  // written only under vm_mu
  std::atomic<std::shared_ptr<const ManagedPanels>> panels{std::make_shared<const ManagedPanels>()};
  std::atomic<int> mask{0};
  std::atomic<std::thread::id> worker_thread{};

  bool on_worker() const { return worker_thread.load() == std::this_thread::get_id(); }

  // Sets closed and answers every queued command with the closed answers. Stop follows
  // unless the worker is already gone. Callbacks run under the command mutex.
  void shut(bool queue_stop) {
    std::lock_guard lock(cmd_mu);
    if (closed) return;
    closed = true;
    // Emptying the queue first leaves the stop as its sole entry, so the worker ends after the
    // command in hand. Since closed is set under the same lock, submit can add nothing behind it.
    std::deque<Command> pending = std::exchange(queue, {});
    if (queue_stop) {
      queue.emplace_back(Stop_cmd{});
      cmd_cv.notify_one();
    }
    for (Command& cmd : pending) answer_fixed(cmd, closed_answers);
  }

  Command take() {
    std::unique_lock lock(cmd_mu);
    cmd_cv.wait(lock, [&] { return !queue.empty(); });
    Command cmd = std::move(queue.front());
    queue.pop_front();
    return cmd;
  }

  // False when the session is closed; the command is then not queued.
  bool submit(Command cmd) {
    std::lock_guard lock(cmd_mu);
    if (closed) return false;
    // Counted under cmd_mu before the worker can take the command; otherwise run could subtract
    // first and the count would briefly be -1. A stop never reaches that subtraction, so it is not
    // counted.
    if (!std::holds_alternative<Stop_cmd>(cmd)) pending.fetch_add(1);
    queue.push_back(std::move(cmd));
    cmd_cv.notify_one();
    return true;
  }

  void refresh_caches(mox_janet_vm* v) {
    panels.store(std::make_shared<const ManagedPanels>(snapshot(v)));
    mask.store(mox_janet_vm_hook_mask(v));
  }

  // Runs one command's C call; then the caches are fresh before anyone hears the answer.
  void run(Command& cmd, mox_janet_vm* v) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Stop_cmd>) {
            return;
          } else {
            if constexpr (std::is_same_v<C, Reload_cmd>) {
              JanetEvalResult r = eval_raw(v, c.code, c.source, c.transactional);
              refresh_caches(v);
              // Lowered before the answer goes out, so that a caller woken by its reply does not
              // find its own command still counted.
              pending.fetch_sub(1);
              // This share keeps the list alive while the callback reads it, even if the cache is
              // replaced meanwhile.
              const auto p = panels.load();
              if (c.reply) c.reply->fill(r);
              if (c.on_done) c.on_done(r, *p, mask.load());
            } else if constexpr (std::is_same_v<C, Eval_marshal_cmd>) {
              MarshalAnswer a = marshal_raw(v, c.code);
              refresh_caches(v);
              pending.fetch_sub(1);
              if (c.reply) c.reply->fill(a);
              if (c.on_done) c.on_done(a);
            } else {
              HookAnswer a = hook_raw(v, c.name, c.pass_state, c.args);
              refresh_caches(v);
              pending.fetch_sub(1);
              const auto p = panels.load();
              if (c.reply) c.reply->fill(a);
              if (c.on_done) c.on_done(a, *p, mask.load());
            }
          }
        },
        cmd);
  }

  void work(const Options& o) {
    const int tid = current_thread_id();
    // Stored before any callback can run, so that close and the destructor recognise a call made
    // on the worker.
    worker_thread.store(std::this_thread::get_id());
    domain.store(tid);
    // A callback that throws ends the loop; the session then closes, so that no later
    // caller waits for a worker that is gone.
    bool failed = false;
    mox_janet_vm* v = mox_janet_vm_create(o.sock.c_str(), o.root.c_str());
    if (!v) {
      // booted means that the attempt to create the VM is over, not that it succeeded. The worker
      // stays on to answer commands until a stop arrives.
      booted.store(true);
      try {
        // Each command, its callback's captures included, is released before the next wait.
        for (;;) {
          Command cmd = take();
          if (std::holds_alternative<Stop_cmd>(cmd)) break;
          answer_fixed(cmd, boot_failed_answers);
        }
      } catch (...) {
        failed = true;
      }
    } else {
      mox_janet_vm_set_context(v, o.ctl_sock.c_str(), o.vm_id, tid, o.name.c_str());
      v->ctl_sock_source = o.ctl_sock_source;
      {
        // Published only once its context is set, so other threads do not meet a half-prepared VM.
        std::lock_guard lock(vm_mu);
        vm.store(v);
      }
      booted.store(true);
      try {
        for (;;) {
          Command cmd = take();
          if (std::holds_alternative<Stop_cmd>(cmd)) break;
          run(cmd, v);
        }
      } catch (...) {
        pending.store(0);
        failed = true;
      }
      {
        // The caches keep the VM's final state for later readers. Clearing the pointer under vm_mu
        // before the destroy lets any interrupt or snapshot that holds the lock finish first;
        // those that follow find null.
        std::lock_guard lock(vm_mu);
        refresh_caches(v);
        vm.store(nullptr);
      }
      mox_janet_vm_destroy(v);
    }
    if (failed) shut(false);
    exited.store(true);
    std::lock_guard lock(exit_mu);
    // Changed under exit_mu so that close cannot test it and then miss the notification.
    ended = true;
    exit_cv.notify_all();
  }
};

std::string version() { return mox_janet_version(); }

std::expected<std::string, std::string> format(std::string_view src, bool trailing_newline) {
  char *formatted = nullptr, *err = nullptr;
  const int rc = mox_janet_format(src.data(), src.size(), trailing_newline ? 1 : 0, &formatted, &err);
  // Noted first, because take turns null into an empty text and the two would then look alike.
  const bool has_text = formatted != nullptr;
  std::string text = take(formatted);
  std::string error = take(err);
  // A success without a text is no formatting: the caller must not take it for empty source.
  if (rc == 0 && has_text) return text;
  return std::unexpected(error.empty() ? std::string("format error") : std::move(error));
}

Vm& Vm::operator=(Vm&& o) noexcept {
  if (this != &o) {
    reset();
    vm_ = std::exchange(o.vm_, nullptr);
  }
  return *this;
}

Vm::~Vm() { reset(); }

void Vm::reset() { mox_janet_vm_destroy(std::exchange(vm_, nullptr)); }

std::optional<Vm> create_vm(std::string_view sock, std::string_view root) {
  const std::string s(sock), r(root);
  mox_janet_vm* vm = mox_janet_vm_create(s.c_str(), r.c_str());
  if (!vm) return std::nullopt;
  return Vm(vm);
}

void destroy_vm(Vm& vm) { vm.reset(); }

void interrupt_vm(const Vm& vm) { mox_janet_vm_interrupt(vm.raw()); }

JanetEvalResult eval_vm(const Vm& vm, std::string_view code, std::string_view source,
                        bool transactional) {
  if (!vm) return mk_err(vm_closed_text);
  return eval_raw(vm.raw(), code, std::string(source), transactional);
}

JanetEvalResult eval_oneshot(std::string_view code, const Oneshot_options& opts) {
  std::optional<Vm> vm = create_vm(opts.sock, opts.root);
  if (!vm) return mk_err(boot_failed_text);
  mox_janet_vm_set_context(vm->raw(), opts.ctl_sock.c_str(), 0, current_thread_id(), "oneshot");
  vm->raw()->ctl_sock_source = opts.ctl_sock_source;
  if (opts.stop) opts.stop->attach(vm->raw());
  auto r = eval_vm(*vm, code, opts.source, false);
  // Detached before vm leaves scope, so that a later request finds no destroyed VM to interrupt.
  if (opts.stop) opts.stop->attach(nullptr);
  return r;
}

void Oneshot_stop::request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  if (vm_) mox_janet_vm_interrupt(vm_);
}

void Oneshot_stop::attach(mox_janet_vm* vm) {
  std::lock_guard lock(mu_);
  vm_ = vm;
  // A request that came before the VM was attached had nothing to interrupt, so it is delivered
  // now. With mu_ held on both sides, a request falls either before or after the attach and is not
  // lost.
  if (vm_ && requested_) mox_janet_vm_interrupt(vm_);
}

int current_thread_id() { return int(gettid()); }

std::shared_ptr<Session> Session::start(Options opts) {
  std::shared_ptr<Session> s(new Session);
  s->core_ = std::make_shared<Core>();
  // Moved out before opts goes into the body, so that the body does not carry the function that
  // starts it.
  auto spawner = std::move(opts.spawner);
  std::function<void()> body = [core = s->core_, o = std::move(opts)] { core->work(o); };
  if (spawner) {
    spawner(std::move(body));
  } else {
    std::thread t(std::move(body));
    std::lock_guard lock(s->core_->exit_mu);
    s->core_->joiner = std::move(t);
  }
  return s;
}

Session::~Session() {
  if (!core_->on_worker()) {
    close(true);
    return;
  }
  // The last handle went away inside a callback on the worker: it cannot wait for
  // itself, so the thread finishes on its own.
  close(false);
  // Destroying a joinable std::thread ends the process, so it is detached before Core can go with
  // the worker's own share.
  std::lock_guard lock(core_->exit_mu);
  if (core_->joiner.joinable()) core_->joiner.detach();
}

// Shuts the queue before interrupting: in the reverse order the worker could take the next command
// and run it uninterrupted. A repeated close leaves the queue alone but interrupts again.
void Session::close(bool wait) {
  core_->shut(true);
  interrupt();
  if (!wait || core_->on_worker()) return;
  std::thread joiner;
  {
    std::unique_lock lock(core_->exit_mu);
    // The thread is moved out under the lock, so that of several closers just one joins it. With a
    // spawner there is no thread to join, and ended alone marks the finish.
    core_->exit_cv.wait(lock, [&] { return core_->ended; });
    joiner = std::move(core_->joiner);
  }
  if (joiner.joinable()) joiner.join();
}

void Session::interrupt() {
  // Keeps the worker from destroying the VM between the load and the interrupt.
  std::lock_guard lock(core_->vm_mu);
  if (mox_janet_vm* v = core_->vm.load()) mox_janet_vm_interrupt(v);
}

bool Session::is_booted() const { return core_->booted.load(); }
bool Session::is_exited() const { return core_->exited.load(); }
int Session::domain_id() const { return core_->domain.load(); }
bool Session::is_busy() const { return core_->pending.load() > 0; }

ManagedPanels Session::cached_managed_panels() const {
  // Reads the live VM when the lock is free. If another thread holds it, or there is no VM, the
  // copy cached by the last refresh is returned, so the caller does not wait for the lock.
  std::unique_lock lock(core_->vm_mu, std::try_to_lock);
  if (lock.owns_lock())
    if (mox_janet_vm* v = core_->vm.load()) return snapshot(v);
  return *core_->panels.load();
}

int Session::hook_mask() const {
  std::unique_lock lock(core_->vm_mu, std::try_to_lock);
  if (lock.owns_lock())
    if (mox_janet_vm* v = core_->vm.load()) return mox_janet_vm_hook_mask(v);
  return core_->mask.load();
}

// A callback on the worker must not call this on its own session: the thread that has to run the
// command would be the one waiting for it.
JanetEvalResult Session::reload(std::string_view code, bool transactional, std::string_view source) {
  auto reply = std::make_shared<Reply<JanetEvalResult>>();
  if (!core_->submit(Reload_cmd{std::string(code), std::string(source), transactional, reply, {}}))
    return closed_answers.reload;
  return reply->wait();
}

void Session::reload_async(std::string_view code, Reload_done on_done, bool transactional,
                           std::string_view source) {
  // on_done is copied into the command, so it can still be called here when submit refuses. It
  // then runs on the caller's thread; otherwise it runs on the worker, or on the thread that
  // closes the session while the command is queued.
  Reload_cmd cmd{std::string(code), std::string(source), transactional, nullptr, on_done};
  if (!core_->submit(std::move(cmd)) && on_done) on_done(closed_answers.reload, no_panels, 0);
}

MarshalAnswer Session::eval_marshal(std::string_view code) {
  auto reply = std::make_shared<Reply<MarshalAnswer>>();
  if (!core_->submit(Eval_marshal_cmd{std::string(code), reply, {}})) return closed_answers.marshal;
  return reply->wait();
}

void Session::eval_marshal_async(std::string_view code, Marshal_done on_done) {
  if (!core_->submit(Eval_marshal_cmd{std::string(code), nullptr, on_done}) && on_done)
    on_done(closed_answers.marshal);
}

HookAnswer Session::call_hook(std::string_view name, const std::vector<std::string>& args,
                              bool pass_state) {
  auto reply = std::make_shared<Reply<HookAnswer>>();
  // A refused hook reads as Undefined, while one already queued when the session closes is
  // answered with Called and the closed text.
  if (!core_->submit(Call_hook_cmd{std::string(name), pass_state, args, reply, {}})) return Undefined{};
  return reply->wait();
}

void Session::call_hook_async(std::string_view name, const std::vector<std::string>& args,
                              Hook_done on_done, bool pass_state) {
  if (!core_->submit(Call_hook_cmd{std::string(name), pass_state, args, nullptr, on_done}) && on_done)
    on_done(Undefined{}, no_panels, 0);
}

}  // namespace Mox_native_core::Janet
