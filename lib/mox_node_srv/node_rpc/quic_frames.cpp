#include "mox_node_srv/node_rpc/quic_frames.hpp"

#include <string>

namespace Node_rpc {

Srv_common::Frame_reader quic_stream_frames(Mox_quic::Stream& s, Mox_quic::Deadline dl) {
  return Srv_common::Frame_reader(
      [&s, dl](std::string& buf, std::size_t want) -> std::optional<std::size_t> {
        const std::size_t old = buf.size();
        buf.resize(old + want);
        std::size_t got = 0;
        try {
          got = s.read(buf.data() + old, want, dl);
        } catch (...) {
          buf.resize(old);
          throw;
        }
        buf.resize(old + got);
        if (got == 0) return std::nullopt;
        return got;
      },
      Srv_common::Frame_reader::Length::whole_word);
}

}  // namespace Node_rpc
