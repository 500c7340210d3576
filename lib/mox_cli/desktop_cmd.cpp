#include "mox_cli/desktop_cmd.hpp"
#include "mox_cli/desktop_stack.hpp"

#include "mox_node_cli/cli_common.hpp"
#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <cstdio>
#include <filesystem>

namespace Mox_cli {

namespace {

// This build has no node client yet: every link the user asks for fails the way an unreachable
// node would, before the window opens.
constexpr std::string_view no_node_client = "node connections are not available in this build";

}  // namespace

UpgradePolicy parse_upgrade_policy(std::string_view text) {
  const std::string w = mox_workspace::ascii_lower(mox_workspace::trim(text));
  if (w == "always" || w == "force" || w == "auto" || w == "yes") return UpgradePolicy::Always;
  if (w == "never" || w == "skip" || w == "off" || w == "no") return UpgradePolicy::Never;
  return UpgradePolicy::Ask;
}

std::string normalize_load_arg(std::string_view text) {
  const std::string v(mox_workspace::trim(text));
  const bool looks_like_path = v.find('/') != std::string::npos || v.find('\\') != std::string::npos ||
                               mox_workspace::ascii_lower(v).ends_with(".dump");
  std::error_code ec;
  if (looks_like_path && !v.empty() && v.front() != '/' && std::filesystem::is_regular_file(v, ec))
    return (std::filesystem::current_path(ec) / v).string();
  return v;
}

int desktop_action(const Cli::Args& a) {
  std::optional<Panel_ipc::Theme> theme;
  if (auto t = a.text("theme")) theme = Srv_common::parse_hollin_theme(*t);
  std::optional<std::string> profile;
  if (auto l = a.text("load")) profile = normalize_load_arg(*l);
  if (profile) {
    // Profiles are loaded by the workspace daemon, which this build does not have.
    std::fprintf(stderr, "mox desktop: loading a profile (--load %s) is not available in this build.\n", profile->c_str());
    return 1;
  }

  auto ssh = a.text("ssh");
  auto connect = a.text("connect");
  if (ssh || (connect && Node_rpc::is_ssh_endpoint(*connect))) {
    const std::string target = ssh ? *ssh : *connect;
    auto parsed = Node_rpc::parse_ssh_endpoint(a.text("remote-root"), a.flag("read-only"), a.text("session"), target);
    if (!parsed) {
      std::fprintf(stderr, "Error: invalid SSH target %s\n", Mox_node_cli::quoted_literal(target).c_str());
      return 2;
    }
    std::fprintf(stderr, "Failed to connect via SSH to %s: %.*s\n", parsed->target.c_str(), int(no_node_client.size()),
                 no_node_client.data());
    return 2;
  }
  if (connect) {
    // The display rule: an endpoint's token never appears in what the user is shown.
    auto ep = Node_rpc::is_quic_endpoint(*connect) ? Node_rpc::parse_quic_endpoint(*connect) : Node_rpc::parse_tcp_endpoint(*connect);
    std::fprintf(stderr, "Failed to connect to %s:%d: %.*s\n", ep.host.c_str(), ep.port, int(no_node_client.size()),
                 no_node_client.data());
    return 2;
  }

  (void)parse_upgrade_policy(a.text_or("upgrade-node", "ask"));
  (void)Srv_common::ensure_mox_cli_shim();
  Desktop_request request{theme, a.text_or("root", "."), a.flag("headless"), std::nullopt};
  if (auto m = a.integer("max-frames")) request.max_frames = int(*m);
  auto outcome = run_desktop_stack(request);
  if (!outcome) {
    std::fprintf(stderr, "mox desktop: the desktop module cannot be loaded: %s\n", outcome.error().c_str());
    return 1;
  }
  if (*outcome == Desktop_outcome::No_display) {
    std::fprintf(stderr, "Error: No native display server available (check DISPLAY / WAYLAND_DISPLAY, or pass --headless).\n");
    return 1;
  }
  return 0;
}

}  // namespace Mox_cli
