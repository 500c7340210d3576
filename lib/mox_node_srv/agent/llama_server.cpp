/*
 * Keeps one llama-server child running on a loopback port and gives callers its endpoint.
 * ensure_running reuses the child while its model and reasoning setting match and it answers the
 * health check; otherwise it stops the child, prepares a port, key and log, spawns a new one and
 * polls until it is healthy. The child is recorded twice: in pid_ for the object's own use, and in
 * live_child, from which a signal handler can end it. stop clears both records and the settings
 * kept for the comparison.
 */
#include "mox_node_srv/agent/llama_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <format>
#include <thread>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/agent/local_models.hpp"
#include "mox_node_srv/srv_common/child_end.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_workspace/text_helpers.hpp"

// POSIX leaves this declaration to the program; ensure_running builds the child's environment from
// it.
extern char** environ;

namespace Local_acp {

namespace {

using Clock = std::chrono::steady_clock;
// With a pause of 150 ms between polls, 120 s allow about 800 polls, fewer by the time the health
// checks take.
constexpr auto startup_deadline = std::chrono::seconds(120);
constexpr auto wait_step = std::chrono::milliseconds(150);

using mox_workspace::trim_c_space;

// Gives 48 hex digits from 24 random bytes. getrandom may be interrupted or return fewer bytes
// than asked, so the loop goes on until the buffer is full. Zero padding keeps two digits per
// byte: 10 becomes "0a".
std::expected<std::string, std::string> random_key() {
  unsigned char raw[24];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::format("no random bytes for the server key: {}", std::strerror(errno)));
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  for (unsigned char c : raw) key += std::format("{:02x}", c);
  return key;
}

// An empty TMPDIR counts as unset; otherwise the log's path would start at the root directory.
std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// A fresh log, mode 0600, open for reading and writing, whose name ("mox_llama_srv_<unique>.log")
// is gone before the child starts: the child writes to the descriptor it inherits, and the log
// ends with the last descriptor, whatever ends this process.
std::expected<Mox_native_core::Fd, std::string> create_log() {
  std::string tmpl = temp_dir() + "/mox_llama_srv_XXXXXX.log";
  // The 4 is the length of the ".log" suffix. mkostemps writes the unique part into tmpl itself,
  // which gives unlink the real name. Close-on-exec keeps the descriptor out of other programs
  // this process starts.
  Mox_native_core::Fd fd(::mkostemps(tmpl.data(), 4, O_CLOEXEC));
  if (!fd) return std::unexpected(std::format("cannot create the llama-server log: {}", std::strerror(errno)));
  ::fchmod(fd.get(), 0600);
  ::unlink(tmpl.c_str());
  return fd;
}

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The first line of a server log that speaks of an error (the cause; later ones are what followed
// from it), else its last line.
std::string telling_line(std::string_view log) {
  // Both are views into log, not into the lower-case copy, so they outlive each round and keep the
  // original case. For the lines "start", "Load FAILED" and "exit" the result is "Load FAILED".
  std::string_view last, error;
  while (!log.empty()) {
    const auto nl = log.find('\n');
    const std::string_view line = trim_c_space(log.substr(0, nl));
    log = nl == std::string_view::npos ? std::string_view() : log.substr(nl + 1);
    if (line.empty()) continue;
    last = line;
    std::string lower(line);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (error.empty() && (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos))
      error = line;
  }
  const std::string_view pick = error.empty() ? last : error;
  return pick.empty() ? std::string("it printed nothing") : std::string(pick.substr(0, 300));
}

// What stop_live_child_async_safe reaches: the newest child, kept where a signal handler can
// read it without taking a lock.
std::atomic<pid_t> live_child{0};

void publish_live(pid_t child) { live_child.store(child); }

// Clears the slot only if it still holds this child, so forgetting an older child cannot erase a
// newer one.
void forget_live(pid_t child) {
  pid_t expected = child;
  live_child.compare_exchange_strong(expected, 0);
}

}  // namespace

// The first element is the program itself, as argv requires.
std::vector<std::string> llama_server_argv(const std::string& program, const std::string& model_path, int port,
                                           std::string_view reasoning, const LocalAcpConfig& config) {
  std::vector<std::string> argv = {program,   "-m",    model_path, "--host", "127.0.0.1", "--port",
                                   std::to_string(port), "--jinja", "--reasoning", std::string(reasoning),
                                   "-ngl",    std::to_string(config.gpu_layers), "-c", std::to_string(config.ctx),
                                   "-t",      std::to_string(config.threads), "--no-webui", "-np", "1"};
  // Lowers memory use through smaller batches, no prompt cache in RAM, no repacked weights and a
  // key/value cache stored as q8_0.
  if (config.low_mem)
    argv.insert(argv.end(), {"-b", "512", "-ub", "256", "--cache-ram", "0", "--no-repack", "-ctk", "q8_0", "-ctv", "q8_0"});
  return argv;
}

// The zeroed address asks for port 0, so the kernel chooses one at bind and getsockname tells
// which. The socket closes on return, leaving the port for the child to bind.
std::expected<int, std::string> pick_free_port() {
  Mox_native_core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return ntohs(addr.sin_port);
}

LoopbackEndpoint LlamaServer::endpoint() const {
  return LoopbackEndpoint{"127.0.0.1", port_, std::string(default_chat_path), api_key_};
}

// Also reaps: when waitpid reports the child ended, its pid may be reused by the system, so both
// records are dropped at once. An error from waitpid is treated the same way.
bool LlamaServer::child_alive() {
  if (!pid_) return false;
  int status = 0;
  const pid_t r = ::waitpid(*pid_, &status, WNOHANG);
  if (r == 0) return true;
  forget_live(*pid_);
  pid_.reset();  // reaped, or no longer ours to wait for
  return false;
}

// The exchange takes the pid out, so a second call finds 0 and does nothing. pid_ in the object is
// left as it was; the next child_alive gets an error from waitpid and drops it.
void stop_live_child_async_safe() {
  const pid_t child = live_child.exchange(0);
  if (child > 0) {
    ::kill(child, SIGTERM);
    bool ended = false;
    // 40 rounds of 50 ms give the child about 2 s to end after SIGTERM before SIGKILL.
    for (int i = 0; i < 40 && !ended; ++i) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) != 0) ended = true;
      else {
        const timespec step{0, 50'000'000};
        ::nanosleep(&step, nullptr);
      }
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// The signal slot is cleared before the child is ended: once reaped, its pid could belong to
// another process, which the handler would then signal. Without a child this only resets the
// fields, so repeated calls do no harm.
void LlamaServer::stop() {
  if (pid_) {
    forget_live(*pid_);
    (void)Srv_common::end_child(*pid_, false);
    pid_.reset();
  }
  log_path_.reset();
  log_fd_.reset();
  port_ = 0;
  model_path_.clear();
  reasoning_.clear();
  api_key_.clear();
}

std::expected<LoopbackEndpoint, std::string> LlamaServer::ensure_running(
    const std::string& model_path, std::string_view thought_level, const std::atomic<bool>& cancel,
    const std::function<void(std::string_view)>& on_status) {
  // A configured endpoint is used as given: no child is started and no health check made.
  if (config_.endpoint) return parse_loopback_endpoint(*config_.endpoint);
  // Every level but "off" maps to "on", so going from one such level to another does not restart
  // the server.
  const std::string reasoning = thought_level == "off" ? "off" : "on";
  // child_alive comes first and the health request last, so the request is made only to a live
  // child whose settings match.
  if (child_alive() && model_path_ == model_path && reasoning_ == reasoning && get_health(port_, api_key_))
    return endpoint();
  stop();

  // llama-server given a file that is no model ends in warnings about the GPU and an empty
  // loading error: the file is checked first, so the user is told what is wrong with it.
  if (auto ok = Local_model::check_gguf_file(model_path); !ok) return std::unexpected(ok.error());
  const auto program = Local_model::find_llama_server();
  if (!program)
    return std::unexpected(std::string(
        "llama-server not found on PATH (install llama.cpp or set MOX_LLAMA_SERVER=/path/to/llama-server)"));
  const auto port = pick_free_port();
  if (!port) return std::unexpected("cannot reserve a loopback port: " + port.error());
  auto key = random_key();
  if (!key) return std::unexpected(key.error());
  auto log = create_log();
  if (!log) return std::unexpected(log.error());
  log_fd_ = std::move(*log);
  // The log has no name left, so it is reached through its descriptor. Opening this path gives a
  // new file offset, so reading begins at the start although the child's writes have moved the
  // shared one.
  log_path_ = "/proc/self/fd/" + std::to_string(log_fd_.get());
  if (on_status) on_status(std::format("loading {} on CPU (port {})...", base_name(model_path), *port));

  const auto argv_text = llama_server_argv(*program, model_path, *port, reasoning, config_);
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_text, which must stay unchanged until the spawn.
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The key goes in the environment: a command line is readable by every local user.
  const std::string key_var = "LLAMA_API_KEY=" + *key;
  // An inherited key is left out, so the child finds just the one made here.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LLAMA_API_KEY=")) envp.push_back(*e);
  envp.push_back(const_cast<char*>(key_var.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  // Standard input reads from /dev/null, and both outputs go to the log. The copies made by dup2
  // lack close-on-exec, so they survive into the child while the original descriptor closes there.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd_.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd_.get(), 2);
  pid_t child = -1;
  // posix_spawn returns the error number instead of setting errno, and takes argv[0] as a path
  // without searching PATH.
  const int rc = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    stop();
    return std::unexpected(std::format("cannot start llama-server: {}", std::strerror(rc)));
  }
  // Recorded before the wait begins, so that stop can end the child on each failure path below.
  pid_ = child;
  publish_live(child);
  port_ = *port;
  model_path_ = model_path;
  reasoning_ = reasoning;
  api_key_ = *key;

  const auto deadline = Clock::now() + startup_deadline;
  // A dead child is noticed before the health check, so a failed load is reported without waiting
  // for the deadline. The deadline comes after the health check, so a server that is ready on the
  // last poll still counts.
  for (;;) {
    if (cancel.load()) {
      stop();
      return std::unexpected(std::string("cancelled while loading model"));
    }
    if (!child_alive()) {
      // The turn's error names the line that tells most; the server's own tail goes to the
      // agent's log, where it is kept for whoever looks into it.
      const std::string text = Srv_common::read_file_full(*log_path_).value_or("");
      const std::string tail = truncate_head_tail(2000, text);
      std::fprintf(stderr, "llama-server exited during startup on %s; its output ends:\n%s\n", model_path.c_str(),
                   tail.c_str());
      // Comes after the log has been read, because stop closes the descriptor through which it is
      // reached.
      stop();
      return std::unexpected(std::format("llama-server could not load {}: {}", model_path, telling_line(text)));
    }
    if (get_health(port_, api_key_)) return endpoint();
    if (Clock::now() >= deadline) {
      stop();
      return std::unexpected(std::string("timed out waiting for llama-server /health"));
    }
    std::this_thread::sleep_for(wait_step);
  }
}

}  // namespace Local_acp
