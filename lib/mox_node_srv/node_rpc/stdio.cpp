#include "mox_node_srv/node_rpc/stdio.hpp"

#include <cstdio>
#include <unistd.h>

#include "mox_node_srv/node_rpc/server.hpp"

namespace Node_rpc {

int run_stdio(std::string_view /*session*/, bool ephemeral, std::optional<double> /*idle_timeout*/, bool confined,
              const std::string& root, bool writable) {
  if (!ephemeral) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(msg_mux_daemon_unavailable.size()),
                 msg_mux_daemon_unavailable.data());
    return 1;
  }
  Link_config cfg;
  cfg.confined = confined;
  cfg.root = root;
  cfg.writable = writable;
  serve_fds(cfg, STDIN_FILENO, STDOUT_FILENO);
  return 0;
}

}  // namespace Node_rpc
