#pragma once
// The server library as outside code (the desktop session, the command line) may reach it: the
// server commons and one namespace per submodule holding exactly the operations callable from
// outside. Each name is the submodule's own operation; nothing here adds behaviour.
//
// Namespaces of submodules this build does not contain yet stay empty until those modules land.

#include "mox_node_srv/agent/acp_client.hpp"
#include "mox_node_srv/daemon/settings_json.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/daemon/workspace_fonts.hpp"
#include "mox_node_srv/janet/janet_cli.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/jobs_table.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/mux/state.hpp"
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
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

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
}  // namespace Mux

namespace Node_server {}
namespace Node_client {}
namespace Workspace_daemon {}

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
}  // namespace Workspace_cfg

namespace Profiles {}
namespace Sys_janet {}
namespace Node_janet {}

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
namespace Vfs_server {}
namespace Vfs_client {}
namespace File_transfer {}
namespace Agent_stream {}
namespace Local_model {}
namespace Local_acp {}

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

}  // namespace Mox_node_srv
