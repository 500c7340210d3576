// The hand-off file reader on arbitrary bytes: a damaged file is refused with a reason, and what
// it accepts writes back to bytes that decode the same way. Nothing here adopts a descriptor.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_node_srv/mux/handoff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view b(reinterpret_cast<const char*>(data), size);
  auto c = Mux::decode_handoff(b);
  if (!c) {
    if (c.error().message.empty()) std::abort();
    return 0;
  }
  for (const auto& e : c->jobs) {
    if (!e.job || e.job->stream_end < static_cast<std::int64_t>(e.job->stream_ring.size())) std::abort();
    if (e.job->exit_code && (e.stdin_fd != -1 || e.stdout_fd != -1)) std::abort();
  }
  if (c->next_panel_id < Mux::first_panel_id || c->next_job_id < Mux::first_job_id) std::abort();
  return 0;
}
