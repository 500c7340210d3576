// Every request decoder of the node takes the bytes a client sent; whatever one accepts must
// re-encode to a payload that decodes to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_node_srv/node_rpc/messages.hpp"

namespace {

template <class Req>
void round_trip(std::string_view b) {
  auto r = Req::decode(b);
  if (!r) return;
  auto again = Req::decode(r->encode());
  if (!again || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view b(reinterpret_cast<const char*>(data), size);
  using namespace Node_rpc;
  round_trip<List_dir_req>(b);
  round_trip<Read_file_req>(b);
  round_trip<Put_file_req>(b);
  round_trip<Signal_process_req>(b);
  round_trip<Exec_req>(b);
  round_trip<Janet_call_req>(b);
  round_trip<Sync_sys_janet_req>(b);
  round_trip<Mux_close_panel_req>(b);
  round_trip<Mux_poll_events_req>(b);
  round_trip<Mux_hot_upgrade_req>(b);
  round_trip<Mux_write_stdin_req>(b);
  round_trip<Mux_signal_req>(b);
  round_trip<Mux_read_job_output_req>(b);
  (void)decode_list_dir_reply(b);
  (void)decode_telemetry_reply(b);
  (void)decode_exec_reply(NodeOpcode::exec, b);
  (void)decode_err(b);
  return 0;
}
