#include "mox_node_srv/node_rpc/ssh_process.hpp"

#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace Node_rpc {

namespace {

ConnectError failed(std::string text) { return ConnectError{Connect_error::Connect_failed{std::move(text)}}; }

// A fresh private log for the child's standard error; empty path when none could be made.
std::string make_err_log() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / "mox_ssh_err_XXXXXX.log").string();
  const int fd = ::mkstemps(tmpl.data(), 4);  // mode 0600
  if (fd < 0) return {};
  ::close(fd);
  return tmpl;
}

std::string read_log(const std::string& path) {
  if (path.empty()) return {};
  // A log beyond the cap still says what went wrong: keep its first part.
  auto text = Srv_common::read_file_capped_res(path, ssh_diag_cap);
  std::string s = text ? *text : Srv_common::read_file_capped(path, ssh_diag_cap);
  return std::string(mox_workspace::trim(s));
}

struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> a) : store(std::move(a)) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

struct Spawn_actions {
  posix_spawn_file_actions_t fa;
  Spawn_actions() { posix_spawn_file_actions_init(&fa); }
  ~Spawn_actions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Pipe {
  int r = -1, w = -1;
};

std::optional<std::string> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  p.r = fds[0];
  p.w = fds[1];
  return std::nullopt;
}

// The link's frames are up to a chunk of 512 KiB and come in bursts: a pipe of the default 64 KiB
// takes such a frame in eight passes of both programs at its ends. A pipe that cannot grow
// (the system's bound is lower) keeps the size it has.
constexpr int link_pipe_bytes = 1 << 20;
void widen_pipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, link_pipe_bytes); }

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) Srv_common::close_fd_noerr(fd);
}

bool try_reap(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    return r == pid || (r < 0 && errno == ECHILD);
  }
}

// Without a process descriptor the budget is spent polling in steps.
bool reap_within_budget(pid_t pid) {
  if (try_reap(pid)) return true;
  for (int i = 1; i < ssh_reap_tries; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ssh_reap_spacing_ms));
    if (try_reap(pid)) return true;
  }
  return false;
}

// The child's error log: its name is gone as soon as the child holds it open, and it is read
// through a descriptor of ours, so that no log outlives a client that is killed. Once the child is
// reaped its last text is kept and the descriptor closed, since a handshake that fails closes the
// link before it asks for the text.
struct Log_state {
  std::string path;  // /proc/self/fd/N of `fd` while it is open
  int fd = -1;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::optional<std::string> last;

  Log_state() = default;
  Log_state(const Log_state&) = delete;
  Log_state& operator=(const Log_state&) = delete;
  ~Log_state() {
    if (fd >= 0) ::close(fd);
  }

  // Takes the log the child was started with: opened for reading, and its name removed.
  void adopt(const std::string& name) {
    if (name.empty()) return;
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    Srv_common::remove_noerr(name);
    if (fd >= 0) path = "/proc/self/fd/" + std::to_string(fd);
  }
  void retire() {
    std::lock_guard lock(mu);
    if (path.empty()) return;
    if (!last) last = read_log(path);
    ::close(fd);
    fd = -1;
    path.clear();
  }
  std::string text() {
    {
      std::lock_guard lock(mu);
      if (last) return *last;
      if (path.empty()) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ssh_diag_settle_ms));
    std::lock_guard lock(mu);
    if (last) return *last;
    return read_log(path);
  }
};

// The ssh process of a link, reaped by a watcher the moment it ends, closed link or not: a link
// beneath a fast lane is not read again, so an ssh that ends on its own (its session dropped, the
// remote relay gone) would otherwise stay a zombie until the link is closed. Signals go through the
// process descriptor, so that none reaches another process that took the pid once it was reaped.
struct Ssh_child {
  pid_t pid = -1;
  int pidfd = -1;
  std::shared_ptr<Log_state> log;
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;

  ~Ssh_child() {
    if (pidfd >= 0) Srv_common::close_fd_noerr(pidfd);
  }
  void watch() {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    (void)Srv_common::waitpid_nointr(pid);
    log->retire();
    {
      std::lock_guard lock(mu);
      reaped = true;
    }
    cv.notify_all();
  }
  bool reaped_within(int ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return reaped; });
  }
  void signal(int sig) const { (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }
};

std::string remote_command(std::string_view script) { return "sh -c " + Srv_common::shell_quote_posix(script); }

}  // namespace

std::expected<std::string, ConnectError> resolve_ssh_program(std::optional<std::string> program) {
  std::string name;
  if (program && !program->empty()) name = *program;
  else if (const char* env = std::getenv("MOX_SSH_CMD"); env && *env) name = env;
  else name = "ssh";
  if (auto found = Srv_common::find_executable(name)) return *found;
  return std::unexpected(failed("OpenSSH client not found on PATH: " + name));
}

std::vector<std::string> ssh_stdio_args(const std::string& program, const SshEndpoint& e, std::string_view script) {
  std::vector<std::string> a{program, "-T", "-o", "IPQoS=lowdelay", "-o", "ConnectTimeout=10",
                             "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3"};
  if (e.port) {
    a.push_back("-p");
    a.push_back(std::to_string(*e.port));
  }
  a.push_back("--");
  a.push_back(e.target);
  a.push_back(remote_command(script));
  return a;
}

std::vector<std::string> ssh_upload_args(const std::string& program, const SshEndpoint& e, const NodeBundle& b) {
  // Written under a temporary name and moved into place, so the cached name only ever holds a
  // complete binary, readable and executable by its owner alone. Every build has a name of its
  // own, so the older ones of the platform go then (with the marks of their passed self-checks),
  // but for the newest one before this: a node daemon still running it can be asked to move to
  // this one. A failure there is no failed upload.
  const std::string dir = std::format("\"$HOME\"/{}", remote_bin_dir);
  const std::string tmp = dir + "/.mox-node.$$.tmp";
  const std::string older = Srv_common::shell_quote_posix(std::format("mox-node-{}-{}-", b.os, b.arch)) + "*";
  const std::string script =
      std::format("umask 077 && mkdir -p {0} && cat > {1} && chmod 700 {1} && mv -f {1} \"$HOME\"/{2} && "
                  "{{ cd {0} && ls -t {3} 2>/dev/null | tail -n +{4} | "
                  "while IFS= read -r f; do rm -f -- \"$f\" \".$f.ok\"; done; true; }}",
                  dir, tmp, Srv_common::shell_quote_posix(b.rel_path), older, kept_node_builds + 1);
  std::vector<std::string> a{program, "-T"};
  if (e.port) {
    a.push_back("-p");
    a.push_back(std::to_string(*e.port));
  }
  a.push_back("--");
  a.push_back(e.target);
  a.push_back(remote_command(script));
  return a;
}

std::expected<SshStdioLink, ConnectError> spawn_ssh_stdio(const std::string& program, const SshEndpoint& e,
                                                          std::string_view script) {
  Pipe to_child, from_child;
  if (auto err = make_pipe(to_child)) return std::unexpected(failed(std::format("ssh pipe failed (pipe): {}", *err)));
  if (auto err = make_pipe(from_child)) {
    close_all({to_child.r, to_child.w});
    return std::unexpected(failed(std::format("ssh pipe failed (pipe): {}", *err)));
  }
  widen_pipe(to_child.w);
  widen_pipe(from_child.r);
  const std::string log = make_err_log();
  Spawn_actions sa;
  posix_spawn_file_actions_adddup2(&sa.fa, to_child.r, 0);
  posix_spawn_file_actions_adddup2(&sa.fa, from_child.w, 1);
  if (!log.empty()) posix_spawn_file_actions_addopen(&sa.fa, 2, log.c_str(), O_WRONLY | O_APPEND, 0600);
  Argv argv(ssh_stdio_args(program, e, script));
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &sa.fa, nullptr, argv.ptrs.data(), environ);
  close_all({to_child.r, from_child.w});
  if (rc != 0) {
    close_all({to_child.w, from_child.r});
    if (!log.empty()) Srv_common::remove_noerr(log);
    return std::unexpected(failed(std::format("ssh spawn failed (posix_spawn): {}", std::strerror(rc))));
  }
  const int in_fd = from_child.r;
  const int out_fd = to_child.w;
  auto st = std::make_shared<Log_state>();
  st->adopt(log);
  SshStdioLink link;
  link.in_fd = in_fd;
  link.out_fd = out_fd;
  link.diag = [st] { return st->text(); };
  if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
    auto child = std::make_shared<Ssh_child>();
    child->pid = pid;
    child->pidfd = pidfd;
    child->log = st;
    // Detached: it holds only the child's state and ends once the child is reaped, which closing
    // the link brings about.
    std::thread([child] { child->watch(); }).detach();
    link.close = [child, in_fd, out_fd] {
      if (child->log->done.exchange(true)) return;
      close_all({in_fd, out_fd});
      if (child->reaped_within(ssh_reap_tries * ssh_reap_spacing_ms)) return;
      child->signal(SIGTERM);
      std::thread([child] {
        if (!child->reaped_within(ssh_kill_grace_ms)) child->signal(SIGKILL);
      }).detach();
    };
    return link;
  }
  link.close = [st, in_fd, out_fd, pid] {
    if (st->done.exchange(true)) return;
    close_all({in_fd, out_fd});
    if (reap_within_budget(pid)) {
      st->retire();
      return;
    }
    ::kill(pid, SIGTERM);
    // Detached so that close never waits out the grace period; the thread holds only the pid and
    // the shared log state and ends once the child is reaped.
    std::thread([pid, st] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ssh_kill_grace_ms));
      if (!try_reap(pid)) {
        ::kill(pid, SIGKILL);
        (void)Srv_common::waitpid_nointr(pid);
      }
      st->retire();
    }).detach();
  };
  return link;
}

std::expected<void, ConnectError> upload_node_over_ssh(const std::string& program, const SshEndpoint& e,
                                                       const NodeBundle& b, std::string_view bytes) {
  Srv_common::ignore_sigpipe_once();
  Pipe to_child;
  if (auto err = make_pipe(to_child)) return std::unexpected(failed(std::format("SSH upload error (pipe): {}", *err)));
  const std::string log = make_err_log();
  struct Log_guard {
    const std::string& path;
    ~Log_guard() {
      if (!path.empty()) Srv_common::remove_noerr(path);
    }
  } guard{log};
  Spawn_actions sa;
  posix_spawn_file_actions_adddup2(&sa.fa, to_child.r, 0);
  posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
  if (!log.empty()) posix_spawn_file_actions_addopen(&sa.fa, 2, log.c_str(), O_WRONLY | O_APPEND, 0600);
  Argv argv(ssh_upload_args(program, e, b));
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &sa.fa, nullptr, argv.ptrs.data(), environ);
  close_all({to_child.r});
  if (rc != 0) {
    close_all({to_child.w});
    return std::unexpected(failed(std::format("SSH upload error (posix_spawn): {}", std::strerror(rc))));
  }
  const bool wrote = Srv_common::write_all_fd(std::nullopt, to_child.w, bytes).has_value();
  close_all({to_child.w});
  auto waited = Srv_common::waitpid_nointr(pid);
  if (!waited)
    return std::unexpected(failed(std::format("SSH upload error (waitpid): {}", std::strerror(waited.error().code))));
  const int status = waited->second;
  const std::string text = read_log(log);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && wrote) return {};
  if (WIFSIGNALED(status) || WIFSTOPPED(status))
    return std::unexpected(failed("SSH upload interrupted while provisioning " + e.target));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return std::unexpected(failed(std::format("failed to upload mox-node over SSH to {} (exit {}){}", e.target, code,
                                            text.empty() ? "" : ": " + text)));
}

}  // namespace Node_rpc
