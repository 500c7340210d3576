/*
 * Adapts one node RPC client to the two interfaces the daemon uses for a remote host: the general
 * link and the multiplexer calls. Each multiplexer method checks any 32-bit id it takes, makes one
 * Node_rpc call on the shared client and reduces a failure to its text. The class keeps no session
 * state and adds no lock of its own. connect makes a client from an endpoint text and wraps it.
 */
#include "mox_node_srv/daemon/node_client_link.hpp"

#include <algorithm>
#include <format>

#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"

namespace Node_client_link {

namespace {

// Keeps only the text of an RPC error. It moves a value out, so it cannot serve calls that return
// nothing; mux_signal_job unpacks its result by hand for that reason.
template <class T>
Result<T> plain(Node_rpc::Call_result<T> r) {
  if (!r) return std::unexpected(r.error().text);
  return std::move(*r);
}

// Ids on the wire are 32-bit; a larger one can only be a mistake of the caller.
bool fits_u32(std::int64_t v) { return v >= 0 && v <= std::int64_t(UINT32_MAX); }

}  // namespace

// The client must not be null: the methods dereference it without a check.
Link::Link(std::shared_ptr<Node_rpc::NodeClient> client, std::string dialled)
    : client_(std::move(client)), dialled_(std::move(dialled)) {}

std::string Link::endpoint() const { return dialled_.empty() ? client_->endpoint() : dialled_; }
// A transport that supplies no is_closed callback counts as open; the first test also keeps an
// empty callback from being called.
bool Link::connected() const { return !client_->link()->is_closed || !client_->link()->is_closed(); }
// A lost link is dialled again by the next call; refusing calls until then would leave it lost.
bool Link::reachable() const { return connected() || client_->can_redial(); }
std::int64_t Link::conn_gen() const { return client_->conn_gen(); }
std::string Link::announced_root() const { return client_->remote_root(); }

Result<Mux::MuxSession> Link::mux_get_session() { return plain(Node_rpc::mux_get_session(*client_)); }
Result<std::int64_t> Link::mux_sync_panels(bool seed, bool merge, const std::vector<Mux::MuxPersistedPanel>& panels) {
  return plain(Node_rpc::mux_sync_panels(*client_, seed, merge, panels));
}
Result<Mux::Sync_answer> Link::mux_sync_panels_delta(bool seed, bool merge, const std::vector<std::int64_t>& ids,
                                                     const std::vector<Mux::MuxPersistedPanel>& changed) {
  return plain(Node_rpc::mux_sync_panels_delta(*client_, seed, merge, ids, changed));
}
Result<std::int64_t> Link::mux_close_panel(std::int64_t panel_id) {
  // The check must come before the narrowing cast: 4294967297 would become 1 and close another
  // panel.
  if (!fits_u32(panel_id)) return std::unexpected(std::format("no such panel {}", panel_id));
  return plain(Node_rpc::mux_close_panel(*client_, std::uint32_t(panel_id)));
}
Result<Mux::Spawned> Link::mux_spawn(const std::optional<std::string>& title, bool keep_stdin, const Mux::MuxOutputMode& mode,
                                     const std::string& cwd, const std::string& command, const std::string& stdin_data) {
  // A missing title travels as an empty one, so the node cannot tell the two apart.
  return plain(Node_rpc::mux_spawn(*client_, title.value_or(""), keep_stdin, mode, cwd, command, stdin_data));
}
Result<Mux::Polled_events> Link::mux_poll_events(std::int64_t rev) {
  if (!fits_u32(rev)) return std::unexpected(std::format("bad event cursor {}", rev));
  return plain(Node_rpc::mux_poll_events(*client_, std::uint32_t(rev)));
}

Result<void> Link::mux_signal_job(std::int64_t job_id, mox_sysmon::SysmonSignal sig) {
  if (!fits_u32(job_id)) return std::unexpected(std::format("no such mux job #{}", job_id));
  auto r = Node_rpc::mux_signal_job(*client_, std::uint32_t(job_id), std::uint8_t(mox_sysmon::signal_to_code(sig)));
  if (!r) return std::unexpected(r.error().text);
  return {};
}

Result<int> Link::mux_signal_panel_jobs(std::int64_t panel_id, mox_sysmon::SysmonSignal sig) {
  // A panel id the wire cannot carry has no jobs on the node, so the answer is zero signalled jobs
  // and not an error, unlike a bad job id in mux_signal_job.
  if (!fits_u32(panel_id)) return 0;
  auto r = Node_rpc::mux_signal_panel_jobs(*client_, std::uint32_t(panel_id), std::uint8_t(mox_sysmon::signal_to_code(sig)));
  if (!r) return std::unexpected(r.error().text);
  return int(*r);
}
Result<Mux::Job_output_tail> Link::mux_read_job_output(std::int64_t job_id, std::int64_t cap) {
  if (!fits_u32(job_id)) return std::unexpected(std::format("no such mux job #{}", job_id));
  // The cap is clamped, not rejected: -1 asks for 0 and 5000000000 for 4294967295, while read_cap
  // passes unchanged.
  return plain(Node_rpc::mux_read_job_output(*client_, std::uint32_t(job_id), std::uint32_t(std::clamp<std::int64_t>(cap, 0, UINT32_MAX))));
}

std::expected<std::shared_ptr<Link>, std::string> connect(std::string_view endpoint) {
  auto connected = Node_rpc::connect_endpoint_direct(Node_rpc::Endpoint_opts{}, endpoint);
  if (!connected) return std::unexpected(Node_rpc::connect_error_text(connected.error()));
  // Passing the endpoint text makes endpoint() return what the caller dialled and not the client's
  // own text.
  return std::make_shared<Link>(std::shared_ptr<Node_rpc::NodeClient>(std::move(connected->first)), std::string(endpoint));
}

}  // namespace Node_client_link
