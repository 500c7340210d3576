#pragma once
// A node link served over TCP on a loopback port the kernel picks, on its own thread, until the
// process ends: the peer the node client benchmarks connect to.

#include <future>
#include <string>
#include <thread>

#include "mox_node_srv/node_rpc/server.hpp"

struct Tcp_node {
  std::jthread thread;
  int port = 0;
  Tcp_node(std::string root, bool writable, std::string token) {
    std::promise<int> bound;
    auto f = bound.get_future();
    thread = std::jthread([&bound, root = std::move(root), writable, token = std::move(token)](std::stop_token st) {
      Node_rpc::Link_config cfg;
      cfg.root = root;
      cfg.writable = writable;
      (void)Node_rpc::run_tcp(st, "127.0.0.1", 0, cfg, token, [&bound](int p) { bound.set_value(p); });
    });
    port = f.get();
  }
};
