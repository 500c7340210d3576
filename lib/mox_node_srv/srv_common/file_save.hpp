#pragma once
// How a save writes a file that is already there. Writing a whole new file and renaming it over
// the old one keeps the old content whole until the new one is on disk, but the new file is the
// writer's: it would take another owner's file, turn a read-only file writable by replacing it,
// cut a hard link off, or fail in a directory the user may not write. Where any of that would
// happen the file is written in place instead, or refused.

#include <expected>
#include <string>
#include <string_view>

#include "mox_node_srv/srv_common/file_io.hpp"

namespace Srv_common {

// What decides the way, as the file system tells it to the writing process.
struct Save_facts {
  bool exists = false;
  bool regular = true;
  bool writable = false;      // the process may open the file for writing
  bool owned = false;         // the file's owner and group are those a new file of the process gets
  bool single_link = true;
  bool dir_writable = false;  // the process may create and rename files in its directory
  friend bool operator==(const Save_facts&, const Save_facts&) = default;
};

enum class Save_way { Replace, In_place, Read_only, Not_regular };

Save_way choose_save_way(const Save_facts& f);
// The facts of the file at path (not followed if it is a link: the caller resolves links first).
Save_facts save_facts_of(const std::string& path);

// Writes data over the file's own bytes, keeping its inode, owner, mode and links, and syncs it.
// Room for the new length is taken first where the file system can, so that a full disk is found
// before the first byte changes.
std::expected<void, File_error> write_file_in_place(const std::string& path, std::string_view data);

// Removes the temporary files that writers of path (temp_name_for) left when they were killed:
// those of processes that no longer run, owned by this process's user. Gives how many went.
int remove_dead_temp_files_of(const std::string& path);
// The same for every file below root whose temporaries lie beside it, as a start finds what killed
// writers left; at most max_entries entries are looked at.
int remove_dead_temp_files_under(const std::string& root, int max_entries);

}  // namespace Srv_common
