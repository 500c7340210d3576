// A transparent tap between the workspace daemon and a real desktop: the daemon connects to the
// tap's socket, every frame goes through unchanged in both directions, and the requests the
// daemon sends (cell outputs, status lines) are kept for the test to read.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/panel_ipc/message.hpp"
#include "mox_node_srv/panel_ipc/request.hpp"

namespace Desktop_tap {

namespace Ipc = Mox_native_core::Ipc;

class Tap {
 public:
  explicit Tap(std::string desktop_addr) : desktop_addr_(std::move(desktop_addr)) {
    auto l = Ipc::listen();
    if (!l) throw std::runtime_error("listen failed");
    server_ = std::move(l->first);
    addr_ = l->second;
    accept_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto daemon = Ipc::accept(server_);
        if (!daemon) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        auto desktop = Ipc::connect(desktop_addr_);
        if (!desktop) continue;
        std::lock_guard lk(lock_);
        links_.emplace_back(*daemon, *desktop);
        auto& l = links_.back();
        l.up = std::jthread([this, d = l.daemon, u = l.desktop](std::stop_token s) mutable { pump(s, d, u, true); });
        l.down = std::jthread([this, d = l.daemon, u = l.desktop, m = l.to_daemon](std::stop_token s) mutable {
          pump(s, u, d, false, m.get());
        });
      }
    });
  }
  ~Tap() {
    accept_.request_stop();
    accept_.join();
    // The pumps take the lock to record: they are joined outside it.
    std::list<Link> links;
    {
      std::lock_guard lk(lock_);
      links.swap(links_);
    }
    for (auto& l : links) {
      Ipc::conn_close(l.daemon);
      Ipc::conn_close(l.desktop);
    }
  }
  const std::string& addr() const { return addr_; }

  std::vector<Panel_ipc::PanelIpcRequest> requests() {
    std::lock_guard lk(lock_);
    return seen_;
  }
  template <class T>
  std::vector<T> of() {
    std::vector<T> out;
    for (auto& q : requests())
      if (auto* t = std::get_if<T>(&q)) out.push_back(*t);
    return out;
  }
  void clear() {
    std::lock_guard lk(lock_);
    seen_.clear();
  }
  // An event as the desktop broadcasts it, for words the desktop would answer itself before
  // they reach the daemon; it goes to every daemon linked through the tap.
  void send_event(const Panel_ipc::PanelIpcMessage& m) {
    auto bytes = Panel_ipc::encode_msg(m);
    std::lock_guard lk(lock_);
    for (auto& l : links_) {
      std::lock_guard send(*l.to_daemon);
      (void)Ipc::send(l.daemon, bytes);
    }
  }
  // Called on the tap's thread for each request the daemon sends.
  void on_request(std::function<void(const Panel_ipc::PanelIpcRequest&)> f) {
    std::lock_guard lk(lock_);
    hook_ = std::move(f);
  }

 private:
  struct Link {
    Link(Ipc::Conn d, Ipc::Conn u) : daemon(d), desktop(u) {}
    Ipc::Conn daemon, desktop;
    // Frames to the daemon come from the pump and from send_event: one at a time.
    std::shared_ptr<std::mutex> to_daemon = std::make_shared<std::mutex>();
    std::jthread up, down;
  };
  void pump(std::stop_token stop, Ipc::Conn from, Ipc::Conn to, bool record, std::mutex* send_lock = nullptr) {
    while (!stop.stop_requested()) {
      auto got = Ipc::recv(from, 50);
      if (std::holds_alternative<Ipc::Closed>(got)) {
        Ipc::conn_close(to);
        return;
      }
      auto* m = std::get_if<Ipc::Message>(&got);
      if (!m) continue;
      if (record)
        if (auto q = Panel_ipc::decode_req(m->bytes)) {
          std::function<void(const Panel_ipc::PanelIpcRequest&)> hook;
          {
            std::lock_guard lk(lock_);
            seen_.push_back(*q);
            hook = hook_;
          }
          if (hook) hook(*q);
        }
      std::unique_lock<std::mutex> sending;
      if (send_lock) sending = std::unique_lock(*send_lock);
      if (!Ipc::send(to, m->bytes)) return;
    }
  }
  std::string desktop_addr_;
  Ipc::Server server_;
  std::string addr_;
  std::mutex lock_;
  std::vector<Panel_ipc::PanelIpcRequest> seen_;
  std::function<void(const Panel_ipc::PanelIpcRequest&)> hook_;
  std::list<Link> links_;
  std::jthread accept_;
};

}  // namespace Desktop_tap
