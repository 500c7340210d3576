/*
 * Bridges the typed window interface to the C-style mox_win_ calls, turning string views,
 * optionals and enums into plain pointers and integers, and raw results into owned strings, pairs
 * and variants. open_window wraps the raw pointer in a WindowHandle whose copies share one State,
 * so closing through one copy is seen by the others. poll_event pulls raw events and runs them
 * through decode until one has a typed form. Text for calls that need a terminator passes through
 * the handle's scratch string, which the next such call overwrites.
 */
#include "mox_native/mox_native.hpp"

#include "mox_native/audio_voices.hpp"
#include "mox_native/gpu_watch.hpp"
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/wgpu3d.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace Mox_native {

namespace {

// The size counts the terminator, so a dropped path comes through with at most 4095 bytes and
// typed text with at most 1023.
constexpr size_t kDropPathBuf = 4096;
constexpr size_t kTextInputBuf = 1024;
constexpr size_t kClipboardTextBuf = 65536;
constexpr size_t kClipboardMimeBuf = 96;
constexpr size_t kSceneReportBuf = 1024;

// decode_special relies on these codes being contiguous and in the same order as the SpecialKey
// enumerators.
constexpr int kSpecialFirst = MOX_KEY_LEFT, kSpecialLast = MOX_KEY_F1;

struct Mods {
  bool ctrl, alt, shift;
};
Mods mods_of(int m) { return {(m & MOX_MOD_CTRL) != 0, (m & MOX_MOD_ALT) != 0, (m & MOX_MOD_SHIFT) != 0}; }

// Taking empties the slot, so a second take of the same slot gives an empty string. The buffer
// starts at full size and is then trimmed to the byte count reported.
std::string take(mox_desktop_win* w, int slot, bool drop) {
  std::string buf(drop ? kDropPathBuf : kTextInputBuf, '\0');
  size_t n = drop ? mox_win_take_drop_path(w, slot, buf.data(), buf.size())
                  : mox_win_take_text_input(w, slot, buf.data(), buf.size());
  buf.resize(n);
  return buf;
}

// The typed form of one raw event, or none when the raw event is skipped.
std::optional<WindowEvent> decode(mox_desktop_win* w, const mox_win_ev_t& e) {
  Mods m = mods_of(e.mods);
  switch (e.kind) {
    case MOX_WIN_EV_QUIT: return Quit{};
    case MOX_WIN_EV_RESIZE: return Resize{e.x, e.y};
    case MOX_WIN_EV_MOUSE_DOWN: return Mouse_down{e.x, e.y, e.code, e.buttons, e.mods};
    case MOX_WIN_EV_MOUSE_UP: return Mouse_up{e.x, e.y, e.code, e.buttons, e.mods};
    case MOX_WIN_EV_MOUSE_MOVE: return Mouse_move{e.x, e.y, e.buttons, e.mods};
    case MOX_WIN_EV_SCROLL: return Scroll{e.x, e.y, e.dx, e.dy, e.mods};
    case MOX_WIN_EV_KEY:
    case MOX_WIN_EV_KEY_UP: {
      bool up = e.kind == MOX_WIN_EV_KEY_UP;
      // Special keys are tested first because their raw events leave ch at 0, which the character
      // test below would reject.
      if (auto key = decode_special(e.code)) {
        if (up) return Key_up_special{*key, m.ctrl, m.alt, m.shift};
        return Key_special{*key, m.ctrl, m.alt, m.shift};
      }
      // Only printable ASCII becomes a character event; other typed text comes through
      // MOX_WIN_EV_TEXT_INPUT as a string.
      if (e.ch < 32 || e.ch > 126) return std::nullopt;
      if (up) return Key_up_char{char(e.ch), m.ctrl, m.alt};
      return Key_char{char(e.ch), m.ctrl, m.alt};
    }
    case MOX_WIN_EV_DROP_FILE: {
      // For drops and text input, code holds a slot number rather than a key or button.
      std::string path = take(w, e.code, true);
      if (path.empty()) return std::nullopt;
      return Drop_file{e.x, e.y, std::move(path)};
    }
    case MOX_WIN_EV_TEXT_INPUT: {
      std::string text = take(w, e.code, false);
      if (text.empty()) return std::nullopt;
      return Text_input{std::move(text)};
    }
    default: return std::nullopt;
  }
}

}  // namespace

// Shared by the copies of a handle. The destructor runs with the last copy and closes the window
// only if close has not already cleared w.
struct WindowHandle::State {
  mox_desktop_win* w = nullptr;
  std::string scratch;
  ~State() {
    if (w) mox_win_close(w);
  }
};

WindowHandle::WindowHandle(mox_desktop_win* w) : state_(std::make_shared<State>()) { state_->w = w; }

mox_desktop_win* WindowHandle::get() const { return state_ ? state_->w : nullptr; }

// Can be const because it changes the shared State, not the handle. Clearing the pointer makes
// every other copy read as closed and keeps ~State from closing a second time.
void WindowHandle::close() const {
  if (!state_ || !state_->w) return;
  mox_win_close(state_->w);
  state_->w = nullptr;
}

// The pointer stays valid only until the next c_text call on any copy of this handle, so one C
// call cannot take two strings from it. A NUL inside the text ends it early for the C side.
const char* WindowHandle::c_text(std::string_view text) const {
  if (!state_) return "";
  state_->scratch.assign(text);
  return state_->scratch.c_str();
}

int font_code(FontSlot slot) { return int(slot); }

int default_size_of_font(FontSlot slot) {
  switch (slot) {
    case FontSlot::SERIF:
    case FontSlot::SERIF_ITALIC: return 15;
    case FontSlot::SERIF_BOLD:
    case FontSlot::SERIF_BOLD_ITALIC: return 18;
    case FontSlot::CUSTOM_0:
    case FontSlot::CUSTOM_1:
    case FontSlot::CUSTOM_2:
    case FontSlot::CUSTOM_3: return 15;
    default: return 13;
  }
}

// Maps by offset: 1001 gives 0, Left, and 1003 gives 2, Up. A new key needs both its code and its
// enumerator at the same position.
std::optional<SpecialKey> decode_special(int code) {
  if (code < kSpecialFirst || code > kSpecialLast) return std::nullopt;
  return SpecialKey(code - kSpecialFirst);
}

std::expected<WindowHandle, Open_error> open_window(std::string_view title, int width, int height, bool headless) {
  // Cuts the title at its first NUL; without one, find gives npos and the whole title is kept.
  std::string t(title.substr(0, title.find('\0')));
  mox_desktop_win* w = mox_win_open(t.c_str(), width, height, headless ? 1 : 0);
  // A null window covers failed allocation, SDL start-up, window creation and GPU opening alike.
  if (!w) return std::unexpected(Open_error{});
  return WindowHandle(w);
}

void close_window(Handle h) { h.close(); }

std::pair<int, int> window_size(Handle h) {
  int w = 0, hh = 0;
  mox_win_dimensions(h.get(), &w, &hh);
  return {w, hh};
}

std::optional<WindowEvent> poll_event(Handle h) {
  mox_desktop_win* w = h.get();
  if (!w) return std::nullopt;
  mox_win_ev_t e{};
  // Skipped raw events do not end the poll, so an empty result means the queue ran dry, not that
  // one event had no typed form.
  while (mox_win_poll_event(w, &e)) {
    if (auto ev = decode(w, e)) return ev;
  }
  return std::nullopt;
}

bool text_input_active(Handle h) { return mox_win_text_input_active(h.get()) != 0; }

void inject_text_input(Handle h, std::string_view text) {
  if (h.get()) mox_win_inject_text_input(h.get(), h.c_text(text));
}

void set_clipboard_text(Handle h, std::string_view text) {
  if (h.get()) mox_win_set_clipboard(h.get(), h.c_text(text));
}

std::string get_clipboard_text(Handle h) {
  if (!h.get()) return {};
  std::string buf(kClipboardTextBuf, '\0');
  buf.resize(mox_win_get_clipboard(h.get(), buf.data(), buf.size()));
  return buf;
}

void set_clipboard_data(Handle h, std::string_view mime, std::string_view bytes) {
  // Only the type goes through the scratch string; the bytes travel with their length and may
  // contain NULs.
  if (h.get()) mox_win_set_clipboard_data(h.get(), h.c_text(mime), bytes.data(), bytes.size());
}

std::pair<std::string, std::string> get_clipboard_data(Handle h) {
  if (!h.get()) return {};
  char mime[kClipboardMimeBuf] = {};
  size_t n = 0;
  void* p = mox_win_get_clipboard_data(h.get(), mime, sizeof mime, &n);
  if (!p) return {};
  std::pair<std::string, std::string> out{mime, std::string(static_cast<const char*>(p), n)};
  // The block comes from malloc and belongs to this function, so it is freed once its bytes are
  // copied.
  std::free(p);
  return out;
}

bool load_font_file(Handle h, FontSlot slot, std::string_view path) {
  if (!h.get()) return false;
  return mox_win_load_font_file(h.get(), font_code(slot), h.c_text(path)) == 0;
}

int mono_cell_width(Handle h, int size) { return h.get() ? mox_win_mono_cell_width(size) : 0; }

int measure_text(const WindowHandle* h, FontSlot slot, std::optional<int> size, std::optional<int> tracking,
                 std::optional<int> max_bytes, std::string_view text) {
  mox_desktop_win* w = h ? h->get() : nullptr;
  // A null h asks for measuring without a window, while a handle that is present but closed gives
  // 0.
  if (h && !w) return 0;
  size_t n = text.size();
  // For a 10-byte text, a limit of 4 measures 4 bytes, and a limit of -1 or 50 measures all 10.
  if (max_bytes && *max_bytes >= 0) n = std::min(n, size_t(*max_bytes));
  if (n == 0) return 0;
  // The walk stops at the limit or at a NUL, so the view needs no terminator.
  return mox_win_measure_text_sized(w, font_code(slot), size.value_or(default_size_of_font(slot)),
                                    tracking.value_or(0), text.data(), n);
}

void clear(Handle h, int32_t rgb) {
  mox_desktop_win* w = h.get();
  if (!w) return;
  mox_win_gpu_check(w);
  mox_win_clear(w, uint32_t(rgb));
}

void set_clip(Handle h, int x, int y, int w, int hgt) { mox_win_set_clip(h.get(), x, y, w, hgt); }

void fill_round_rect(Handle h, int x, int y, int w, int hgt, int radius, Colour fill, Colour border) {
  // The cast to unsigned keeps the bit pattern: a colour such as 0xFF0000FF is negative as a
  // Colour but reaches the call unchanged.
  mox_win_fill_round_rect(h.get(), x, y, w, hgt, radius, uint32_t(fill), uint32_t(border));
}

int draw_text_styled(Handle h, FontSlot slot, std::optional<int> size, int x, int y, std::optional<int> tracking,
                     Colour colour, std::string_view text) {
  if (!h.get()) return 0;
  return mox_win_draw_text_sized(h.get(), font_code(slot), size.value_or(default_size_of_font(slot)), x, y,
                                 tracking.value_or(0), uint32_t(colour), h.c_text(text));
}

void draw_line(Handle h, int x0, int y0, int x1, int y1, Colour colour) {
  mox_win_draw_line(h.get(), x0, y0, x1, y1, uint32_t(colour));
}

void draw_line_ex(Handle h, int x0, int y0, int x1, int y1, float width, Colour colour) {
  mox_win_draw_line_ex(h.get(), x0, y0, x1, y1, width, uint32_t(colour));
}

void blit_rgba(Handle h, int dx, int dy, int dw, int dh, int sw, int sh, std::string_view rgba) {
  // The byte count lets the blit refuse a short buffer: a 2 x 2 source needs 16 bytes.
  mox_win_blit_rgba(h.get(), dx, dy, dw, dh, sw, sh, reinterpret_cast<const uint8_t*>(rgba.data()), rgba.size());
}

std::string draw_wgpu_scene(Handle h, int x, int y, int w, int hgt, std::string_view scene) {
  mox_desktop_win* win = h.get();
  if (!win) return {};
  mox_win_draw_wgpu_scene(win, x, y, w, hgt, reinterpret_cast<const uint8_t*>(scene.data()), scene.size());
  std::string report(kSceneReportBuf, '\0');
  size_t n = mox_win_wgpu3d_last_report(win, report.data(), report.size());
  // Caps the reported count at 1023, so the string never grows past what the buffer could hold.
  report.resize(std::min(n, report.size() - 1));
  return report;
}

void present(Handle h) { mox_win_present(h.get()); }

// Counts texture uploads, not blits: drawing an image that is already in the atlas cache adds
// nothing.
int rgba_upload_count(Handle h) { return int(mox_win_rgba_upload_count(h.get())); }

uint64_t wgpu3d_draw_gen(Handle h) { return mox_win_wgpu3d_draw_gen(h.get()); }

uint64_t wgpu3d_evict_gen(Handle h) { return mox_win_wgpu3d_evict_gen(h.get()); }

int audio_ctl(Handle h, int op, int slot, int rate, int channels, bool clear_first, std::string_view pcm) {
  return mox_win_audio_ctl(h.get(), op, slot, rate, channels, clear_first ? 1 : 0,
                           reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
}

std::string gpu_status(Handle h) {
  mox_desktop_win* w = h.get();
  if (!w) return {};
  std::array<char, 256> buf{};
  size_t n = mox_win_gpu_status(w, buf.data(), buf.size());
  return std::string(buf.data(), std::min(n, buf.size() - 1));
}

bool frame_pending(Handle h) { return mox_win_frame_pending(h.get()) != 0; }

const Window_ops& native_ops() {
  // Filled by position, so the order must match the members of Window_ops. Neighbours such as
  // inject_text_input and set_clipboard_text have the same signature, and swapping them would
  // still compile.
  static const Window_ops ops{
      open_window,       close_window,     window_size,      poll_event,        text_input_active,
      inject_text_input, set_clipboard_text, get_clipboard_text, set_clipboard_data, get_clipboard_data,
      load_font_file,    mono_cell_width,  measure_text,     clear,             set_clip,
      fill_round_rect,   draw_text_styled, draw_line,        draw_line_ex,      blit_rgba,
      draw_wgpu_scene,   present,          rgba_upload_count, wgpu3d_draw_gen,  wgpu3d_evict_gen,
      audio_ctl,         gpu_status,       frame_pending,
  };
  return ops;
}

}  // namespace Mox_native
