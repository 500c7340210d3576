// mox/wgpu-pack through a real VM: the header, record layout and defaults read back field by
// field, and the acknowledged-key table over a real frame channel whose owner side plays the
// renderer. The renderer's own reader checks these scenes in the desktop library's tests.

#include <cstring>
#include <string>

#include "janet_vm_fixture.hpp"
#include "mox_native_core/shm_chan.hpp"

namespace janet_natives_test {
namespace {

namespace Shm = Mox_native_core::Shm_chan;

// Decodes packed scenes field by field and compares them with what the script asked for. A scene
// is a 32-byte header, then compute records, then draw records, with no offsets between them, so
// the reader must consume fields in exactly the written order. The fixture packs a scene and reads
// it into this struct, whose members follow the wire order. Most tests also check that the reader
// stops at the last byte, which exposes a missing or extra field. The last test adds a frame
// channel and alternates packing with publishing and acknowledging, since that decides whether
// mesh and texture data are included.
struct Draw {
  uint8_t kind, topology, cull, flags;
  std::string wgsl, vs, fs;
  float mvp[16], model[16], tint[4], camera[4];
  std::string uniforms, storage;
  uint64_t tex_key;
  uint16_t tex_w, tex_h;
  std::string tex;
  uint64_t mesh_key;
  uint32_t vertex_count, instances;
  std::string vbo;
  uint32_t index_count;
  std::string ibo;
};

void floats(Bytes& r, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = r.rd<float>();
}

// Reads one record and leaves the reader at the next one. The comma operator guarantees
// left-to-right evaluation, which matters because each read moves the position; the same reads as
// arguments of one function call would have no fixed order.
Draw read_draw(Bytes& r) {
  Draw d;
  d.kind = r.rd<uint8_t>(), d.topology = r.rd<uint8_t>(), d.cull = r.rd<uint8_t>(), d.flags = r.rd<uint8_t>();
  d.wgsl = r.str32(), d.vs = r.str16(), d.fs = r.str16();
  floats(r, d.mvp, 16), floats(r, d.model, 16), floats(r, d.tint, 4), floats(r, d.camera, 4);
  d.uniforms = r.str32(), d.storage = r.str32();
  d.tex_key = r.rd<uint64_t>(), d.tex_w = r.rd<uint16_t>(), d.tex_h = r.rd<uint16_t>(), d.tex = r.str32();
  d.mesh_key = r.rd<uint64_t>(), d.vertex_count = r.rd<uint32_t>(), d.instances = r.rd<uint32_t>();
  d.vbo = r.str32();
  d.index_count = r.rd<uint32_t>();
  // Indices carry a count, not a byte length like the other blobs: 36 indices mean 144 bytes. If
  // the scene is too short, substr returns less, but the position still moves by the full amount,
  // so an end check fails.
  d.ibo = std::string(r.b.substr(r.at, size_t(d.index_count) * 4));
  r.at += size_t(d.index_count) * 4;
  return d;
}

class WgpuPack : public Natives {
 protected:
  std::string pack(const std::string& args) { return bytes(def("scene", "(mox/wgpu-pack " + args + ")")); }
  // The only draw of a scene packed with default header arguments.
  Draw draw(const std::string& table) {
    // The arguments in order are the clear colour, a vector for the header, the camera, the
    // view-projection matrix, the compute passes and the draws. The first five are nil here, so a
    // single draw record starts right after the header.
    scene_ = pack("nil nil nil nil nil [" + table + "]");
    Bytes r{scene_, 32};
    Draw d = read_draw(r);
    // The record must end where the scene ends. Without this, a field appended by the packer would
    // go unnoticed.
    EXPECT_EQ(r.at, scene_.size()) << table;
    return d;
  }
  std::string scene_;
};

TEST_F(WgpuPack, EmptySceneIsTheHeaderAlone) {
  const std::string s = pack("nil nil nil nil nil nil");
  ASSERT_EQ(s.size(), 32u);
  Bytes r{s, 0};
  EXPECT_EQ(s.substr(0, 4), "MGPU");
  r.at = 4;
  EXPECT_EQ(r.rd<uint8_t>(), 2);
  EXPECT_EQ(r.rd<uint8_t>(), 1);
  // The two counts at offsets 6 and 8, compute records and then draws, followed by a third 16-bit
  // field that is zero here.
  EXPECT_EQ(r.rd<uint16_t>(), 0);
  EXPECT_EQ(r.rd<uint16_t>(), 0);
  EXPECT_EQ(r.rd<uint16_t>(), 0);
  EXPECT_EQ(r.rd<uint32_t>(), 0x161616ffu);
  for (float want : {0.6f, 1.0f, 0.8f, 0.28f}) EXPECT_EQ(r.rd<float>(), want);

  const std::string t = pack(":red [1 :x 3] nil nil [] []");
  // Starts at the colour word, past the counts. In [1 :x 3] the keyword is not a number, so that
  // component keeps its default of 1.0 while its neighbours are replaced; the fourth float keeps
  // 0.28.
  Bytes h{t, 12};
  EXPECT_EQ(h.rd<uint32_t>(), 0xfa4d56ffu);
  for (float want : {1.0f, 1.0f, 3.0f, 0.28f}) EXPECT_EQ(h.rd<float>(), want);
}

TEST_F(WgpuPack, RecordCountsAreCut) {
  // Asks for 20 compute passes and 300 draws, more than the 16 and 256 a scene carries. The
  // surplus is dropped without an error.
  const std::string s = pack("nil nil nil nil (seq [i :range [0 20]] {:wgsl \"w\"}) (seq [i :range [0 300]] {})");
  Bytes r{s, 6};
  EXPECT_EQ(r.rd<uint16_t>(), 16);
  EXPECT_EQ(r.rd<uint16_t>(), 256);
  r.at = 32;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(r.str32(), "w");
    EXPECT_EQ(r.str16(), "cs_main");
    // Skips the three 32-bit workgroup counts.
    r.at += 12;
    r.str32();
    r.rd<uint32_t>();
    r.str32();
  }
  for (int i = 0; i < 256; ++i) read_draw(r);
  // Reading exactly the counted records must use up the scene, so the header's counts and the
  // records written agree after the cut.
  EXPECT_EQ(r.at, s.size());
}

TEST_F(WgpuPack, ComputeRecords) {
  // A single workgroup number sets x alone; zero, negative and non-numeric counts become 1, and
  // 4.9 becomes 4. A keyword as entry is ignored in favour of "cs_main". Of 2000 uniform floats
  // 4096 bytes remain. Storage grows to hold its initial data, so 8 becomes 16 for four floats,
  // and nested lists are flattened. Sizes are held between 0 and 4194304, with 64 when none is
  // given.
  struct Case {
    const char* pass;
    const char* entry;
    uint32_t wg[3];
    size_t uniform_bytes;
    uint32_t storage_size;
    size_t init_bytes;
  } cases[] = {
      {"{}", "cs_main", {1, 1, 1}, 0, 64, 0},
      {"{:entry \"go\" :workgroups 8}", "go", {8, 1, 1}, 0, 64, 0},
      {"{:entry :go :workgroups [4 0 :x]}", "cs_main", {4, 1, 1}, 0, 64, 0},
      {"{:workgroups [2 3 4.9]}", "cs_main", {2, 3, 4}, 0, 64, 0},
      {"{:workgroups [-5 3]}", "cs_main", {1, 3, 1}, 0, 64, 0},
      {"{:uniforms (range 2000)}", "cs_main", {1, 1, 1}, 4096, 64, 0},
      {"{:storage-size 8 :storage-init [1 2 3 4]}", "cs_main", {1, 1, 1}, 0, 16, 16},
      {"{:storage-size 100 :storage-init [1 [2 [3]]]}", "cs_main", {1, 1, 1}, 0, 100, 12},
      {"{:storage-size -5}", "cs_main", {1, 1, 1}, 0, 0, 0},
      {"{:storage-size 1e10}", "cs_main", {1, 1, 1}, 0, 4194304, 0},
  };
  for (const auto& c : cases) {
    const std::string s = pack(std::string("nil nil nil nil [") + c.pass + "] nil");
    Bytes r{s, 32};
    EXPECT_EQ(r.str32(), "") << c.pass;
    EXPECT_EQ(r.str16(), c.entry) << c.pass;
    for (uint32_t w : c.wg) EXPECT_EQ(r.rd<uint32_t>(), w) << c.pass;
    EXPECT_EQ(r.str32().size(), c.uniform_bytes) << c.pass;
    EXPECT_EQ(r.rd<uint32_t>(), c.storage_size) << c.pass;
    EXPECT_EQ(r.str32().size(), c.init_bytes) << c.pass;
    EXPECT_EQ(r.at, s.size()) << c.pass;
  }
}

TEST_F(WgpuPack, DrawDefaultsAndPipelineKeys) {
  const Draw plain = draw("{}");
  EXPECT_EQ(plain.kind, 0);
  // Bit 1 is depth test, 2 depth write, 4 blending and 8 drawing without a vertex buffer. The
  // first three are on by default.
  EXPECT_EQ(plain.flags, 1 | 2 | 4);
  EXPECT_EQ(plain.vs, "vs_main");
  EXPECT_EQ(plain.fs, "fs_main");
  for (float t : plain.tint) EXPECT_EQ(t, 1.0f);
  EXPECT_EQ(plain.camera[1], 2.4f);
  EXPECT_EQ(plain.camera[2], 5.0f);
  EXPECT_EQ(plain.mesh_key, 0u);
  EXPECT_EQ(plain.vertex_count, 0u);
  EXPECT_EQ(plain.instances, 1u);

  // Shows where a setting comes from: the :pipeline table wins over the draw itself, and an empty
  // one falls back to the draw's keys. Topology may also come from the mesh. Turning off blending
  // and depth writes leaves 7 - 4 - 2 = 1. A custom shader sets bit 8 unless :no-vertex-buffer is
  // explicitly false.
  struct Case {
    const char* table;
    uint8_t kind, topology, cull, flags;
  } cases[] = {
      {"{:shader :flat}", 1, 0, 0, 7},
      {"{:shader \"normal\" :topology :lines}", 2, 1, 0, 7},
      {"{:pipeline {:shader :unlit :cull :back :blend :none :depth-write false} :shader :normals}", 1, 0, 1, 1},
      {"{:pipeline {:topology :points} :topology :lines}", 0, 4, 0, 7},
      {"{:pipeline {} :topology :line-strip :cull :front}", 0, 2, 0, 7},
      {"{:cull :front :depth-test false :blend false}", 0, 0, 2, 2},
      {"{:blend :add}", 0, 0, 0, 7},
      {"{:mesh {:topology :triangle-strip}}", 0, 3, 0, 7},
      {"{:shader :custom}", 3, 0, 0, 15},
      {"{:shader :custom :no-vertex-buffer false}", 3, 0, 0, 7},
      {"{:no-vertex-buffer true}", 0, 0, 0, 15},
  };
  for (const auto& c : cases) {
    const Draw d = draw(c.table);
    EXPECT_EQ(d.kind, c.kind) << c.table;
    EXPECT_EQ(d.topology, c.topology) << c.table;
    EXPECT_EQ(d.cull, c.cull) << c.table;
    EXPECT_EQ(d.flags, c.flags) << c.table;
  }
}

TEST_F(WgpuPack, CustomShaderWithoutMesh) {
  // No :shader is given: the source text alone selects the custom kind. With neither mesh nor
  // vertex count, three vertices are drawn, enough for one triangle.
  const Draw d = draw("{:wgsl \"@vertex fn vs_main() {}\" :pipeline {:vs-entry \"v\" :fs-entry \"f\"}}");
  EXPECT_EQ(d.kind, 3);
  EXPECT_EQ(d.wgsl, "@vertex fn vs_main() {}");
  EXPECT_EQ(d.flags & 8, 8);
  EXPECT_EQ(d.vs, "v");
  EXPECT_EQ(d.fs, "f");
  EXPECT_EQ(d.mesh_key, 0u);
  EXPECT_EQ(d.vertex_count, 3u);
  EXPECT_EQ(d.vbo, "");
  EXPECT_EQ(d.index_count, 0u);
  // Source given to a non-custom draw is still not sent without the custom kind.
  EXPECT_EQ(draw("{:shader :lit}").wgsl, "");
}

TEST_F(WgpuPack, MatricesTintAndData) {
  def("vp", "(mox/mat4-perspective 1 1.5 0.1 10)");
  def("model", "(mox/mat4-translate 1 2 3)");
  // The first draw has no :mvp and must get the product of view-projection and model; the second
  // supplies its own, which wins over that product.
  scene_ = pack("nil nil [7 8 9] vp nil [{:model model} {:model model :mvp (mox/mat4-identity)}]");
  Bytes r{scene_, 32};
  // Declarators in one declaration are evaluated in order, so a is the first record and b the
  // second.
  const Draw a = read_draw(r), b = read_draw(r);
  const std::vector<double> want = numbers(def("w", "(mox/mat4-mul vp model)"));
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(a.mvp[i], float(want[size_t(i)])) << i;
  EXPECT_EQ(a.model[12], 1.0f);
  // Element 12 holds the x translation. The model puts 1 there, so a 0 shows that the given
  // identity was used as it is.
  EXPECT_EQ(b.mvp[12], 0.0f);
  EXPECT_EQ(a.camera[0], 7.0f);
  EXPECT_EQ(a.camera[3], 0.0f);

  // Missing or non-numeric components become 1. A two-element list gives plain white, so the 2
  // does not appear. A colour name is converted from bytes to 0..1 with full alpha.
  struct Case {
    const char* tint;
    float want[4];
  } cases[] = {
      {"[0.5 0.25 :x]", {0.5f, 0.25f, 1, 1}},
      {"[0.1 0.2 0.3 0.4]", {0.1f, 0.2f, 0.3f, 0.4f}},
      {":red", {0xfa / 255.0f, 0x4d / 255.0f, 0x56 / 255.0f, 1}},
      {"[1 2]", {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const Draw d = draw(std::string("{:tint ") + c.tint + "}");
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(d.tint[i], c.want[i]) << c.tint;
  }
  const Draw d = draw("{:uniforms (range 2000) :storage [1 2 3] :instance-count 0}");
  EXPECT_EQ(d.uniforms.size(), 4096u);
  float last;
  // 4096 bytes hold 1024 floats, so the last one, at offset 4092, is number 1023 of the range.
  // That proves the tail was cut and not the start. The copy avoids assuming that the bytes are
  // aligned for a float.
  std::memcpy(&last, d.uniforms.data() + 4092, 4);
  EXPECT_EQ(last, 1023.0f);
  EXPECT_EQ(d.storage.size(), 12u);
  EXPECT_EQ(d.instances, 1u);
  EXPECT_EQ(draw("{:instance-count 4.7}").instances, 4u);
}

TEST_F(WgpuPack, TexturesAndMeshes) {
  // A 4 by 4 picture needs 64 bytes. With 60 the draw is still packed but has no texture: key,
  // size and data are zero or empty. The next case has enough bytes and is turned down for its
  // width.
  const Draw bad = draw("{:texture {:width 4 :height 4 :rgba (string/repeat \"x\" 60)}}");
  EXPECT_EQ(bad.tex_key, 0u);
  EXPECT_EQ(bad.tex_w, 0);
  EXPECT_EQ(bad.tex, "");
  EXPECT_EQ(draw("{:texture {:width 4096 :height 1 :rgba (string/repeat \"x\" 16384)}}").tex_w, 0);

  const Draw tex = draw("{:texture {:width 2 :height 1 :rgba \"abcdefghij\"}}");
  EXPECT_EQ(tex.tex_w, 2);
  EXPECT_EQ(tex.tex_h, 1);
  // Two pixels need 8 bytes, so the surplus "ij" is cut.
  EXPECT_EQ(tex.tex, "abcdefgh");
  EXPECT_NE(tex.tex_key, 0u);
  const Draw keyed = draw("{:texture {:width 2 :height 1 :rgba \"abcdefgh\" :key \"\\x01\\0\\0\\0\\0\\0\\0\\x02\"}}");
  // The eight key bytes are read as a little-endian number: the first byte, 01, is the lowest and
  // the last, 02, the highest.
  EXPECT_EQ(keyed.tex_key, 0x0200000000000001u);
  EXPECT_EQ(draw("{:texture {:width 2 :height 1 :rgba \"abcdefgh\" :key (string/repeat \"\\0\" 8)}}").tex_key,
            tex.tex_key);

  const Draw odd = draw("{:mesh {:vbo (string/repeat \"v\" 100)}}");
  // A vertex takes 48 bytes, so 100 bytes hold two whole vertices and the 4 left over are cut.
  EXPECT_EQ(odd.vbo.size(), 96u);
  EXPECT_EQ(odd.vertex_count, 2u);
  EXPECT_NE(odd.mesh_key, 0u);

  def("cube", "(mox/mesh-cube)");
  const Draw cube = draw("{:mesh cube}");
  EXPECT_EQ(cube.vertex_count, 24u);
  EXPECT_EQ(cube.index_count, 36u);
  EXPECT_EQ(cube.vbo, bytes(key(get("cube"), "vbo")));
  EXPECT_EQ(cube.ibo, bytes(key(get("cube"), "ibo")));
  uint64_t k;
  std::memcpy(&k, bytes(key(get("cube"), "key")).data(), 8);
  EXPECT_EQ(cube.mesh_key, k);
  // :no-vertex-buffer overrides the mesh completely: no key, vertices or indices are sent, and the
  // vertex count comes from the draw.
  const Draw skipped = draw("{:mesh cube :no-vertex-buffer true :vertex-count 5}");
  EXPECT_EQ(skipped.mesh_key, 0u);
  EXPECT_EQ(skipped.vertex_count, 5u);
  EXPECT_EQ(skipped.vbo, "");
  EXPECT_EQ(skipped.index_count, 0u);
}

TEST_F(WgpuPack, AcknowledgedDataIsLeftOut) {
  auto owner = Shm::create();
  if (!owner) GTEST_SKIP() << "no shared-memory channel can be created here";
  auto& [chan, name] = *owner;
  ASSERT_EQ(eval("(def shm (mox/shm-open \"" + name + "\")) (def cube (mox/mesh-cube))"
                 "(def tex {:width 1 :height 1 :rgba \"rgba\"})"
                 "(def frame (mox/canvas-build 16 16))"
                 "(defn pack [] (mox/wgpu-pack nil nil nil nil nil [{:mesh cube :texture tex}] shm))")
                .rc,
            0);
  // Packs the same mesh and texture through the same handle on each call, so any difference
  // between results comes from the channel's state.
  auto pack_draw = [&] {
    scene_ = bytes(def("s", "(pack)"));
    Bytes r{scene_, 32};
    return read_draw(r);
  };
  // The renderer takes the newest frame and acknowledges it, as the desktop does.
  auto renderer_takes_frame = [&] {
    // The frame published is a small canvas without mesh or texture data: acknowledgement goes by
    // frame, not by payload. The acquire must come before the acknowledgement, which covers the
    // frame last seen. A failed ASSERT leaves this lambda, not the whole test.
    ASSERT_EQ(eval("(mox/shm-publish shm frame)").value, "true");
    ASSERT_TRUE(Shm::acquire(chan).has_value());
    Shm::ack_last_seen(chan);
  };

  const Draw first = pack_draw();
  EXPECT_EQ(first.vbo.size(), 24u * 48);
  EXPECT_EQ(first.tex, "rgba");
  // Packed again before the frame carrying the data is acknowledged: sent again.
  EXPECT_EQ(pack_draw().vbo.size(), 24u * 48);
  renderer_takes_frame();
  const Draw held = pack_draw();
  // Keys, vertex count and texture size still travel so the draw can name the data the renderer
  // holds. The index count drops to 0 because it also states how many index bytes follow.
  EXPECT_EQ(held.mesh_key, first.mesh_key);
  EXPECT_EQ(held.vertex_count, 24u);
  EXPECT_EQ(held.vbo, "");
  EXPECT_EQ(held.index_count, 0u);
  EXPECT_EQ(held.tex_key, first.tex_key);
  EXPECT_EQ(held.tex_w, 1);
  EXPECT_EQ(held.tex, "");
  // The renderer drops its caches: the data travels again until acknowledged anew.
  Shm::bump_epoch(chan);
  EXPECT_EQ(pack_draw().vbo.size(), 24u * 48);
  renderer_takes_frame();
  EXPECT_EQ(pack_draw().vbo, "");
  // A closed handle holds nothing.
  ASSERT_EQ(eval("(mox/shm-close shm)").rc, 0);
  // Packing with a closed handle still works and sends the full 24 * 48 = 1152 vertex bytes,
  // although the same data had been acknowledged just before.
  EXPECT_EQ(pack_draw().vbo.size(), 24u * 48);
}

}  // namespace
}  // namespace janet_natives_test
