#pragma once
// The node server: its listeners, its stdio link and the multiplexer daemon it starts.

#include "mox_node_srv/node_rpc/env_token.hpp"
#include "mox_node_srv/node_rpc/mux_daemon.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/quic_server.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_node_srv/node_rpc/stdio.hpp"

namespace Mox_node_srv {

namespace Node_server {
using ::Node_rpc::generate_auth_token;
using ::Node_rpc::mux_addr_file_for;
using ::Node_rpc::run_mux_daemon;
using ::Node_rpc::run_quic;
using ::Node_rpc::run_stdio;
using ::Node_rpc::run_tcp;
using ::Node_rpc::serve_connection;
using ::Node_rpc::serve_fds;
using ::Node_rpc::serve_quic_connection;

using ::Node_rpc::Daemon_opts;
using ::Node_rpc::Link_config;
using ::Node_rpc::Quic_listen_opts;
using ::Node_rpc::Stdio_opts;
using ::Node_rpc::env_auth_token;
using ::Node_rpc::is_loopback_host;
using ::Node_rpc::take_env_auth_token;
}  // namespace Node_server

}  // namespace Mox_node_srv
