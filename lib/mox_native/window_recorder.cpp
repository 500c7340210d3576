/*
 * Fills the table of window functions with closures over one Recording_window, so that painters
 * run unchanged while a test looks on. Drawing functions append a record to calls in the order
 * they arrive; queries answer from public fields, read at the moment of the call, so a test may
 * change them between calls. Input goes through the events queue, which poll_event drains from the
 * front and inject_text_input fills at the back. Text measuring is passed on to the library's own
 * functions.
 */
#include "mox_native/window_recorder.hpp"

#include "mox_native/mox_desktop_win.hpp"

namespace Mox_native {

namespace {

// A handle that holds no window but counts as given: the recorder's functions ignore it.
WindowHandle stand_in_handle() { return WindowHandle(nullptr); }

}  // namespace

// Records go into the variant through its in-place constructor: built from a temporary by
// conversion, GCC's optimiser reports members of the other alternatives as maybe uninitialised.
Recording_window::Recording_window(int w, int h) : width(w), height(h), handle_(stand_in_handle()) {
  // The closures below capture this, so the object must stay at one address while its ops are in
  // use; the deleted copy operations, which also rule out moving, ensure that.
  Window_ops& o = ops_;
  o.open_window = [this](std::string_view, int, int, bool) -> std::expected<WindowHandle, Open_error> {
    // A refused opening returns before closed is touched, so the flag keeps its earlier value. The
    // requested title and size are ignored: window_size goes on answering from the fields.
    if (open_fails) return std::unexpected(Open_error{});
    closed = false;
    return handle_;
  };
  o.close_window = [this](Handle) { closed = true; };
  o.window_size = [this](Handle) { return std::pair{width, height}; };
  o.poll_event = [this](Handle) -> std::optional<WindowEvent> {
    if (events.empty()) return std::nullopt;
    WindowEvent e = std::move(events.front());
    events.pop_front();
    return e;
  };
  o.text_input_active = [this](Handle) { return text_active; };
  o.inject_text_input = [this](Handle, std::string_view t) {
    // Text ends at the first NUL, as it would in a C string; without one, find gives npos and
    // substr takes everything. "ab\0cd" becomes "ab", and text that starts with a NUL queues no
    // event.
    std::string text(t.substr(0, t.find('\0')));
    if (text.empty()) return;
    // The log takes a copy first, because the next line moves the string into the event.
    injected_text.push_back(text);
    events.push_back(Text_input{std::move(text)});
  };
  o.set_clipboard_text = [this](Handle, std::string_view t) { clipboard_text = t.substr(0, t.find('\0')); };
  o.get_clipboard_text = [this](Handle) { return clipboard_text; };
  // Unlike clipboard text, the bytes are kept whole, NULs included.
  o.set_clipboard_data = [this](Handle, std::string_view mime, std::string_view bytes) {
    clipboard_data = {std::string(mime), std::string(bytes)};
  };
  o.get_clipboard_data = [this](Handle) { return clipboard_data; };
  o.load_font_file = [this](Handle, FontSlot slot, std::string_view path) {
    // The attempt is logged even when the load is set to fail.
    loaded_fonts.emplace_back(slot, std::string(path));
    return font_load_succeeds;
  };
  o.mono_cell_width = [](Handle, int size) { return mox_win_mono_cell_width(size); };
  o.measure_text = [](const WindowHandle*, FontSlot slot, std::optional<int> size, std::optional<int> tracking,
                      std::optional<int> max_bytes, std::string_view text) {
    return measure_text(nullptr, slot, size, tracking, max_bytes, text);
  };
  o.clear = [this](Handle, int32_t rgb) { calls.emplace_back(std::in_place_type<Rec_clear>, Rec_clear{rgb}); };
  o.set_clip = [this](Handle, int x, int y, int w, int h) { calls.emplace_back(std::in_place_type<Rec_clip>, Rec_clip{x, y, w, h}); };
  o.fill_round_rect = [this](Handle, int x, int y, int w, int h, int radius, Colour fill, Colour border) {
    calls.emplace_back(std::in_place_type<Rec_rect>, Rec_rect{x, y, w, h, radius, fill, border});
  };
  o.draw_text_styled = [this](Handle, FontSlot slot, std::optional<int> size, int x, int y,
                              std::optional<int> tracking, Colour colour, std::string_view text) {
    std::string t(text.substr(0, text.find('\0')));
    // The record holds the resolved size and tracking, so a call that leaves them out compares
    // equal to one that passes the defaults.
    int sz = size.value_or(default_size_of_font(slot)), tr = tracking.value_or(0);
    // Measured after the cut at the NUL, and before t is moved into the record.
    int adv = measure_text(nullptr, slot, sz, tr, std::nullopt, t);
    calls.emplace_back(std::in_place_type<Rec_text>, Rec_text{slot, sz, x, y, tr, colour, std::move(t), adv});
    return adv;
  };
  o.draw_line = [this](Handle, int x0, int y0, int x1, int y1, Colour c) {
    // Recorded with width 1, so it equals a draw_line_ex call of that width.
    calls.emplace_back(std::in_place_type<Rec_line>, Rec_line{x0, y0, x1, y1, 1.0f, c});
  };
  o.draw_line_ex = [this](Handle, int x0, int y0, int x1, int y1, float width, Colour c) {
    calls.emplace_back(std::in_place_type<Rec_line>, Rec_line{x0, y0, x1, y1, width, c});
  };
  o.blit_rgba = [this](Handle, int dx, int dy, int dw, int dh, int sw, int sh, std::string_view rgba) {
    // The view belongs to the caller, so the record takes its own copy of the pixels.
    calls.emplace_back(std::in_place_type<Rec_blit>, Rec_blit{dx, dy, dw, dh, sw, sh, std::string(rgba)});
  };
  o.draw_wgpu_scene = [this](Handle, int x, int y, int w, int h, std::string_view scene) {
    calls.emplace_back(std::in_place_type<Rec_scene>, Rec_scene{x, y, w, h, std::string(scene)});
    // A scene with a report is still logged, but does not count as drawn.
    if (scene_report.empty()) ++draw_gen;
    return scene_report;
  };
  o.present = [this](Handle) { calls.emplace_back(std::in_place_type<Rec_present>, Rec_present{}); };
  o.rgba_upload_count = [this](Handle) { return rgba_uploads; };
  o.wgpu3d_draw_gen = [this](Handle) { return draw_gen; };
  o.wgpu3d_evict_gen = [this](Handle) { return evict_gen; };
  o.audio_ctl = [this](Handle, int op, int slot, int rate, int channels, bool clear_first, std::string_view pcm) {
    calls.emplace_back(std::in_place_type<Rec_audio>, Rec_audio{op, slot, rate, channels, clear_first, std::string(pcm)});
    return audio_result;
  };
  o.gpu_status = [this](Handle) { return gpu_status; };
  o.frame_pending = [this](Handle) { return frame_pending; };
}

}  // namespace Mox_native
