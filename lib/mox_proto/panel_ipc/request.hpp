#pragma once
// Panel IPC requests: what a client sends the desktop on its UI socket. One request is the whole
// payload of one frame: a tag byte (1 to 33, the variant's position + 1), then its fields back to
// back. Replies are matched to requests only by order on the connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "mox_proto/panel_ipc/enums.hpp"
#include "mox_workspace/canvas.hpp"

namespace Panel_ipc {

// One output block of a notebook-style panel.
struct CellOutput {
  std::int64_t status = 0;  // 0 success, 1 failure
  std::int64_t exec_count = 0;
  std::vector<std::string> lines;  // without line terminators
  std::vector<mox_workspace::Canvas> canvases;
  MOX_PANEL_IPC_FIELDS(s.status, s.exec_count, s.lines, s.canvases)
  friend bool operator==(const CellOutput&, const CellOutput&) = default;
};

// A layout change; the code byte is the variant's position (0 to 9).
namespace layout_op {
struct Move_dir {
  std::int64_t panel_id;
  Direction dir;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.dir)
  friend bool operator==(const Move_dir&, const Move_dir&) = default;
};
struct Drop {
  std::int64_t panel_id;
  std::int64_t target;
  DropZone zone;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.target, s.zone)
  friend bool operator==(const Drop&, const Drop&) = default;
};
struct Set_width {
  std::int64_t panel_id;
  TrackWidth width;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.width)
  friend bool operator==(const Set_width&, const Set_width&) = default;
};
struct Cycle_width {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Cycle_width&, const Cycle_width&) = default;
};
struct Resize_split {
  std::int64_t panel_id;
  double delta;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.delta)
  friend bool operator==(const Resize_split&, const Resize_split&) = default;
};
struct Consume {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Consume&, const Consume&) = default;
};
struct Expel {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Expel&, const Expel&) = default;
};
struct Pan {
  double dx;
  MOX_PANEL_IPC_FIELDS(s.dx)
  friend bool operator==(const Pan&, const Pan&) = default;
};
struct Set_camera {
  double x;
  MOX_PANEL_IPC_FIELDS(s.x)
  friend bool operator==(const Set_camera&, const Set_camera&) = default;
};
struct Toggle_overview {
  MOX_PANEL_IPC_FIELDS()
  friend bool operator==(const Toggle_overview&, const Toggle_overview&) = default;
};
}  // namespace layout_op

using LayoutOp = std::variant<layout_op::Move_dir, layout_op::Drop, layout_op::Set_width,
                              layout_op::Cycle_width, layout_op::Resize_split, layout_op::Consume,
                              layout_op::Expel, layout_op::Pan, layout_op::Set_camera,
                              layout_op::Toggle_overview>;

struct PaletteEntry {
  std::string key;     // a palette token name
  std::int32_t colour;  // 0xRRGGBBAA
  MOX_PANEL_IPC_FIELDS(s.key, s.colour)
  friend bool operator==(const PaletteEntry&, const PaletteEntry&) = default;
};

// A partial change of the desktop's look; absent means unchanged. The families cannot be set to
// the empty string (empty means absent on the wire), while sys_tag carries a presence flag and
// can be.
struct AppearanceUpdate {
  std::optional<Theme> theme;
  std::optional<std::int64_t> font_delta;
  std::optional<std::string> mono_family;
  std::optional<std::string> prose_family;
  std::optional<std::string> sans_family;
  std::optional<std::string> sys_tag;
  bool reset_colors = false;  // drop every palette override before colors apply
  std::vector<PaletteEntry> colors;
  friend bool operator==(const AppearanceUpdate&, const AppearanceUpdate&) = default;
};

namespace req {

struct Subscribe {
  std::string name;  // the client's self-chosen name; unused by the desktop
  bool subscribe;
  MOX_PANEL_IPC_FIELDS(s.name, s.subscribe)
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
struct Open_panel {
  PanelPlace place;
  TrackWidth width;
  std::string badge;
  PanelAccent accent;
  PanelMode mode;
  std::string tag;
  std::string body;
  bool caret_at_end;
  MOX_PANEL_IPC_FIELDS(s.place, s.width, s.badge, s.accent, s.mode, s.tag, s.body, s.caret_at_end)
  friend bool operator==(const Open_panel&, const Open_panel&) = default;
};
struct Get_panel {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Get_panel&, const Get_panel&) = default;
};
struct List_panels {
  MOX_PANEL_IPC_FIELDS()
  friend bool operator==(const List_panels&, const List_panels&) = default;
};
struct Focus_panel {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Focus_panel&, const Focus_panel&) = default;
};
struct Close_panel {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Close_panel&, const Close_panel&) = default;
};
struct Set_meta {
  std::int64_t panel_id;
  std::string badge;
  PanelAccent accent;
  PanelMode mode;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.badge, s.accent, s.mode)
  friend bool operator==(const Set_meta&, const Set_meta&) = default;
};
struct Set_tag {
  std::int64_t panel_id;
  std::string tag;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.tag)
  friend bool operator==(const Set_tag&, const Set_tag&) = default;
};
struct Set_body {
  std::int64_t panel_id;
  std::string body;
  bool dirty;
  std::int64_t cursor;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.body, s.dirty, s.cursor)
  friend bool operator==(const Set_body&, const Set_body&) = default;
};
struct Replace_span {
  std::int64_t panel_id;
  std::int64_t lo;
  std::int64_t hi;
  std::string text;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.lo, s.hi, s.text)
  friend bool operator==(const Replace_span&, const Replace_span&) = default;
};
struct Set_busy {
  std::int64_t panel_id;
  bool busy;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.busy)
  friend bool operator==(const Set_busy&, const Set_busy&) = default;
};
struct Set_dirty {
  std::int64_t panel_id;
  bool dirty;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.dirty)
  friend bool operator==(const Set_dirty&, const Set_dirty&) = default;
};
struct Upsert_cell_output {
  std::int64_t panel_id;
  std::int64_t key;
  CellOutput output;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.key, s.output)
  friend bool operator==(const Upsert_cell_output&, const Upsert_cell_output&) = default;
};
struct Put_canvas {
  std::int64_t panel_id;
  std::int64_t anchor;  // the output key whose canvas this sets
  mox_workspace::Canvas canvas;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.anchor, s.canvas)
  friend bool operator==(const Put_canvas&, const Put_canvas&) = default;
};
struct Clear_outputs {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Clear_outputs&, const Clear_outputs&) = default;
};
struct Attach_shm {
  std::int64_t panel_id;
  MOX_PANEL_IPC_FIELDS(s.panel_id)
  friend bool operator==(const Attach_shm&, const Attach_shm&) = default;
};
struct Set_status {
  std::string text;
  MOX_PANEL_IPC_FIELDS(s.text)
  friend bool operator==(const Set_status&, const Set_status&) = default;
};
// The programs' own interface (the Janet natives, a node's bridged programs) sends Program; the
// person's own command line (`mox panel exec`) sends none, which reads User.
struct Trigger_exec {
  std::optional<std::int64_t> panel_id;
  std::string cmd;
  WordOrigin origin = WordOrigin::User;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.cmd, s.origin)
  friend bool operator==(const Trigger_exec&, const Trigger_exec&) = default;
};
struct Get_desktop_state {
  MOX_PANEL_IPC_FIELDS()
  friend bool operator==(const Get_desktop_state&, const Get_desktop_state&) = default;
};
struct Restore_desktop {
  bool reset_layout;
  Theme theme;
  std::int64_t font_delta;
  std::string sys_tag;
  double camera_x;
  MOX_PANEL_IPC_FIELDS(s.reset_layout, s.theme, s.font_delta, s.sys_tag, s.camera_x)
  friend bool operator==(const Restore_desktop&, const Restore_desktop&) = default;
};
struct Select_span {
  std::int64_t panel_id;
  std::int64_t anchor;
  std::int64_t caret;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.anchor, s.caret)
  friend bool operator==(const Select_span&, const Select_span&) = default;
};
struct Append_body {
  std::int64_t panel_id;
  std::string text;
  bool dirty;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.text, s.dirty)
  friend bool operator==(const Append_body&, const Append_body&) = default;
};
struct Set_busy_note {
  std::int64_t panel_id;
  std::string note;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.note)
  friend bool operator==(const Set_busy_note&, const Set_busy_note&) = default;
};
struct Layout_panel {
  LayoutOp op;
  friend bool operator==(const Layout_panel&, const Layout_panel&) = default;
};
struct Set_appearance {
  AppearanceUpdate update;
  friend bool operator==(const Set_appearance&, const Set_appearance&) = default;
};
struct Get_appearance {
  MOX_PANEL_IPC_FIELDS()
  friend bool operator==(const Get_appearance&, const Get_appearance&) = default;
};
struct Plumb {
  std::optional<std::int64_t> panel_id;
  std::string token;
  bool from_tag;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.token, s.from_tag)
  friend bool operator==(const Plumb&, const Plumb&) = default;
};
struct Audio_ctl {
  AudioOp op;
  std::int64_t slot;  // 0 to 7; with Clear a negative slot means every slot
  std::int64_t sample_rate;
  std::uint8_t channels;
  bool clear_first;
  std::string pcm_s16le;  // interleaved signed 16-bit little-endian samples
  MOX_PANEL_IPC_FIELDS(s.op, s.slot, s.sample_rate, s.channels, s.clear_first, s.pcm_s16le)
  friend bool operator==(const Audio_ctl&, const Audio_ctl&) = default;
};
struct Get_clipboard {
  MOX_PANEL_IPC_FIELDS()
  friend bool operator==(const Get_clipboard&, const Get_clipboard&) = default;
};
struct Set_clipboard {
  std::string mime;
  std::string data;
  MOX_PANEL_IPC_FIELDS(s.mime, s.data)
  friend bool operator==(const Set_clipboard&, const Set_clipboard&) = default;
};
struct Mark_panel_host {
  std::int64_t panel_id;
  std::string host;
  std::string dir;
  bool remote;
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.host, s.dir, s.remote)
  friend bool operator==(const Mark_panel_host&, const Mark_panel_host&) = default;
};
struct Get_panel_stats {
  MOX_PANEL_IPC_FIELDS()
  friend bool operator==(const Get_panel_stats&, const Get_panel_stats&) = default;
};
struct Mark_saved {
  std::int64_t panel_id;
  std::string digest;  // body_digest of the text just saved
  MOX_PANEL_IPC_FIELDS(s.panel_id, s.digest)
  friend bool operator==(const Mark_saved&, const Mark_saved&) = default;
};

}  // namespace req

using PanelIpcRequest = std::variant<
    req::Subscribe, req::Open_panel, req::Get_panel, req::List_panels, req::Focus_panel, req::Close_panel,
    req::Set_meta, req::Set_tag, req::Set_body, req::Replace_span, req::Set_busy, req::Set_dirty,
    req::Upsert_cell_output, req::Put_canvas, req::Clear_outputs, req::Attach_shm, req::Set_status,
    req::Trigger_exec, req::Get_desktop_state, req::Restore_desktop, req::Select_span, req::Append_body,
    req::Set_busy_note, req::Layout_panel, req::Set_appearance, req::Get_appearance, req::Plumb,
    req::Audio_ctl, req::Get_clipboard, req::Set_clipboard, req::Mark_panel_host, req::Get_panel_stats,
    req::Mark_saved>;

std::uint8_t request_tag(const PanelIpcRequest& r);
std::string encode_req(const PanelIpcRequest& r);
// None for an empty payload, an unknown tag or a payload that ends inside a field; unknown
// enumeration bytes fall back to their defaults, and trailing bytes are ignored.
std::optional<PanelIpcRequest> decode_req(std::string_view payload);

}  // namespace Panel_ipc
