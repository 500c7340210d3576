/*
 * Starts a control server and its multiplexer on the first request for the address and tears both
 * down in the destructor. The mutex makes concurrent first callers wait for the one attempt and
 * share its result. The server holds the multiplexer by raw pointer, so mux_ must outlive it.
 */
#include "mox_node_srv/janet_ctl/ephemeral_ctl.hpp"

#include <exception>
#include <utility>

namespace Janet_ctl {

Ephemeral_ctl::Ephemeral_ctl(std::optional<Settings_handler> settings, std::optional<Host_op_handler> host_op,
                             std::string ui_sock, std::string root)
    : settings_(std::move(settings)), host_op_(std::move(host_op)), ui_sock_(std::move(ui_sock)),
      root_(std::move(root)) {}

Ephemeral_ctl::~Ephemeral_ctl() {
  // The server goes first: its VMs may still be using the multiplexer.
  if (server_) server_->stop();
  server_.reset();
  mux_.reset();
}

std::string Ephemeral_ctl::addr() noexcept {
  std::lock_guard lock(mu_);
  try {
    if (!tried_) {
      // Set before the attempt, so a failure or an exception is final; the attempt moves the
      // handlers out, and a second one would lack them.
      tried_ = true;
      mux_ = Mux::create(root_, true);
      server_ = JanetCtlServer::start({.settings_handler = std::move(settings_),
                                       .host_op_handler = std::move(host_op_),
                                       .spawner = std::nullopt,
                                       .ui_sock = ui_sock_,
                                       .root = root_,
                                       .mux = mux_.get()});
      if (!server_) mux_.reset();
    }
    return server_ ? server_->addr() : std::string();
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace Janet_ctl
