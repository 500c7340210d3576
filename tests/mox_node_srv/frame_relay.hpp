#pragma once
// A TCP relay on a loopback port of its own between node clients and a node server that can hold
// back the server's replies: those of one kind until released, or every byte for a while, as a
// slow node or a dead network would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Frame_relay {
 public:
  explicit Frame_relay(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accepter_ = std::jthread([this](std::stop_token st) { accept_loop(st); });
  }
  ~Frame_relay() {
    accepter_.request_stop();
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& p : pipes_) p.request_stop();
    }
    pipes_.clear();
    ::close(listener_);
  }
  int port() const { return port_; }

  // Replies whose first payload byte is this are kept back until release_held().
  void hold_replies(std::uint8_t reply_byte) { held_byte_ = reply_byte; }
  void release_held() { held_byte_ = -1; }
  // Replies kept back so far.
  int held() const { return held_count_.load(); }
  // Nothing at all goes from the server to its clients while stalled.
  void stall(bool on) { stalled_ = on; }

 private:
  void accept_loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(server_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lk(mu_);
      pipes_.emplace_back([this, client, server](std::stop_token s) { pump(s, client, server); });
    }
  }

  // Client bytes go through as they come; server bytes are cut into frames: after the 16-byte
  // preamble's answer (the welcome frame), each frame is an envelope whose payload starts at 4.
  void pump(std::stop_token st, int client, int server) {
    std::string from_server;
    std::vector<std::string> kept;
    bool welcomed = false;
    char buf[65536];
    while (!st.stop_requested()) {
      if (held_byte_.load() < 0 && !kept.empty() && !stalled_) {
        for (auto& f : kept) send_all(client, f);
        kept.clear();
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, stalled_ ? short(0) : short(POLLIN), 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        send_all(server, std::string_view(buf, static_cast<std::size_t>(n)));
      }
      if (p[1].revents) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        from_server.append(buf, static_cast<std::size_t>(n));
        while (from_server.size() >= 4) {
          const std::uint32_t len = static_cast<std::uint8_t>(from_server[0]) | static_cast<std::uint8_t>(from_server[1]) << 8 |
                                    static_cast<std::uint8_t>(from_server[2]) << 16 |
                                    static_cast<std::uint32_t>(static_cast<std::uint8_t>(from_server[3])) << 24;
          if (from_server.size() < 4 + std::size_t(len)) break;
          std::string frame = from_server.substr(0, 4 + len);
          from_server.erase(0, 4 + len);
          const int held = held_byte_.load();
          if (welcomed && held >= 0 && len > 4 && static_cast<std::uint8_t>(frame[8]) == held) {
            kept.push_back(std::move(frame));
            ++held_count_;
            continue;
          }
          welcomed = true;
          send_all(client, frame);
        }
      }
    }
    ::close(client);
    ::close(server);
  }
  static void send_all(int fd, std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int server_port_;
  int listener_ = -1;
  int port_ = -1;
  std::atomic<int> held_byte_{-1};
  std::atomic<int> held_count_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::list<std::jthread> pipes_;
  std::jthread accepter_;
};
