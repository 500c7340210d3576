// Canvases from programs and remote nodes are drawn as they arrive: any binary canvas the reader
// accepts is painted (with and without live widgets, for a few frames) into the recording window,
// and the painter must keep its clip and its hit boxes inside the visible band.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_native/window_recorder.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_session/session_canvas.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Session_canvas;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = Panel_ipc::decode_canvas_bin(in);
  if (!c) return 0;
  Mox_native::Recording_window rec;
  Widget_anims anims;
  constexpr int x = 8, y = -40, avail = 500, clip_top = 0, clip_bottom = 400;
  const Render_dims d = canvas_render_dims(*c, avail);
  Hit_cb hit = [&](int hx, int hy, int hw, int hh, mox_workspace::HitboxKind, const std::string&) {
    if (hw <= 0 || hh <= 0 || hx < x || int64_t(hx) + hw > int64_t(x) + d.w || hy < clip_top || hy + hh > clip_bottom)
      std::abort();
  };
  Overlay_sink sink = [&](int ox, int oy, double sx, double sy, const Overlay_group& g) {
    UiEnv env{mox_workspace::Viewer_id(1), 1, 0.016, 0, 50, 50, true, {}, true, 0.5, [](int, int) {}, &anims};
    render_canvas_ops(hit, &env, Win{rec.ops(), rec.handle()}, Mapping{ox, oy, sx, sy},
                      Hit_clip{x, x + d.w, clip_top, clip_bottom}, 0.5, std::span<const mox_workspace::CanvasPrim>(g.prims));
  };
  for (int frame = 0; frame < 3; ++frame) {
    UiEnv env{mox_workspace::Viewer_id(1), 0, 0.016, frame, 60, 20, frame == 1, {{0, 0, 30, 30}}, false, 1.0,
              [](int, int) {}, &anims};
    rec.calls.clear();
    draw_canvas(hit, sink, frame == 2 ? nullptr : &env, Win{rec.ops(), rec.handle()}, Session_theme::dark_palette, x,
                y, avail, clip_top, clip_bottom, *c);
    int clips = 0;
    for (const auto& call : rec.calls) clips += std::holds_alternative<Mox_native::Rec_clip>(call);
    if (clips > 1) std::abort();
    anims.prune(frame);
  }
  return 0;
}
