/*
 * Builds the lists of name and value pairs that drive the codec tests as tables. The name becomes
 * part of a golden file's name and labels a failure, while the value is encoded, compared with
 * that file and decoded back. small_canvas and snapshot are parts that the request and message
 * lists embed. Each call builds its result afresh and shares no state, so a caller may append to
 * its copy, as the request test does with layout_requests. Changing a value here changes bytes, so
 * its fixture must be written again.
 */
#pragma once
// One value of every panel IPC request kind, message kind and canvas primitive, shared by the
// codec tests and the golden fixtures. Fields are chosen so that a swapped, missing or mis-sized
// field changes the bytes: distinct numbers, negative ints, bytes ≥ 0x80 in strings.

#include <string>
#include <utility>
#include <vector>

#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"

namespace samples {

using namespace Panel_ipc;
using namespace mox_workspace;
namespace cv = mox_workspace::canvas;

// Names must be unique: nothing checks for duplicates, and two cases of one name would write the
// same fixture, the later over the earlier.
template <class T>
using Named = std::vector<std::pair<std::string, T>>;

// Colour is a signed 32-bit number, so a literal such as 0xff0000ff doesn't fit it and would be
// refused as narrowing inside braces. The cast keeps the bit pattern, here as -16776961.
inline Colour rgba(std::uint32_t v) { return static_cast<Colour>(v); }

// Strings that hold a zero byte are built with an explicit length. From a plain literal the Pixels
// data would stop before its fifth byte, leaving 4 of the 8 bytes that a 2 by 1 source needs at
// four bytes a pixel.
inline Named<CanvasPrim> prims() {
  return {
      {"rect", cv::Rect{-5, 2, 300, 40, 6, rgba(0xff0000ff), rgba(0x112233cc)}},
      {"line", cv::Line{0, -1, 100, 50, 1.25, rgba(0x80ffffff)}},
      {"text", cv::Text{10, 20, CanvasTextStyle::Serif_bold, 14, rgba(0xeeeeeeff), "h\xc3\xa9llo\nworld"}},
      {"pixels", cv::Pixels{1, 2, 8, 4, 2, 1, std::string("\x01\x02\x03\xff\x00\x80\x7f\x10", 8)}},
      {"wgpu", cv::Wgpu{0, 0, 320, 200, std::string("MGPU\x00\x01", 6)}},
      {"hitbox", cv::Hitbox{4, 5, 60, 20, HitboxKind::Plumb, "open file.txt"}},
      {"ui_fx", cv::Ui_fx{"dd-item", "menu 1", 1, 2, 3, 4, 5, -6, rgba(0x101010ff), rgba(0x202020ff),
                          rgba(0x303030ff), rgba(0xf0f0f0ff), rgba(0x78a9ffff), "Pick\none"}},
  };
}

// Unlike the standalone MCV1 fixtures, which pass std::nullopt, this canvas has a background
// colour, and it holds two primitives in a row.
inline Canvas small_canvas() {
  return cv::create(7, 320, 200, rgba(0x161616ff),
                    {cv::Rect{0, 0, 10, 10, 0, rgba(0xff0000ff), 0}, cv::Text{1, 2, CanvasTextStyle::Mono, 12,
                                                                               rgba(0xffffffff), "hi"}});
}

// Only the id varies, so the two snapshots in a Panels message differ in nothing else. The lone
// 0xff in the body isn't valid UTF-8, so the codec has to carry the body as raw bytes.
inline PanelSnapshot snapshot(std::int64_t id) {
  return {id, "notes.md", "NOTEBOOK", PanelAccent::Orange, PanelMode::Mono, "notes.md Put Get", "body\xff",
          true, 3, 1, 4};
}

// The number in a name is the tag in decimal, so req_25 has tag 0x19; the message names use hex.
inline Named<PanelIpcRequest> requests() {
  using namespace req;
  namespace lo = layout_op;
  // Some values guard an edge: the empty middle line of Upsert_cell_output must be kept,
  // Select_span must bring back 9 before 3 unsorted, and AppearanceUpdate holds both an absent
  // string and an empty one. Trigger_exec leaves its origin at the default; the form with
  // WordOrigin::Program is checked on its own.
  return {
      {"req_01_subscribe", Subscribe{"mox-janet", true}},
      {"req_02_open_panel", Open_panel{PanelPlace::Stack, mox_workspace::Layout::Custom{333.5}, "FILE", PanelAccent::Cyan,
                                       PanelMode::Mono, "/tmp/a.txt Put", "line1\nline2", true}},
      {"req_03_get_panel", Get_panel{42}},
      {"req_04_list_panels", List_panels{}},
      {"req_05_focus_panel", Focus_panel{5}},
      {"req_06_close_panel", Close_panel{6}},
      {"req_07_set_meta", Set_meta{7, "AGENT", PanelAccent::Green, PanelMode::Dir}},
      {"req_08_set_tag", Set_tag{8, "+Errors Del"}},
      {"req_09_set_body", Set_body{9, "new body", true, -1}},
      {"req_10_replace_span", Replace_span{10, 2, 5, "xyz"}},
      {"req_11_set_busy", Set_busy{11, true}},
      {"req_12_set_dirty", Set_dirty{12, false}},
      {"req_13_upsert_cell_output",
       Upsert_cell_output{13, 2, CellOutput{1, 17, {"out 1", "", "out 3"}, {small_canvas()}}}},
      {"req_14_put_canvas", Put_canvas{14, 3, small_canvas()}},
      {"req_15_clear_outputs", Clear_outputs{15}},
      {"req_16_attach_shm", Attach_shm{16}},
      {"req_17_set_status", Set_status{"saved 3 files"}},
      {"req_18_trigger_exec", Trigger_exec{18, "Run"}},
      {"req_19_get_desktop_state", Get_desktop_state{}},
      {"req_20_restore_desktop", Restore_desktop{false, Theme::Light, -2, "Newcol Exit", 1234.5}},
      {"req_21_select_span", Select_span{21, 9, 3}},
      {"req_22_append_body", Append_body{22, "more\n", true}},
      {"req_23_set_busy_note", Set_busy_note{23, "building"}},
      {"req_24_layout_panel_drop", Layout_panel{lo::Drop{24, 25, DropZone::Below}}},
      {"req_25_set_appearance",
       Set_appearance{AppearanceUpdate{Theme::Light, -3, "Iosevka", std::nullopt, "Inter", "", true,
                                       {{"bg", rgba(0x0a0b0cff)}, {"accent", rgba(0xff8800ff)}}}}},
      {"req_26_get_appearance", Get_appearance{}},
      {"req_27_plumb", Plumb{std::nullopt, "file.c:12", true}},
      {"req_28_audio_ctl", Audio_ctl{AudioOp::Push, 3, 48000, 2, true, std::string("\x00\x80\xff\x7f", 4)}},
      {"req_29_get_clipboard", Get_clipboard{}},
      {"req_30_set_clipboard", Set_clipboard{"text/plain", "copied"}},
      {"req_31_mark_panel_host", Mark_panel_host{31, "build-box", "/srv/work", true}},
      {"req_32_get_panel_stats", Get_panel_stats{}},
      {"req_33_mark_saved", Mark_saved{33, "af1349b9f5f9a1a6"}},
  };
}

// Every layout operation, each inside a Layout_panel request.
inline Named<PanelIpcRequest> layout_requests() {
  using req::Layout_panel;
  namespace lo = layout_op;
  // The number after layout_ is the operation's index in the variant. Set_width holds a width
  // without a payload here; the Custom width, with its number, is covered by Open_panel.
  return {
      {"req_24_layout_00_move_dir", Layout_panel{lo::Move_dir{1, Direction::Down}}},
      {"req_24_layout_01_drop", Layout_panel{lo::Drop{2, 3, DropZone::Swap}}},
      {"req_24_layout_02_set_width", Layout_panel{lo::Set_width{4, mox_workspace::Layout::TwoThirds{}}}},
      {"req_24_layout_03_cycle_width", Layout_panel{lo::Cycle_width{5}}},
      {"req_24_layout_04_resize_split", Layout_panel{lo::Resize_split{6, -12.5}}},
      {"req_24_layout_05_consume", Layout_panel{lo::Consume{7}}},
      {"req_24_layout_06_expel", Layout_panel{lo::Expel{8}}},
      {"req_24_layout_07_pan", Layout_panel{lo::Pan{-40.0}}},
      {"req_24_layout_08_set_camera", Layout_panel{lo::Set_camera{800.25}}},
      {"req_24_layout_09_toggle_overview", Layout_panel{lo::Toggle_overview{}}},
  };
}

inline Named<PanelIpcMessage> messages() {
  using namespace msg;
  // The two panels of Desktop_state hold opposite pairs of flags, false then true and true then
  // false, so swapping the two fields shows in the bytes. The carriage return and newline in
  // Clipboard must come through unchanged.
  return {
      {"msg_80_ok", Ok{}},
      {"msg_81_error", Error{"unknown panel 9"}},
      {"msg_82_opened", Opened{12}},
      {"msg_83_panel", Panel{snapshot(3)}},
      {"msg_84_panels", Panels{{snapshot(1), snapshot(2)}}},
      {"msg_85_shm_attached", Shm_attached{5, "/mox-shm-5"}},
      {"msg_86_desktop_state",
       Desktop_state{{Theme::Light, 2, "Newcol Exit", 150.5,
                      {{1, 0, 0, 640.0, 400.0, false, true}, {2, 1, 0, 320.0, 800.0, true, false}}}}},
      {"msg_87_appearance",
       msg::Appearance{{Theme::Dark, -1, 16, 14, "Iosevka", "Charter", "Inter", "Newcol",
                        {{"iosevka", "Iosevka", "mono", true}, {"user-1", "My Font", "prose", false}},
                        {{"bg", rgba(0x090909ff)}, {"fg", rgba(0xe0e0e0ff)}}}}},
      {"msg_88_audio_result", Audio_result{4096}},
      {"msg_89_clipboard", Clipboard{"image/png", std::string("\x89PNG\r\n", 6)}},
      {"msg_8a_panel_stats",
       Panel_stats{{{1, "notes.md", "NOTEBOOK", "local", "", false, 120, 2, 1, 4000, false},
                    {2, "game", "GAME", "box", "quic://box:4433", true, 0, 0, 0, 0, true}}}},
      {"msg_90_exec_event", Exec_event{3, "Put", "", "sel", 4, 7}},
      {"msg_91_plumb_event", Plumb_event{std::nullopt, "http://example.org", false}},
      {"msg_92_closed_event", Closed_event{9}},
  };
}

}  // namespace samples
