#pragma once
// `remote` subcommands that act on a node's files, programs and processes.

#include "mox_platform/cli.hpp"
#include "mox_node_srv/facade/node_client.hpp"
#include "mox_workspace/canvas.hpp"

#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Mox_node_cli {

inline constexpr std::string_view msg_no_endpoint =
    "Error: no remote mox-node endpoint configured (pass -c ssh://user@host, -c quic://token@host:port, or -c "
    "HOST:PORT, set MOX_REMOTE, or start `mox desktop --ssh user@host`).";

// What a command asks of its link: a few small requests, or transfers and sessions long enough to
// gain from the QUIC fast lane an SSH link can move to (its set-up costs more than a few requests).
enum class Link_work { few_requests, bulk };

// Resolves the endpoint, connects, runs the body and closes; ends the program with status 2 when
// there is no endpoint or the connection fails. ahead: the encoded requests the body will make
// first, sent with an SSH link's hello (see Endpoint_opts::ahead).
int with_remote_client(const Cli::Args& args, const std::function<int(Mox_node_srv::Node_client::NodeClient&)>& body,
                       Link_work work = Link_work::bulk, std::vector<std::string> ahead = {});

// Sends each canvas, in order, to one panel of the running desktop (found through --sock,
// MOX_SOCK or the marker under --root); an empty list contacts no desktop.
void push_canvases_to_panel(const Cli::Args& args, std::int64_t anchor, std::string_view panel_query,
                            const std::vector<mox_workspace::Canvas>& canvases);

int remote_status_action(const Cli::Args& args);
int remote_ls_action(const Cli::Args& args);
int remote_cat_action(const Cli::Args& args);
int remote_put_action(const Cli::Args& args);
int remote_exec_action(const Cli::Args& args);
int remote_ps_action(const Cli::Args& args);
int remote_kill_action(const Cli::Args& args);
int remote_agent_action(const Cli::Args& args);
// Multiplexer jobs.
int remote_jobs_action(const Cli::Args& args);
int remote_spawn_action(const Cli::Args& args);
int remote_logs_action(const Cli::Args& args);
int remote_mux_upgrade_action(const Cli::Args& args);
int remote_send_action(const Cli::Args& args);
int remote_stop_action(const Cli::Args& args);
int remote_mux_reset_action(const Cli::Args& args);
int remote_mux_stop_action(const Cli::Args& args);

}  // namespace Mox_node_cli
