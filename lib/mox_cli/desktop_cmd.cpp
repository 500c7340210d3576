/*
 * Turns the parsed options of the desktop command into one request and runs the desktop on it,
 * with or without a remote node. desktop_action drives the rest: it checks the options, opens an
 * SSH or direct link, may hot-upgrade the node's multiplexer daemon over that link, then hands
 * everything to run_desktop_stack. The connect helpers print their own error and return an exit
 * status, so the caller only passes it on. The linked client is shared between a guard here and
 * the request, and the guard closes it on every return once the link is up.
 */
#include "mox_cli/desktop_cmd.hpp"
#include "mox_cli/desktop_stack.hpp"

#include "mox_node_cli/cli_common.hpp"
#include "mox_node_srv/facade/node_client.hpp"
#include "mox_node_srv/facade/srv_common.hpp"
#include "mox_node_srv/facade/workspace_daemon.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <sstream>

namespace Node_client = Mox_node_srv::Node_client;

namespace Mox_cli {

namespace {

// Maps each kind of connect report to the status that gets logged. The last case uses std::get
// rather than a test, so a new alternative in the report that is not handled above it would throw
// std::bad_variant_access here.
Mox_node_cli::Connection_status_t status_of(const Node_client::ConnectReport& r) {
  namespace Cr = Node_client::Connect_report;
  namespace Cs = Mox_node_cli::Connection_status;
  if (std::holds_alternative<Cr::Tcp>(r)) return Cs::Tcp{};
  if (std::holds_alternative<Cr::Quic>(r)) return Cs::Quic{};
  if (std::holds_alternative<Cr::Ssh_cached>(r)) return Cs::Ssh_cached{};
  if (auto* p = std::get_if<Cr::Ssh_system_path>(&r)) return Cs::Ssh_existing{p->remote_path};
  auto& u = std::get<Cr::Ssh_uploaded>(r);
  return Cs::Ssh_provisioned{u.remote_path, u.bytes};
}

using Client_ptr = std::shared_ptr<Node_client::NodeClient>;

// The SSH path; on failure the message is written and the exit status returned.
std::expected<Client_ptr, int> connect_ssh_spec(const Cli::Args& a, const std::string& target) {
  auto parsed = Node_client::parse_ssh_endpoint(a.text("remote-root"), a.flag("read-only"), a.text("session"), target);
  if (!parsed) {
    std::fprintf(stderr, "Error: invalid SSH target %s\n", Mox_node_cli::quoted_literal(target).c_str());
    return std::unexpected(2);
  }
  auto connected = Node_client::connect_ssh(std::nullopt, a.text("node-bin"), a.flag("no-quic"), *parsed);
  if (!connected) {
    std::fprintf(stderr, "Failed to connect via SSH to %s: %s\n", parsed->target.c_str(),
                 Node_client::connect_error_text(connected.error()).c_str());
    return std::unexpected(2);
  }
  // Only the first half of the pair is moved from; the report in the second half is still read on
  // the next line.
  Client_ptr client(std::move(connected->first));
  Mox_node_cli::log_provision_status(true, status_of(connected->second), client->badge());
  if (client->transport() == "quic")
    std::fprintf(stderr, "Upgraded SSH session to encrypted QUIC fast-lane → %s\n", client->badge().c_str());
  return client;
}

// The display rule: an endpoint's token never appears in what the user is shown.
std::string shown_host_port(const std::string& endpoint) {
  auto ep = Node_client::is_quic_endpoint(endpoint) ? Node_client::parse_quic_endpoint(endpoint) : Node_client::parse_tcp_endpoint(endpoint);
  return std::format("{}:{}", ep.host, ep.port);
}

// The counterpart of connect_ssh_spec for tcp, quic and plain HOST:PORT endpoints, with the same
// contract: a client, or exit status 2 after the message is written. The messages go through
// shown_host_port because the raw endpoint may carry a token.
std::expected<Client_ptr, int> connect_direct(const Cli::Args& a, const std::string& endpoint) {
  Node_client::Endpoint_opts opts;
  opts.node_bin = a.text("node-bin");
  opts.token = a.text("token");
  // The file is read before connecting, so a path that cannot be opened ends the command with its
  // own message and no connection attempt.
  if (auto ca = a.text("ca-file")) {
    std::ifstream in(*ca, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "Failed to connect to %s: cannot read --ca-file %s\n", shown_host_port(endpoint).c_str(),
                   ca->c_str());
      return std::unexpected(2);
    }
    opts.quic_ca_pem = pem.str();
  }
  if (a.flag("insecure")) opts.quic_verify = false;
  opts.no_quic = a.flag("no-quic");
  auto connected = Node_client::connect_endpoint(opts, endpoint);
  if (!connected) {
    std::fprintf(stderr, "Failed to connect to %s: %s\n", shown_host_port(endpoint).c_str(),
                 Node_client::connect_error_text(connected.error()).c_str());
    return std::unexpected(2);
  }
  Client_ptr client(std::move(connected->first));
  Mox_node_cli::log_provision_status(true, status_of(connected->second), client->badge());
  return client;
}

// Compares the build of the node's running daemon with the build staged for its system and
// architecture, and replaces it when the policy allows. It returns nothing because no outcome
// stops the desktop: a refusal, a failure or a missing answer leaves the old build running.
void maybe_upgrade_remote_mux_daemon(UpgradePolicy policy, bool yes, Node_client::NodeClient& c) {
  auto info = Node_client::mux_daemon_info(c);
  if (!info || !info->can_hot_exec) return;
  auto staged = c.staged_bundle_for(info->os, info->arch);
  // The build ids are compared for equality only, with no notion of newer or older: any staged
  // build that differs counts as an update.
  if (!staged || staged->first == info->build_id) return;
  const auto& old_build = info->build_id;
  const auto& new_build = staged->first;
  const auto jobs = static_cast<long long>(info->running_jobs);
  const auto panels = static_cast<long long>(info->persisted_panels);
  // An idle daemon has nothing to disturb, so under Ask it is upgraded without a question. With 0
  // programs and 0 panels the prompt is skipped; with 0 programs and 1 panel it is shown.
  const bool idle = jobs == 0 && panels == 0;
  if (policy == UpgradePolicy::Never) {
    std::fprintf(stderr,
                 "Note: remote mox-node mux-daemon is build %s (staged build %s; %lld running program(s), %lld persisted "
                 "panel(s)). Click UpgradeNode in +Mux or run `mox remote mux-upgrade` when ready.\n",
                 old_build.c_str(), new_build.c_str(), jobs, panels);
    return;
  }
  if (policy == UpgradePolicy::Ask && !yes && !idle) {
    // With standard input not a terminal nobody can answer, so a busy daemon is left as it is and
    // the user is told how to upgrade later.
    if (::isatty(STDIN_FILENO) != 1) {
      std::fprintf(stderr,
                   "Remote mox-node update staged (%s → %s; %lld running program(s)). Click UpgradeNode in +Mux or run "
                   "`mox remote mux-upgrade -y` for zero-downtime upgrade.\n",
                   old_build.c_str(), new_build.c_str(), jobs);
      return;
    }
    auto prompt = std::format(
        "Remote mox-node update available (running build {} → local build {}).\nActive session on {}: {} running "
        "program(s), {} persisted panel(s).\nHot-upgrade mox-node in place now (execv hand-off, 0 program restarts)? "
        "[Y/n] ",
        old_build, new_build, c.badge(), jobs, panels);
    if (!Mox_node_cli::prompt_yes_default_yes(prompt)) {
      std::fprintf(stderr, "Keeping running mox-node build %s (click UpgradeNode in +Mux or run `mox remote mux-upgrade` anytime).\n",
                   old_build.c_str());
      return;
    }
  }
  // Reached under Always, under Ask with --yes or an idle daemon, or after the prompt was
  // accepted.
  auto fresh = Node_client::mux_hot_upgrade(c);
  if (!fresh) {
    std::fprintf(stderr, "Warning: remote mox-node hot-upgrade skipped (%s); continuing with build %s\n",
                 fresh.error().text.c_str(), old_build.c_str());
    return;
  }
  std::fprintf(stderr,
               "Hot-upgraded remote mox-node in-place (%s → %s, pid %lld, %lld running program(s) & %lld panel(s) "
               "preserved, 0 restarts)\n",
               old_build.c_str(), fresh->build_id.c_str(), static_cast<long long>(fresh->pid),
               static_cast<long long>(fresh->running_jobs), static_cast<long long>(fresh->persisted_panels));
}

// The commands run beside the desktop find the node through MOX_REMOTE or ".mox_remote", which
// carry no token; the link's token waits for them in the desktop's private directory instead.
Mox_node_srv::Secret_file keep_token_for_commands(const Cli::Args& a, const std::string& endpoint) {
  const bool quic = Node_client::is_quic_endpoint(endpoint);
  auto ep = quic ? Node_client::parse_quic_endpoint(endpoint) : Node_client::parse_tcp_endpoint(endpoint);
  auto given = a.text("token");
  // Both sources, --token and the token inside the endpoint, are passed as views into given and
  // ep, so these two must stay alive across the call.
  auto token = Node_client::resolve_client_auth_token(given ? std::optional<std::string_view>(*given) : std::nullopt,
                                                   ep.token ? std::optional<std::string_view>(*ep.token) : std::nullopt);
  // An empty Secret_file is a normal result: there was no token to keep, or keeping it failed with
  // a warning, and the desktop opens either way.
  if (!token) return {};
  auto kept = Node_client::keep_link_token(quic, ep.host, ep.port, *token);
  if (!kept) {
    std::fprintf(stderr, "Warning: commands beside the desktop cannot reach the node: %s\n", kept.error().c_str());
    return {};
  }
  return std::move(*kept);
}

// Closes the node client however the desktop ends.
struct Client_guard {
  Client_ptr client;
  ~Client_guard() {
    if (client) client->close();
  }
};

}  // namespace

// Case and surrounding blanks do not matter: " Force " gives Always. Text that matches neither
// list, empty text included, falls back to Ask rather than being an error.
UpgradePolicy parse_upgrade_policy(std::string_view text) {
  const std::string w = mox_workspace::ascii_lower(mox_workspace::trim(text));
  if (w == "always" || w == "force" || w == "auto" || w == "yes") return UpgradePolicy::Always;
  if (w == "never" || w == "skip" || w == "off" || w == "no") return UpgradePolicy::Never;
  return UpgradePolicy::Ask;
}

std::string normalize_load_arg(std::string_view text) {
  const std::string v(mox_workspace::trim(text));
  // A bare word such as "work" is taken as a profile name even when a file called work exists;
  // "./work" or "work.dump" is checked as a file. The error_code overloads below keep a failed
  // file check from throwing.
  const bool looks_like_path = v.find('/') != std::string::npos || v.find('\\') != std::string::npos ||
                               mox_workspace::ascii_lower(v).ends_with(".dump");
  std::error_code ec;
  if (looks_like_path && !v.empty() && v.front() != '/' && std::filesystem::is_regular_file(v, ec))
    return (std::filesystem::current_path(ec) / v).string();
  return v;
}

// Exit statuses: 2 for a bad --max-frames or a failed link, 1 when the module cannot be loaded or
// no display is available, 0 once the desktop has ended.
int desktop_action(const Cli::Args& a) {
  std::optional<int> max_frames;
  // The first lookup only tells whether the option was given; the second checks its range, and an
  // empty result there means the value was refused.
  if (a.integer("max-frames")) {
    max_frames = Mox_node_cli::ranged_integer<int>(a, "max-frames", "--max-frames");
    if (!max_frames) return 2;
  }
  std::optional<Panel_ipc::Theme> theme;
  if (auto t = a.text("theme")) theme = Mox_node_srv::parse_hollin_theme(*t);
  std::optional<std::string> profile;
  if (auto l = a.text("load")) profile = normalize_load_arg(*l);

  auto ssh = a.text("ssh");
  auto connect = a.text("connect");
  // Starts as a success holding a null client, which stands for a purely local desktop. The code
  // below therefore tests guard.client before using the link.
  std::expected<Client_ptr, int> linked = Client_ptr{};
  if (ssh) linked = connect_ssh_spec(a, *ssh);
  else if (connect && Node_client::is_ssh_endpoint(*connect)) linked = connect_ssh_spec(a, *connect);
  else if (connect) linked = connect_direct(a, *connect);
  if (!linked) return linked.error();
  Client_guard guard{*linked};
  // Declared at this level so that the kept token lasts until run_desktop_stack has returned. SSH
  // links leave it empty, as only direct endpoints go through keep_token_for_commands.
  Mox_node_srv::Secret_file link_token;
  if (!ssh && connect && !Node_client::is_ssh_endpoint(*connect)) link_token = keep_token_for_commands(a, *connect);

  const auto policy = parse_upgrade_policy(a.text_or("upgrade-node", "ask"));
  (void)Mox_node_srv::ensure_mox_cli_shim();
  // Runs before the request is filled, so the endpoint and badge below are read from the client
  // after any upgrade.
  if (guard.client) maybe_upgrade_remote_mux_daemon(policy, a.flag("yes"), *guard.client);
  Desktop_request request{theme, a.text_or("root", "."), a.flag("headless"), std::nullopt};
  if (guard.client) {
    // The link is labelled with the target that was really used: --ssh wins over --connect, as in
    // the choice of connection above.
    request.remote = std::make_shared<Mox_node_srv::Workspace_daemon::Link>(guard.client, ssh ? *ssh : connect.value_or(""));
    request.remote_endpoint = guard.client->endpoint();
    request.remote_badge = guard.client->badge();
  }
  request.max_frames = max_frames;
  request.startup_profile = profile;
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
