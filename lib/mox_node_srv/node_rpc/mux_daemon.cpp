#include "mox_node_srv/node_rpc/mux_daemon.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_native_core/fd.hpp"
#include "mox_native_core/native_core.hpp"
#include "mox_node_srv/mux/bridge.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/handoff.hpp"
#include "mox_node_srv/mux/jobs_record.hpp"
#include "mox_node_srv/node_rpc/quic_server.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Node_rpc {

namespace {

using mox_workspace::trim;
namespace Ipc = Mox_native_core::Ipc;

using Srv_common::pause_ms;
using Srv_common::wall_now;

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(trim(v)) : std::string();
}

std::string parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

using Mox_native_core::Fd;

std::optional<Ipc::Conn> try_connect(const std::string& addr_file) {
  std::error_code ec;
  if (!std::filesystem::exists(addr_file, ec)) return std::nullopt;
  const std::string addr(trim(Srv_common::read_file_capped(addr_file, addr_file_cap)));
  if (addr.empty()) return std::nullopt;
  return Ipc::connect(addr);
}

std::string idle_text(double s) { return std::format("{:.1f}", s); }

// Starts the daemon detached: a short-lived middle child forks it, passes on its pid and ends, so
// it is nobody's child to reap. The daemon's pid, or -1 when it could not be started.
pid_t spawn_daemon(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (in.get() < 0 || out.get() < 0) return -1;
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return -1;
  Fd told_read(told[0]);
  const pid_t mid = ::fork();
  if (mid == 0) {
    const pid_t d = ::fork();
    if (d == 0) {
      ::dup2(in.get(), 0);
      ::dup2(out.get(), 1);
      ::dup2(out.get(), 2);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    [[maybe_unused]] auto n = ::write(told[1], &d, sizeof d);
    ::_exit(0);
  }
  // Closed here, so that the read below ends when the middle child does, whatever it wrote.
  ::close(told[1]);
  if (mid < 0) return -1;
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  pid_t d = -1;
  ssize_t n;
  while ((n = ::read(told_read.get(), &d, sizeof d)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof d) ? d : -1;
}

// Whether the process still runs. The daemon is init's child once the middle one ends, and init
// reaps it at once; a zombie still counts as ended for a reaper that has not got to it yet.
bool still_runs(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::string stat = Srv_common::read_file_capped(std::format("/proc/{}/stat", pid), 512);
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

}  // namespace

bool dir_is_writable(const std::string& dir) {
  Srv_common::mkdir_p(dir, 0700);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string probe = std::format("{}/.wprobe.{}", dir, ::getpid());
  // The probe is private like everything else kept here.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

bool dir_is_private(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::expected<std::string, std::string> mux_addr_file_for(std::string_view session, bool confined, std::string_view root,
                                                          bool writable) {
  auto refuse = [](const std::string& d) {
    std::string m(msg_unsafe_mux_dir);
    m.replace(m.find("%s"), 2, d);
    return std::unexpected(m);
  };
  std::string dir;
  if (const std::string given = env_trimmed("MOX_MUX_DIR"); !given.empty() && dir_is_writable(given)) {
    if (!dir_is_private(given)) return refuse(given);
    dir = given;
  } else if (auto home = Srv_common::user_home_dir(); home && !home->empty() && dir_is_writable(*home + "/.cache/mox/mux")) {
    dir = *home + "/.cache/mox/mux";
  } else {
    std::string tmp = env_trimmed("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    dir = std::format("{}/mox-mux-{}", tmp, ::getuid());
    Srv_common::mkdir_p(dir, 0700);
    if (!dir_is_private(dir)) return refuse(dir);
  }
  std::string key;
  key.append(session.empty() ? "default" : session);
  key.push_back('\0');
  key.append(root);
  key.push_back('\0');
  key.append(writable ? "true" : "false");
  key.push_back('\0');
  key.append(confined ? "true" : "false");
  return std::format("{}/mux-{}.addr", dir, Srv_common::blake3_hex(16, key));
}

bool is_fresh_handoff_marker(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return wall_now() - static_cast<double>(st.st_mtim.tv_sec) - st.st_mtim.tv_nsec / 1e9 < handoff_marker_fresh_s;
}

std::expected<std::optional<Ipc::Conn>, std::string> connect_or_spawn_mux_daemon(bool confined, std::string_view session,
                                                                               std::string_view root, bool writable,
                                                                               std::optional<double> idle_timeout) {
  auto addr = mux_addr_file_for(session, confined, root, writable);
  if (!addr) return std::unexpected(addr.error());
  const std::string& a = *addr;
  const std::string handoff = a + ".handoff";
  if (auto c = try_connect(a)) return c;

  // Checking and starting happen under one lock, so of two links that start at once the second
  // finds the first one's daemon instead of starting its own.
  Fd lock(::open((a + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() >= 0)
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  // The daemon is waited for while it is on its way, not for a fixed time: on a loaded machine its
  // start can outlast any such wait, and a link served in-process meanwhile would have its jobs end
  // with it. On its way means: the daemon started here still runs, or a hand-off is under way (its
  // marker is fresh). The bound is for one that hangs before it answers.
  std::optional<pid_t> started;
  const double deadline = wall_now() + mux_start_bound_s;
  while (wall_now() < deadline) {
    if (auto c = try_connect(a)) return c;
    if (!is_fresh_handoff_marker(handoff)) {
      if (started) {
        if (*started <= 0 || !still_runs(*started)) return try_connect(a);
      } else {
        Srv_common::remove_noerr(a);
        std::vector<std::string> args = {"mux-daemon", "--addr-file", a, "--root", std::string(root)};
        if (writable) args.push_back("--writable");
        if (!confined) args.push_back("--unconfined");
        if (idle_timeout) {
          args.push_back("--idle-timeout");
          args.push_back(idle_text(*idle_timeout));
        } else if (const std::string env = env_trimmed("MOX_MUX_IDLE_TIMEOUT"); !env.empty()) {
          args.push_back("--idle-timeout");
          args.push_back(env);
        }
        started = spawn_daemon(Srv_common::resolve_self_executable().first, args);
        continue;
      }
    }
    pause_ms(mux_connect_retry_ms);
  }
  return std::optional<Ipc::Conn>{};
}

namespace {

// SIGTERM and SIGINT end the daemon through the same teardown as a shutdown request.
std::atomic<bool> stop_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void on_stop_signal(int) { stop_signalled.store(true); }

void catch_stop_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

struct Daemon {
  const Daemon_opts& opts;
  Mux::State_ptr mux;
  Ipc::Server server;
  std::string address;
  std::atomic<int> clients{0};
  std::atomic<double> last_activity{0.0};
  HandoffRequest handoff;
  std::optional<std::string> sys_dir;
  // One fast lane for every client: its QUIC connections reach this multiplexer and may ask for
  // the hand-off, and the listener outlives the link that first asked for it.
  std::unique_ptr<Quic_fast_lane> fast_lane;
  struct Client_thread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Client_thread> threads;
  Mux::Jobs_record* record = nullptr;

  void touch() { last_activity.store(wall_now()); }

  void serve_connection(Ipc::Conn conn) {
    ++clients;
    touch();
    Link_config cfg;
    cfg.sys_dir = Sys_scripts::cache_dir();
    cfg.confined = opts.confined;
    cfg.root = opts.root;
    cfg.writable = opts.writable;
    cfg.mux = mux.get();
    if (fast_lane) cfg.shared_fast_lane = [fl = fast_lane.get()] { return fl->offer(); };
    threads.remove_if([](const Client_thread& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads.push_back(Client_thread{std::jthread([this, cfg, conn, done]() mutable {
                                      try {
                                        serve_local_ipc(cfg, &handoff, conn);
                                      } catch (...) {
                                        // One failing client never takes the daemon down.
                                      }
                                      Ipc::conn_close(conn);
                                      --clients;
                                      touch();
                                      done->store(true);
                                    }),
                                    done});
  }

  // Serves until shutdown, idleness or a hand-off request; true when a hand-off is pending.
  bool serve() {
    while (!Mux::is_shutdown_requested(*mux) && !handoff.pending() && !stop_signalled.load()) {
      const int fd = Ipc::server_fd(server);
      if (fd >= 0 && Mox_native_core::poll_fd(fd, false, mux_accept_poll_ms) == Mox_native_core::Poll_result::Ready) {
        if (auto conn = Ipc::accept(server)) {
          serve_connection(std::move(*conn));
          continue;
        }
      }
      if (clients.load() == 0 && !Mux::has_running_jobs(*mux)) {
        if (wall_now() - last_activity.load() > opts.idle_timeout_s) return false;
      } else {
        touch();
      }
    }
    return handoff.pending() && !stop_signalled.load();
  }

  void end_normally() {
    Mux::request_shutdown(*mux);
    // The jobs were stopped on purpose: none of them is lost. The next daemon of the session
    // lists them as ended by the stop, with the status they ended with, once they have.
    for (double waited = 0; Mux::has_running_jobs(*mux) && waited < stop_wait_s; waited += stop_wait_step_ms / 1000.0)
      pause_ms(stop_wait_step_ms);
    record->close(*mux);
    if (fast_lane) fast_lane->stop();
    Ipc::srv_close(server);
    auto text = Srv_common::read_file_capped_res(opts.addr_file, addr_file_cap);
    if (text && trim(*text) == address) Srv_common::remove_noerr(opts.addr_file);
  }

  [[noreturn]] void exec_into(const std::string& target, const std::string& handoff_file) {
    if (fast_lane) fast_lane->stop();
    Mux::close_ui_bridge(*mux);
    Ipc::srv_close(server);
    Srv_common::remove_noerr(opts.addr_file);
    std::vector<std::string> args = {target,  "mux-daemon",   "--addr-file", opts.addr_file,
                                     "--handoff-file", handoff_file, "--root",      opts.root};
    if (opts.writable) args.push_back("--writable");
    if (!opts.confined) args.push_back("--unconfined");
    args.push_back("--idle-timeout");
    args.push_back(idle_text(opts.idle_timeout_s));
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(target.c_str(), argv.data());
    Srv_common::remove_noerr(handoff_file);
    std::_Exit(exit_daemon_failed);
  }

  void run() {
    for (;;) {
      if (!serve()) {
        end_normally();
        return;
      }
      for (double waited = 0; clients.load() > 0 && waited < handoff_client_wait_s;
           waited += handoff_client_wait_step_ms / 1000.0)
        pause_ms(handoff_client_wait_step_ms);
      const std::string handoff_file = opts.addr_file + ".handoff";
      auto target = handoff.take();
      if (!target) continue;
      // A failed write has already let the jobs' I/O resume; serving goes on as before.
      if (!Mux::write_handoff_file(*mux, handoff_file)) continue;
      exec_into(*target, handoff_file);
    }
  }
};

}  // namespace

void run_mux_daemon(const Daemon_opts& opts) {
  Mox_native_core::detach_daemon();
  catch_stop_signals();
  Srv_common::mkdir_p(parent_dir(opts.addr_file), 0700);
  // Declared before the daemon: its multiplexer writes the record until it is gone.
  Mux::Jobs_record record(opts.addr_file + ".jobs");
  Daemon d{opts, nullptr, {}, {}, {}, {}, {}, {}, {}, {}};
  d.record = &record;
  // Jobs a daemon recorded as running and did not hand over died with it, or were hung up then.
  auto left_behind = record.read_left_behind();
  std::error_code ec;
  const bool restoring = opts.handoff_file && !opts.handoff_file->empty() && std::filesystem::exists(*opts.handoff_file, ec);
  if (restoring) {
    auto restored = Mux::restore_handoff_file(true, opts.root, opts.writable, *opts.handoff_file);
    if (restored) {
      d.mux = std::move(*restored);
      left_behind.jobs.clear();  // handed over, output and all
    }
  }
  if (!d.mux) d.mux = Mux::create(opts.root, opts.writable, true);
  Mux::start_build_id(*d.mux);
  (void)Mux::take_over_lost_jobs(*d.mux, left_behind);
  d.mux->jobs_changed = [&record, m = d.mux.get()] { record.write(*m); };
  record.write(*d.mux);
  auto listener = Ipc::listen();
  if (!listener) std::_Exit(exit_daemon_failed);
  d.server = std::move(listener->first);
  d.address = listener->second;
  Srv_common::ensure_mox_cli_shim();
  Sys_scripts::sync_local_home(std::nullopt);
  Mux::ensure_ui_bridge(*d.mux);
  (void)Srv_common::write_file_atomic(opts.addr_file, d.address + "\n", 0600);
  if (opts.handoff_file && !opts.handoff_file->empty()) Srv_common::remove_noerr(*opts.handoff_file);
  d.touch();
  Link_config lane;
  lane.sys_dir = Sys_scripts::cache_dir();
  lane.confined = opts.confined;
  lane.root = opts.root;
  lane.writable = opts.writable;
  lane.mux = d.mux.get();
  d.fast_lane = std::make_unique<Quic_fast_lane>(lane, &d.handoff);
  d.run();
  d.threads.clear();
  // Its connections' threads use the multiplexer: they end before it does.
  d.fast_lane.reset();
}

}  // namespace Node_rpc
