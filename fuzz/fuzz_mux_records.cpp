// Every reader of the multiplexer's job, event and bridge records on outside bytes: the first byte
// picks the reader, the rest is its input. A value a reader accepts must survive its writer and
// the reader again unchanged, byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mox_node_srv/mux/records.hpp"

namespace {

template <class W, class R>
void round_trip(W writer, R reader, std::string_view in) {
  auto r = reader(in, 0);
  if (!r) return;
  if (r->next > in.size()) std::abort();
  std::string out;
  writer(out, r->value);
  // Compared as bytes: a NaN read from the input equals nothing, itself included.
  auto back = reader(out, 0);
  if (!back || back->next != out.size()) std::abort();
  std::string twice;
  writer(twice, back->value);
  if (twice != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: round_trip(Mux::add_output_mode, Mux::rd_output_mode, in); break;
    case 1: round_trip(Mux::add_job_summary, Mux::rd_job_summary, in); break;
    case 2: round_trip(Mux::add_event, Mux::rd_event, in); break;
    case 3: round_trip(Mux::add_daemon_info, Mux::rd_daemon_info, in); break;
    case 4: round_trip(Mux::add_ui_up, Mux::rd_ui_up, in); break;
    case 5: round_trip(Mux::add_ui_down, Mux::rd_ui_down, in); break;
    case 6: round_trip(Mux::add_persisted_panel, Mux::rd_persisted_panel, in); break;
    case 7: round_trip(Mux::add_inline_output, Mux::rd_inline_output, in); break;
  }
  return 0;
}
