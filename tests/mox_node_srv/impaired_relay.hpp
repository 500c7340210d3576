#pragma once
// A UDP relay on a port of its own between one client and a server, with the delay and loss of
// a poor network: for the QUIC link's tests and benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <thread>

#include "mox_native_core/fd.hpp"

// Holds every datagram between one client and the server for the delay and drops a share of
// them in each direction, from a seeded generator so that a run can be repeated.
class Impaired_relay {
 public:
  Impaired_relay(const std::string& server_ip, int server_port, std::chrono::milliseconds delay, double loss,
                 unsigned seed = 20261216)
      : delay_(delay), loss_(loss), seed_(seed) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<std::uint16_t>(server_port));
    ::inet_pton(AF_INET, server_ip.c_str(), &server_.sin_addr);
    sock_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    // Any address: its packets to a node in another network namespace leave through the veth pair.
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof me;
    const int big = 8 << 20;
    ::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(sock_.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&me), &len) != 0)
      return;
    port_ = ntohs(me.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  int port() const { return port_; }
  std::int64_t dropped() const { return dropped_.load(); }
  std::int64_t passed() const { return passed_.load(); }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
    sockaddr_in to;
  };
  void loop(std::stop_token st) {
    std::mt19937 rng(seed_);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    std::deque<Held> held;
    std::string buf(65536, '\0');
    while (!st.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        (void)::sendto(sock_.get(), held.front().bytes.data(), held.front().bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&held.front().to), sizeof(sockaddr_in));
        held.pop_front();
      }
      int wait_ms = 50;
      if (!held.empty())
        wait_ms = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count()));
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) continue;
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        const bool from_server = from.sin_port == server_.sin_port && from.sin_addr.s_addr == server_.sin_addr.s_addr;
        if (!from_server) client_ = from;
        if (coin(rng) < loss_) {
          ++dropped_;
          continue;
        }
        ++passed_;
        held.push_back(Held{std::chrono::steady_clock::now() + delay_, buf.substr(0, std::size_t(n)),
                            from_server ? client_ : server_});
      }
    }
  }
  Mox_native_core::Fd sock_;
  sockaddr_in server_{};
  sockaddr_in client_{};
  std::chrono::milliseconds delay_;
  double loss_;
  unsigned seed_;
  int port_ = 0;
  std::atomic<std::int64_t> dropped_{0}, passed_{0};
  std::jthread thread_;
};
