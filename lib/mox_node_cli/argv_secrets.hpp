#pragma once
// Bearer tokens given on a command line: every local user can read a process's arguments (ps,
// /proc/PID/cmdline), so they are overwritten in place as soon as the program has copied them.
// The short window before that cannot be closed from inside; MOX_NODE_TOKEN or a token file is
// the safe way to hand a token over.

#include <string>
#include <vector>

namespace Mox_node_cli {

// The words after the program name as given, for the parser; then, in argv itself, the value of
// every "--token" (and "--token=") and the token part of every tcp:// and quic:// endpoint is
// overwritten with 'x' of the same length.
std::vector<std::string> take_argv_hiding_tokens(int argc, char** argv);
// An argv (program name, the words, a null pointer) over words, which must outlive it.
std::vector<char*> argv_of(const char* program, std::vector<std::string>& words);

}  // namespace Mox_node_cli
