#pragma once
// A control server of its own for one command-line run, when no other server is advertised. It
// starts the first time its address is asked for: most one-off evaluations never reach for the
// control socket, and a run that does gets the same server at that moment.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/mux/state.hpp"

namespace Janet_ctl {

class Ephemeral_ctl {
 public:
  Ephemeral_ctl(std::optional<Settings_handler> settings, std::optional<Host_op_handler> host_op,
                std::string ui_sock, std::string root);
  // Stops the server (closing and joining its VMs) and then its multiplexer.
  ~Ephemeral_ctl();
  Ephemeral_ctl(const Ephemeral_ctl&) = delete;
  Ephemeral_ctl& operator=(const Ephemeral_ctl&) = delete;

  // The server's address, starting it on the first call; "" when it cannot start, and then on
  // every later call too. Any thread.
  std::string addr() noexcept;

 private:
  std::mutex mu_;
  bool tried_ = false;
  std::optional<Settings_handler> settings_;
  std::optional<Host_op_handler> host_op_;
  std::string ui_sock_, root_;
  Mux::State_ptr mux_;
  std::shared_ptr<JanetCtlServer> server_;
};

}  // namespace Janet_ctl
