#pragma once
// Panel IPC messages: what the desktop sends a client. Eleven replies (tags 0x80 to 0x8a), each
// answering one request, and three events (0x90 to 0x92) broadcast to subscribers. One message is
// the whole payload of one frame: the tag, then the fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "mox_proto/panel_ipc/enums.hpp"
#include "mox_proto/panel_ipc/request.hpp"
#include "mox_proto/panel_ipc/snapshot.hpp"
#include "mox_proto/wire.hpp"

namespace Panel_ipc {

// One panel placed in the column strip; 30 bytes on the wire.
struct LayoutSlot {
  std::int64_t panel_id = 0;
  std::int64_t col = 0;  // from 0, left to right
  std::int64_t row = 0;  // from 0, top to bottom
  double width = 0;
  double height = 0;
  bool live = false;
  bool focused = false;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.col, s.row, s.width, s.height, s.live, s.focused)
  friend bool operator==(const LayoutSlot&, const LayoutSlot&) = default;
};

struct DesktopState {
  Theme theme = Theme::Dark;
  std::int64_t font_delta = 0;
  std::string sys_tag;
  double camera_x = 0;
  std::vector<LayoutSlot> slots;
  MOX_PANEL_IPC_FIELDS(s.theme, s.font_delta, s.sys_tag, s.camera_x, s.slots)
  friend bool operator==(const DesktopState&, const DesktopState&) = default;
};

struct FontEntry {
  std::string id;
  std::string name;
  std::string role;
  bool builtin = false;
  MOX_PANEL_IPC_FIELDS(s.id, s.name, s.role, s.builtin)
  friend bool operator==(const FontEntry&, const FontEntry&) = default;
};

struct Appearance {
  Theme theme = Theme::Dark;
  std::int64_t font_delta = 0;
  std::int64_t prose_px = 0;
  std::int64_t mono_px = 0;
  std::string mono_family;
  std::string prose_family;
  std::string sans_family;
  std::string sys_tag;
  std::vector<FontEntry> fonts;
  std::vector<PaletteEntry> palette;
  MOX_PANEL_IPC_FIELDS(s.theme, s.font_delta, s.prose_px, s.mono_px, s.mono_family, s.prose_family,
                       s.sans_family, s.sys_tag, s.fonts, s.palette)
  friend bool operator==(const Appearance&, const Appearance&) = default;
};

struct PanelStats {
  std::int64_t panel_id = 0;
  std::string title;
  std::string badge;
  std::string host;  // "local" for the local machine
  std::string endpoint;
  bool is_remote = false;
  std::int64_t body_bytes = 0;  // tag text plus body text
  std::int64_t outputs_count = 0;
  std::int64_t canvas_count = 0;
  std::int64_t output_bytes = 0;  // an estimate
  bool shm_active = false;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.title, s.badge, s.host, s.endpoint, s.is_remote, s.body_bytes,
                       s.outputs_count, s.canvas_count, s.output_bytes, s.shm_active)
  friend bool operator==(const PanelStats&, const PanelStats&) = default;
};

namespace msg {

struct Ok {
  MOX_PANEL_IPC_FIELDS()
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Error {
  std::string message;
  MOX_PANEL_IPC_FIELDS(s.message)
  friend bool operator==(const Error&, const Error&) = default;
};
struct Opened {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct Panel {
  PanelSnapshot panel;
  MOX_PANEL_IPC_FIELDS(s.panel)
  friend bool operator==(const Panel&, const Panel&) = default;
};
struct Panels {
  std::vector<PanelSnapshot> panels;
  MOX_PANEL_IPC_FIELDS(s.panels)
  friend bool operator==(const Panels&, const Panels&) = default;
};
struct Shm_attached {
  std::int64_t panel_id;
  std::string shm_name;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.shm_name)
  friend bool operator==(const Shm_attached&, const Shm_attached&) = default;
};
struct Desktop_state {
  DesktopState state;
  MOX_PANEL_IPC_FIELDS(s.state)
  friend bool operator==(const Desktop_state&, const Desktop_state&) = default;
};
struct Appearance {
  Panel_ipc::Appearance appearance;
  MOX_PANEL_IPC_FIELDS(s.appearance)
  friend bool operator==(const Appearance&, const Appearance&) = default;
};
struct Audio_result {
  std::int64_t result;
  MOX_PANEL_IPC_FIELDS(s.result)
  friend bool operator==(const Audio_result&, const Audio_result&) = default;
};
struct Clipboard {
  std::string mime;
  std::string data;
  MOX_PANEL_IPC_FIELDS(s.mime, s.data)
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct Panel_stats {
  std::vector<PanelStats> stats;
  MOX_PANEL_IPC_FIELDS(s.stats)
  friend bool operator==(const Panel_stats&, const Panel_stats&) = default;
};
// A command word the desktop does not handle itself was executed.
struct Exec_event {
  std::optional<std::int64_t> panel_id;
  std::string cmd;
  std::string arg;
  std::string sel_text;
  std::int64_t sel_lo;
  std::int64_t sel_hi;
  WordOrigin origin = WordOrigin::User;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.cmd, s.arg, s.sel_text, s.sel_lo, s.sel_hi, s.origin)
  friend bool operator==(const Exec_event&, const Exec_event&) = default;
};
struct Plumb_event {
  std::optional<std::int64_t> panel_id;
  std::string token;
  bool from_tag;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.token, s.from_tag)
  friend bool operator==(const Plumb_event&, const Plumb_event&) = default;
};
// The id is taken as read, even when not positive.
struct Closed_event {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Closed_event&, const Closed_event&) = default;
};

}  // namespace msg

using PanelIpcMessage =
    std::variant<msg::Ok, msg::Error, msg::Opened, msg::Panel, msg::Panels, msg::Shm_attached,
                 msg::Desktop_state, msg::Appearance, msg::Audio_result, msg::Clipboard, msg::Panel_stats,
                 msg::Exec_event, msg::Plumb_event, msg::Closed_event>;

inline constexpr std::uint8_t first_reply_tag = 0x80;
inline constexpr std::uint8_t first_event_tag = 0x90;

std::uint8_t message_tag(const PanelIpcMessage& m);
std::string encode_msg(const PanelIpcMessage& m);
// The bytes of encode_msg(msg::Panel{s}) for a snapshot whose texts are views of where they lie,
// so that a body of many megabytes is copied once, into the reply.
std::string encode_panel_reply(const PanelSnapshotView& s);
// None for an empty payload, an unassigned tag, or a field or list cut short; trailing bytes
// are ignored.
std::optional<PanelIpcMessage> decode_msg(std::string_view payload);
bool is_event(const PanelIpcMessage& m);
std::optional<Mox_proto::Read<LayoutSlot>> rd_layout_slot(std::string_view b, std::size_t off);

// The desktop's Error text for a reply whose encoding would not fit in one frame; the client
// stays connected and can tell this answer from the others.
std::string reply_too_large(std::size_t encoded_bytes);
bool is_reply_too_large(const msg::Error& e);

}  // namespace Panel_ipc
