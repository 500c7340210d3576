#pragma once
// The words that open and steer directory trees: Dir, Tree, NewDir, NewTree; Cd; the tree
// program's navigation words; Filter and Search (an Atop panel's filter too). A tree's listing
// and expanded state are its host's directory program's; these handlers find the tree, work out
// the directory and hand both to the core's `open_dir_on` or to the program's `on-panel-exec`.

#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"

namespace Daemon_events::Tree_words {

using Daemon_apps::DaemonApps;
using Daemon_core::DaemonCore;

// True for the words this module answers.
bool is_tree_word(std::string_view word);
void run(DaemonCore& core, DaemonApps& apps, const Exec_frame& f);
// Transfer on the tree panel of the frame: what to copy and where is the directory program's.
void transfer(DaemonCore& core, DaemonApps& apps, const Exec_frame& f);

}  // namespace Daemon_events::Tree_words
