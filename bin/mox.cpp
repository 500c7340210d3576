#include "mox_cli/mox_cli.hpp"

int main(int argc, char** argv) { return Mox_cli::run_mox(argc, argv); }
