#pragma once
// A remote host's node connection over a node RPC client: what the daemon's host operations need
// of it (files, commands, agents through Client_link) and its multiplexer calls.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mox_node_srv/daemon/daemon_types.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/node_rpc/client.hpp"

namespace Node_client_link {

template <class T>
using Result = Mux_calls::Result<T>;

class Link final : public Daemon_types::Client_link, public Mux_calls::Node_mux {
 public:
  // dialled: the endpoint text the link was made from, when the caller has it; the node client's
  // own text names only the address it reached.
  explicit Link(std::shared_ptr<Node_rpc::NodeClient> client, std::string dialled = {});

  std::string endpoint() const override;
  bool connected() const override;
  bool reachable() const override;
  std::int64_t conn_gen() const override;
  std::string announced_root() const override;

  Result<Mux::MuxSession> mux_get_session() override;
  Result<std::int64_t> mux_sync_panels(bool seed, bool merge, const std::vector<Mux::MuxPersistedPanel>& panels) override;
  Result<Mux::Sync_answer> mux_sync_panels_delta(bool seed, bool merge, const std::vector<std::int64_t>& ids,
                                                 const std::vector<Mux::MuxPersistedPanel>& changed) override;
  Result<std::int64_t> mux_close_panel(std::int64_t panel_id) override;
  Result<Mux::Spawned> mux_spawn(const std::optional<std::string>& title, bool keep_stdin, const Mux::MuxOutputMode& mode,
                                 const std::string& cwd, const std::string& command, const std::string& stdin_data) override;
  Result<Mux::Polled_events> mux_poll_events(std::int64_t rev) override;
  Result<void> mux_signal_job(std::int64_t job_id, mox_sysmon::SysmonSignal sig) override;
  Result<int> mux_signal_panel_jobs(std::int64_t panel_id, mox_sysmon::SysmonSignal sig) override;
  Result<Mux::Job_output_tail> mux_read_job_output(std::int64_t job_id, std::int64_t cap) override;

  Node_rpc::NodeClient& client() override { return *client_; }

 private:
  std::shared_ptr<Node_rpc::NodeClient> client_;
  std::string dialled_;
};

// A node link to an endpoint made with the node client's default options; the error is the
// connector's text. It blocks for as long as the connector does.
std::expected<std::shared_ptr<Link>, std::string> connect(std::string_view endpoint);

}  // namespace Node_client_link
