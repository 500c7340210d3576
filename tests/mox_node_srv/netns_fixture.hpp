#pragma once
// A network namespace made by a test, joined to this one by a veth pair: the peer's address
// inside, ours outside. Deleted when the test lets go of it; ok() is false, with the reason, where
// namespaces cannot be made.

#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "node_child.hpp"

class Netns {
 public:
  // tag tells the tests' namespaces and links apart; net is the second octet of their 10.x.y.0/30.
  explicit Netns(const std::string& tag = "q", int net = 201) {
    const std::string id = std::to_string(::getpid() % 100000);
    name_ = "mox" + tag + "-" + id;
    outer_ = "m" + tag + "a" + id;
    inner_ = "m" + tag + "b" + id;
    // A /30 of its own per process, so that parallel runs do not meet.
    const std::string sub = "10." + std::to_string(net) + "." + std::to_string(::getpid() % 250 + 1) + ".";
    inner_ip_ = sub + "1";
    outer_ip_ = sub + "2";
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (run({"ip", "netns", "add", name_}) != 0) {
      why_ = "cannot make a network namespace here";
      return;
    }
    made_ = true;
    if (run({"ip", "link", "add", outer_, "type", "veth", "peer", "name", inner_}) != 0 ||
        run({"ip", "link", "set", inner_, "netns", name_}) != 0 ||
        run({"ip", "addr", "add", outer_ip_ + "/30", "dev", outer_}) != 0 ||
        run({"ip", "link", "set", outer_, "up"}) != 0 ||
        run({"ip", "addr", "add", inner_ip_ + "/30", "dev", inner_}, name_) != 0 ||
        run({"ip", "link", "set", inner_, "up"}, name_) != 0 || run({"ip", "link", "set", "lo", "up"}, name_) != 0)
      why_ = "cannot join the namespace with a veth pair";
  }
  ~Netns() {
    if (!made_) return;
    run({"ip", "link", "del", outer_});
    run({"ip", "netns", "del", name_});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  const std::string& inner_ip() const { return inner_ip_; }

  // Runs a program to its end, inside the namespace when one is named; its exit status or -1.
  static int run(const std::vector<std::string>& argv, const std::optional<std::string>& ns = std::nullopt) {
    Child c(argv, {}, ns);
    if (c.pid < 0) return -1;
    const int st = c.wait();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  std::string name_, outer_, inner_, inner_ip_, outer_ip_, why_;
  bool made_ = false;
};
