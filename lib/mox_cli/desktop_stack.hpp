#pragma once
// The desktop's stack (window, GPU, audio and the session over them) is a module that only
// `mox desktop` opens: every other command of `mox` starts without mapping those libraries.

#include "mox_node_srv/facade/workspace_daemon_fwd.hpp"
#include "mox_proto/panel_ipc/enums.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace Mox_cli {

// What `mox desktop` hands the session once its options are checked.
struct Desktop_request {
  std::optional<Panel_ipc::Theme> theme;
  std::string root;
  bool headless = false;
  std::optional<int> max_frames;
  // The node the desktop opens with, when one was asked for: its link, endpoint and badge.
  std::shared_ptr<Mox_node_srv::Workspace_daemon::Node_link> remote;
  std::string remote_endpoint;
  std::string remote_badge;
  // The profile the workspace daemon loads once it is up: a profile name or a dump file.
  std::optional<std::string> startup_profile;
};

// How the session ended, as the module reports it.
enum class Desktop_outcome : int { Ended = 0, No_display = 1 };

// The module's one entry point, looked up by this name.
inline constexpr const char* desktop_stack_entry = "mox_desktop_stack_run";
using Desktop_stack_entry_fn = Desktop_outcome (*)(const Desktop_request&);

// The module's file name; it is looked for beside the running program, then in ../lib/mox/.
inline constexpr const char* desktop_stack_file = "mox-desktop.so";

// Opens the module and runs the desktop; the error text says why the module could not be used.
std::expected<Desktop_outcome, std::string> run_desktop_stack(const Desktop_request& request);

}  // namespace Mox_cli
