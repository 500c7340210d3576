#pragma once
// A network namespace made by a test, joined to this one by a veth pair: the peer's address
// inside, ours outside. Deleted when the test lets go of it; ok() is false, with the reason, where
// namespaces cannot be made.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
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
    // A /30 of its own per process, so that parallel runs do not meet: the one of its PID unless
    // an address here already has it (another run's, or one a killed test left), else the next free.
    const std::set<int> taken = taken_octets(net);
    int octet = ::getpid() % 250 + 1;
    for (int i = 0; i < 250 && taken.contains(octet); ++i) octet = octet % 250 + 1;
    const std::string sub = "10." + std::to_string(net) + "." + std::to_string(octet) + ".";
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
  // The third octets of the 10.net.x.y addresses of this namespace's interfaces.
  static std::set<int> taken_octets(int net) {
    std::set<int> taken;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return taken;
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      if ((ip >> 24) == 10 && static_cast<int>((ip >> 16) & 0xff) == net) taken.insert(static_cast<int>((ip >> 8) & 0xff));
    }
    ::freeifaddrs(all);
    return taken;
  }

  std::string name_, outer_, inner_, inner_ip_, outer_ip_, why_;
  bool made_ = false;
};
