/*
 * Turns encoded image bytes into one canvas: decode, lay out, then queue the drawing steps. The
 * decoded size drives the layout, since the canvas size, the centring and the size label follow
 * from it. Nothing is built when decoding fails.
 */
#include "mox_node_srv/srv_common/image_canvas.hpp"

#include <algorithm>
#include <format>
#include <string>

#include "mox_native_core/mox_image.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Srv_common {

namespace {

using mox_workspace::Colour;

struct Palette {
  Colour background, frame_fill, frame_stroke, caption, size_label;
};

constexpr Colour rgba(std::uint32_t v) { return static_cast<Colour>(v); }

constexpr Palette dark_palette{rgba(0x090909ff), rgba(0x141414ff), rgba(0x2b2b2bff), rgba(0xe0e0e0ff),
                               rgba(0x8d8d8dff)};
constexpr Palette light_palette{rgba(0xf8f9faff), rgba(0xedededff), rgba(0xc6c6c6ff), rgba(0x161616ff),
                                rgba(0x525252ff)};

constexpr int margin_w = 20;
constexpr int min_canvas_w = 180;
constexpr int header_h = 24;
constexpr int footer_h = 8;
constexpr std::size_t caption_max = 52;
constexpr std::size_t caption_keep = 49;
constexpr int label_char_w = 7;
constexpr int label_right_pad = 10;
constexpr int frame_radius = 2;

}  // namespace

std::optional<mox_workspace::Canvas> build_image_canvas_core(std::string_view caption, std::string_view bytes,
                                                             std::optional<Theme> theme, int id, int max_w,
                                                             int max_h) {
  namespace cv = mox_workspace::canvas;
  auto img = Mox_native_core::Image::decode_rgba(bytes, max_w, max_h);
  if (!img) return std::nullopt;
  const int w = img->width, h = img->height;
  // A small picture still leaves room for the caption: a width of 100 gives a canvas of 180 and x
  // = 40, while 520 gives 540 and x = 10.
  const int cw = std::max(w + margin_w, min_canvas_w);
  const int ch = h + header_h + footer_h;
  const int x = (cw - w) / 2;
  const Palette& pal = theme.value_or(default_hollin_theme()) == Theme::Light ? light_palette : dark_palette;

  std::string cap(detail::trim(caption));
  if (cap.empty()) cap = "Image";
  // The limit counts the dots too: 53 bytes are cut to 49 plus three, which is 52.
  if (cap.size() > caption_max) cap = cap.substr(0, caption_keep) + "...";
  std::string label = std::format("{}x{}", w, h);
  // Right-aligned by an estimated width per character, but not left of the middle: on a canvas of
  // 540, "520x360" starts at 540 - 49 - 10 = 481.
  const int label_x = std::max(cw / 2, cw - label_char_w * static_cast<int>(label.size()) - label_right_pad);

  std::vector<mox_workspace::CanvasPrim> prims;
  prims.push_back(cv::Text{10, 5, mox_workspace::CanvasTextStyle::Sans_bold, 12, pal.caption, cap});
  prims.push_back(cv::Text{label_x, 6, mox_workspace::CanvasTextStyle::Mono, 11, pal.size_label, label});
  // Fill, pixels and outline share one rectangle and are listed back to front, so the fill can
  // show through transparent pixels and the outline stays uncovered.
  prims.push_back(cv::Rect{x, header_h, w, h, frame_radius, pal.frame_fill, 0});
  prims.push_back(cv::Pixels{x, header_h, w, h, w, h, std::move(img->rgba)});
  prims.push_back(cv::Rect{x, header_h, w, h, frame_radius, 0, pal.frame_stroke});
  return cv::create(id, cw, ch, pal.background, std::move(prims));
}

}  // namespace Srv_common
