#include "mox_native_core/name_lookup.hpp"
#include "mox_node_cli/command_tree.hpp"
#include "mox_node_cli/serve_cmd.hpp"
#include "mox_node_srv/facade/vfs_server.hpp"

int main(int argc, char** argv) {
  Mox_native_core::keep_name_services_built_in();
  // Checked before every start of a node over SSH; the check needs none of the set-up below.
  if (auto status = Mox_node_cli::bare_self_check(argc, argv)) return *status;
  // The file service shares the node's descriptors out among its clients; start with all the
  // system lets this process have. A refusal leaves the soft limit as it was.
  (void)Mox_node_srv::Vfs_server::raise_descriptor_limit();
  // File blocks pass through short-lived buffers; a refusal only costs speed.
  (void)Mox_node_srv::Vfs_server::keep_block_buffers_in_heap();
  return Mox_node_cli::run_node_cli(argc, argv);
}
