#pragma once
// The public view of one desktop panel, and the short body digest the save protocol compares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mox_proto/panel_ipc/enums.hpp"
#include "mox_proto/wire.hpp"

namespace Panel_ipc {

// Wire: the fields back to back, no header, no length (35 bytes with four empty strings).
struct PanelSnapshot {
  std::int64_t panel_id = 0;
  std::string title;
  std::string badge;
  PanelAccent accent = PanelAccent::Neutral;  // accent comes before mode
  PanelMode mode = PanelMode::Prose;
  std::string tag;
  std::string body;
  bool dirty = false;
  std::int64_t caret = 0;  // byte offsets into body, passed on unchecked
  std::int64_t sel_lo = 0;
  std::int64_t sel_hi = 0;

  MOX_PANEL_IPC_FIELDS(s.panel_id, s.title, s.badge, s.accent, s.mode, s.tag, s.body, s.dirty, s.caret,
                       s.sel_lo, s.sel_hi)
  friend bool operator==(const PanelSnapshot&, const PanelSnapshot&) = default;
};

// A snapshot whose texts stay where they lie; valid as long as they are.
struct PanelSnapshotView {
  std::int64_t panel_id = 0;
  std::string_view title;
  std::string_view badge;
  PanelAccent accent = PanelAccent::Neutral;
  PanelMode mode = PanelMode::Prose;
  std::string_view tag;
  std::string_view body;
  bool dirty = false;
  std::int64_t caret = 0;
  std::int64_t sel_lo = 0;
  std::int64_t sel_hi = 0;
};

void write_snapshot(std::string& out, const PanelSnapshot& s);
std::optional<Mox_proto::Read<PanelSnapshot>> rd_snapshot(std::string_view b, std::size_t off);

inline constexpr std::size_t body_digest_len = 16;
// The first 16 lower-case hex characters of the BLAKE3 digest of the body's bytes.
std::string body_digest(std::string_view body);

}  // namespace Panel_ipc
