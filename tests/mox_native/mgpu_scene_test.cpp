// The MGPU reader without a GPU: fields come back as the packer laid them out, and every malformed
// buffer is refused with a reason instead of being read past its end.
#include "mox_native/mgpu_scene.hpp"

#include "mgpu_builder.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mgpu_test;

// Gives most fields a value of their own, so that a reader that swaps or skips a field is caught.
// gz = 70000 does not fit in 16 bits, and entry is left empty to cover a string of length zero.
Scene two_records() {
  Scene s;
  s.clear = 0x11223344;
  Compute c;
  c.wgsl = "@compute @workgroup_size(1) fn cs_main() {}";
  c.gx = 4;
  c.gy = 0;
  c.gz = 70000;
  c.ubo = floats({1, 2});
  c.s_size = 256;
  c.s_init = floats({3});
  s.computes.push_back(c);
  Draw d;
  d.preset = 3;
  d.topology = 2;
  d.cull = 1;
  d.flags = 0x0f;
  d.wgsl = "fn x() {}";
  d.vs = "v";
  d.fs = "f";
  d.tint = {0.5f, 0.25f, 1, 1};
  d.ubo = floats({9});
  d.sto = floats({8, 7});
  d.tex_key = 0x0102030405060708ull;
  d.tex_w = 1;
  d.tex_h = 2;
  // One by two pixels at four bytes each, which matches tex_w and tex_h.
  d.tex = std::string(8, '\x7f');
  d.mesh_key = 77;
  // Deliberately not the two vertices that vbo holds: the number must come back as written, not
  // recomputed from the data.
  d.v_cnt = 5;
  d.inst_cnt = 0;
  d.vbo = vertex({0, 0, 0}, {0, 0, 1}, {0, 0}, {1, 1, 1, 1}) + vertex({1, 0, 0}, {0, 0, 1}, {1, 0}, {1, 1, 1, 1});
  d.ibo = {0, 1, 1};
  s.draws.push_back(d);
  return s;
}

}  // namespace

TEST(MgpuScene, ReadsEveryFieldAsLaidOut) {
  std::string bytes = two_records().bytes();
  auto scene = Mgpu_scene::parse(bytes);
  ASSERT_TRUE(scene) << scene.error();
  EXPECT_EQ(scene->clear, 0x11223344u);
  // The reader keeps the light as its 16 raw bytes, so it is compared with packed floats.
  EXPECT_EQ(scene->light, floats({0.6f, 1.0f, 0.8f, 0.28f}));
  ASSERT_EQ(scene->computes.size(), 1u);
  const auto& c = scene->computes[0];
  EXPECT_EQ(c.wgsl, "@compute @workgroup_size(1) fn cs_main() {}");
  EXPECT_EQ(c.entry, "");
  EXPECT_EQ(c.gx, 4u);
  EXPECT_EQ(c.gy, 0u);
  EXPECT_EQ(c.gz, 70000u);
  EXPECT_EQ(c.ubo, floats({1, 2}));
  EXPECT_EQ(c.s_size, 256u);
  EXPECT_EQ(c.s_init, floats({3}));
  ASSERT_EQ(scene->draws.size(), 1u);
  const auto& d = scene->draws[0];
  EXPECT_EQ(d.preset, 3);
  EXPECT_EQ(d.topology, 2);
  EXPECT_EQ(d.cull, 1);
  EXPECT_EQ(d.flags, 0x0f);
  EXPECT_EQ(d.wgsl, "fn x() {}");
  EXPECT_EQ(d.vs, "v");
  EXPECT_EQ(d.fs, "f");
  // The two matrices, tint and eye come back as one block: 64 + 64 + 16 + 16 = 160 bytes. The tint
  // therefore starts at 128.
  ASSERT_EQ(d.uniforms.size(), 160u);
  EXPECT_EQ(d.uniforms.substr(128, 16), floats({0.5f, 0.25f, 1, 1}));
  EXPECT_EQ(d.ubo, floats({9}));
  EXPECT_EQ(d.sto, floats({8, 7}));
  EXPECT_EQ(d.tex_key, 0x0102030405060708ull);
  EXPECT_EQ(d.tex_w, 1);
  EXPECT_EQ(d.tex_h, 2);
  EXPECT_EQ(d.tex.size(), 8u);
  EXPECT_EQ(d.mesh_key, 77u);
  EXPECT_EQ(d.v_cnt, 5u);
  EXPECT_EQ(d.inst_cnt, 0u);
  EXPECT_EQ(d.vbo.size(), 96u);
  EXPECT_EQ(d.ibo_cnt, 3u);
  EXPECT_EQ(d.ibo.size(), 12u);

  // The packer's empty scene is exactly the header.
  Scene empty;
  auto e = Mgpu_scene::parse(empty.bytes());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->draws.empty());
  EXPECT_TRUE(e->computes.empty());
}

TEST(MgpuScene, RefusesMalformedBuffersWithTheReason) {
  // Packs a new buffer for each case, so one edit never carries over into the next.
  auto with = [](auto edit) {
    std::string b = two_records().bytes();
    edit(b);
    return b;
  };
  auto set_u16 = [](std::string& b, size_t at, uint16_t v) {
    b[at] = char(v);
    b[at + 1] = char(v >> 8);
  };
  auto set_u32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (8 * i));
  };
  Scene hundred;
  Draw d;
  // 100 bytes is two vertices of 48 and four bytes over.
  d.vbo = std::string(100, '\0');
  hundred.draws.push_back(d);
  Scene many_indices;
  Draw di;
  di.ibo.resize(1);
  many_indices.draws.push_back(di);
  std::string big_ibo = many_indices.bytes();
  // With a single index, the last eight bytes are the index count and that index, so the count
  // starts at size - 8. The buffer still holds only one index, yet the limit is the expected
  // reason: it must be checked before the data is looked for.
  set_u32(big_ibo, big_ibo.size() - 8, 2097153);

  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  // Offset 32 is the length of the first WGSL source. 262145 is refused for the limit, while
  // 262144 passes that check and fails only because the buffer ends, which pins the limit exactly.
  // With the draw count set to 2, the reader finishes the real draw and finds nothing left for
  // record 1.
  const Case cases[] = {
      {"31 bytes", Scene{}.bytes().substr(0, 31), "shorter than its 32-byte header"},
      {"wrong magic", with([](std::string& b) { b[0] = 'N'; }), "does not start with \"MGPU\""},
      {"version 1", with([](std::string& b) { b[4] = 1; }), "scene version 1 is not 2"},
      {"17 compute records", with([&](std::string& b) { set_u16(b, 6, 17); }), "17 compute records"},
      {"257 draws", with([&](std::string& b) { set_u16(b, 8, 257); }), "257 draw records"},
      {"one draw more than written", with([&](std::string& b) { set_u16(b, 8, 2); }),
       "draw record 1: shader preset ends past the buffer"},
      {"WGSL over its limit", with([&](std::string& b) { set_u32(b, 32, 262145); }),
       "compute record 0: WGSL source of 262145 bytes is over the limit"},
      {"WGSL past the end", with([&](std::string& b) { set_u32(b, 32, 262144); }),
       "compute record 0: WGSL source (262144 bytes) ends past the buffer"},
      {"vertex data of 100 bytes", hundred.bytes(), "draw record 0: vertex data of 100 bytes is not a whole number"},
      {"too many indices", big_ibo, "index count 2097153 is over the limit"},
  };
  for (const auto& c : cases) {
    auto r = Mgpu_scene::parse(c.bytes);
    // Must stop the test here, since there is no error to read from a successful parse.
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.what << ": " << r.error();
  }
}

// The cuts fall inside every field and on every boundary between fields. The whole buffer is
// parsed first, so each refusal can only come from the missing bytes.
TEST(MgpuScene, EveryTruncationIsRefused) {
  std::string bytes = two_records().bytes();
  ASSERT_TRUE(Mgpu_scene::parse(bytes));
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A copy of exactly n bytes, so the sanitiser sees any read past it.
    std::string cut = bytes.substr(0, n);
    EXPECT_FALSE(Mgpu_scene::parse(cut)) << "prefix of " << n << " bytes";
  }
}
