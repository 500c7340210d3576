// A recording stand-in for the window: a `Window_ops` record whose functions log every drawing call
// and serve events, sizes, clipboard and counters from plain fields, with no GPU and no display.
// Text is measured and advanced with the real built-in metrics, so layouts match the real window.
#pragma once

#include "mox_native/mox_native.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace Mox_native {

struct Rec_clear {
  int32_t rgb = 0;
  bool operator==(const Rec_clear&) const = default;
};
struct Rec_clip {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rec_clip&) const = default;
};
struct Rec_rect {
  int x = 0, y = 0, w = 0, h = 0, radius = 0;
  Colour fill = 0, border = 0;
  bool operator==(const Rec_rect&) const = default;
};
struct Rec_text {
  FontSlot slot{};
  int size = 0, x = 0, y = 0, tracking = 0;
  Colour colour = 0;
  std::string text;
  int advance = 0;
  bool operator==(const Rec_text&) const = default;
};
struct Rec_line {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width = 1.0f;
  Colour colour = 0;
  bool operator==(const Rec_line&) const = default;
};
struct Rec_blit {
  int dx = 0, dy = 0, dw = 0, dh = 0, sw = 0, sh = 0;
  std::string rgba;
  bool operator==(const Rec_blit&) const = default;
};
struct Rec_scene {
  int x = 0, y = 0, w = 0, h = 0;
  std::string scene;
  bool operator==(const Rec_scene&) const = default;
};
struct Rec_present {
  bool operator==(const Rec_present&) const = default;
};
struct Rec_audio {
  int op = 0, slot = 0, rate = 0, channels = 0;
  bool clear_first = false;
  std::string pcm;
  bool operator==(const Rec_audio&) const = default;
};
using Recorded_call = std::variant<Rec_clear, Rec_clip, Rec_rect, Rec_text, Rec_line, Rec_blit, Rec_scene,
                                   Rec_present, Rec_audio>;

class Recording_window {
 public:
  explicit Recording_window(int width = 1280, int height = 800);
  Recording_window(const Recording_window&) = delete;
  Recording_window& operator=(const Recording_window&) = delete;

  // Functions that act on this object; they ignore the handle they are given.
  const Window_ops& ops() const { return ops_; }
  // A handle for the painters to pass along; it holds no window and the functions ignore it.
  const WindowHandle& handle() const { return handle_; }

  // Every drawing call, in order.
  std::vector<Recorded_call> calls;

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& c : calls)
      if (auto* p = std::get_if<T>(&c)) out.push_back(*p);
    return out;
  }

  // What the window reports and serves.
  int width, height;
  std::deque<WindowEvent> events;
  bool text_active = true;
  std::vector<std::string> injected_text;
  std::string clipboard_text;
  std::pair<std::string, std::string> clipboard_data;
  std::vector<std::pair<FontSlot, std::string>> loaded_fonts;
  bool font_load_succeeds = true;
  int rgba_uploads = 0;
  // draw_wgpu_scene returns scene_report and, when that is empty, advances the draw generation.
  uint64_t draw_gen = 0, evict_gen = 0;
  std::string scene_report;
  int audio_result = 0;
  std::string gpu_status;
  bool frame_pending = false;
  bool open_fails = false;
  bool closed = false;

 private:
  Window_ops ops_;
  WindowHandle handle_;
};

}  // namespace Mox_native
