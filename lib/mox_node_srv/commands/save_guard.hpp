#pragma once
// Saves that do not write over another program's change: a panel's file is written only while it
// is as it was when the body was read or last saved, or as the user was last told it is. The first
// Put after such a change writes nothing and says so; the next one writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/daemon/daemon_core.hpp"

namespace Daemon_events::Save_guard {

using Daemon_core::DaemonCore;
using Daemon_core::Disk_read;
using Daemon_core::Disk_stamp;
using Daemon_core::HostContext;

struct Outcome {
  Daemon_core::Save_result saved;
  // The file as found, when it had changed and was left unwritten.
  std::optional<Disk_stamp> changed;
  // The file as written.
  std::optional<Disk_stamp> stamp;
};

// What the panel's body was read from, when that is this host's file at the path (daemon thread).
std::optional<Disk_read> read_of(const DaemonCore& core, std::int64_t panel_id, const HostContext& ctx,
                                 std::string_view path);

// The save, unless the file changed since the read; runs where saves run (a host's worker). A
// panel whose read this daemon did not see (opened from the command line or by a program) and
// that is clean holds the text its file had: a file that now holds other text changed on disk.
Outcome save_unless_changed(const DaemonCore& core, const HostContext& ctx, std::string_view path,
                            std::string_view body, const std::optional<Disk_read>& read, bool clean_unread = false);

// Back on the daemon thread, after a save of the panel's own file: the file as written becomes what
// the body was read from. A change left unwritten is what the next Put may write over.
void note_written(DaemonCore& core, std::int64_t panel_id, const HostContext& ctx, std::string_view saved_path,
                  const std::optional<Disk_stamp>& stamp);
void note_refused(DaemonCore& core, const HostContext& ctx, std::int64_t panel_id, std::string_view path,
                  const Disk_stamp& found);

std::string changed_message(std::string_view display_path);

}  // namespace Daemon_events::Save_guard
