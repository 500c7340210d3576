/*
 * Finds the node client behind a host context, runs one Janet call on that client's event loop,
 * and turns a missing link or a failed call into error text.
 */
#include "mox_node_srv/daemon/remote_janet.hpp"

#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"

namespace Remote_janet {

Reply janet_call(const Daemon_types::HostContext& ctx, std::string_view vm, std::string_view script, std::string_view hook,
                 const std::vector<std::string>& args, bool inline_call) {
  auto* rt = std::get_if<Daemon_types::Remote_transport>(&ctx.transport);
  auto* link = rt ? dynamic_cast<Daemon_types::Client_link*>(rt->client.get()) : nullptr;
  // Covers both a transport that is not remote and a client of another type, so the lambda below
  // can use link unchecked.
  if (!link) return std::unexpected(std::string(msg_unavailable));
  return Mux_calls::on_remote_event_loop<Node_rpc::ExecResult>(rt->bridge, [&]() -> Reply {
    auto r = Node_rpc::janet_call(link->client(), vm, script, hook, args, inline_call);
    if (!r) return std::unexpected(std::move(r.error().text));
    return std::move(*r);
  });
}

}  // namespace Remote_janet
