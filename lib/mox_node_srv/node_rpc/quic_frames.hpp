#pragma once
// The RPC frames of a QUIC stream, read through a buffer of the reader's own: one read takes
// whatever has arrived, and the frames in it are then taken apart without the engine's lock,
// which every stream read takes and a read for each header and body took two or three times a
// frame.

#include "mox_node_srv/srv_common/frame_reader.hpp"
#include "mox_quic/mox_quic.hpp"

namespace Node_rpc {

Srv_common::Frame_reader quic_stream_frames(Mox_quic::Stream& s, Mox_quic::Deadline dl = std::nullopt);

}  // namespace Node_rpc
