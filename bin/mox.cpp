#include "mox_cli/mox_cli.hpp"
#include "mox_node_srv/facade/vfs_server.hpp"

int main(int argc, char** argv) {
  // Copies stream file blocks through short-lived buffers; a refusal only costs speed.
  (void)Mox_node_srv::Vfs_server::keep_block_buffers_in_heap();
  return Mox_cli::run_mox(argc, argv);
}
