#pragma once
// The server library as outside code (the desktop session, the command line, the programs) may
// reach it: the server commons and one namespace per submodule holding the operations callable
// from outside. Each name is the submodule's own operation; nothing here adds behaviour. Where
// the submodule calls an operation by a longer name, the member forwards to it unchanged; the
// operations of a node client's connection are the members of its class. After its operations
// each namespace names the types they take and answer, and what outside callers need besides.

#include <memory>
#include <string>
#include <utility>

#include "mox_node_srv/agent/acp_client.hpp"
#include "mox_node_srv/agent/agent_stream.hpp"
#include "mox_node_srv/agent/local_acp_config.hpp"
#include "mox_node_srv/agent/local_acp_server.hpp"
#include "mox_node_srv/agent/local_models.hpp"
#include "mox_node_srv/agent/model_download.hpp"
#include "mox_node_srv/agent/mox_command_tool.hpp"
#include "mox_node_srv/agent/sha256.hpp"
#include "mox_node_srv/agent/workspace_tools.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/daemon_types.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"
#include "mox_node_srv/daemon/settings_json.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/daemon/workspace_fonts.hpp"
#include "mox_node_srv/janet/janet_cli.hpp"
#include "mox_node_srv/janet_ctl/node_janet.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/handoff.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/jobs_table.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/copy_node.hpp"
#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/node_rpc/env_token.hpp"
#include "mox_node_srv/node_rpc/hot_upgrade.hpp"
#include "mox_node_srv/node_rpc/link_token.hpp"
#include "mox_node_srv/node_rpc/mux_daemon.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"
#include "mox_node_srv/node_rpc/quic_server.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_node_srv/node_rpc/ssh_connect.hpp"
#include "mox_node_srv/node_rpc/stdio.hpp"
#include "mox_node_srv/node_rpc/sys_sync.hpp"
#include "mox_node_srv/panel_ipc/canvas_bin.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_node_srv/panel_ipc/message.hpp"
#include "mox_node_srv/panel_ipc/request.hpp"
#include "mox_node_srv/panel_ipc/snapshot.hpp"
#include "mox_node_srv/srv_common/background.hpp"
#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/image_canvas.hpp"
#include "mox_node_srv/srv_common/json.hpp"
#include "mox_node_srv/srv_common/secret_file.hpp"
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_node_srv/vfs/bulk_buffers.hpp"
#include "mox_node_srv/vfs/fd_budget.hpp"
#include "mox_node_srv/vfs/copy_progress_text.hpp"
#include "mox_node_srv/vfs/file_transfer.hpp"
#include "mox_node_srv/vfs/vfs_client.hpp"
#include "mox_node_srv/vfs/vfs_files.hpp"
#include "mox_node_srv/vfs/vfs_server.hpp"
#include "mox_node_srv/vfs/vfs_staged.hpp"

namespace Mox_node_srv {

// The server commons callers use most.
using Srv_common::allows_default_wrap;
using Srv_common::discover_mox_ctl;
using Srv_common::discover_mox_remote;
using Srv_common::discover_mox_sock;
using Srv_common::ensure_mox_cli_shim;
using Srv_common::parse_hollin_theme;
using Srv_common::read_file_capped;
using Srv_common::read_file_capped_res;
using Srv_common::remove_noerr;
using Srv_common::theme_name;

namespace Panel_ipc {
using ::Panel_ipc::body_digest;
using ::Panel_ipc::call_sync;
using ::Panel_ipc::decode_canvas_bin;
using ::Panel_ipc::decode_msg;
using ::Panel_ipc::decode_req;
using ::Panel_ipc::encode_canvas_bin;
using ::Panel_ipc::encode_msg;
using ::Panel_ipc::encode_req;
using ::Panel_ipc::find_panel;

using ::Panel_ipc::call_with_events;
}  // namespace Panel_ipc

namespace Mux {
using ::Mux::create;
using ::Mux::format_jobs_table;
using ::Mux::get_session;
using ::Mux::persisted_panel_digest;
using ::Mux::persisted_panels_digest;
using ::Mux::read_job_delta;
using ::Mux::read_job_output;
using ::Mux::request_shutdown;
using ::Mux::signal_job;
using ::Mux::spawn;
using ::Mux::write_stdin;

using ::Mux::Background;
using ::Mux::daemon_info;
using ::Mux::ring_cap;
using ::Mux::follow_read_cap;
}  // namespace Mux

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
inline decltype(auto) connect_tcp(auto&&... a) { return ::Node_rpc::connect_tcp_fds(std::forward<decltype(a)>(a)...); }
using ::Node_rpc::connect_quic;
using ::Node_rpc::connect_ssh;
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
inline decltype(auto) poll_sysmon(auto&&... a) { return ::Node_rpc::poll_sysmon_raw(std::forward<decltype(a)>(a)...); }
using ::Node_rpc::signal_process;
using ::Node_rpc::exec_command;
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

namespace Workspace_daemon {
using ::Daemon_mjval::build_image_canvas;
using ::Daemon_mjval::emit_canvas_to_env_or_stdout;
using ::Daemon_mjval::eval_declarative_canvas_cell;
using ::Workspace_daemon::start_workspace_daemon;
using ::Workspace_daemon::is_daemon_seeded;
using ::Workspace_daemon::pump_workspace_daemon;
using ::Workspace_daemon::request_stop_workspace_daemon;
using ::Workspace_daemon::stop_workspace_daemon;

using ::Workspace_daemon::Start_options;
using ::Workspace_daemon::WorkspaceDaemonHandle;
// The link to a node that a desktop opens with, handed to the daemon as its primary host.
using ::Daemon_types::Node_link;
using ::Node_client_link::Link;
using ::Daemon_mjval::make_settings_handler;
}  // namespace Workspace_daemon

namespace Workspace_cfg {
using ::Workspace_cfg::decode_json_or_string;
using ::Workspace_cfg::default_mono_family;
using ::Workspace_cfg::default_prose_family;
using ::Workspace_cfg::default_sans_family;
using ::Workspace_cfg::del_json;
using ::Workspace_cfg::derive_host_alias;
using ::Workspace_cfg::discover_font_families;
using ::Workspace_cfg::find_font_family;
using ::Workspace_cfg::find_user_setting;
using ::Workspace_cfg::get_json;
using ::Workspace_cfg::list_json;
using ::Workspace_cfg::load;
using ::Workspace_cfg::normalize_default_agent;
using ::Workspace_cfg::normalize_setting_key;
using ::Workspace_cfg::remove_user_setting;
using ::Workspace_cfg::save;
using ::Workspace_cfg::save_res;
using ::Workspace_cfg::set_json;
using ::Workspace_cfg::update;
using ::Workspace_cfg::upsert_saved_host;
using ::Workspace_cfg::upsert_user_setting;
// `default` is a keyword: the defaults record goes by this name.
using ::Workspace_cfg::defaults;

using ::Workspace_cfg::FontFamily;
using ::Workspace_cfg::FontRole;
using ::Workspace_cfg::Path;
using ::Workspace_cfg::WorkspaceSettings;
using ::Workspace_cfg::load_unlocked;
using ::Workspace_cfg::not_utf8_message;
using ::Workspace_cfg::save_unlocked;
using ::Workspace_cfg::with_io_lock;
}  // namespace Workspace_cfg

namespace Profiles {
using ::Workspace_cfg::Profile_dump::profiles_dir;
}  // namespace Profiles

// The scripts' and the skill texts' tables; the count of scripts is the size of the first.
namespace Sys_janet {
using ::Sys_scripts::script_table;
using ::Sys_scripts::skill_table;
using ::Sys_scripts::rel_path;
using ::Sys_scripts::cache_dir;
using ::Sys_scripts::mox_home_of_sys_dir;
using ::Sys_scripts::skills_dir_of_sys_dir;
using ::Sys_scripts::ensure_home_structure;
using ::Sys_scripts::sync_local_home;
using ::Sys_scripts::load;
using ::Sys_scripts::load_all;
using ::Sys_scripts::load_all_sync_entries;
using ::Sys_scripts::manifest_hash;
}  // namespace Sys_janet

namespace Node_janet {
using ::Node_janet::call;

using ::Node_janet::set_settings_handler;
}  // namespace Node_janet

namespace Janet_cli {
using ::Janet_cli::eval_code;
using ::Janet_cli::format_source;
using ::Janet_cli::run_file;
using ::Janet_cli::run_repl;
using ::Janet_cli::version;
using ::Janet_cli::watch_file;
}  // namespace Janet_cli

namespace Acp_client {
using ::Acp_client::cancel;
using ::Acp_client::poll_snapshot;
using ::Acp_client::prompt;
using ::Acp_client::respond_permission;
using ::Acp_client::set_auto_approve;
using ::Acp_client::set_config_option;
using ::Acp_client::set_mode;
using ::Acp_client::start;
using ::Acp_client::step;
using ::Acp_client::stop;
using ::Acp_client::wait_ready;
}  // namespace Acp_client

namespace Vfs_server {
using ::Vfs_server::create;
using ::Vfs_server::mint_capability;
using ::Vfs_server::revoke_capability;
using ::Vfs_server::open_fid_count;
using ::Vfs_server::close_all;
using ::Vfs_server::handle_req;
using ::Vfs_server::handle_frame;

// How a program that serves files sizes its buffers and descriptors at its start.
using ::Vfs_server::keep_block_buffers_in_heap;
using ::Vfs_server::raise_descriptor_limit;
}  // namespace Vfs_server

namespace Vfs_client {
using ::Vfs_client::err_to_string;
using ::Vfs_client::create;
using ::Vfs_client::of_local;
using ::Vfs_client::label;
using ::Vfs_client::close;
using ::Vfs_client::call;
using ::Vfs_client::attach;
using ::Vfs_client::walk;
using ::Vfs_client::open_fid;
using ::Vfs_client::create_fid;
using ::Vfs_client::read_fid;
using ::Vfs_client::write_fid;
using ::Vfs_client::stat_fid;
using ::Vfs_client::wstat_fid;
using ::Vfs_client::remove_fid;
using ::Vfs_client::rename_fid;
using ::Vfs_client::clunk;
using ::Vfs_client::with_fid;
using ::Vfs_client::stat;
using ::Vfs_client::list_dir;
using ::Vfs_client::read_file;
using ::Vfs_client::write_file;
using ::Vfs_client::mkdir_p;
using ::Vfs_client::remove;
using ::Vfs_client::rename;
using ::Vfs_client::open_file_read;
using ::Vfs_client::create_file_write;
using ::Vfs_client::close_file;
using ::Vfs_client::file_stat;
using ::Vfs_client::file_iounit;
using ::Vfs_client::read_at;
using ::Vfs_client::write_at;
using ::Vfs_client::set_mode;
using ::Vfs_client::create_file_staged;
using ::Vfs_client::staged_iounit;
using ::Vfs_client::staged_write_at;
using ::Vfs_client::staged_set_mode;
using ::Vfs_client::commit_staged;
using ::Vfs_client::abort_or_close_staged;
}  // namespace Vfs_client

namespace File_transfer {
using ::File_transfer::default_copy_options;
using ::File_transfer::of_vfs;
using ::File_transfer::local_ops;
// The file operations of the node behind a client connection, which they keep alive.
inline ::File_transfer::FsOps remote_ops(std::string label, ::File_transfer::CopyRunner runner,
                                         std::shared_ptr<::Node_rpc::NodeClient> conn) {
  return ::File_transfer::remote_ops(std::move(label), std::move(runner), ::Node_rpc::copy_node(std::move(conn)));
}
using ::File_transfer::copy_many;
using ::File_transfer::copy;

using ::File_transfer::CopyOptions;
using ::File_transfer::CopyProgress;
using ::File_transfer::Result;
namespace Status = ::File_transfer::Status;
using ::File_transfer::CopyRunner;
using ::File_transfer::FsOps;
using ::File_transfer::Progress_fn;
using ::File_transfer::direct_runner;
// How a running copy reads on a terminal's progress line (the desktop's status line says the same).
using ::File_transfer::progress_text;
}  // namespace File_transfer

namespace Agent_stream {
using ::Agent_stream::create;
using ::Agent_stream::feed_chunk;
}  // namespace Agent_stream

namespace Local_model {
// The model file hasher.
namespace Sha256 {
using ::Sha256::string;
using ::Sha256::file;
}  // namespace Sha256
using ::Local_model::default_models_dir;
using ::Local_model::find_llama_server;
using ::Local_model::normalize_model_url;
using ::Local_model::verify_gguf_magic;
using ::Local_model::list_models;
using ::Local_model::resolve_model;
using ::Local_model::set_active;
using ::Local_model::remove_model;
using ::Local_model::read_download_status;
using ::Local_model::status;
using ::Local_model::is_ready;
using ::Local_model::status_to_json;
using ::Local_model::download_status_to_json;
using ::Local_model::model_entry_to_json;
using ::Local_model::download_model;
using ::Local_model::start_background_download;
using ::Local_model::cancel_download;

using ::Local_model::Dir;
using ::Local_model::DownloadStatus;
using ::Local_model::Download_request;
using ::Local_model::LocalModelStatus;
using ::Local_model::url_from_parent;
}  // namespace Local_model

namespace Local_acp {
using ::Local_acp::default_config;
using ::Local_acp::strip_cloud_mox_wrapper;
using ::Local_acp::extract_janet_fences;
using ::Local_acp::check_janet_code;
using ::Local_acp::validate_mox_command;
using ::Local_acp::run_stdio;

using ::Local_acp::LocalAcpConfig;
}  // namespace Local_acp

// The rest of the server commons.
using Srv_common::add_opt;
using Srv_common::add_str16;
using Srv_common::add_str32;
using Srv_common::add_u16;
using Srv_common::add_u32;
using Srv_common::add_u8;
using Srv_common::augmented_search_dirs;
using Srv_common::blake3_hex;
using Srv_common::build_image_canvas_core;
using Srv_common::canonicalize_against_root;
using Srv_common::close_fd_noerr;
using Srv_common::collapse_abs_segments;
using Srv_common::collapse_rel_segments;
using Srv_common::default_hollin_theme;
using Srv_common::discover_marker_upwards;
using Srv_common::discover_node_agents;
using Srv_common::exec_shell_blocking;
using Srv_common::exit_code_of_status;
using Srv_common::expand_home_path;
using Srv_common::fallback_cache_ui_sock_file;
using Srv_common::find_executable;
using Srv_common::find_local_mox_exe;
using Srv_common::first_nonempty_line;
using Srv_common::has_optional_local_model_ready;
using Srv_common::ignore_sigpipe_once;
using Srv_common::is_abs_or_home_path;
using Srv_common::is_janet_filename;
using Srv_common::is_regular_file;
using Srv_common::is_win_drive_prefix;
using Srv_common::join_host_path;
using Srv_common::local_build_bin_dirs;
using Srv_common::make_win_batch_file;
using Srv_common::mkdir_p;
using Srv_common::mox_cli_shim_dir;
using Srv_common::mox_home_dir;
using Srv_common::node_home_readme;
using Srv_common::normalize_host_path;
using Srv_common::normalize_rel_clamped;
using Srv_common::normalize_rel_strict;
using Srv_common::raw_segments;
using Srv_common::rd_f64;
using Srv_common::rd_i32;
using Srv_common::rd_i64;
using Srv_common::rd_list;
using Srv_common::rd_opt;
using Srv_common::rd_str16;
using Srv_common::rd_str32;
using Srv_common::rd_u16;
using Srv_common::rd_u32;
using Srv_common::rd_u8;
using Srv_common::read_exact_fd;
using Srv_common::read_file_full;
using Srv_common::read_frame;
using Srv_common::read_frame_fd;
using Srv_common::read_local_dir_entries;
using Srv_common::resolve_confined;
using Srv_common::resolve_host_fs_path;
using Srv_common::resolve_self_executable;
using Srv_common::run_in_background_domain;
using Srv_common::sanitize_batch_val;
using Srv_common::sanitize_perm;
using Srv_common::shell_quote_posix;
using Srv_common::spawn_shell_process;
using Srv_common::ui_addr_cache_file;
using Srv_common::user_home_dir;
using Srv_common::wait_fd_deadline;
using Srv_common::waitpid_nointr;
using Srv_common::write_all_fd;
using Srv_common::write_file_atomic;
using Srv_common::write_frame;
using Srv_common::write_frame_fd;

using Srv_common::Badge;
using Srv_common::Badge_kind;
using Srv_common::Secret_file;
using Srv_common::Theme;
using Srv_common::of_badge;
using Srv_common::supports_live;
using Srv_common::detail::cwd_or_dot;
using Srv_common::private_runtime_dir;
using Srv_common::write_secret_file;

}  // namespace Mox_node_srv
