#pragma once
// What the system Janet VMs and the +Agent panels of the daemon core work with: the record of a
// directory-tree panel, the context a panel's commands run in and the fixed texts of agent panels.

#include <string>
#include <string_view>
#include <vector>

namespace Daemon_core {

struct DirMirror {
  std::string host;  // lower case
  std::string root;
  std::string filter;
  std::vector<std::string> expanded;
  friend bool operator==(const DirMirror&, const DirMirror&) = default;
};

// (host alias, working directory, tree root)
struct Panel_context {
  std::string alias;
  std::string cwd;
  std::string root;
  friend bool operator==(const Panel_context&, const Panel_context&) = default;
};

inline constexpr std::string_view dir_vm_prefix = "__dir_";
inline constexpr std::string_view mux_vm_prefix = "__mux_";
inline constexpr std::string_view agent_ui_vm_format = "__agent_ui_{}";
inline constexpr std::string_view agent_badge = "AI AGENT";
inline constexpr std::string_view agent_base_name = "+Agent";
inline constexpr std::string_view agent_tag_words = "  Send  Stop  Del | ";
inline constexpr std::string_view agents_discovering = "discovering...";
inline constexpr std::string_view agents_none = "none on PATH (edit tag to +Agent:cmd:<cli>)";
inline constexpr std::string_view agent_intro_format =
    "[media #0]\n[+Agent · {} · {}]  Ctrl+Enter send · Ctrl+V paste image/file · Ctrl+, or Controls for model, "
    "effort, permissions & sessions.\n\n>>> ";

}  // namespace Daemon_core
