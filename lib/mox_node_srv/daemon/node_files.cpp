/*
 * Runs the daemon's file, command and agent operations on a remote host's node. Each public
 * function hands a lambda to with_client, which finds the node client behind the link, refuses
 * early when there is none or it cannot be reached, and otherwise makes one RPC. Failures come
 * back as plain text, so callers see one error type whether the link or the node refused.
 */
#include "mox_node_srv/daemon/node_files.hpp"

#include "mox_node_srv/node_rpc/connect.hpp"

namespace Daemon_types {

namespace {

// Gives null both for a null link and for one that carries no node client, so with_client needs a
// single test. The const_cast is there because callers hold a const link while client() is not
// const.
Client_link* client_of(const Node_link* link) {
  return const_cast<Client_link*>(dynamic_cast<const Client_link*>(link));
}

template <class T, class F>
Node_result<T> with_client(const Node_link* link, F&& f) {
  auto* c = client_of(link);
  if (!c) return std::unexpected(std::string(msg_remote_unavailable));
  // The test is reachable and not connected: a lost link that can be redialled must pass, since
  // the call itself brings it back.
  if (!c->reachable()) return std::unexpected(std::string(msg_not_connected));
  return std::forward<F>(f)(c->client());
}

}  // namespace

Node_result<std::vector<Srv_common::Dir_entry>> node_list_dir(const Node_link* link, std::string_view path) {
  return with_client<std::vector<Srv_common::Dir_entry>>(
      link, [&](Node_rpc::NodeClient& c) -> Node_result<std::vector<Srv_common::Dir_entry>> {
        auto r = Node_rpc::list_dir(c, path);
        if (!r) return std::unexpected(r.error().text);
        std::vector<Srv_common::Dir_entry> out;
        out.reserve(r->size());
        // Positional initialisation: the order name, is_dir, size must match the fields of
        // Dir_entry.
        for (auto& e : *r) out.push_back({e.name, e.is_dir, e.size});
        return out;
      });
}

Node_result<std::string> node_read_file(const Node_link* link, std::string_view path) {
  return with_client<std::string>(link, [&](Node_rpc::NodeClient& c) -> Node_result<std::string> {
    auto r = Node_rpc::read_file(c, path);
    if (!r) return std::unexpected(r.error().text);
    return std::move(*r);
  });
}

Node_result<Vfs9p::Vfs9pStat> node_stat(const Node_link* link, std::string_view path) {
  return with_client<Vfs9p::Vfs9pStat>(link, [&](Node_rpc::NodeClient& c) -> Node_result<Vfs9p::Vfs9pStat> {
    // Checked before the RPC, so a node of this kind gets a clear error and no stat request is
    // sent.
    if (c.legacy_vfs()) return std::unexpected(std::string("no stat on a node without a 9P-lite session"));
    auto r = Node_rpc::stat(c, path);
    if (!r) return std::unexpected(r.error().text);
    return std::move(*r);
  });
}

Node_result<std::int64_t> node_put_file(const Node_link* link, std::string_view path, std::string_view data) {
  return with_client<std::int64_t>(link, [&](Node_rpc::NodeClient& c) -> Node_result<std::int64_t> {
    auto r = Node_rpc::put_file(c, path, data);
    if (!r) return std::unexpected(r.error().text);
    return *r;
  });
}

Node_result<Node_rpc::ExecResult> node_exec(const Node_link* link, std::string_view cwd, std::string_view command,
                                            std::string_view input) {
  return with_client<Node_rpc::ExecResult>(link, [&](Node_rpc::NodeClient& c) -> Node_result<Node_rpc::ExecResult> {
    auto r = Node_rpc::exec_command(c, cwd, command, input);
    if (!r) return std::unexpected(r.error().text);
    return std::move(*r);
  });
}

Node_result<std::vector<std::string>> node_list_agents(const Node_link* link) {
  return with_client<std::vector<std::string>>(
      link, [&](Node_rpc::NodeClient& c) -> Node_result<std::vector<std::string>> {
        auto r = Node_rpc::list_agents(c);
        if (!r) return std::unexpected(r.error().text);
        return std::move(*r);
      });
}

}  // namespace Daemon_types
