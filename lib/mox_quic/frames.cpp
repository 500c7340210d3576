/*
 * Packs payloads behind a little-endian length or a type byte and unpacks them again. Encoding
 * cannot refuse a payload; bounds are checked only when a length is decoded.
 */
#include "mox_quic/frames.hpp"

#include <format>

namespace Mox_quic {

std::string encode_frame_header(std::size_t payload_length) {
  const auto n = static_cast<std::uint32_t>(static_cast<std::int32_t>(payload_length));
  std::string out;
  for (std::size_t i = 0; i < frame_header_length; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

std::string encode_frame(std::string_view payload) {
  std::string out = encode_frame_header(payload.size());
  out.reserve(frame_header_length + payload.size());
  out.append(payload);
  return out;
}

std::string frame_length_error(std::int32_t length) {
  return std::format("QUIC frame length out of bounds: {}", length);
}

// Bytes 00 01 00 00 give 256; FF FF FF FF give -1, which is refused. Zero and max itself pass.
std::expected<std::int32_t, std::string> decode_frame_length(std::string_view h, std::int32_t max) {
  if (h.size() < frame_header_length) return std::unexpected(std::string("QUIC frame header truncated"));
  std::uint32_t u = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
  // bytes.
  for (int i = 0; i < 4; ++i) u |= std::uint32_t(static_cast<unsigned char>(h[i])) << (8 * i);
  const auto len = static_cast<std::int32_t>(u);
  if (len < 0 || len > max) return std::unexpected(frame_length_error(len));
  return len;
}

std::string encode_typed_datagram(std::uint8_t type, std::string_view payload) {
  std::string out(1, static_cast<char>(type & 0xFF));
  out.append(payload);
  return out;
}

std::optional<TypedDatagram> decode_typed_datagram(std::string_view datagram) {
  // A single byte, by contrast, is a type with an empty payload.
  if (datagram.empty()) return std::nullopt;
  return TypedDatagram{static_cast<std::uint8_t>(datagram[0]), std::string(datagram.substr(1))};
}

}  // namespace Mox_quic
