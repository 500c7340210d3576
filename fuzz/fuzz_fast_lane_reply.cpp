// The fast-lane reply comes from the node at the other end of an SSH or TCP link and names the
// port, token and certificate the client then trusts: any bytes must decode or be refused, and
// what is accepted must be a whole offer that encodes back to the bytes read, up to bit 31 of the
// two length words, which readers clear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mox_node_srv/node_rpc/messages.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view b(reinterpret_cast<const char*>(data), size);
  if (auto offer = Node_rpc::decode_fast_lane_reply(b)) {
    if (offer->port == 0 || offer->token.empty() || offer->cert_pem.empty()) std::abort();
    const std::string again = Node_rpc::encode_fast_lane_reply(*offer);
    if (b.size() < again.size()) std::abort();
    std::string read(b.substr(0, again.size()));
    constexpr std::size_t token_len_top = 6;  // last byte of the little-endian word at offset 3
    const std::size_t pem_len_top = token_len_top + 4 + offer->token.size();
    read[token_len_top] = static_cast<char>(read[token_len_top] & 0x7f);
    read[pem_len_top] = static_cast<char>(read[pem_len_top] & 0x7f);
    if (read != again) std::abort();
    if (Node_rpc::decode_fast_lane_reply(again) != offer) std::abort();
  }
  return 0;
}
