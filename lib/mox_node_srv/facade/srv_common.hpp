#pragma once
// The server commons: paths, files, frames and shells shared by every part, and the badges.

#include "mox_node_srv/facade/badge.hpp"
#include "mox_node_srv/srv_common/background.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/image_canvas.hpp"
#include "mox_node_srv/srv_common/secret_file.hpp"
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Mox_node_srv {

// The server commons callers use most.
using Srv_common::discover_mox_ctl;
using Srv_common::discover_mox_remote;
using Srv_common::discover_mox_sock;
using Srv_common::ensure_mox_cli_shim;
using Srv_common::read_file_capped;
using Srv_common::read_file_capped_res;
using Srv_common::remove_noerr;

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

using Srv_common::Secret_file;
using Srv_common::detail::cwd_or_dot;
using Srv_common::private_runtime_dir;
using Srv_common::write_secret_file;

}  // namespace Mox_node_srv
