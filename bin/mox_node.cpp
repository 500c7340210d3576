#include "mox_node_cli/command_tree.hpp"

int main(int argc, char** argv) { return Mox_node_cli::run_node_cli(argc, argv); }
