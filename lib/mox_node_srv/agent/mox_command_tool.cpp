/*
 * Checks a requested command against two fixed tables and runs it as a bounded child process.
 * validate_mox_command works on the arguments alone and answers whether the command writes;
 * exec_mox_command does not repeat that check, so validation has to come first. exec_mox_command
 * builds an argument vector around this program's own executable and hands it to run_argv_bounded,
 * which gathers both output streams until they close, time runs out or one overflows. A panel
 * update first runs a metadata query and goes ahead only when that reports no unsaved changes.
 */
#include "mox_node_srv/agent/mox_command_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/agent/local_acp_config.hpp"
#include "mox_workspace/text_helpers.hpp"

extern char** environ;

namespace Local_acp {

namespace {

using Key = std::pair<std::string_view, std::string_view>;

// Each row gives the smallest and largest number of positional arguments, then the options that
// take a value, then the flags. {0, 1} makes the one argument of remote ls optional.
const std::map<Key, CommandSpec>& read_table() {
  static const std::map<Key, CommandSpec> t = {
      {{"panel", "list"}, {0, 0, {}, {}}},
      {{"panel", "get"}, {1, 1, {}, {"--meta"}}},
      {{"remote", "status"}, {0, 0, {}, {}}},
      {{"remote", "jobs"}, {0, 0, {}, {}}},
      {{"remote", "ls"}, {0, 1, {}, {}}},
      {{"remote", "cat"}, {1, 1, {}, {}}},
      {{"remote", "logs"}, {1, 1, {"--max-bytes"}, {}}},
      {{"remote", "ps"}, {0, 0, {"--sort", "--limit"}, {}}},
  };
  return t;
}

// A row here marks its command as a write, which validate_mox_command refuses in read-only mode.
// Moving a row to read_table would let that mode run it.
const std::map<Key, CommandSpec>& write_table() {
  static const std::map<Key, CommandSpec> t = {
      {{"panel", "open"}, {0, 0, {"--title", "--body"}, {}}},
      {{"panel", "update"}, {1, 1, {"--append"}, {}}},
      {{"remote", "spawn"}, {1, 1, {"--cwd", "--label"}, {"--keep-stdin"}}},
      {{"remote", "send"}, {2, 2, {}, {}}},
      {{"remote", "stop"}, {1, 1, {"--signal"}, {}}},
  };
  return t;
}

// The pointer goes into opts and may dangle after the next emplace_back, so callers use it at once
// or after parsing is over. Null means the option was not given.
const std::string* option(const Parsed_options& opts, std::string_view name) {
  for (const auto& [k, v] : opts)
    if (k == name) return &v;
  return nullptr;
}

bool contains(const std::vector<std::string_view>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

using mox_workspace::trim_c_space;

std::string self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

BoundedRun failed_start(int err) { return {127, "", std::strerror(err)}; }

}  // namespace

bool is_positive_digits(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  long long v = 0;
  for (char c : text) {
    // The test comes before the multiplication, so v cannot overflow. For 9223372036854775808 the
    // last step has v = 922337203685477580 and digit 8; (LLONG_MAX - 8) / 10 is
    // 922337203685477579, so the text is refused, while a final 7 still passes.
    if (v > (LLONG_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  // Zeros alone are refused here; leading zeros are accepted, so 007 counts as 7.
  return v >= 1;
}

std::optional<std::string> check_bounded(std::string_view name, const Parsed_options& options) {
  const std::string* v = option(options, name);
  if (!v) return std::nullopt;
  const auto n = parse_int(trim_c_space(*v));
  if (n && *n >= 1 && *n <= 32768) return std::nullopt;
  return std::string(name) + " must be between 1 and 32768";
}

std::expected<bool, std::string> validate_mox_command(bool writes_allowed, const std::vector<std::string>& args) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  if (args.size() < 2 || args.size() > 32) return fail("args must contain 2..32 strings");
  // The child gets each string through c_str(), which would cut it at an embedded NUL and so run
  // something other than what was checked here.
  for (const auto& a : args)
    if (a.size() > 16000 || a.find('\0') != std::string::npos) return fail("args contain NUL byte or exceed 16000 bytes");
  const Key key{args[0], args[1]};
  const CommandSpec* rule = nullptr;
  bool is_write = false;
  if (auto it = read_table().find(key); it != read_table().end()) rule = &it->second;
  else if (auto w = write_table().find(key); w != write_table().end()) {
    rule = &w->second;
    is_write = true;
  }
  if (!rule) return fail("unsupported MOX command; check tool description");
  if (is_write && !writes_allowed) return fail("writes are disabled in read-only (ask) mode");

  Parsed_options opts;
  std::vector<std::string> positional;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (contains(rule->value_options, a)) {
      if (option(opts, a)) return fail("duplicate option: " + a);
      if (i + 1 >= args.size()) return fail("missing value for option: " + a);
      // The next argument is taken as the value whatever it looks like, so a value may begin with
      // a dash; ++i keeps it from being read again as an option or a positional.
      opts.emplace_back(a, args[++i]);
    } else if (contains(rule->flag_options, a)) {
      if (option(opts, a)) return fail("duplicate option: " + a);
      opts.emplace_back(a, "true");
    } else if (a.starts_with("-")) {
      return fail("unsupported option: " + a);
    } else {
      positional.push_back(a);
    }
  }
  const int count = static_cast<int>(positional.size());
  // The checks below read positional[0] without a size test; they rely on this count, as each
  // command they name needs at least one positional.
  if (count < rule->min_positional || count > rule->max_positional) return fail("wrong number of positional arguments");
  const std::string_view cmd = args[1];
  if (args[0] == "panel" && cmd == "open") {
    const std::string* title = option(opts, "--title");
    if (!title || trim_c_space(*title).empty() || !option(opts, "--body"))
      return fail("panel open requires non-empty --title and --body");
  }
  if (args[0] == "panel" && cmd == "update") {
    if (!option(opts, "--append")) return fail("panel update requires --append");
    if (!is_positive_digits(positional[0])) return fail("panel update requires an exact positive panel ID");
  }
  if (args[0] == "remote" && (cmd == "logs" || cmd == "send" || cmd == "stop") && !is_positive_digits(positional[0]))
    return fail("job ID must be a positive integer");
  for (std::string_view bounded : {"--max-bytes", "--limit"})
    if (auto e = check_bounded(bounded, opts)) return fail(std::move(*e));
  return is_write;
}

// max_bytes limits each stream separately, so the result can hold up to twice that plus a closing
// notice. The exit code is the child's own, 128 plus the signal number if a signal ended it, 124
// for time, 125 for too much output or 127 for a failed start.
BoundedRun run_argv_bounded(const std::string& root, double timeout_s, std::size_t max_bytes,
                            const std::vector<std::string>& argv) {
  if (argv.empty()) return failed_start(EINVAL);
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child's program; the copies
  // that dup2 makes as 1 and 2 stay open across exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failed_start(errno);
  Mox_native_core::Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return failed_start(errno);
  Mox_native_core::Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  std::error_code ec;
  // The directory is the child's alone: the agent's own working directory never changes.
  if (!root.empty() && std::filesystem::exists(root, ec)) posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
  pid_t pid = -1;
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ)
                     : ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends now. While it held one, read would not report the end of
  // the stream and the run would last until the deadline.
  out_w.reset();
  err_w.reset();
  if (rc != 0) return failed_start(rc);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  Mox_native_core::Fd* streams[2] = {&out_r, &err_r};
  std::string bufs[2];
  for (auto* s : streams) ::fcntl(s->get(), F_SETFL, ::fcntl(s->get(), F_GETFL) | O_NONBLOCK);
  bool timed_out = false, over_limit = false;
  while ((out_r.valid() || err_r.valid()) && !timed_out && !over_limit) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    int idx[2], n = 0;
    for (int i = 0; i < 2; ++i)
      if (streams[i]->valid()) {
        fds[n] = {streams[i]->get(), POLLIN, 0};
        idx[n++] = i;
      }
    // Rounding up keeps a remainder under one millisecond from becoming a zero wait, which would
    // make the loop spin until the deadline.
    const auto wait_ms = std::min<long long>(
        100, std::chrono::ceil<std::chrono::milliseconds>(remaining).count());
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_ms)) <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = idx[k];
      char buf[4096];
      const ssize_t got = ::read(streams[i]->get(), buf, sizeof buf);
      if (got == 0) {
        streams[i]->reset();
      } else if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) streams[i]->reset();
      } else {
        // Output that exactly fills the limit is accepted. With a limit of 16384 and as many bytes
        // stored, room is 0, so one more byte gives take = 0, less than got, and sets over_limit;
        // what was stored stays in the result.
        const std::size_t room = max_bytes > bufs[i].size() ? max_bytes - bufs[i].size() : 0;
        const std::size_t take = std::min(room, static_cast<std::size_t>(got));
        bufs[i].append(buf, take);
        if (take < static_cast<std::size_t>(got)) over_limit = true;
      }
    }
  }
  if (timed_out || over_limit) ::kill(pid, SIGKILL);

  int code = 0;
  // A child may close both streams and keep running. It gets until half a second past the deadline
  // to exit, checked every 20 ms, and is then killed and reported as 124.
  const auto give_up = deadline + std::chrono::milliseconds(500);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      code = 124;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  BoundedRun out{code, std::move(bufs[0]), std::move(bufs[1])};
  // These codes replace the one left by the kill above, which would be 137 for SIGKILL.
  if (timed_out) {
    out.exit_code = 124;
    out.stderr_text += "\ncommand timed out";
  } else if (over_limit) {
    out.exit_code = 125;
    out.stderr_text += "\ncommand output limit exceeded";
  }
  return out;
}

BoundedRun exec_mox_command(const std::string& root, const std::vector<std::string>& args) {
  const std::string exe = self_exe();
  if (args.size() >= 3 && args[0] == "panel" && args[1] == "update") {
    const BoundedRun meta = run_argv_bounded(root, 15.0, 32768, {exe, "panel", "get", args[2], "--meta", "--root", root});
    if (meta.exit_code != 0) return {2, "", "panel metadata unavailable; verify ID with panel list first"};
    bool dirty = false, clean = false;
    std::string_view text = meta.stdout_text;
    while (!text.empty()) {
      const auto nl = text.find('\n');
      const std::string_view line = trim_c_space(text.substr(0, nl));
      // Every line is examined. A report with neither line is refused as well, since the update
      // needs an explicit dirty: false.
      dirty = dirty || line == "dirty: true";
      clean = clean || line == "dirty: false";
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    if (dirty || !clean)
      return {2, "", "panel has unsaved changes (dirty: true); preserve it and create a companion panel instead"};
  }
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--root");
  argv.push_back(root);
  return run_argv_bounded(root, 30.0, 16384, argv);
}

}  // namespace Local_acp
