#pragma once
// The files the desktop ships (games, apps, notebooks, lessons): where they are found and how a
// shipped document opens as a panel on the local host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

// How many directories, the executable's own first, are searched upward.
inline constexpr int bundled_search_depth = 6;

// The candidates in search order: the workspace root, then each of the executable's directory and
// its ancestors (at most six in all), first as they are and then under share/mox.
std::vector<std::string> bundled_asset_candidates(std::string_view root, std::string_view exe_dir,
                                                  const std::vector<std::string_view>& parts);
// The first candidate that exists, file or directory.
std::optional<std::string> locate_bundled_asset_in(std::string_view root, std::string_view exe_dir,
                                                   const std::vector<std::string_view>& parts);
std::optional<std::string> locate_bundled_asset(DaemonApps& apps, const std::vector<std::string_view>& parts);

// The same path searched with the workspace root left out: the copy that ships with the program.
std::optional<std::string> locate_shipped_copy(const std::vector<std::string_view>& parts);

// A file the search found in the workspace root that is not byte for byte the one the program
// ships: the workspace's own code, which nothing runs unasked.
bool is_workspace_variant(DaemonApps& apps, const std::string& found, const std::vector<std::string_view>& parts,
                          std::string_view text);

struct Bundled_doc_options {
  bool live = false;
  bool run_all = false;
  mox_workspace::Layout::TrackWidth width = mox_workspace::Layout::TwoThirds{};
};
void open_bundled_doc(DaemonApps& apps, Bundled_doc_options opts, std::string_view description,
                      const std::vector<std::string_view>& parts);

}  // namespace Daemon_apps
