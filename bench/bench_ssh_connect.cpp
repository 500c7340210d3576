// Reaching a node over SSH from the command line: `mox remote status --connect ssh://…` against a
// real sshd on a loopback port, warm (the node is in the remote cache) and cold (it is uploaded
// first), each alternated with a bare `ssh host true` on the same server. Goal: warm within
// 1.5 times the bare ssh.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "side_by_side.hpp"

// Starts a throwaway sshd in a temporary directory and times two commands against it, each run as
// a child process. The first benchmark to call server() builds the Server, whose constructor
// writes keys, configs and an ssh wrapper, spawns the daemon and polls with bare_ssh() until a
// login works; both benchmarks share that instance. Each measured side goes through run(), where
// exit status 0 counts as success. The constructor also sets variables in this process's
// environment, which run() passes on, so it has to finish before status() is called.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string bin_dir = MOX_BINARY_DIR "/bin/";
constexpr int rounds = 20;

// Waits for the child and returns its exit status, or -1 if it could not be spawned or was ended
// by a signal. args[0] must be a path, because posix_spawn does not search PATH.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode changes and the ssh script is no longer open for writing when it is executed.
void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

// An sshd of this user on a free loopback port; the remote side gets a home of its own.
struct Server {
  fs::path dir, home, ssh;
  std::string user, endpoint;
  int port = 0;
  pid_t pid = -1;

  Server() {
    std::string tmpl = (fs::temp_directory_path() / "mox-bench-ssh-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    home = dir / "home";
    fs::create_directories(home / "work");
    if (::getuid() == 0) fs::create_directories("/run/sshd");
    const std::string d = dir.string();
    run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"});
    run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/id"});
    fs::copy_file(dir / "id.pub", dir / "authorized_keys");
    user = std::getenv("USER") ? std::getenv("USER") : (::getuid() == 0 ? "root" : "");
    // sin_port stays 0, so the kernel picks a free port and getsockname reads it back; the socket
    // is closed so that sshd can bind the same number.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
    // SetEnv points HOME of the remote commands at `home`, which is why drop_cache() looks for the
    // node there.
    write_file(dir / "sshd_config",
               std::format("Port {0}\nListenAddress 127.0.0.1\nHostKey {1}/host_key\nPidFile {1}/sshd.pid\n"
                           "AuthorizedKeysFile {1}/authorized_keys\nStrictModes no\nUsePAM no\n"
                           "PasswordAuthentication no\nPermitRootLogin yes\nSetEnv HOME={2}\n",
                           port, d, home.string()),
               fs::perms::owner_read | fs::perms::owner_write);
    // BatchMode makes ssh fail instead of prompting, so a poll or a round cannot hang on a
    // question.
    write_file(dir / "ssh_config",
               std::format("Host *\n  IdentityFile {0}/id\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                           "  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n  BatchMode yes\n",
                           d),
               fs::perms::owner_read | fs::perms::owner_write);
    ssh = dir / "ssh";
    write_file(ssh, std::format("#!/bin/sh\nexec /usr/bin/ssh -F '{}/ssh_config' \"$@\"\n", d), fs::perms::owner_all);
    // With -D sshd stays in the foreground, so `pid` is the daemon itself and the destructor can
    // signal and reap it.
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-f", d + "/sshd_config"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    endpoint = std::format("ssh://{}@127.0.0.1:{}/~/work", user, port);
    setenv("MOX_SSH_CMD", ssh.c_str(), 1);
    setenv("MOX_MUX_IDLE_TIMEOUT", "30", 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bare_ssh() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Server() {
    // A failed spawn leaves pid at -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool bare_ssh() const { return run({ssh.string(), "-p", std::to_string(port), user + "@127.0.0.1", "true"}) == 0; }
  bool status() const { return run({bin_dir + "mox", "remote", "status", "--connect", endpoint}) == 0; }
  void drop_cache() const {
    std::error_code ec;
    fs::remove_all(home / ".cache/mox/bin", ec);
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ssh_status_warm_vs_bare_ssh(benchmark::State& state) {
  Server& s = server();
  // This untimed call also fills the remote cache, so the rounds below start warm.
  if (!s.status()) {
    state.SkipWithError("mox remote status over SSH failed");
    return;
  }
  side_by_side::compare(
      state, rounds, "mox_remote_status_warm", [&](side_by_side::Stopwatch&) { return s.status(); }, "ssh_true",
      [&](side_by_side::Stopwatch&) { return s.bare_ssh(); });
}

void BM_ssh_status_cold_vs_bare_ssh(benchmark::State& state) {
  Server& s = server();
  side_by_side::compare(
      state, rounds, "mox_remote_status_cold",
      [&](side_by_side::Stopwatch& w) {
        // Dropped in every round, since the previous status() left the node cached, and ahead of
        // w.start() because the deletion is only preparation.
        s.drop_cache();
        w.start();
        return s.status();
      },
      "ssh_true", [&](side_by_side::Stopwatch&) { return s.bare_ssh(); });
}

}  // namespace

BENCHMARK(BM_ssh_status_warm_vs_bare_ssh)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ssh_status_cold_vs_bare_ssh)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
