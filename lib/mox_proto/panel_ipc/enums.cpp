/*
 * Maps the protocol's small enums and the column width to bytes and back. The enums declared for
 * the protocol are cast directly, while the layout's Direction and DropZone go through switches,
 * so their own numbering does not reach the wire. Decoding an enum cannot fail; rd_width can, when
 * the bytes run out.
 */
#include "mox_proto/panel_ipc/enums.hpp"

namespace Panel_ipc {

using namespace Mox_proto;

// The cast holds only while the enumerator values equal the cases in decode_mode; accent, theme
// and place depend on the same match.
std::uint8_t encode_mode(PanelMode m) { return static_cast<std::uint8_t>(m); }
PanelMode decode_mode(int b) {
  switch (b) {
    case 1: return PanelMode::Mono;
    case 2: return PanelMode::Dir;
    default: return PanelMode::Prose;
  }
}

std::uint8_t encode_accent(PanelAccent a) { return static_cast<std::uint8_t>(a); }
PanelAccent decode_accent(int b) {
  switch (b) {
    case 1: return PanelAccent::Cyan;
    case 2: return PanelAccent::Orange;
    case 3: return PanelAccent::Green;
    default: return PanelAccent::Neutral;
  }
}

std::uint8_t encode_theme(Theme t) { return static_cast<std::uint8_t>(t); }
Theme decode_theme(int b) { return b == 1 ? Theme::Light : Theme::Dark; }

void encode_place(std::string& out, PanelPlace p) { add_u8(out, static_cast<std::uint8_t>(p)); }
PanelPlace decode_place(int b) {
  switch (b) {
    case 1: return PanelPlace::Stack;
    case 2: return PanelPlace::Pinned;
    default: return PanelPlace::Right;
  }
}

std::uint8_t encode_direction(Direction d) {
  switch (d) {
    case Direction::Left: return 0;
    case Direction::Right: return 1;
    case Direction::Up: return 2;
    case Direction::Down: return 3;
  }
  // Reached only by a value that is none of the four; 0 is also decode_direction's fallback, Left.
  return 0;
}
Direction decode_direction(int b) {
  switch (b) {
    case 1: return Direction::Right;
    case 2: return Direction::Up;
    case 3: return Direction::Down;
    default: return Direction::Left;
  }
}
std::uint8_t encode_zone(DropZone z) {
  switch (z) {
    case DropZone::Before: return 0;
    case DropZone::After: return 1;
    case DropZone::Above: return 2;
    case DropZone::Below: return 3;
    case DropZone::Swap: return 4;
  }
  return 4;
}
DropZone decode_zone(int b) {
  switch (b) {
    case 0: return DropZone::Before;
    case 1: return DropZone::After;
    case 2: return DropZone::Above;
    case 3: return DropZone::Below;
    default: return DropZone::Swap;
  }
}
AudioOp decode_audio_op(int b) { return b == 1 ? AudioOp::Clear : b == 2 ? AudioOp::Queued : AudioOp::Push; }

void encode_width(std::string& out, const TrackWidth& w) {
  // The kind is the alternative's index, so TrackWidth's order must match the cases in rd_width.
  // Half goes out as 1 and then 0.0, since a preset still fills the f64.
  add_u8(out, static_cast<std::int64_t>(w.index()));
  const auto* custom = std::get_if<mox_workspace::Layout::Custom>(&w);
  add_f64(out, custom ? custom->px : 0.0);
}

std::optional<Read<TrackWidth>> rd_width(std::string_view b, std::size_t off) {
  auto kind = rd_u8(b, off);
  if (!kind) return std::nullopt;
  // Read before the kind is examined, so a preset cut short fails too and the next offset is off +
  // 9 for every kind.
  auto px = rd_f64(b, kind->next);
  if (!px) return std::nullopt;
  TrackWidth w;
  switch (kind->value) {
    case 0: w = mox_workspace::Layout::Third{}; break;
    case 1: w = mox_workspace::Layout::Half{}; break;
    case 2: w = mox_workspace::Layout::TwoThirds{}; break;
    case 3: w = mox_workspace::Layout::Full{}; break;
    default: w = mox_workspace::Layout::Custom{px->value}; break;
  }
  return Read<TrackWidth>{w, px->next};
}

}  // namespace Panel_ipc
