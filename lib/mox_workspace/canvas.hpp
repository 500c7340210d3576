#pragma once
// The canvas model: a fixed-size drawing surface with a background and an ordered list of
// drawing primitives. Values only; a canvas never changes once built.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mox_workspace {

// 0xRRGGBBAA held as a signed 32-bit number: colours with a red byte of 0x80 or more are negative.
using Colour = std::int32_t;

// The order is the style byte of the binary form (0 to 8).
enum class CanvasTextStyle : std::uint8_t {
  Mono,
  Mono_bold,
  Mono_italic,
  Sans,
  Sans_bold,
  Sans_italic,
  Serif,
  Serif_bold,
  Serif_italic,
};

enum class HitboxKind : std::uint8_t { Exec, Plumb };

namespace canvas {

inline constexpr int min_side = 16;
inline constexpr int max_side = 2048;
inline constexpr Colour default_bg = 0x090909ff;

struct Rect {
  int x, y, w, h, radius;
  Colour fill, stroke;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Line {
  int x0, y0, x1, y1;
  double width;
  Colour colour;
  friend bool operator==(const Line&, const Line&) = default;
};

struct Text {
  int x, y;
  CanvasTextStyle style;
  int size;
  Colour colour;
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

// rgba is meant to hold src_w × src_h pixels of 4 bytes; nothing checks it.
struct Pixels {
  int dst_x, dst_y, dst_w, dst_h, src_w, src_h;
  std::string rgba;
  friend bool operator==(const Pixels&, const Pixels&) = default;
};

// scene is an opaque 3D scene buffer.
struct Wgpu {
  int x, y, w, h;
  std::string scene;
  friend bool operator==(const Wgpu&, const Wgpu&) = default;
};

struct Hitbox {
  int x, y, w, h;
  HitboxKind kind;
  std::string payload;
  friend bool operator==(const Hitbox&, const Hitbox&) = default;
};

struct Ui_fx {
  std::string role, key;
  int x, y, w, h, flags, aux;
  Colour bg, hover, active, fg, focus;
  std::string label;
  friend bool operator==(const Ui_fx&, const Ui_fx&) = default;
};

}  // namespace canvas

// The order is the op byte of the binary form (index + 1).
using CanvasPrim = std::variant<canvas::Rect, canvas::Line, canvas::Text, canvas::Pixels, canvas::Wgpu,
                                canvas::Hitbox, canvas::Ui_fx>;

struct Canvas {
  int id;
  int width;   // 16..2048
  int height;  // 16..2048
  Colour bg;
  std::vector<CanvasPrim> prims;  // drawing order
  friend bool operator==(const Canvas&, const Canvas&) = default;
};

namespace canvas {

// Every reader builds its canvases here: width and height are clamped to 16..2048.
Canvas create(int id, int width, int height, std::optional<Colour> bg, std::vector<CanvasPrim> prims);

}  // namespace canvas

}  // namespace mox_workspace
