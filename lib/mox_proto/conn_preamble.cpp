/*
 * Converts the connection preamble to its 16 bytes and back, with encode and decode agreeing on
 * the offsets: magic at 0, kind at 4, a zero byte at 5, flags at 6, viewer at 8 and sequence
 * number at 12.
 */
#include "mox_proto/conn_preamble.hpp"

#include "mox_proto/wire.hpp"

namespace Mox_proto::conn_preamble {

std::uint8_t kind_to_u8(PreambleKind k) { return static_cast<std::uint8_t>(k); }

std::expected<PreambleKind, Preamble_error> kind_of_u8(int v) {
  if (v < 1 || v > 6) return std::unexpected(Preamble_error{Preamble_error::Unknown_tag, v});
  return static_cast<PreambleKind>(v);
}

std::string encode(const ConnPreamble& p) {
  std::string out;
  out.reserve(length);
  add_i32(out, static_cast<std::int32_t>(magic));
  add_u8(out, kind_to_u8(p.kind));
  add_u8(out, 0);
  add_u16(out, p.flags);
  add_u32(out, p.viewer.to_int());
  add_u32(out, p.seq.to_int());
  return out;
}

std::expected<std::pair<ConnPreamble, std::size_t>, Preamble_error> decode(std::string_view b,
                                                                          std::size_t off) {
  // The first test keeps the unsigned subtraction from wrapping when off lies past the end.
  if (off > b.size() || b.size() - off < length) return std::unexpected(Preamble_error{Preamble_error::Truncated});
  if (get_u32_int(b, off) != magic) return std::unexpected(Preamble_error{Preamble_error::Bad_magic});
  auto kind = kind_of_u8(get_u8(b, off + 4));
  if (!kind) return std::unexpected(kind.error());
  ConnPreamble p{*kind, get_u16(b, off + 6), Viewer_id::of_u32_exn(get_u32_int(b, off + 8)),
                 Seq_id::of_u32(get_u32_int(b, off + 12))};
  // The second value is the offset just past the preamble, where the caller goes on reading.
  return std::pair{p, off + length};
}

}  // namespace Mox_proto::conn_preamble
