#pragma once
// "CopyTo" and "Push": what the focused panel shows goes to another host. A directory tree copies
// the entry at the caret (or its own directory) as a background copy job; any other panel writes
// its current text as a file on the destination host and opens it there.

#include <string>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"

namespace Daemon_events::Copy_words {

inline constexpr std::string_view msg_no_panel = "CopyTo: focus a Dir or file panel first (`CopyTo @host[:dest]`)";
inline constexpr std::string_view msg_no_destination =
    "CopyTo: specify destination (`CopyTo @host` or `CopyTo @host:dest_dir`)";
inline constexpr std::string_view msg_no_filename = "CopyTo: panel has no target filename (`CopyTo @host:file.ext`)";

bool is_copy_word(std::string_view word);
void run(Daemon_core::DaemonCore& core, Daemon_apps::DaemonApps& apps, const Exec_frame& f);

// The tree panel's path trimmed, one trailing "/" dropped (but "/" kept), "." when empty; and
// the source the caret names below it.
std::string tree_path_of(std::string_view panel_path);
std::string tree_source_of(std::string_view tree_path, std::string_view body, std::int64_t caret);

}  // namespace Daemon_events::Copy_words
