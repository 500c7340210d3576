// Canvases and 3D scenes made by the Janet natives, read by the desktop's own readers: the
// binary canvas by the panel IPC decoder, the text block by the canvas text reader, the
// scene by the MGPU reader; then drawn through the recording window and a real headless
// window (GPU driver lavapipe) whose pixels are read back.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "../mox_native_core/janet_vm_fixture.hpp"
#include "mox_native/mgpu_scene.hpp"
#include "mox_native/win_readback.hpp"
#include "mox_native/window_recorder.hpp"
#include "mox_node_srv/panel_ipc/canvas_bin.hpp"
#include "mox_session/session_canvas.hpp"
#include "mox_workspace/canvas_text.hpp"

namespace {

using namespace Session_canvas;
using namespace Mox_native;
namespace cv = mox_workspace::canvas;
using Px = std::array<int, 4>;

// Every operation kind, with the values the readers clamp kept inside their ranges.
constexpr const char* every_op = R"((def scene (mox/wgpu-pack :shell nil nil nil nil
                          [{:mesh (mox/mesh-cube 1 :red) :pipeline {:shader :unlit}
                            :mvp (mox/mat4-scale 0.5)}]))
(def c (mox/canvas-build 200 120 "#202020" [
  [:rect 10 10 40 30 :red 4 :white]
  [:circle 100 30 8 :green]
  [:line 60 10 60 50 "#00ff00" 1]
  [:text 100 10 "Hello\nthere" :ink 16 :sans-bold]
  [:pixels 10 60 20 20 2 2 (string/repeat "\x00\x00\xff\xff" 4)]
  [:image 40 60 {:width 2 :height 2 :rgba (buffer (string/repeat "\xff\xff\x00\xff" 4))} 12 12]
  [:wgpu 60 60 40 40 scene]
  [:hitbox 150 90 20 20 :plumb "README.md"]
  [:ui-fx :progress "p" 110 60 80 10 0 500 "#393939" nil nil nil :accent ""]
  [:bogus 1 2 3]]))
)";

// The tests share one Janet script and differ in which reader or window they hand its results to.
// canvas() has to run first in each of them, because evaluating the script is what defines c and
// scene in the VM for the later get() calls.
class SessionJanetCanvas : public janet_natives_test::Natives {
 protected:
  mox_workspace::Canvas canvas() {
    const auto r = eval(every_op);
    EXPECT_EQ(r.rc, 0) << r.err;
    // The value c holds both encodings, the binary under mcv1 and the text block under text. This
    // reads the binary one.
    const auto decoded = Panel_ipc::decode_canvas_bin(bytes(key(get("c"), "mcv1")));
    EXPECT_TRUE(decoded.has_value());
    // A failed decode is already recorded by the check above. The empty canvas lets the test carry
    // on without reading an empty optional.
    return decoded.value_or(mox_workspace::Canvas{});
  }
};

TEST_F(SessionJanetCanvas, BinaryAndTextReadAsTheSameCanvas) {
  const mox_workspace::Canvas bin = canvas();
  EXPECT_EQ(bin.width, 200);
  EXPECT_EQ(bin.height, 120);
  EXPECT_EQ(uint32_t(bin.bg), 0x202020ffu);
  // The script lists ten operations, but the unknown :bogus one yields no primitive, so nine
  // remain.
  ASSERT_EQ(bin.prims.size(), 9u);
  const auto stream = cv::decode_canvas_stream(bytes(key(get("c"), "text")));
  EXPECT_TRUE(stream.lines.empty());
  ASSERT_EQ(stream.canvases.size(), 1u);
  const mox_workspace::Canvas& txt = stream.canvases[0];
  EXPECT_EQ(txt.width, bin.width);
  EXPECT_EQ(txt.height, bin.height);
  EXPECT_EQ(txt.bg, bin.bg);
  ASSERT_EQ(txt.prims.size(), bin.prims.size());
  for (size_t i = 0; i < bin.prims.size(); ++i) {
    // Index 3 is the script's :text operation, the only primitive for which the two encodings may
    // differ, so it is checked field by field and skipped by the equality below.
    if (i == 3) {
      // The text block carries the line break as a space; the binary keeps it.
      const auto& t = std::get<cv::Text>(bin.prims[i]);
      EXPECT_EQ(t.text, "Hello\nthere");
      EXPECT_EQ(t.style, mox_workspace::CanvasTextStyle::Sans_bold);
      EXPECT_EQ(std::get<cv::Text>(txt.prims[i]).text, "Hello there");
      continue;
    }
    EXPECT_EQ(txt.prims[i], bin.prims[i]) << "primitive " << i;
  }
  // A circle is carried as a rect whose corner radius is half its side: centre 100,30 with radius
  // 8 gives x 100 - 8 = 92, y 30 - 8 = 22, sides of 16 and corner radius 8.
  const auto& circle = std::get<cv::Rect>(bin.prims[1]);
  EXPECT_EQ(circle, (cv::Rect{92, 22, 16, 16, 8, mox_workspace::Colour(0x42be65ffu), 0}));
}

TEST_F(SessionJanetCanvas, SceneReadByTheRendererReader) {
  // Called only for its effect on the VM: without it there is no scene to get.
  canvas();
  const std::string bytes_of_scene = bytes(get("scene"));
  const auto scene = Mgpu_scene::parse(bytes_of_scene);
  ASSERT_TRUE(scene.has_value()) << scene.error();
  EXPECT_EQ(scene->clear, 0x0e0e0effu);
  ASSERT_EQ(scene->draws.size(), 1u);
  const auto& d = scene->draws[0];
  EXPECT_EQ(d.preset, Mgpu_scene::unlit);
  // A cube has six faces with four vertices each, 24 in all and 48 bytes apiece. Two triangles per
  // face give 6 * 2 * 3 = 36 indices.
  EXPECT_EQ(d.v_cnt, 24u);
  EXPECT_EQ(d.vbo.size(), 24u * 48);
  EXPECT_EQ(d.ibo_cnt, 36u);
  EXPECT_NE(d.mesh_key, 0u);
}

TEST_F(SessionJanetCanvas, DrawnThroughTheRecordingWindow) {
  const mox_workspace::Canvas c = canvas();
  Recording_window rec;
  int hits = 0;
  std::string payload;
  draw_canvas(
      [&](int, int, int, int, mox_workspace::HitboxKind kind, const std::string& p) {
        // The kind is checked inside the callback, which proves nothing if it never runs. The
        // count of one checked afterwards closes that gap.
        ++hits;
        payload = p;
        EXPECT_EQ(kind, mox_workspace::HitboxKind::Plumb);
      },
      {}, nullptr, Win{rec.ops(), rec.handle()}, Session_theme::dark_palette, 0, 0, 200, 0, 400, c);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(payload, "README.md");
  bool red_rect = false;
  for (const auto& r : rec.all<Rec_rect>()) red_rect |= uint32_t(r.fill) == 0xfa4d56ffu;
  EXPECT_TRUE(red_rect);
  bool hello = false;
  // Searching for a part of the text keeps the check valid whether the line break in it leads to
  // one draw call or two.
  for (const auto& t : rec.all<Rec_text>()) hello |= t.text.find("Hello") != std::string::npos;
  EXPECT_TRUE(hello);
  ASSERT_EQ(rec.all<Rec_scene>().size(), 1u);
  EXPECT_EQ(rec.all<Rec_scene>()[0].scene, bytes(get("scene")));
  // One blit for the :pixels operation and one for the :image operation.
  EXPECT_EQ(rec.all<Rec_blit>().size(), 2u);
}

// Unpacks a colour with red in the highest byte. The low alpha byte is ignored and 255 returned in
// its place: 0xfa4d56ff becomes 250, 77, 86, 255.
Px px_of(uint32_t rgba) { return {int(rgba >> 24), int((rgba >> 16) & 0xff), int((rgba >> 8) & 0xff), 255}; }

// Compares red, green and blue, each within tol. Alpha is not compared.
void expect_near(const Mox_readback& rb, int x, int y, Px want, int tol, const std::string& what) {
  const Px got = rb.rgba(x, y);
  for (int i = 0; i < 3; ++i)
    EXPECT_LE(std::abs(got[size_t(i)] - want[size_t(i)]), tol)
        << what << " at " << x << "," << y << ": got " << got[0] << "," << got[1] << "," << got[2];
}

TEST_F(SessionJanetCanvas, DrawnInAHeadlessWindow) {
  const mox_workspace::Canvas c = canvas();
  auto opened = native_ops().open_window("janet canvas", 240, 160, true);
  // A machine that cannot open the window skips the test instead of failing it.
  if (!opened) GTEST_SKIP() << "no headless window can be opened here";
  WindowHandle h = *opened;
  Widget_anims anims;
  UiEnv env{Viewer_id(1), 0, 0.016, 1, -100, -100, false, {}, false, 1.0, {}, &anims};
  native_ops().clear(h, 0);
  // The canvas is drawn at 10,10 at its own width of 200, so a sampled window pixel is the canvas
  // position plus 10 on both axes.
  draw_canvas({}, {}, &env, Win{native_ops(), h}, Session_theme::dark_palette, 10, 10, 200, 0, 160, c);
  native_ops().present(h);
  auto rb = mox_win_read_back(h.get());
  ASSERT_TRUE(rb.has_value());
  expect_near(*rb, 200, 120, px_of(0x202020ff), 0, "canvas background");
  // Window 40,35 is canvas 30,25, the centre of the rect that spans 10..50 by 10..40.
  expect_near(*rb, 40, 35, px_of(0xfa4d56ff), 0, "rect");
  // Canvas 20,70 is the centre of the 20 by 20 block. Its bytes 00 00 ff ff are opaque blue in
  // RGBA order.
  expect_near(*rb, 30, 80, px_of(0x0000ffff), 2, "pixels");
  expect_near(*rb, 56, 76, px_of(0xffff00ff), 2, "image");
  // The scene spans 70..110 x 70..110: its clear colour at the edge, the unlit cube's front
  // face, a quarter of the view, in the middle.
  expect_near(*rb, 72, 72, px_of(0x0e0e0eff), 2, "scene clear colour");
  expect_near(*rb, 90, 90, px_of(0xfa4d56ff), 8, "cube");
}

}  // namespace
