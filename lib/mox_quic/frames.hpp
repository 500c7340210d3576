#pragma once
// What travels inside QUIC: length-prefixed messages on streams and typed datagrams.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace Mox_quic {

// A stream message carries a signed 32-bit little-endian length; readers take 0 to 16 MiB.
inline constexpr std::int32_t max_frame_length = 16'777'216;
inline constexpr std::size_t frame_header_length = 4;

// The length prefix and the payload, for one stream write. The length is not checked.
std::string encode_frame(std::string_view payload);
// The length prefix alone, for a payload of that many bytes that is written after it.
std::string encode_frame_header(std::size_t payload_length);

// The declared length of a frame header (the first 4 bytes of h), or
// "QUIC frame length out of bounds: %d" when it is negative or above max.
std::expected<std::int32_t, std::string> decode_frame_length(std::string_view h,
                                                             std::int32_t max = max_frame_length);
std::string frame_length_error(std::int32_t length);

namespace datagram_type {
// 3 to 6 are reserved: nothing sends or handles them.
inline constexpr std::uint8_t echo_request = 7;
inline constexpr std::uint8_t echo_reply = 8;
}  // namespace datagram_type

struct TypedDatagram {
  std::uint8_t type = 0;
  std::string payload;
  friend bool operator==(const TypedDatagram&, const TypedDatagram&) = default;
};

std::string encode_typed_datagram(std::uint8_t type, std::string_view payload);
std::optional<TypedDatagram> decode_typed_datagram(std::string_view datagram);

}  // namespace Mox_quic
