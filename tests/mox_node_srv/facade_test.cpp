// The facade answers with the submodules' own operations, not copies that could drift.

#include <gtest/gtest.h>

#include "mox_node_srv/facade/mox_node_srv.hpp"

namespace {

TEST(MoxNodeSrvFacade, MembersAreTheSubmodulesOperations) {
  EXPECT_EQ(&Mox_node_srv::Mux::get_session, &Mux::get_session);
  EXPECT_EQ(&Mox_node_srv::Panel_ipc::body_digest, &Panel_ipc::body_digest);
  EXPECT_EQ(&Mox_node_srv::Workspace_cfg::normalize_setting_key, &Workspace_cfg::normalize_setting_key);
  EXPECT_EQ(&Mox_node_srv::read_file_full, &Srv_common::read_file_full);
  EXPECT_EQ(&Mox_node_srv::Acp_client::poll_snapshot, &Acp_client::poll_snapshot);
  EXPECT_EQ(&Mox_node_srv::Node_server::generate_auth_token, &Node_rpc::generate_auth_token);
  EXPECT_EQ(&Mox_node_srv::Node_client::mux_spawn, &Node_rpc::mux_spawn);
  EXPECT_EQ(&Mox_node_srv::Workspace_daemon::start_workspace_daemon, &Workspace_daemon::start_workspace_daemon);
  EXPECT_EQ(&Mox_node_srv::Workspace_daemon::eval_declarative_canvas_cell, &Daemon_mjval::eval_declarative_canvas_cell);
  EXPECT_EQ(&Mox_node_srv::Sys_janet::manifest_hash, &Sys_scripts::manifest_hash);
  EXPECT_EQ(&Mox_node_srv::Vfs_server::open_fid_count, &Vfs_server::open_fid_count);
  EXPECT_EQ(&Mox_node_srv::Vfs_client::commit_staged, &Vfs_client::commit_staged);
  EXPECT_EQ(&Mox_node_srv::File_transfer::copy_many, &File_transfer::copy_many);
  EXPECT_EQ(&Mox_node_srv::Agent_stream::feed_chunk, &Agent_stream::feed_chunk);
  EXPECT_EQ(&Mox_node_srv::Local_model::Sha256::string, &Sha256::string);
  EXPECT_EQ(&Mox_node_srv::Local_acp::validate_mox_command, &Local_acp::validate_mox_command);
  EXPECT_EQ(Mox_node_srv::Panel_ipc::body_digest("abc"), Panel_ipc::body_digest("abc"));
}

}  // namespace
