#include "mox_node_srv/srv_common/shell.hpp"

#include <cerrno>
#include <cstring>
#include <format>
#include <random>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/srv_common/child_end.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

extern char** environ;

namespace Srv_common {

namespace {

using Mox_native_core::Fd;

constexpr const char* shell_path = "/bin/sh";
constexpr int max_temp_attempts = 100;

// A file made exclusively in the temporary directory; removed when released.
class Temp_file {
 public:
  ~Temp_file() {
    if (!path_.empty()) remove_noerr(path_);
  }
  std::expected<int, Sys_error> create(std::string_view prefix) {
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    std::random_device rd;
    for (int i = 0; i < max_temp_attempts; ++i) {
      std::string p = std::format("{}/{}{:06x}.tmp", base, prefix, rd() & 0xffffff);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        path_ = std::move(p);
        return fd;
      }
      if (errno != EEXIST) return std::unexpected(Sys_error{errno, "open"});
    }
    return std::unexpected(Sys_error{EEXIST, "open"});
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string joined_search_path() {
  std::string out;
  for (const auto& d : augmented_search_dirs()) {
    if (!out.empty()) out += ':';
    out += d;
  }
  return out;
}

// A dir_fd of 0 or more is the directory the child starts in, entered before anything runs.
std::expected<pid_t, Sys_error> spawn(const std::vector<std::string>& args, int in, int out, int err,
                                      bool own_group = false, const std::optional<std::string>& session_tty = {},
                                      int dir_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (dir_fd >= 0) posix_spawn_file_actions_addfchdir_np(&fa, dir_fd);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  if (session_tty) {
    // Opened by the new session's leader without O_NOCTTY, the terminal becomes its controlling
    // one and stays so once closed again; the standard descriptors keep their pipes.
    constexpr int tty_fd = 3;
    posix_spawn_file_actions_addopen(&fa, tty_fd, session_tty->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addclose(&fa, tty_fd);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A server ignores SIGPIPE for its own sockets; programs it starts get the default back, or a
  // pipeline such as `yes | head` would see write errors instead of ending quietly. A server that
  // takes SIGINT and SIGTERM through a blocked mask must not hand that mask on either, or its jobs
  // would never end on those signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // A daemon ignores hang-ups for itself; a job on a terminal of its own must take them.
  if (session_tty) sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (session_tty) {
    // A session's leader leads its process group as well (and may not move to another).
    flags |= POSIX_SPAWN_SETSID;
  } else if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(Sys_error{rc, "posix_spawn"});
  return pid;
}

}  // namespace

std::string shell_quote_posix(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string sanitize_batch_val(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '"') out += c;
  return out;
}

void make_win_batch_file(std::string_view, std::string_view, std::string_view, const Exports&) {}

bool is_valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!(alpha || (i > 0 && digit))) return false;
  }
  return true;
}

std::expected<std::string, Sys_error> shell_script(bool nohup, const Exports& exports, bool enter_dir) {
  std::string ex;
  for (const auto& [name, value] : exports) {
    // The name is written into the script unquoted: anything but a plain name could run code.
    if (!is_valid_env_name(name)) return std::unexpected(Sys_error{EINVAL, "export " + name});
    if (!ex.empty()) ex += ' ';
    ex += std::format("export {}={};", name, shell_quote_posix(value));
  }
  std::string mox_fn;
  if (!find_executable("mox"))
    if (auto local = find_local_mox_exe()) mox_fn = std::format("mox() {{ {} \"$@\"; }}; ", shell_quote_posix(*local));
  std::string trap = nohup ? "trap '' HUP; " : "";
  const std::string enter = enter_dir ? "cd -- \"$1\" && " : "";
  return std::format("{}export PATH=\"$3:$PATH\"; {} {} {}eval \"$2\"", trap, ex, mox_fn, enter);
}

std::expected<pid_t, Sys_error> spawn_shell_process(const std::optional<std::string>& batch_file, bool nohup,
                                                    std::string_view proc_name, const Exports& exports,
                                                    std::string_view cwd, std::string_view cmd, int stdin_fd,
                                                    int stdout_fd, std::optional<int> stderr_fd, bool own_group,
                                                    std::optional<std::string> session_tty, int cwd_fd) {
  int err_fd = stderr_fd.value_or(stdout_fd);
  if (batch_file) {
    const char* comspec = std::getenv("COMSPEC");
    return spawn({comspec && *comspec ? comspec : "cmd.exe", "/d", "/c", *batch_file}, stdin_fd, stdout_fd, err_fd,
                 own_group);
  }
  std::string path = joined_search_path();
  auto script = shell_script(nohup, exports, cwd_fd < 0);
  if (!script) return std::unexpected(script.error());
  return spawn({shell_path, "-c", *script, std::string(proc_name), cwd_fd >= 0 ? std::string(".") : std::string(cwd),
                std::string(cmd), path},
               stdin_fd, stdout_fd, err_fd, own_group, session_tty, cwd_fd);
}

namespace {

// Waits until the child has ended or the stop is requested; true when it ended.
bool wait_exit_or_stop(int pidfd, const std::stop_token& stop, int timeout_ms) {
  constexpr int slice_ms = 50;
  for (int waited = 0; timeout_ms < 0 || waited < timeout_ms; waited += slice_ms) {
    if (stop.stop_requested()) return false;
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, slice_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // cannot watch it: reap it the plain way
  }
  return false;
}

struct Run_files {
  Temp_file in_file, out_file;
  Fd in_r, out;
};

std::pair<int, std::string> exec_error_of(const Sys_error& e) {
  return {127, std::format("exec error ({}): {}\n", e.call, std::strerror(e.code))};
}

// The input written to a temporary file and the output file opened; an error names the failed call.
std::expected<void, Sys_error> prepare_run(Run_files& f, std::string_view input) {
  auto in_fd = f.in_file.create("mox_in_");
  if (!in_fd) return std::unexpected(in_fd.error());
  Fd in_w(*in_fd);
  auto out_fd = f.out_file.create("mox_out_");
  if (!out_fd) return std::unexpected(out_fd.error());
  ::close(*out_fd);
  // A command must not run on an input it was not given: a failed write is a failure.
  if (!detail::write_all(in_w.get(), input)) return std::unexpected(Sys_error{errno ? errno : EIO, "write"});
  if (::close(in_w.release()) != 0) return std::unexpected(Sys_error{errno, "close"});
  f.in_r = Fd(::open(f.in_file.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (f.in_r.get() < 0) return std::unexpected(Sys_error{errno, "open"});
  f.out = Fd(::open(f.out_file.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (f.out.get() < 0) return std::unexpected(Sys_error{errno, "open"});
  return {};
}

}  // namespace

std::pair<int, std::string> exec_shell_blocking(std::string_view cwd, std::string_view cmd, std::string_view input,
                                                const Exports& exports) {
  Run_files f;
  if (auto p = prepare_run(f, input); !p) return exec_error_of(p.error());
  auto pid = spawn_shell_process(std::nullopt, false, "mox-sh", exports, cwd, cmd, f.in_r.get(), f.out.get());
  f.in_r.reset();
  f.out.reset();
  if (!pid) return exec_error_of(pid.error());
  auto waited = waitpid_nointr(*pid);
  if (!waited) return exec_error_of(waited.error());
  return {exit_code_of_status(waited->second), read_file_capped(f.out_file.path(), shell_capture_cap)};
}

namespace {

std::pair<int, std::string> run_stoppable(std::string_view cwd, int cwd_fd, std::string_view cmd,
                                          std::string_view input, const Exports& exports, std::stop_token stop) {
  Run_files f;
  if (auto p = prepare_run(f, input); !p) return exec_error_of(p.error());
  auto script = shell_script(false, exports, cwd_fd < 0);
  if (!script) return exec_error_of(script.error());
  auto pid = spawn({shell_path, "-c", *script, "mox-sh", cwd_fd >= 0 ? std::string(".") : std::string(cwd),
                    std::string(cmd), joined_search_path()},
                   f.in_r.get(), f.out.get(), f.out.get(), true, std::nullopt, cwd_fd);
  f.in_r.reset();
  f.out.reset();
  if (!pid) return exec_error_of(pid.error());
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  int status = 0;
  bool stopped = false;
  if (pidfd.get() >= 0 && !wait_exit_or_stop(pidfd.get(), stop, -1)) {
    // The whole group: a command that started children of its own takes them along.
    stopped = true;
    pidfd.reset();
    status = end_child(*pid, true);
  } else {
    auto waited = waitpid_nointr(*pid);
    if (!waited) return exec_error_of(waited.error());
    status = waited->second;
  }
  auto output = read_file_capped(f.out_file.path(), shell_capture_cap);
  if (stopped) output += std::string(msg_shell_stopped) + "\n";
  return {exit_code_of_status(status), std::move(output)};
}

}  // namespace

std::pair<int, std::string> exec_shell_stoppable(std::string_view cwd, std::string_view cmd, std::string_view input,
                                                 const Exports& exports, std::stop_token stop) {
  return run_stoppable(cwd, -1, cmd, input, exports, std::move(stop));
}

std::pair<int, std::string> exec_shell_stoppable(int cwd_fd, std::string_view cmd, std::string_view input,
                                                 const Exports& exports, std::stop_token stop) {
  return run_stoppable(".", cwd_fd, cmd, input, exports, std::move(stop));
}

}  // namespace Srv_common
