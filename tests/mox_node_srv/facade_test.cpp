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
  EXPECT_EQ(Mox_node_srv::Panel_ipc::body_digest("abc"), Panel_ipc::body_digest("abc"));
}

}  // namespace
