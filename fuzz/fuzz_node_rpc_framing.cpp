// The first bytes of a node link come from any peer that reaches the port: the preamble, the
// authentication frame and, on the client side, the welcome must take any bytes, and what they
// accept must re-encode to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_proto/conn_preamble.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view b(reinterpret_cast<const char*>(data), size);
  if (auto pre = Mox_proto::conn_preamble::decode(b, 0)) {
    auto again = Mox_proto::conn_preamble::decode(Mox_proto::conn_preamble::encode(pre->first), 0);
    if (!again || !(again->first == pre->first)) std::abort();
  }
  // Length words keep their low 31 bits, so an accepted frame re-encodes to the same bytes but
  // for the top bit of the token's length.
  if (auto tok = Node_rpc::decode_auth_frame(b)) {
    std::string canonical(b);
    canonical[4] = static_cast<char>(static_cast<unsigned char>(canonical[4]) & 0x7f);
    if (Node_rpc::encode_auth_frame(*tok) != canonical) std::abort();
  }
  if (auto w = Node_rpc::decode_welcome_wire(b); w && !w->legacy) {
    auto again = Node_rpc::decode_welcome_wire(Node_rpc::encode_welcome(w->supports_push ? 1 : 0, w->hostname, w->root_dir));
    if (!again || again->hostname != w->hostname || again->root_dir != w->root_dir) std::abort();
  }
  if (auto env = Node_rpc::unpack_rpc(b))
    if (Node_rpc::unpack_rpc(Node_rpc::pack_rpc(env->id, env->payload)) != env) std::abort();
  return 0;
}
