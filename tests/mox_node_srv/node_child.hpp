#pragma once
// A real program on two pipes for the node tests, optionally inside a network namespace made by
// the test; ended (SIGTERM) and reaped when the test lets go of it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child_start.hpp"
#include "loopback_port.hpp"

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::optional<std::string>& netns = std::nullopt) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      if (netns) {
        const int fd = ::open(("/run/netns/" + *netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
      }
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool exited() {
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      status = st;
    }
    return pid < 0;
  }
  // The exit status once it has ended.
  int wait() {
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
      pid = -1;
      status = st;
    }
    return status;
  }
  std::string read_line() {
    std::string line;
    char ch = 0;
    while (::read(from, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    return line;
  }
  ~Child() {
    if (to >= 0) ::close(to);
    if (from >= 0) ::close(from);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int status = -1;
};

// `mox-node serve --stdio` on the two pipes, as a link over ssh runs it, serving root.
struct Stdio_node : Child {
  Stdio_node(const std::string& bin, const std::string& root, bool writable = true)
      : Child(writable ? std::vector<std::string>{bin, "serve", "--stdio", "--ephemeral", "--writable", "--root", root}
                       : std::vector<std::string>{bin, "serve", "--stdio", "--ephemeral", "--root", root},
              {}) {}
};

// `mox-node serve` on a loopback TCP port with a token, serving root writable; ready once the
// port takes connections.
struct Tcp_node {
  static int free_port() { return Mox_test::free_port(); }
  static bool port_open(int port) { return Mox_test::port_open(port); }

  int port = free_port();
  std::string token;
  Child child;
  Tcp_node(const std::string& bin, const std::string& root, std::string tok, const std::vector<std::string>& env = {})
      : token(std::move(tok)),
        child({bin, "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--token", token, "--root", root, "--writable"},
              env) {}
  std::string endpoint() const { return "tcp://" + token + "@127.0.0.1:" + std::to_string(port); }
  // Empty once the port takes connections, else why it never will (the node ended, or hangs).
  std::string wait_listening() const {
    return Child_start::wait_ready(child.pid, [this] { return port_open(port); });
  }
};
