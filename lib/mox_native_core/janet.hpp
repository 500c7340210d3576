#pragma once
// Typed Janet host: owned VM handles, one-shot evaluation, the formatter, and Session, the
// actor that owns one VM on a worker thread of its own and runs queued commands on it.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct mox_janet_vm;

namespace Mox_native_core {

// The answer to an evaluation or a hook call.
struct JanetEvalResult {
  bool ok = false;      // the host returned 0
  std::string stdout;   // what the code printed
  std::string stderr;   // error output and error messages
  std::string value;    // the printed result value
  bool operator==(const JanetEvalResult&) const = default;
};

// (panel id, title) of the panels a VM manages, in its own order: at most 32, titles of
// at most 127 bytes.
using ManagedPanels = std::vector<std::pair<int, std::string>>;

namespace Janet {

inline constexpr std::string_view vm_closed_text = "Janet VM is closed";
inline constexpr std::string_view session_closed_text = "Janet session closed";
inline constexpr std::string_view boot_failed_text = "Failed to initialize Janet VM";
// What a run that was interrupted (stopped on purpose: its panel closed, Stop, Kill) says.
inline constexpr std::string_view interrupted_text = "[mox-janet] execution interrupted";

inline bool was_interrupted(const JanetEvalResult& r) {
  return !r.ok && r.stderr.find(interrupted_text) != std::string::npos;
}

// The version of the Janet runtime built in.
std::string version();

// Formats Janet source; the error is the formatter's text, or "format error" when it gave
// none.
std::expected<std::string, std::string> format(std::string_view src, bool trailing_newline = true);

// One VM, usable only on the thread that created it; released or destroyed, it is freed.
class Vm {
 public:
  Vm() = default;
  explicit Vm(mox_janet_vm* vm) : vm_(vm) {}
  Vm(Vm&& o) noexcept : vm_(std::exchange(o.vm_, nullptr)) {}
  Vm& operator=(Vm&& o) noexcept;
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;
  ~Vm();
  mox_janet_vm* raw() const { return vm_; }
  explicit operator bool() const { return vm_ != nullptr; }
  void reset();

 private:
  mox_janet_vm* vm_ = nullptr;
};

std::optional<Vm> create_vm(std::string_view sock = "", std::string_view root = ".");
// Empties the handle first: a second destroy does nothing.
void destroy_vm(Vm& vm);
void interrupt_vm(const Vm& vm);
// A closed handle gives ok false with "Janet VM is closed".
JanetEvalResult eval_vm(const Vm& vm, std::string_view code, std::string_view source = "<janet>",
                        bool transactional = false);

// Asked for the control address the first time the code looks for one, when ctl_sock is empty,
// so that a server made only for this run starts only when the run needs it. Called on the VM's
// thread; "" means none.
using Ctl_sock_source = std::function<std::string()>;

// Lets another thread end a one-shot evaluation: its code stops where the interpreter next checks
// for an interrupt and the run fails as interrupted. A request made before the VM exists takes
// effect as soon as it does. Code blocked in a system call stops only once that call returns.
class Oneshot_stop {
 public:
  void request();
  // Called by the evaluation with its VM, and with null before the VM goes away.
  void attach(mox_janet_vm* vm);

 private:
  std::mutex mu_;
  mox_janet_vm* vm_ = nullptr;
  bool requested_ = false;
};

struct Oneshot_options {
  std::string sock;
  std::string ctl_sock;
  std::string root = ".";
  std::string source = "<janet>";
  Ctl_sock_source ctl_sock_source;
  std::shared_ptr<Oneshot_stop> stop;
};
// A temporary VM on this thread, evaluated once and always destroyed.
JanetEvalResult eval_oneshot(std::string_view code, const Oneshot_options& opts = {});

// The id of the calling thread as the VMs record it.
int current_thread_id();

// The answer to a hook call.
struct Called {
  JanetEvalResult result;
  bool operator==(const Called&) const = default;
};
// The VM defines no function of that name, or the session was closed.
struct Undefined {
  bool operator==(const Undefined&) const = default;
};
using HookAnswer = std::variant<Called, Undefined>;
// Marshalled result bytes, or the error text.
using MarshalAnswer = std::expected<std::string, std::string>;

using Reload_done = std::function<void(const JanetEvalResult&, const ManagedPanels&, int)>;
using Marshal_done = std::function<void(const MarshalAnswer&)>;
using Hook_done = std::function<void(const HookAnswer&, const ManagedPanels&, int)>;

// One VM on a worker thread of its own. Other threads submit commands to a FIFO queue and
// wait for the answer or leave a callback, which the worker calls. Only interrupting and
// the two non-blocking reads reach the VM from other threads.
struct Session_options {
  std::string sock;
  std::string ctl_sock;
  int vm_id = 0;
  std::string name;
  // Runs the worker body on a new thread and returns at once; its owner joins the thread.
  std::function<void(std::function<void()>)> spawner;
  std::string root = ".";
  Ctl_sock_source ctl_sock_source;
};

class Session {
 public:
  using Options = Session_options;

  // Returns without waiting for the VM to exist.
  static std::shared_ptr<Session> start(Options opts = {});

  // Closes without waiting when released on the worker itself, else as close().
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Answers every queued command with "Janet session closed", stops a running evaluation,
  // and with wait (not on the worker itself) waits for the worker to end.
  void close(bool wait = true);
  void interrupt();

  bool is_booted() const;
  bool is_exited() const;
  // The worker thread's id, -1 until it runs.
  int domain_id() const;
  bool is_busy() const;
  // Fresh when the VM lock is free, else the copy taken after the last command. Never block.
  ManagedPanels cached_managed_panels() const;
  int hook_mask() const;

  JanetEvalResult reload(std::string_view code, bool transactional = true,
                         std::string_view source = "<janet>");
  void reload_async(std::string_view code, Reload_done on_done = {}, bool transactional = true,
                    std::string_view source = "<janet>");
  MarshalAnswer eval_marshal(std::string_view code);
  void eval_marshal_async(std::string_view code, Marshal_done on_done);
  HookAnswer call_hook(std::string_view name, const std::vector<std::string>& args = {},
                       bool pass_state = false);
  void call_hook_async(std::string_view name, const std::vector<std::string>& args = {},
                       Hook_done on_done = {}, bool pass_state = false);

  struct Core;

 private:
  Session() = default;
  std::shared_ptr<Core> core_;
};

using JanetSession = std::shared_ptr<Session>;

}  // namespace Janet
}  // namespace Mox_native_core
