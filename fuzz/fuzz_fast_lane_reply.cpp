// The fast-lane reply comes from the node at the other end of an SSH or TCP link and names the
// port, token and certificate the client then trusts: any bytes must decode or be refused, and
// what is accepted must be a whole offer that encodes back to the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_node_srv/node_rpc/messages.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view b(reinterpret_cast<const char*>(data), size);
  if (auto offer = Node_rpc::decode_fast_lane_reply(b)) {
    if (offer->port == 0 || offer->token.empty() || offer->cert_pem.empty()) std::abort();
    const std::string again = Node_rpc::encode_fast_lane_reply(*offer);
    if (b.substr(0, again.size()) != again) std::abort();
    if (Node_rpc::decode_fast_lane_reply(again) != offer) std::abort();
  }
  return 0;
}
