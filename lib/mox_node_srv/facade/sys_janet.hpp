#pragma once
// The built-in panel scripts and skill texts, and the node home they are synced into.

#include "mox_node_srv/sys_scripts/sys_scripts.hpp"

namespace Mox_node_srv {

// The scripts' and the skill texts' tables; the count of scripts is the size of the first.
namespace Sys_janet {
using ::Sys_scripts::script_table;
using ::Sys_scripts::skill_table;
using ::Sys_scripts::rel_path;
using ::Sys_scripts::cache_dir;
using ::Sys_scripts::mox_home_of_sys_dir;
using ::Sys_scripts::skills_dir_of_sys_dir;
using ::Sys_scripts::ensure_home_structure;
using ::Sys_scripts::sync_local_home;
using ::Sys_scripts::load;
using ::Sys_scripts::load_all;
using ::Sys_scripts::load_all_sync_entries;
using ::Sys_scripts::manifest_hash;
}  // namespace Sys_janet

}  // namespace Mox_node_srv
