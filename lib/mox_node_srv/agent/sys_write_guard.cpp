#include "mox_node_srv/agent/sys_write_guard.hpp"

#include <sys/stat.h>

#include "mox_node_srv/agent/acp_session.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"

namespace Acp_client {

namespace {

constexpr std::string_view sys_scripts_dir = ".mox/sys";

// Where a path would land once written: the real path of its deepest existing ancestor with the
// rest of the names after it, so that a link on the way cannot hide the true target.
std::string landing_path(const std::string& abs) {
  std::string head = abs;
  std::string rest;
  while (true) {
    struct stat st {};
    if (::lstat(head.c_str(), &st) == 0) break;
    const std::size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return abs;
    rest = head.substr(slash) + rest;
    head.resize(slash);
  }
  return Srv_common::normalize_host_path(canonical_abs_dir(head) + rest);
}

}  // namespace

bool under_sys_scripts(const std::string& root, const std::string& target) {
  const std::string landing = landing_path(target);
  for (const std::string& base : {canonical_abs_dir(root), Srv_common::normalize_host_path(root)}) {
    const std::string dir = Srv_common::join_host_path(base, sys_scripts_dir);
    for (const std::string& t : {landing, Srv_common::normalize_host_path(target)})
      if (strip_prefix_dir(dir, t)) return true;
  }
  return false;
}

}  // namespace Acp_client
