#pragma once
// The RPC frames of a QUIC stream, read through a buffer of the reader's own: one read takes what
// has arrived, and the frames are then parsed without the engine's lock that every stream read
// takes, which a read for each header and body took two or three times a frame.

#include "mox_node_srv/srv_common/frame_reader.hpp"
#include "mox_quic/mox_quic.hpp"

namespace Node_rpc {

enum class Stream_read {
  as_it_comes,  // wakes for whatever arrives: a server answers each request as it can
  in_bulk,      // wakes only for a full buffer or the stream's end: a batch's replies come together
};

Srv_common::Frame_reader quic_stream_frames(Mox_quic::Stream& s, Stream_read how, Mox_quic::Deadline dl = std::nullopt);

}  // namespace Node_rpc
