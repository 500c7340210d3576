#pragma once
// The 16-byte record that opens every node RPC connection and push stream.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "mox_proto/ids.hpp"

namespace Mox_proto {

// Numbered 1 to 6 on the wire by position. Only Rpc (a client's connection) and Push (a node's
// push stream) are sent; the others stay valid on decode.
enum class PreambleKind : std::uint8_t { Reserved_1 = 1, Reserved_2, Rpc, Reserved_4, Push, Reserved_6 };

struct ConnPreamble {
  PreambleKind kind;
  std::uint16_t flags;  // bit 0: an authentication frame follows
  Viewer_id viewer;
  Seq_id seq;
  friend bool operator==(const ConnPreamble&, const ConnPreamble&) = default;
};

struct Preamble_error {
  enum Kind { Truncated, Bad_magic, Unknown_tag } kind;
  int tag = 0;  // the kind byte, for Unknown_tag
  friend bool operator==(const Preamble_error&, const Preamble_error&) = default;
};

namespace conn_preamble {

inline constexpr std::size_t length = 16;
// "MST1" as one number, 'M' most significant; written little-endian, so the wire reads "1TSM".
inline constexpr std::uint32_t magic = 0x4D535431u;
inline constexpr std::uint16_t flag_auth = 1;

std::uint8_t kind_to_u8(PreambleKind k);
std::expected<PreambleKind, Preamble_error> kind_of_u8(int v);
std::string encode(const ConnPreamble& p);
// Checks in order: Truncated, Bad_magic, Unknown_tag. The reserved byte is not looked at.
std::expected<std::pair<ConnPreamble, std::size_t>, Preamble_error> decode(std::string_view b,
                                                                          std::size_t off);

}  // namespace conn_preamble

}  // namespace Mox_proto
