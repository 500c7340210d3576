#pragma once
// What the tests of a node reached over QUIC share: how long they wait for a condition, and the
// preamble a raw control stream opens with.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "mox_proto/conn_preamble.hpp"
#include "srv_common_fixture.hpp"

namespace quic_test {

constexpr auto generous = std::chrono::seconds(30);

// Polls the condition until it holds or the generous deadline passes.
inline bool poll_until(const std::function<bool()>& pred) { return srv_test::eventually(pred, generous); }

// The connection preamble of an RPC stream, with or without the token that follows it.
inline std::string preamble(bool auth) {
  return Mox_proto::conn_preamble::encode(Mox_proto::ConnPreamble{
      Mox_proto::PreambleKind::Rpc, std::uint16_t(auth ? 1 : 0), Mox_proto::Viewer_id::of_u32_exn(1),
      Mox_proto::Seq_id::of_u32(1)});
}

}  // namespace quic_test
