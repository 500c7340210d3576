/*
 * Converts a panel snapshot to and from its wire bytes, and shortens the hex digest of a body.
 */
#include "mox_proto/panel_ipc/snapshot.hpp"

#include "mox_proto/panel_ipc/codec.hpp"
#include "mox_proto/digest.hpp"

namespace Panel_ipc {

void write_snapshot(std::string& out, const PanelSnapshot& s) { detail::Writer(out).put(s); }

std::optional<Mox_proto::Read<PanelSnapshot>> rd_snapshot(std::string_view b, std::size_t off) {
  detail::Reader r(b, off);
  PanelSnapshot s;
  r.get(s);
  if (!r.ok()) return std::nullopt;
  // The offset just past the last field goes back too, so a caller can read on from there.
  return Mox_proto::Read<PanelSnapshot>{std::move(s), r.off()};
}

std::string body_digest(std::string_view body) {
  return Mox_proto::to_hex(Mox_proto::digest_string(body)).substr(0, body_digest_len);
}

}  // namespace Panel_ipc
