#pragma once
// Where the desktop keeps its profiles.

#include "mox_node_srv/daemon/profile_dump.hpp"

namespace Mox_node_srv {

namespace Profiles {
using ::Workspace_cfg::Profile_dump::profiles_dir;
}  // namespace Profiles

}  // namespace Mox_node_srv
