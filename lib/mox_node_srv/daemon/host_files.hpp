#pragma once
// What the daemon's host-transparent file operations answer: the kind of a path on a host, the
// outcome of a save, the look of an editor panel and what plumbing a file token asks for.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mox_node_srv/panel_ipc/enums.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"

namespace Daemon_core {

// Local reads are capped so that a huge file cannot fill the daemon's memory or a panel.
inline constexpr std::int64_t probe_read_cap = 8'388'608;

// What a file on a host was when it was last read or written: another program's change since shows
// as a different stamp. On a node the inode is the 9P-lite qid's path and the device is 0.
struct Disk_stamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Disk_stamp&, const Disk_stamp&) = default;
};

namespace Probe {
struct Dir {
  std::string path;
  std::vector<Srv_common::Dir_entry> entries;
  friend bool operator==(const Dir&, const Dir&) = default;
};
struct File {
  std::string path;
  std::string content;
  // Taken before the read, so that a change during it shows too; none where the host gives none.
  std::optional<Disk_stamp> stamp;
  friend bool operator==(const File&, const File&) = default;
};
struct Missing {
  std::string path;
  std::string error;
  // The path is there but cannot be shown (too large, unreadable, not a regular file, or a host
  // that did not answer): the error is the reason, and an empty editor must not stand in for it.
  bool present = false;
  friend bool operator==(const Missing&, const Missing&) = default;
};
}  // namespace Probe
using ProbeResult = std::variant<Probe::Dir, Probe::File, Probe::Missing>;

// The file a panel's body was read from or last written to, and its stamp then; `accepted` is the
// later state of the file that the user was told of and chose to write over.
struct Disk_read {
  std::string host;
  std::string path;
  Disk_stamp stamp;
  std::optional<Disk_stamp> accepted;
};

struct Save_error {
  std::string message;
};
// (canonical path, bytes written locally or the node's own answer)
using Save_result = std::expected<std::pair<std::string, std::int64_t>, Save_error>;

struct Editor_look {
  std::string badge;
  Panel_ipc::PanelAccent accent = Panel_ipc::PanelAccent::Neutral;
  Panel_ipc::PanelMode mode = Panel_ipc::PanelMode::Mono;
  std::string tag;
  friend bool operator==(const Editor_look&, const Editor_look&) = default;
};

inline constexpr std::string_view tag_suffix_janet = "  Put  Run  Format  Del | ";
inline constexpr std::string_view tag_suffix_runnable = "  Put  Run  Del | ";
inline constexpr std::string_view tag_suffix_file = "  Put  Get  Del | ";
inline constexpr std::string_view msg_not_a_directory = "not a directory";
inline constexpr std::string_view msg_not_a_regular_file = "not a regular file";
inline constexpr std::string_view msg_permission_denied = "permission denied";
inline constexpr std::string_view msg_truncated_body =
    "not saved: this panel holds only the tail of a longer text kept while no desktop was attached; Get the "
    "file to edit it whole";

// What plumbing a file token asks for; lines and columns are 1-based.
struct Open_file_args {
  std::function<void()> done;
  // Runs for a path that is not there; one that is there but cannot be shown is reported instead,
  // under the source.
  std::function<void()> on_missing;
  std::string source = "Open";
  std::optional<std::string> address;
  bool create = false;
  bool canvas = false;
  bool stack = false;
  std::string base = ".";
  std::string path;
  int line = 1;
  int col = 1;
};

// "cannot open %s: %s": why a file that is there does not show in a panel.
std::string cannot_open(std::string_view display_path, std::string_view reason);

// The mode bits a newly created file gets: 0666 narrowed by the process umask.
int new_file_mode();

}  // namespace Daemon_core
