#pragma once
// The one transport configuration every listener and connection of the program uses.

#include <cstdint>
#include <string_view>

namespace Mox_quic {

// The application protocol list holds exactly this one name.
inline constexpr std::string_view alpn = "mox-node/1";

struct Transport_config {
  // Transport parameters announced to the peer.
  std::uint64_t max_idle_timeout_ms = 60'000;
  std::uint64_t max_udp_payload_size = 1500;
  std::uint64_t initial_max_data = 4'194'304;
  std::uint64_t initial_max_stream_data_bidi_local = 1'048'576;
  std::uint64_t initial_max_stream_data_bidi_remote = 1'048'576;
  std::uint64_t initial_max_stream_data_uni = 1'048'576;
  std::uint64_t initial_max_streams_bidi = 128;
  std::uint64_t initial_max_streams_uni = 32;
  std::uint64_t ack_delay_exponent = 3;
  bool disable_active_migration = false;
  std::uint64_t active_connection_id_limit = 4;
  std::uint64_t max_datagram_frame_size = 1200;
  // The transport's own settings.
  std::uint64_t initial_udp_payload_size = 1200;
  std::uint64_t max_tx_udp_payload_size = 1452;
  std::uint64_t socket_buffer_bytes = 4'194'304;  // UDP receive and send buffers
  // The receive windows a link opens up to, at once rather than by doubling from the first ones:
  // 100 MB/s over a path with a 100 ms round trip keeps 10 MB on the way. The connection's bounds
  // what all streams together may hold unread.
  std::uint64_t max_stream_window = 16'777'216;
  std::uint64_t max_window = 25'165'824;
  std::uint64_t stream_send_queue_bytes = 262'144 * 8;  // a writer waits beyond this much unsent data
};

const Transport_config& default_config();

}  // namespace Mox_quic
