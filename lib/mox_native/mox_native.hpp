// The typed window interface of the desktop: every painter and the session draw through the one
// record of functions `Window_ops`, so that a recording double (window_recorder.hpp) can stand in for
// the real window in tests. Also re-exports the native services of Mox_native_core.
#pragma once

#include "mox_native_core/mox_native_core.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct mox_desktop_win;

namespace Mox_native {

using namespace Mox_native_core;

// 0xRRGGBBAA in a signed 32-bit integer, as the theme palettes hold them.
using Colour = int32_t;

enum class FontSlot : uint8_t {
  MONO, MONO_BOLD, MONO_ITALIC, MONO_BOLD_ITALIC,
  SANS, SANS_BOLD, SANS_ITALIC, SANS_BOLD_ITALIC,
  SERIF, SERIF_BOLD, SERIF_ITALIC, SERIF_BOLD_ITALIC,
  CUSTOM_0, CUSTOM_1, CUSTOM_2, CUSTOM_3,
};
int font_code(FontSlot slot);
int default_size_of_font(FontSlot slot);

enum class SpecialKey { Left, Right, Up, Down, Backspace, Enter, Esc, Tab, Home, End, PgUp, PgDn, Delete, F1 };
// The key of a window key code 1001..1014, else none.
std::optional<SpecialKey> decode_special(int code);

struct Quit {
  bool operator==(const Quit&) const = default;
};
struct Resize {
  int w = 0, h = 0;
  bool operator==(const Resize&) const = default;
};
struct Mouse_down {
  int x = 0, y = 0, button = 0, buttons = 0, mods = 0;
  bool operator==(const Mouse_down&) const = default;
};
struct Mouse_up {
  int x = 0, y = 0, button = 0, buttons = 0, mods = 0;
  bool operator==(const Mouse_up&) const = default;
};
struct Mouse_move {
  int x = 0, y = 0, buttons = 0, mods = 0;
  bool operator==(const Mouse_move&) const = default;
};
struct Scroll {
  int x = 0, y = 0, dx = 0, dy = 0, mods = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key_special {
  SpecialKey key{};
  bool ctrl = false, alt = false, shift = false;
  bool operator==(const Key_special&) const = default;
};
struct Key_char {
  char ch = 0;
  bool ctrl = false, alt = false;
  bool operator==(const Key_char&) const = default;
};
struct Key_up_special {
  SpecialKey key{};
  bool ctrl = false, alt = false, shift = false;
  bool operator==(const Key_up_special&) const = default;
};
struct Key_up_char {
  char ch = 0;
  bool ctrl = false, alt = false;
  bool operator==(const Key_up_char&) const = default;
};
struct Drop_file {
  int x = 0, y = 0;
  std::string path;
  bool operator==(const Drop_file&) const = default;
};
struct Text_input {
  std::string text;
  bool operator==(const Text_input&) const = default;
};
using WindowEvent = std::variant<Quit, Resize, Mouse_down, Mouse_up, Mouse_move, Scroll, Key_special, Key_char,
                                 Key_up_special, Key_up_char, Drop_file, Text_input>;

// Shared handle on one window; releasing the last copy closes it unless close_window already did.
// A closed or empty handle makes every operation do nothing.
class WindowHandle {
 public:
  WindowHandle() = default;
  explicit WindowHandle(mox_desktop_win* w);
  mox_desktop_win* get() const;
  bool is_open() const { return get() != nullptr; }
  void close() const;
  // A reusable NUL-terminated copy of text for the C calls (the window is single-threaded).
  const char* c_text(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Opening fails with this single value and no text.
struct Open_error {
  bool operator==(const Open_error&) const = default;
};

using Handle = const WindowHandle&;

// The window operations as one record of functions, in the order the desktop expects them.
struct Window_ops {
  std::function<std::expected<WindowHandle, Open_error>(std::string_view title, int width, int height,
                                                        bool headless)>
      open_window;
  std::function<void(Handle)> close_window;
  std::function<std::pair<int, int>(Handle)> window_size;
  std::function<std::optional<WindowEvent>(Handle)> poll_event;
  std::function<bool(Handle)> text_input_active;
  std::function<void(Handle, std::string_view text)> inject_text_input;
  std::function<void(Handle, std::string_view text)> set_clipboard_text;
  std::function<std::string(Handle)> get_clipboard_text;
  std::function<void(Handle, std::string_view mime, std::string_view bytes)> set_clipboard_data;
  std::function<std::pair<std::string, std::string>(Handle)> get_clipboard_data;
  std::function<bool(Handle, FontSlot slot, std::string_view path)> load_font_file;
  std::function<int(Handle, int size)> mono_cell_width;
  // Without a handle, measures with the built-in metrics at scale 1. max_bytes: none or negative
  // measures the whole text.
  std::function<int(const WindowHandle* h, FontSlot slot, std::optional<int> size, std::optional<int> tracking,
                    std::optional<int> max_bytes, std::string_view text)>
      measure_text;
  std::function<void(Handle, int32_t rgb)> clear;  // 0xRRGGBB in the low 24 bits
  std::function<void(Handle, int x, int y, int w, int h)> set_clip;
  std::function<void(Handle, int x, int y, int w, int h, int radius, Colour fill, Colour border)> fill_round_rect;
  // Returns the advance width.
  std::function<int(Handle, FontSlot slot, std::optional<int> size, int x, int y, std::optional<int> tracking,
                    Colour colour, std::string_view text)>
      draw_text_styled;
  std::function<void(Handle, int x0, int y0, int x1, int y1, Colour colour)> draw_line;
  std::function<void(Handle, int x0, int y0, int x1, int y1, float width, Colour colour)> draw_line_ex;
  std::function<void(Handle, int dx, int dy, int dw, int dh, int sw, int sh, std::string_view rgba)> blit_rgba;
  // Returns what the scene left undrawn and why, "" when it drew completely (or was wholly clipped).
  std::function<std::string(Handle, int x, int y, int w, int h, std::string_view scene)> draw_wgpu_scene;
  std::function<void(Handle)> present;
  std::function<int(Handle)> rgba_upload_count;
  std::function<uint64_t(Handle)> wgpu3d_draw_gen;
  std::function<uint64_t(Handle)> wgpu3d_evict_gen;
  std::function<int(Handle, int op, int slot, int rate, int channels, bool clear_first, std::string_view pcm)>
      audio_ctl;
  // The GPU's condition for the status line: "" while drawing works (see gpu_watch.hpp).
  std::function<std::string(Handle)> gpu_status;
  // True while the frame presented last is still being drawn (only a window without a display to
  // pace it says so): a frame started now would queue behind it.
  std::function<bool(Handle)> frame_pending;
};

// The record of the real window.
const Window_ops& native_ops();

// The same operations as plain functions.
std::expected<WindowHandle, Open_error> open_window(std::string_view title, int width, int height, bool headless);
void close_window(Handle h);
std::pair<int, int> window_size(Handle h);
std::optional<WindowEvent> poll_event(Handle h);
bool text_input_active(Handle h);
void inject_text_input(Handle h, std::string_view text);
void set_clipboard_text(Handle h, std::string_view text);
std::string get_clipboard_text(Handle h);
void set_clipboard_data(Handle h, std::string_view mime, std::string_view bytes);
std::pair<std::string, std::string> get_clipboard_data(Handle h);
bool load_font_file(Handle h, FontSlot slot, std::string_view path);
int mono_cell_width(Handle h, int size);
int measure_text(const WindowHandle* h, FontSlot slot, std::optional<int> size, std::optional<int> tracking,
                 std::optional<int> max_bytes, std::string_view text);
void clear(Handle h, int32_t rgb);
void set_clip(Handle h, int x, int y, int w, int hgt);
void fill_round_rect(Handle h, int x, int y, int w, int hgt, int radius, Colour fill, Colour border);
int draw_text_styled(Handle h, FontSlot slot, std::optional<int> size, int x, int y, std::optional<int> tracking,
                     Colour colour, std::string_view text);
void draw_line(Handle h, int x0, int y0, int x1, int y1, Colour colour);
void draw_line_ex(Handle h, int x0, int y0, int x1, int y1, float width, Colour colour);
void blit_rgba(Handle h, int dx, int dy, int dw, int dh, int sw, int sh, std::string_view rgba);
std::string draw_wgpu_scene(Handle h, int x, int y, int w, int hgt, std::string_view scene);
void present(Handle h);
int rgba_upload_count(Handle h);
uint64_t wgpu3d_draw_gen(Handle h);
uint64_t wgpu3d_evict_gen(Handle h);
int audio_ctl(Handle h, int op, int slot, int rate, int channels, bool clear_first, std::string_view pcm);
std::string gpu_status(Handle h);
bool frame_pending(Handle h);

}  // namespace Mox_native
