#pragma once
// For the tests of the socket natives: a scripted peer on a real local socket that records
// every request frame and answers each with the frames a test gives, and a Janet VM on the
// test's thread whose scripts talk to it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_native_core/mox_janet_vm.hpp"

namespace natives_test {

namespace Ipc = Mox_native_core::Ipc;

// Answers the i-th request (counted over every connection) with some frames; none leaves
// the request unanswered.
using Responder = std::function<std::vector<std::string>(std::size_t index, const std::string& request)>;

// Among a responder's frames: the peer hangs up instead of sending more.
inline const std::string hang_up = "\xff<hang up>";

inline std::vector<std::string> frames(std::initializer_list<std::string> f) { return f; }

class Scripted_peer {
 public:
  explicit Scripted_peer(Responder r) : respond_(std::move(r)) {
    auto l = Ipc::listen();
    if (!l) return;
    server_ = std::move(l->first);
    addr_ = std::move(l->second);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~Scripted_peer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  Scripted_peer(const Scripted_peer&) = delete;
  Scripted_peer& operator=(const Scripted_peer&) = delete;

  bool ok() const { return !addr_.empty(); }
  const std::string& addr() const { return addr_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return accepted_.load(); }
  // Connections the client closed (end of stream seen).
  int closed() const { return closed_.load(); }

  // Waits (with a generous deadline) until the client has closed n connections.
  bool wait_closed(int n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (closed_.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      auto conn = Ipc::accept(server_);
      if (!conn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ++accepted_;
      while (!st.stop_requested()) {
        auto got = Ipc::recv(*conn, 20);
        if (std::holds_alternative<Ipc::Timeout>(got)) continue;
        auto* m = std::get_if<Ipc::Message>(&got);
        if (!m) {
          ++closed_;
          break;
        }
        std::size_t index;
        {
          std::lock_guard lock(mu_);
          index = requests_.size();
          requests_.push_back(m->bytes);
        }
        bool hung_up = false;
        for (const auto& f : respond_(index, m->bytes)) {
          if (f == hang_up) {
            hung_up = true;
            break;
          }
          Ipc::send(*conn, f);
        }
        if (hung_up) break;
      }
      Ipc::conn_close(*conn);
    }
  }

  Responder respond_;
  Ipc::Server server_;
  std::string addr_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> accepted_{0}, closed_{0};
  std::jthread thread_;
};

struct Eval {
  int rc = 0;
  std::string out, err, value;
};

inline std::string take_text(char* s) {
  std::string r = s ? s : "";
  free(s);
  return r;
}

// A VM whose default panel socket is sock and whose control socket is ctl.
class Vm {
 public:
  explicit Vm(const std::string& sock = "", const std::string& ctl = "", const char* root = nullptr)
      : vm_(mox_janet_vm_create(sock.c_str(), root)) {
    if (vm_) mox_janet_vm_set_context(vm_, ctl.c_str(), 1, 1, "test");
  }
  ~Vm() { mox_janet_vm_destroy(vm_); }
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;
  mox_janet_vm* raw() const { return vm_; }
  void destroy() {
    mox_janet_vm_destroy(vm_);
    vm_ = nullptr;
  }

  Eval eval(const std::string& code) {
    char *o = nullptr, *e = nullptr, *v = nullptr;
    Eval r;
    r.rc = mox_janet_vm_eval(vm_, code.data(), code.size(), "<test>", 0, &o, &e, &v);
    r.out = take_text(o);
    r.err = take_text(e);
    r.value = take_text(v);
    return r;
  }

 private:
  mox_janet_vm* vm_;
};

}  // namespace natives_test
