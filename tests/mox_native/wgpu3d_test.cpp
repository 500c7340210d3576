// The 3D scene renderer on the real GPU driver (lavapipe), headless: scenes are drawn into a frame,
// the offscreen target is read back and pixels at chosen points are compared.
#include "mox_native/wgpu3d.hpp"

#include "mgpu_builder.hpp"
#include "mox_native/mgpu_scene.hpp"
#include "desktop_win.hpp"
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/win_ext.hpp"
#include "mox_native/win_readback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace {

using namespace mgpu_test;
using Px = std::array<int, 4>;

using Mox_native_test::Win;

// The same colour is held twice: packed, with red in the top byte and alpha in the lowest, and
// split into the four channels a probe reads back. The two have to change together.
constexpr uint32_t kSceneClear = 0x203040ff;
constexpr Px kSceneClearPx{0x20, 0x30, 0x40, 255};
constexpr Px kFrameBgPx{0, 0, 0, 255};

// The last argument, 1, opens the window headless. The check is an EXPECT because gtest's ASSERT
// macros cannot leave a function that returns a value, so each test repeats it as an ASSERT before
// it uses the window.
Win open_scene_win(int w = 200, int h = 150) {
  Win win(mox_win_open(nullptr, w, h, 1));
  EXPECT_TRUE(win && win->device) << "no GPU device for the headless window";
  return win;
}

// Draws the scenes into one frame and reads it back; `report` gets the last scene's report.
Mox_readback scene_frame(mox_desktop_win* w, std::initializer_list<std::pair<std::array<int, 4>, std::string>> scenes,
                   std::string* report = nullptr) {
  mox_win_clear(w, 0x000000);
  for (const auto& [r, bytes] : scenes) {
    mox_win_draw_wgpu_scene(w, r[0], r[1], r[2], r[3], reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size());
    if (report) {
      char buf[2048];
      mox_win_wgpu3d_last_report(w, buf, sizeof buf);
      *report = buf;
    }
  }
  mox_win_present(w);
  auto rb = mox_win_read_back(w);
  EXPECT_TRUE(rb.has_value());
  // A failed read-back marks the test as failed without stopping it; the caller goes on with an
  // empty picture.
  return rb ? *rb : Mox_readback{};
}

std::string last_report(mox_desktop_win* w) {
  char buf[2048];
  mox_win_wgpu3d_last_report(w, buf, sizeof buf);
  return buf;
}

// The tolerance applies to each channel on its own, alpha included. As these are EXPECTs, one
// wrong channel does not hide the others or the probes that follow.
void expect_near(const Mox_readback& rb, int x, int y, Px want, int tol, const char* what) {
  Px got = rb.rgba(x, y);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(got[size_t(i)], want[size_t(i)], tol) << what << " at " << x << "," << y << " channel " << i;
}

// A cube of side 2 around the origin: 24 vertices with face normals, counter-clockwise from outside.
std::pair<std::string, std::vector<uint32_t>> cube() {
  // n points out of the cube and u, v span the face. In every row u x v equals n, which is what
  // makes the corner order below counter-clockwise from outside; a new row has to keep that.
  struct Face {
    std::array<float, 3> n, u, v;
  };
  const Face faces[] = {
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
      {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
  };
  std::string vbo;
  std::vector<uint32_t> ibo;
  for (const auto& f : faces) {
    // One vertex is 12 floats (position 3, normal 3, uv 2, colour 4), so 48 bytes. The base is
    // taken before the face's own corners are appended: the second face finds 4 vertices and
    // starts at index 4.
    uint32_t base = uint32_t(vbo.size() / 48);
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto& c : corners) {
      std::array<float, 3> p{};
      // The normal moves the face's centre to the cube's surface, then u and v reach the corner.
      // The first corner of the first face is (0,0,1) - (1,0,0) - (0,1,0) = (-1,-1,1).
      for (int i = 0; i < 3; ++i) p[size_t(i)] = f.n[size_t(i)] + c[0] * f.u[size_t(i)] + c[1] * f.v[size_t(i)];
      vbo += vertex(p, f.n, {0, 0}, {1, 1, 1, 1});
    }
    // Two triangles share the diagonal from corner 0 to corner 2 and both keep the winding; six
    // faces give 36 indices.
    for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) ibo.push_back(base + i);
  }
  return {vbo, ibo};
}

// A rectangle in clip space as a 4-vertex triangle strip, uv (0, 0) at its top left.
std::string strip_quad(float x0, float y0, float x1, float y1, std::array<float, 4> colour = {1, 1, 1, 1}) {
  // Strip order is bottom left, bottom right, top left, top right when y0 < y1. Clip space y grows
  // upwards while texture rows run downwards, hence v = 1 at y0 and v = 0 at y1.
  return vertex({x0, y0, 0}, {0, 0, 1}, {0, 1}, colour) + vertex({x1, y0, 0}, {0, 0, 1}, {1, 1}, colour) +
         vertex({x0, y1, 0}, {0, 0, 1}, {0, 0}, colour) + vertex({x1, y1, 0}, {0, 0, 1}, {1, 0}, colour);
}

// Topology 3 goes with the strip order of strip_quad, so neither can change alone. The vertex
// colours stay white, which leaves the tint as the only colour unless a texture is set.
Draw unlit_quad(float x0, float y0, float x1, float y1, std::array<float, 4> tint) {
  Draw d;
  d.preset = 1;
  d.topology = 3;
  d.flags = 0;
  d.tint = tint;
  d.vbo = strip_quad(x0, y0, x1, y1);
  return d;
}

// The lit preset's terms for one fragment: the part the base colour scales, and the added highlights.
struct Lit_terms {
  // A channel of the final colour is min(1, scaled * base + added), so highlights stay white
  // whatever the tint is.
  double scaled, added;
};
// Works out on the CPU, in doubles, what the shader should give, so a changed constant in the
// shader has to be changed here too. Only l is normalised; n and v are used as they come and must
// be unit vectors.
Lit_terms lit_terms(std::array<double, 3> n, std::array<double, 3> l, double ambient_level, std::array<double, 3> v) {
  auto norm = [](std::array<double, 3> a) {
    double len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    return std::array<double, 3>{a[0] / len, a[1] / len, a[2] / len};
  };
  auto dot = [](std::array<double, 3> a, std::array<double, 3> b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  l = norm(l);
  auto h = norm({l[0] + v[0], l[1] + v[1], l[2] + v[2]});
  // The level never falls below 0.06. The second factor blends from 0.62 for a normal pointing
  // down to 1.18 for one pointing up; a sideways normal gets 0.9, so a level of 0.28 gives 0.252.
  double ambient = std::max(ambient_level, 0.06) * (0.62 + (1.18 - 0.62) * (0.5 * n[1] + 0.5));
  double diffuse = std::max(dot(n, l), 0.0) * 0.78;
  // The fill light comes from the side opposite the main light, with a fixed height of 0.35 in
  // place of the main light's own.
  double fill = std::max(dot(n, norm({-l[0], 0.35, -l[2]})), 0.0) * 0.18;
  double specular = std::pow(std::max(dot(n, h), 0.0), 42.0) * 0.34;
  // Zero where the surface faces the viewer, rising to 0.12 where it is seen edge-on.
  double rim = std::pow(1.0 - std::max(dot(n, v), 0.0), 3.0) * 0.12;
  return {ambient + diffuse + fill, specular + rim};
}

}  // namespace

TEST(Wgpu3d, LitCubeSeenFaceOn) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  auto [vbo, ibo] = cube();
  Scene s;
  s.clear = kSceneClear;
  Draw d;
  // With culling on, the probe at the centre also depends on the winding that cube() produces: if
  // the front face were dropped, its colour would not be found there.
  d.cull = 1;
  d.vbo = vbo;
  d.ibo = ibo;
  d.tint = {1.0f, 0.5f, 0.25f, 1.0f};
  // The eye and the matrix describe one camera: the eye at z = 5 matches the shift by -5. The
  // aspect matches the 160 x 120 destination. At 45 degrees the front face, 4 units away, reaches
  // about 36 pixels either way from the centre at (100, 75), well clear of the background probe.
  d.eye = {0, 0, 5, 0};
  d.mvp = mul(perspective(0.785398f, 160.0f / 120.0f, 0.1f, 100.0f), translate(0, 0, -5));
  s.draws.push_back(d);
  std::string report;
  auto rb = scene_frame(w.get(), {{{20, 15, 160, 120}, s.bytes()}}, &report);
  EXPECT_EQ(report, "");
  EXPECT_EQ(mox_win_wgpu3d_draw_gen(w.get()), 1u);

  // The front face's centre is lit by the default light: ambient sky term plus diffuse plus a faint
  // highlight; the fill light comes from behind it and the rim term is 0 face-on.
  Lit_terms t = lit_terms({0, 0, 1}, {0.6, 1.0, 0.8}, 0.28, {0, 0, 1});
  // Captures t by reference, so the new value assigned to t further down changes what later calls
  // return.
  auto channel = [&](double tint) { return int(std::lround(std::min(1.0, t.scaled * tint + t.added) * 255)); };
  Px want{channel(1.0), channel(0.5), channel(0.25), 255};
  expect_near(rb, 100, 75, want, 2, "front face centre");
  // Two pixels inside the corner at (20, 15), so it also shows that the clear colour fills the
  // rectangle up to its edge. The rectangle ends at (180, 135), which puts both probes below
  // outside it.
  expect_near(rb, 22, 17, kSceneClearPx, 1, "scene background");
  EXPECT_EQ(rb.rgba(5, 5), kFrameBgPx) << "outside the scene";
  EXPECT_EQ(rb.rgba(190, 140), kFrameBgPx) << "outside the scene";

  // Without a light vector the face is lit from the default direction at the least ambient level.
  s.light = {0, 0, 0, 0};
  rb = scene_frame(w.get(), {{{20, 15, 160, 120}, s.bytes()}});
  // Only the ambient part changes, from 0.252 to 0.054, and the expected pixel drops to {127, 64,
  // 32, 255}.
  t = lit_terms({0, 0, 1}, {0.6, 1.0, 0.8}, 0.06, {0, 0, 1});
  expect_near(rb, 100, 75, {channel(1.0), channel(0.5), channel(0.25), 255}, 2, "default light");
}

TEST(Wgpu3d, UnlitTexturedStripAndTheWhiteTexture) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  Scene s;
  s.clear = kSceneClear;
  Draw left = unlit_quad(-1, -1, 0, 1, {1, 1, 1, 1});
  // 8 x 8 texels in four one-colour quadrants, so linear sampling at a quadrant's centre is exact.
  left.tex_w = 8;
  left.tex_h = 8;
  left.tex_key = 42;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // The texels contain zero bytes, so append needs the explicit length 4; without it the copy
      // would stop at the first zero. The index is row * 2 + column: x = 2, y = 5 gives 2, the
      // blue quadrant at the bottom left.
      static const char* quadrant[4] = {"\xff\x00\x00\xff", "\x00\xff\x00\xff", "\x00\x00\xff\xff", "\xff\xff\xff\xff"};
      left.tex.append(quadrant[(y / 4) * 2 + x / 4], 4);
    }
  // Too wide to be a texture: the white one is bound and the tint shows.
  Draw right = unlit_quad(0, -1, 1, 1, {0, 0, 1, 1});
  right.tex_w = 2049;
  right.tex_h = 1;
  s.draws = {left, right};
  auto rb = scene_frame(w.get(), {{{20, 15, 160, 120}, s.bytes()}});
  // The left quad covers x from 20 to 100, so a quadrant is 40 x 60 pixels and the first one has
  // its centre at (20 + 20, 15 + 30) = (40, 45). The right quad is probed at its own centre.
  const struct {
    int x, y;
    Px want;
    const char* what;
  } probes[] = {
      {40, 45, {255, 0, 0, 255}, "top-left texel"},    {80, 45, {0, 255, 0, 255}, "top-right texel"},
      {40, 105, {0, 0, 255, 255}, "bottom-left texel"}, {80, 105, {255, 255, 255, 255}, "bottom-right texel"},
      {140, 75, {0, 0, 255, 255}, "white texture times the tint"},
  };
  for (const auto& p : probes) expect_near(rb, p.x, p.y, p.want, 4, p.what);

  // The texture is held under its key: a record with the key and no pixels draws from the cache.
  left.tex.clear();
  s.draws = {left};
  rb = scene_frame(w.get(), {{{20, 15, 160, 120}, s.bytes()}});
  expect_near(rb, 40, 45, {255, 0, 0, 255}, 4, "cached texture");
  // The clear colour here proves that the picture was drawn anew and is not the one left from the
  // first frame.
  expect_near(rb, 140, 75, kSceneClearPx, 1, "no second draw");
}

TEST(Wgpu3d, ComputePassWritesStorageTheVertexStageReads) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  Scene s;
  s.clear = kSceneClear;
  Compute c;
  // The workgroup has four invocations but the buffer only three points, so the one with id 3
  // returns before it writes.
  c.wgsl = R"(
struct U { dx: f32 };
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read_write> pts: array<vec4<f32>>;
@compute @workgroup_size(4) fn build(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= 3u) { return; }
  var p = array<vec2<f32>, 3>(vec2<f32>(-0.5, -0.5), vec2<f32>(0.5, -0.5), vec2<f32>(0.0, 0.5));
  pts[id.x] = vec4<f32>(p[id.x].x + u.dx, p[id.x].y, 0.0, 1.0);
}
)";
  c.entry = "build";
  c.ubo = floats({0.4f});
  // Three vec4<f32> of 16 bytes each, one for each vertex of the triangle.
  c.s_size = 48;
  s.computes.push_back(c);
  Draw d;
  d.preset = 3;
  // Without a vertex buffer the vertex count has to be given by v_cnt. The vertex stage fetches
  // its positions by index from the storage buffer, which it sees at binding 3 while the compute
  // pass writes it at binding 1.
  d.flags = Mgpu_scene::no_vertex_buffer;
  d.v_cnt = 3;
  d.vs = "vs";
  d.fs = "fs";
  d.wgsl = R"(
@group(0) @binding(3) var<storage, read> pts: array<vec4<f32>>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> { return pts[i]; }
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(0.0, 1.0, 0.0, 1.0); }
)";
  s.draws.push_back(d);
  std::string report;
  auto rb = scene_frame(w.get(), {{{20, 15, 160, 120}, s.bytes()}}, &report);
  EXPECT_EQ(report, "");
  // The triangle stands where the compute pass put it: shifted right by the uniform's 0.4.
  expect_near(rb, 20 + 120, 15 + 70, {0, 255, 0, 255}, 1, "inside the shifted triangle");
  // On row 70 of the scene the shifted triangle spans about 85 to 139 and the unshifted one about
  // 53 to 107. So column 120 lies only in the first and column 60 only in the second.
  expect_near(rb, 20 + 60, 15 + 70, kSceneClearPx, 1, "where the unshifted triangle would be");
}

TEST(Wgpu3d, BrokenShadersFailTheirCacheEntryWithAMessage) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  Scene s;
  s.clear = kSceneClear;
  Compute bad_compute;
  bad_compute.wgsl = "@compute fn cs_main( {";
  s.computes.push_back(bad_compute);
  Draw bad;
  bad.preset = 3;
  bad.flags = Mgpu_scene::no_vertex_buffer;
  bad.v_cnt = 3;
  bad.wgsl = "this is not WGSL";
  // Empty entry names stand for vs_main and fs_main.
  Draw good;
  good.preset = 3;
  good.flags = Mgpu_scene::no_vertex_buffer;
  good.v_cnt = 3;
  // One triangle reaching to 3 on both axes covers the whole clip square, so any pixel of the
  // scene can be probed for red.
  good.wgsl = R"(
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[i], 0.0, 1.0);
}
@fragment fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 1.0); }
)";
  // The bad draw goes first, so the good one shows only if a failed record is skipped and does not
  // end the scene.
  s.draws = {bad, good};
  std::string bytes = s.bytes();

  std::string report;
  auto rb = scene_frame(w.get(), {{{20, 15, 160, 120}, bytes}}, &report);
  // The report begins with the compute failure although the first draw fails as well; the draw's
  // own message is checked below, once the compute record is gone.
  EXPECT_TRUE(report.starts_with("compute record 0: compute shader: ")) << report;
  expect_near(rb, 100, 75, {255, 0, 0, 255}, 1, "the good draw still shows");
  EXPECT_EQ(mox_win_wgpu3d_draw_gen(w.get()), 1u);

  // A reference, so the clocks read after the next frame are the current ones and not copies.
  auto& st = w->ext->wgpu3d;
  int failed = 0;
  std::string message;
  // A failed shader still occupies an entry, which keeps its message. The good draw has an entry
  // too, but not a failed one, so the count is 1.
  for (const auto& e : st.render_pipes) {
    if (e.occupied && e.failed) {
      ++failed;
      message = e.error;
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(message.starts_with("shader: ")) << message;
  EXPECT_GT(message.size(), std::string("shader: ").size()) << "the compiler's message is kept";
  EXPECT_TRUE(std::any_of(st.comp_pipes.begin(), st.comp_pipes.end(), [](const auto& e) { return e.failed; }));

  // The same texts are not compiled again: the caches' clocks stay, the messages come back.
  uint32_t render_clock = st.render_clock, comp_clock = st.comp_clock;
  scene_frame(w.get(), {{{20, 15, 160, 120}, bytes}}, &report);
  EXPECT_EQ(st.render_clock, render_clock);
  EXPECT_EQ(st.comp_clock, comp_clock);
  EXPECT_TRUE(report.starts_with("compute record 0: compute shader: ")) << report;
  s.computes.clear();
  scene_frame(w.get(), {{{20, 15, 160, 120}, s.bytes()}}, &report);
  // The entry stores the message without a record number; the prefix is added for the scene that
  // uses it.
  EXPECT_EQ(report, "draw record 0: " + message);
}

TEST(Wgpu3d, MalformedOrClippedScenesDrawNothing) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  mox_win_clear(w.get(), 0);
  Scene empty;
  empty.clear = kSceneClear;
  std::string good = empty.bytes();
  std::string v1 = good;
  // Byte 4 is the low byte of the little-endian version number, so this one write turns version 2
  // into version 1 and leaves the rest of the scene intact.
  v1[4] = 1;
  struct Case {
    const char* what;
    std::string bytes;
    const char* report;
  };
  const Case bad[] = {
      {"31 bytes", good.substr(0, 31), "scene not drawn: scene buffer of 31 bytes"},
      {"version 1", v1, "scene not drawn: scene version 1 is not 2"},
  };
  for (const auto& c : bad) {
    // The instance count and the atlas cursor are noted before the call: a rejected scene must
    // neither queue anything to draw nor use up atlas space.
    uint32_t insts = w->inst_count, cur_x = w->rgba_cur_x;
    mox_win_draw_wgpu_scene(w.get(), 0, 0, 50, 50, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                            c.bytes.size());
    EXPECT_TRUE(last_report(w.get()).starts_with(c.report)) << c.what << ": " << last_report(w.get());
    EXPECT_EQ(w->inst_count, insts) << c.what;
    EXPECT_EQ(w->rgba_cur_x, cur_x) << c.what;
  }
  EXPECT_EQ(mox_win_wgpu3d_draw_gen(w.get()), 0u);

  // Wholly outside the clip: nothing, no atlas rectangle, and nothing to report.
  mox_win_set_clip(w.get(), 0, 0, 100, 100);
  uint32_t cur_x = w->rgba_cur_x;
  // The clip ends at x = 100 and the scene starts there, so they touch but share no pixel. The
  // empty report also shows that the message of the last rejected scene does not linger.
  mox_win_draw_wgpu_scene(w.get(), 100, 0, 50, 50, reinterpret_cast<const uint8_t*>(good.data()), good.size());
  EXPECT_EQ(last_report(w.get()), "");
  EXPECT_EQ(w->rgba_cur_x, cur_x);
  EXPECT_EQ(mox_win_wgpu3d_draw_gen(w.get()), 0u);

  // A scene without draws is a rectangle of its clear colour.
  auto rb = scene_frame(w.get(), {{{10, 10, 40, 30}, good}});
  // The first scene to be counted; the rejected and the clipped ones left the counter at 0. Its
  // rectangle, x 10 to 50 and y 10 to 40, lies within the clip set above.
  EXPECT_EQ(mox_win_wgpu3d_draw_gen(w.get()), 1u);
  expect_near(rb, 30, 25, kSceneClearPx, 1, "clear colour");
  EXPECT_EQ(rb.rgba(5, 5), kFrameBgPx);
}

TEST(Wgpu3d, OversizedDestinationRendersSmallerAndStretches) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  Scene s;
  s.clear = kSceneClear;
  s.draws.push_back(unlit_quad(-1, -1, 0, 1, {1, 0, 0, 1}));
  auto rb = scene_frame(w.get(), {{{0, 0, 5000, 1000}, s.bytes()}});
  // Both sides shrink by the same factor, 4092 / 5000 = 0.8184, and the height 1000 * 0.8184 =
  // 818.4 becomes 818.
  EXPECT_EQ(w->ext->wgpu3d.rt_w, 4092u);
  EXPECT_EQ(w->ext->wgpu3d.rt_h, 818u);
  // The left half of a 5000-wide picture covers the whole 200-pixel window.
  expect_near(rb, 100, 75, {255, 0, 0, 255}, 1, "stretched left half");
  // Stops the test before inst_count - 1 could wrap around. The instance keeps the requested width
  // of 5000; only the target behind it is smaller.
  ASSERT_GE(w->inst_count, 1u);
  EXPECT_EQ(w->instances[w->inst_count - 1].bounds[2], 5000.0f);
}

TEST(Wgpu3d, WorkgroupLimit) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  Scene s;
  Compute c;
  c.wgsl = "@compute @workgroup_size(1) fn cs_main() {}";
  c.gx = 256;
  c.gy = 256;
  // 256 * 256 * 2 = 131072 is over the limit, while gz = 1 below gives exactly 65536 and passes,
  // so the limit itself is allowed.
  c.gz = 2;
  s.computes.push_back(c);
  std::string report;
  scene_frame(w.get(), {{{0, 0, 20, 20}, s.bytes()}}, &report);
  EXPECT_EQ(report, "compute record 0: 256 x 256 x 2 workgroups are over the limit of 65536");
  EXPECT_EQ(w->ext->wgpu3d.comp_clock, 0u) << "a skipped dispatch builds no pipeline";
  s.computes[0].gz = 1;
  scene_frame(w.get(), {{{0, 0, 20, 20}, s.bytes()}}, &report);
  EXPECT_EQ(report, "");
  EXPECT_EQ(w->ext->wgpu3d.comp_clock, 1u);
  // The scene whose dispatch was skipped counts as drawn too.
  EXPECT_EQ(mox_win_wgpu3d_draw_gen(w.get()), 2u);
}

TEST(Wgpu3d, MeshCacheKeysAndEviction) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  Scene s;
  s.clear = kSceneClear;
  Draw keyed = unlit_quad(-1, -1, 1, 1, {1, 0, 0, 1});
  keyed.mesh_key = 7;
  s.draws = {keyed};
  auto rb = scene_frame(w.get(), {{{20, 15, 160, 120}, s.bytes()}});
  expect_near(rb, 100, 75, {255, 0, 0, 255}, 1, "mesh 7 with its vertices");

  // The key alone draws the cached mesh.
  s.draws[0].vbo.clear();
  // Kept as bytes so that the very same record, key 7 without vertices, can be sent again after
  // the eviction.
  std::string by_key = s.bytes();
  rb = scene_frame(w.get(), {{{20, 15, 160, 120}, by_key}});
  expect_near(rb, 100, 75, {255, 0, 0, 255}, 1, "mesh 7 by its key");
  EXPECT_EQ(mox_win_wgpu3d_evict_gen(w.get()), 0u);

  // 64 other meshes, one per scene, push it out as the least recently used entry.
  mox_win_clear(w.get(), 0);
  // The cache holds 64 meshes: 63 of these fill the free entries and the last one needs a place,
  // which makes exactly one eviction. Each mesh comes in its own scene because a scene does not
  // evict meshes it uses itself.
  for (uint64_t i = 0; i < 64; ++i) {
    Scene other;
    Draw d = unlit_quad(-1, -1, 1, 1, {0, 1, 0, 1});
    d.mesh_key = 100 + i;
    other.draws = {d};
    std::string b = other.bytes();
    mox_win_draw_wgpu_scene(w.get(), 0, 0, 4, 4, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  }
  mox_win_present(w.get());
  EXPECT_EQ(mox_win_wgpu3d_evict_gen(w.get()), 1u);
  rb = scene_frame(w.get(), {{{20, 15, 160, 120}, by_key}});
  expect_near(rb, 100, 75, kSceneClearPx, 1, "mesh 7 is gone: the draw is skipped");
}

TEST(Wgpu3d, AFullSceneNeverEvictsItsOwnMeshesAndThe65thDrawHasItsOwnUniforms) {
  Win w = open_scene_win(300, 140);
  ASSERT_TRUE(w && w->device);
  // 65 draws of the same square under 65 keys, placed on a 13 x 5 grid by their mvp, coloured by tint.
  Scene s;
  s.clear = kSceneClear;
  for (int i = 0; i < 65; ++i) {
    // The scene is 260 x 100 pixels, so a grid cell is 20 x 20 and this quad fills the top left
    // one.
    Draw d = unlit_quad(-1, 1 - 2.0f / 5, -1 + 2.0f / 13, 1, {float(i) / 64, 1 - float(i) / 64, 0.5f, 1});
    d.mesh_key = 1000 + uint64_t(i);
    // i / 13 is meant as an integer division: it gives the row. Draw 32 lands in column 6, row 2,
    // and draw 64 in column 12, row 4, the last cell.
    d.mvp = translate(float(i % 13) * 2 / 13, -float(i / 13) * 2 / 5, 0);
    s.draws.push_back(d);
  }
  std::string report;
  auto rb = scene_frame(w.get(), {{{0, 0, 260, 100}, s.bytes()}}, &report);
  EXPECT_EQ(report, "");
  EXPECT_EQ(mox_win_wgpu3d_evict_gen(w.get()), 0u);
  int held = 0;
  // Key 0 marks a free entry. 64 of the 65 meshes end up held, yet the last one must still be
  // drawn.
  for (const auto& m : w->ext->wgpu3d.meshes) held += m.key != 0;
  EXPECT_EQ(held, 64);
  expect_near(rb, 10, 10, {0, 255, 128, 255}, 2, "first draw");
  expect_near(rb, 12 * 20 + 10, 4 * 20 + 10, {255, 0, 128, 255}, 2, "65th draw");
  // i = 32 gives a tint of 0.5 in red and green, so 128. Three draws far apart in the list would
  // show it if they shared one set of uniforms.
  expect_near(rb, 6 * 20 + 10, 2 * 20 + 10, {128, 128, 128, 255}, 2, "33rd draw");
}

TEST(Wgpu3d, RenderPipelineKeys) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  auto [vbo, ibo] = cube();
  Scene s;
  Draw a;
  a.vbo = vbo;
  a.ibo = ibo;
  Draw b = a;
  b.wgsl = "ignored for the built-in presets";
  Draw c = a;
  c.cull = 1;
  s.draws = {a, b, c};
  scene_frame(w.get(), {{{0, 0, 50, 50}, s.bytes()}});
  int used = 0;
  // a and b share a pipeline because the shader text is not part of a built-in preset's key; the
  // cull mode is, so c gets its own. The clock moves only for the two that were built.
  for (const auto& e : w->ext->wgpu3d.render_pipes) used += e.occupied;
  EXPECT_EQ(used, 2);
  EXPECT_EQ(w->ext->wgpu3d.render_clock, 2u);
}

TEST(Wgpu3d, The33rdRenderPipelineTakesTheClocksEntry) {
  Win w = open_scene_win();
  ASSERT_TRUE(w && w->device);
  // i goes into the shader text, so each i yields a different pipeline key. All three vertices are
  // the same point: nothing is rasterised and only the pipelines matter.
  auto user_draw = [](int i) {
    Draw d;
    d.preset = 3;
    d.flags = Mgpu_scene::no_vertex_buffer;
    d.v_cnt = 3;
    d.wgsl = "@vertex fn vs_main() -> @builtin(position) vec4<f32> { return vec4<f32>(0.0, 0.0, 0.0, 1.0); }\n"
             "@fragment fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(" +
             std::to_string(i) + ".0 / 64.0, 0.0, 0.0, 1.0); }\n";
    return d;
  };
  Scene s;
  for (int i = 0; i < 32; ++i) s.draws.push_back(user_draw(i));
  std::string report;
  scene_frame(w.get(), {{{0, 0, 20, 20}, s.bytes()}}, &report);
  auto& st = w->ext->wgpu3d;
  EXPECT_EQ(report, "");
  std::array<uint64_t, 32> keys{};
  for (size_t i = 0; i < 32; ++i) keys[i] = st.render_pipes[i].key;
  // The first shader is the most recently used one when the 33rd arrives; the clock (at 32) still
  // points at its entry.
  Scene again;
  again.draws = {user_draw(0)};
  // A hit: the clock stays at 32, and 32 modulo the 32 entries is 0.
  scene_frame(w.get(), {{{0, 0, 20, 20}, again.bytes()}});
  again.draws = {user_draw(32)};
  scene_frame(w.get(), {{{0, 0, 20, 20}, again.bytes()}}, &report);
  EXPECT_EQ(report, "");
  // Entry 0 goes although it was just used; choosing the least recently used one, as the mesh
  // cache does, would have spared it.
  EXPECT_NE(st.render_pipes[0].key, keys[0]);
  for (size_t i = 1; i < 32; ++i) EXPECT_EQ(st.render_pipes[i].key, keys[i]) << i;
  // 32 builds and one replacement; the hit in between did not count, and the clock is not wrapped
  // at 32.
  EXPECT_EQ(st.render_clock, 33u);
}
