#include "mox_node_srv/node_rpc/quic_frames.hpp"

#include <exception>
#include <string>

namespace Node_rpc {

Srv_common::Frame_reader quic_stream_frames(Mox_quic::Stream& s, Mox_quic::Deadline dl) {
  return Srv_common::Frame_reader(
      [&s, dl](std::string& buf, std::size_t want) -> std::optional<std::size_t> {
        const std::size_t old = buf.size();
        std::size_t got = 0;
        // The bytes land in the string's own room, which is not cleared first; a read that fails
        // (a deadline, a reset) may not leave through the string's filling, so it is thrown after.
        std::exception_ptr failed;
        buf.resize_and_overwrite(old + want, [&](char* p, std::size_t) noexcept {
          try {
            got = s.read(p + old, want, dl);
          } catch (...) {
            failed = std::current_exception();
          }
          return old + got;
        });
        if (failed) std::rethrow_exception(failed);
        if (got == 0) return std::nullopt;
        return got;
      },
      Srv_common::Frame_reader::Length::whole_word);
}

}  // namespace Node_rpc
