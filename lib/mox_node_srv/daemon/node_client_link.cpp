#include "mox_node_srv/daemon/node_client_link.hpp"

#include <format>

#include "mox_node_srv/node_rpc/calls.hpp"

namespace Node_client_link {

namespace {

template <class T>
Result<T> missing(std::string_view call) {
  return std::unexpected(std::format("{} on a remote node is not available in this build", call));
}

}  // namespace

Link::Link(std::shared_ptr<Node_rpc::NodeClient> client) : client_(std::move(client)) {}

std::string Link::endpoint() const { return client_->endpoint(); }
bool Link::connected() const { return !client_->link()->is_closed || !client_->link()->is_closed(); }
std::int64_t Link::conn_gen() const { return client_->conn_gen(); }
std::string Link::announced_root() const { return client_->remote_root(); }

Result<Mux::MuxSession> Link::mux_get_session() { return missing<Mux::MuxSession>("mux_get_session"); }
Result<std::int64_t> Link::mux_sync_panels(bool, bool, const std::vector<Mux::MuxPersistedPanel>&) {
  return missing<std::int64_t>("mux_sync_panels");
}
Result<Mux::Sync_answer> Link::mux_sync_panels_delta(bool, bool, const std::vector<std::int64_t>&,
                                                     const std::vector<Mux::MuxPersistedPanel>&) {
  return missing<Mux::Sync_answer>("mux_sync_panels_delta");
}
Result<std::int64_t> Link::mux_close_panel(std::int64_t) { return missing<std::int64_t>("mux_close_panel"); }
Result<Mux::Spawned> Link::mux_spawn(const std::optional<std::string>&, bool, const Mux::MuxOutputMode&, const std::string&,
                                     const std::string&, const std::string&) {
  return missing<Mux::Spawned>("mux_spawn");
}
Result<Mux::Polled_events> Link::mux_poll_events(std::int64_t) { return missing<Mux::Polled_events>("mux_poll_events"); }

Result<void> Link::mux_signal_job(std::int64_t job_id, mox_sysmon::SysmonSignal sig) {
  if (job_id < 0 || job_id > std::int64_t(UINT32_MAX)) return std::unexpected(std::format("no such mux job #{}", job_id));
  auto r = Node_rpc::mux_signal_job(*client_, std::uint32_t(job_id), std::uint8_t(mox_sysmon::signal_to_code(sig)));
  if (!r) return std::unexpected(r.error().text);
  return {};
}

Result<int> Link::mux_signal_panel_jobs(std::int64_t, mox_sysmon::SysmonSignal) {
  return missing<int>("mux_signal_panel_jobs");
}
Result<Mux::Job_output_tail> Link::mux_read_job_output(std::int64_t, std::int64_t) {
  return missing<Mux::Job_output_tail>("mux_read_job_output");
}

}  // namespace Node_client_link
