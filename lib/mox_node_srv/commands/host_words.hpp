#pragma once
// Remote hosts as the words see them: connecting one in the background, what the daemon does once
// the link is up (or failed), tearing a host down, disconnecting it and hot-upgrading its node's
// multiplexer daemon. Everything here runs on the daemon thread; only the connect itself and the
// upgrade call run elsewhere.

#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

inline constexpr std::string_view endpoint_placeholder = "ssh://user@host/project";
inline constexpr std::string_view connect_usage =
    "Connect: specify `ssh://user@host/path`, `quic://[token@]host:port`, or `tcp://host:port` after `>>> `";
inline constexpr std::string_view local_always_active = "local workspace host is always active";
inline constexpr std::string_view upgrade_local_refused = "UpgradeNode applies to remote SSH mox-node mux-daemon connections";
// How long a teardown waits for a job already running on a link only one thread may use.
inline constexpr double teardown_wait_s = 0.5;
inline constexpr double teardown_poll_s = 0.002;
// How long an upgrade waits for the host's periodic jobs to finish before it goes ahead.
inline constexpr double quiet_wait_s = 5.0;

struct Alias_endpoint {
  std::optional<std::string> alias;
  std::string endpoint;
  friend bool operator==(const Alias_endpoint&, const Alias_endpoint&) = default;
};

// "[connect ][alias=]endpoint".
Alias_endpoint parse_alias_and_endpoint(std::string_view text);
// A "user@host" target becomes an ssh:// endpoint; every other form is kept as written.
std::string normalize_connect_endpoint(std::string_view text);
// The tag with its leading path word replaced by token.
std::string replace_tag_leading_token(std::string_view tag, std::string_view token);

// `then` runs with the host once it is connected (a word that needed it goes on); a connection
// that fails says why, and a host already connecting has the word wait for that connection.
void start_connect_host_async(DaemonApps& apps, const std::optional<std::string>& alias,
                              const std::optional<std::string>& open_after, std::string_view text,
                              std::function<void(const Daemon_core::Host_ptr&)> then = {});
void on_host_connected(DaemonApps& apps, Daemon_core::InternalEvent::Host_connected& e);
void on_host_connect_failed(DaemonApps& apps, const Daemon_core::InternalEvent::Host_connect_failed& e);

void close_host_ui_peers(HostContext& ctx);
void teardown_host(DaemonApps& apps, bool background_close, const Host_ptr& ctx);
void disconnect_host(DaemonApps& apps, std::string_view text);
void refresh_open_trees_for_host(DaemonApps& apps, std::function<void()> completion, std::string_view alias);
// target "" is the node's staged default.
void upgrade_host_node(DaemonApps& apps, const Host_ptr& ctx, std::string_view target);

}  // namespace Daemon_apps
