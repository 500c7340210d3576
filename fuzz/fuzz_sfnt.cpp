// Font files found on disk are outside bytes: reading their names and hints must survive anything.

#include "mox_node_srv/daemon/workspace_fonts.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

// The inspector takes a path, so the bytes go into an anonymous memory file reached through /proc.
// Anything it accepts must carry a non-empty family name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("sfnt", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  // The path resolves through this descriptor, so closing it has to wait until the inspection is
  // over.
  auto info = Workspace_cfg::inspect_sfnt_file("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (info) {
    if (info->family.empty()) std::abort();
    Workspace_cfg::classify_role(*info);
    Workspace_cfg::classify_face_weight(info->style);
    Workspace_cfg::should_exclude_clutter_family(info->family);
    Workspace_cfg::slug_of_family_name(info->family);
  }
  return 0;
}
