#pragma once
// A TCP relay on a port of its own between one client and a server that holds every byte for a
// delay in each direction: a slow path's delay for a TCP link. A relay above TCP cannot drop
// anything (TCP would only send it again below the relay), so it models delay without loss.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "mox_native_core/fd.hpp"

class Tcp_delay_relay {
 public:
  // At most this many bytes are on the way in each direction, as a receive window bounds what a
  // real path holds (Linux's largest default TCP receive buffer).
  static constexpr std::size_t in_flight_cap = 6 << 20;

  Tcp_delay_relay(int server_port, std::chrono::milliseconds delay) : server_port_(server_port), delay_(delay) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof me;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 || ::listen(listen_.get(), 1) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&me), &len) != 0)
      return;
    port_ = ntohs(me.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { accept_one(st); });
  }
  int port() const { return port_; }

 private:
  struct Pipe {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> held;
    std::size_t bytes = 0;
    bool ended = false;
  };

  static bool wait_readable(int fd, const std::stop_token& st) {
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void accept_one(std::stop_token st) {
    if (!wait_readable(listen_.get(), st)) return;
    client_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    server_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!client_ || !server_ || ::connect(server_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    const int one = 1;
    for (int fd : {client_.get(), server_.get()}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pumps_[0] = std::jthread([this](std::stop_token s) { take(s, client_.get(), up_); });
    pumps_[1] = std::jthread([this](std::stop_token s) { give(s, server_.get(), up_); });
    pumps_[2] = std::jthread([this](std::stop_token s) { take(s, server_.get(), down_); });
    pumps_[3] = std::jthread([this](std::stop_token s) { give(s, client_.get(), down_); });
  }

  void take(const std::stop_token& st, int fd, Pipe& p) {
    std::string buf(65536, '\0');
    while (wait_readable(fd, st)) {
      {
        std::unique_lock lk(p.mu);
        if (!p.cv.wait(lk, st, [&] { return p.bytes < in_flight_cap; })) break;
      }
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      std::lock_guard lk(p.mu);
      p.held.emplace_back(std::chrono::steady_clock::now() + delay_, buf.substr(0, std::size_t(n)));
      p.bytes += std::size_t(n);
      p.cv.notify_all();
    }
    std::lock_guard lk(p.mu);
    p.ended = true;
    p.cv.notify_all();
  }

  void give(const std::stop_token& st, int fd, Pipe& p) {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lk(p.mu);
        if (!p.cv.wait(lk, st, [&] { return !p.held.empty() || p.ended; }) || p.held.empty()) break;
        const auto due = p.held.front().first;
        (void)p.cv.wait_until(lk, st, due, [] { return false; });
        if (st.stop_requested()) break;
        chunk = std::move(p.held.front().second);
        p.held.pop_front();
        p.bytes -= chunk.size();
        p.cv.notify_all();
      }
      for (std::size_t off = 0; off < chunk.size();) {
        const ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n <= 0) return;
        off += std::size_t(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
  }

  int server_port_;
  std::chrono::milliseconds delay_;
  int port_ = 0;
  Mox_native_core::Fd listen_, client_, server_;
  Pipe up_, down_;
  std::jthread acceptor_;
  std::jthread pumps_[4];
};
