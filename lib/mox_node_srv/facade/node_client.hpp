/*
 * Gathers the node client's connection, file, process and job calls under one namespace by naming
 * the originals again. Most are using-declarations, which carry over whole overload sets and
 * default arguments; three are forwarding templates, because a using-declaration cannot give a
 * function another name.
 */
#pragma once
// A node client: its endpoints, its connection and the calls made on it.

#include <utility>

#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/node_rpc/env_token.hpp"
#include "mox_node_srv/node_rpc/hot_upgrade.hpp"
#include "mox_node_srv/node_rpc/link_token.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"
#include "mox_node_srv/node_rpc/ssh_connect.hpp"
#include "mox_node_srv/node_rpc/sys_sync.hpp"

namespace Mox_node_srv {

// close, endpoint, badge, remote_root, transport, is_thread_safe, supports_push,
// set_push_handler, poll_pushes, send_datagram, ping_datagram_ms, datagram_max_size,
// set_fast_timeout_ms and staged_bundle_for are the members of NodeClient.
namespace Node_client {
using ::Node_rpc::parse_tcp_endpoint;
using ::Node_rpc::parse_host_port;
using ::Node_rpc::is_quic_endpoint;
using ::Node_rpc::parse_quic_endpoint;
using ::Node_rpc::is_ssh_endpoint;
using ::Node_rpc::parse_ssh_endpoint;
using ::Node_rpc::format_ssh_endpoint;
using ::Node_rpc::of_fds;
// Arguments keep their value category, so a temporary can still be moved from, and decltype(auto)
// returns exactly what the target returns, references included. Trailing arguments may be left out
// wherever the target has defaults.
inline decltype(auto) connect_tcp(auto&&... a) { return ::Node_rpc::connect_tcp_fds(std::forward<decltype(a)>(a)...); }
using ::Node_rpc::connect_quic;
using ::Node_rpc::connect_ssh;
// As a template this cannot deduce a type from a bare braced list, so a caller has to name the
// type of such an argument, which a direct call to the target might not need.
inline decltype(auto) connect_endpoint(auto&&... a) {
  return ::Node_rpc::connect_endpoint_direct(std::forward<decltype(a)>(a)...);
}
using ::Node_rpc::NodeClient;
using ::Node_rpc::list_dir;
using ::Node_rpc::read_file;
using ::Node_rpc::put_file;
using ::Node_rpc::vfs_rpc;
using ::Node_rpc::stat;
using ::Node_rpc::mkdir_p;
using ::Node_rpc::remove_path;
using ::Node_rpc::rename_path;
using ::Node_rpc::poll_telemetry;
// The arguments are checked against the target only when a call is instantiated, so a mismatch is
// reported inside this body and not at the caller's line alone.
inline decltype(auto) poll_sysmon(auto&&... a) { return ::Node_rpc::poll_sysmon_raw(std::forward<decltype(a)>(a)...); }
using ::Node_rpc::signal_process;
using ::Node_rpc::exec_command;
using ::Node_rpc::Exec_req;
using ::Node_rpc::list_agents;
using ::Node_rpc::sync_sys_janet;
using ::Node_rpc::janet_call;
using ::Node_rpc::mux_get_session;
using ::Node_rpc::mux_sync_panels;
using ::Node_rpc::mux_sync_panels_delta;
using ::Node_rpc::mux_reset_session;
using ::Node_rpc::mux_spawn;
using ::Node_rpc::mux_write_stdin;
using ::Node_rpc::mux_signal_job;
using ::Node_rpc::mux_read_job_output;
using ::Node_rpc::mux_follow_job_output;
using ::Node_rpc::mux_shutdown;
using ::Node_rpc::mux_daemon_info;
using ::Node_rpc::mux_hot_upgrade;

using ::Node_rpc::ConnectError;
using ::Node_rpc::ConnectReport;
namespace Connect_report = ::Node_rpc::Connect_report;
using ::Node_rpc::Endpoint_opts;
using ::Node_rpc::ExecResult;
using ::Node_rpc::Job_output_read;
using ::Node_rpc::Follow_reply;
using ::Node_rpc::connect_error_text;
using ::Node_rpc::endpoint_without_token;
using ::Node_rpc::keep_link_token;
using ::Node_rpc::msg_lost;
using ::Node_rpc::msg_timed_out;
using ::Node_rpc::read_file_to;
using ::Node_rpc::resolve_client_auth_token;
using ::Node_rpc::take_env_auth_token;
}  // namespace Node_client

}  // namespace Mox_node_srv
