#pragma once
// The node calls behind the daemon's host-transparent file and agent operations. A remote host
// reaches them through its link's node client; a link that carries none (a test's stand-in)
// answers every call that remote access is not available.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/daemon/daemon_types.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_proto/vfs9p.hpp"

namespace Daemon_types {

// A node link whose calls go through a node client.
class Client_link : public Node_link {
 public:
  virtual Node_rpc::NodeClient& client() = 0;
};

inline constexpr std::string_view msg_remote_unavailable = "the host is not connected";

template <class T>
using Node_result = std::expected<T, std::string>;

Node_result<std::vector<Srv_common::Dir_entry>> node_list_dir(const Node_link* link, std::string_view path);
// The node's stat of the path; an error on a node without a 9P-lite session.
Node_result<Vfs9p::Vfs9pStat> node_stat(const Node_link* link, std::string_view path);
Node_result<std::string> node_read_file(const Node_link* link, std::string_view path);
Node_result<std::int64_t> node_put_file(const Node_link* link, std::string_view path, std::string_view data);
Node_result<Node_rpc::ExecResult> node_exec(const Node_link* link, std::string_view cwd, std::string_view command,
                                            std::string_view input);
Node_result<std::vector<std::string>> node_list_agents(const Node_link* link);


}  // namespace Daemon_types
