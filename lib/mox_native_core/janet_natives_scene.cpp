// mox/wgpu-pack: a 3D scene described as Janet data packed into one MGPU buffer, the layout
// the desktop's 3D renderer reads. With a frame channel the packer leaves out mesh and
// texture data that the renderer has acknowledged, sending only their content keys.

#include <algorithm>
#include <string>

#include "mox_native_core/janet_natives_common.hpp"
#include "mox_native_core/janet_natives_media.hpp"
#include "mox_native_core/janet_shm_handle.hpp"
#include "mox_native_core/mox_local_ipc.hpp"

namespace Mox_janet_natives {
namespace {

// The fifth byte of the buffer, straight after the four letters MGPU.
constexpr uint8_t mgpu_version = 2;
// Longer compute and draw lists are cut to these counts rather than refused. The counts in the
// header are taken after the cut, so they match the records that follow.
constexpr int32_t max_computes = 16;
constexpr int32_t max_draws = 256;
constexpr size_t max_uniform_bytes = 4096;
constexpr size_t vertex_bytes = 48;
// Both sides must stay within a u16, since that is how pack_draw writes them. At this limit the
// pixels of one texture take 2048 × 2048 × 4 bytes, which is 16 MiB.
constexpr int32_t max_texture_side = 2048;
constexpr uint32_t default_clear = 0x161616ff;
constexpr uint32_t default_storage_size = 64;
// The renderer refuses a whole scene whose compute pass asks for a larger storage buffer.
constexpr int64_t max_storage_size = 4194304;
// The packing buffer kept between calls; a larger one is given back after its call.
constexpr size_t kept_capacity = size_t(16) << 20;

// The numeric values go into the buffer as a byte, so reordering or inserting entries changes the
// format.
enum Shader_kind : uint8_t { shader_lit, shader_unlit, shader_normals, shader_custom };
enum Draw_flag : uint8_t { flag_depth_test = 1, flag_depth_write = 2, flag_blend = 4, flag_no_vertex_buffer = 8 };

// A u32 byte count and then the bytes, without a terminator; an empty string is four zero bytes.
void put_str32(std::string& out, std::string_view s) {
  put_u32(out, uint32_t(s.size()));
  out.append(s);
}

// The cut keeps the count and the bytes in agreement: a 65536-byte string would otherwise be
// announced as length 0 and shift everything packed after it.
void put_str16(std::string& out, std::string_view s) {
  s = s.substr(0, 0xffff);
  put_u16(out, uint16_t(s.size()));
  out.append(s);
}

void put_mat4(std::string& out, const Mat4& m) {
  for (float f : m) put_f32(out, f);
}

// Three elements and an optional fourth; each non-number keeps its default.
std::array<float, 4> parse_vec4(Janet v, std::array<float, 4> dflt) {
  const Janet* items;
  int32_t n;
  if (!janet_indexed_view(v, &items, &n) || n < 3) return dflt;
  // A three-element value leaves the fourth default in place: a light of [1 2 3] becomes 1, 2, 3,
  // 0.28. Elements past the fourth are ignored.
  for (int32_t i = 0; i < std::min(n, int32_t(4)); ++i)
    if (janet_checktype(items[i], JANET_NUMBER)) dflt[size_t(i)] = float(janet_unwrap_number(items[i]));
  return dflt;
}

// The limit is in bytes, not floats, and drops the tail of a longer list.
std::string flattened_f32(Janet v, size_t limit = std::string::npos) {
  std::string out;
  flatten_f32(v, out);
  if (out.size() > limit) out.resize(limit);
  return out;
}

// True for the boolean false alone. Nil does not count, which is why a missing depth or blend key
// leaves its flag on.
bool is_false(Janet v) { return janet_checktype(v, JANET_BOOLEAN) && !janet_unwrap_boolean(v); }

// A count that the renderer takes as a dispatch or instance size: never 0 or negative.
uint32_t positive_count(Janet v) {
  if (!janet_checktype(v, JANET_NUMBER)) return 1;
  const int64_t n = trunc_i64(janet_unwrap_number(v));
  return n < 1 ? 1 : uint32_t(std::min<int64_t>(n, UINT32_MAX));
}

// Reads an eight-byte key in little-endian order, so the bytes 2c 01 followed by six zeros give
// 300. Zero is refused because the buffer uses key 0 for "no texture" or "no mesh"; the caller
// then hashes the content instead.
std::optional<uint64_t> given_key(Janet v) {
  const auto b = byte_string(v);
  if (!b || b->size() != 8) return std::nullopt;
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k |= uint64_t(uint8_t((*b)[size_t(i)])) << (8 * i);
  if (k == 0) return std::nullopt;
  return k;
}

// Words that are not listed, unknown ones included, give 0.
uint8_t topology_code(std::string_view w) {
  if (w == "line-list" || w == "lines") return 1;
  if (w == "line-strip") return 2;
  if (w == "triangle-strip") return 3;
  if (w == "point-list" || w == "points") return 4;
  return 0;
}

// The fields have no tags, so the reader depends on this exact order: source, entry point, three
// workgroup counts, uniforms, storage size, initial storage data.
void pack_compute(std::string& out, Janet pass) {
  put_str32(out, byte_string(get_key(pass, "wgsl")).value_or(""));
  const Janet entry = get_key(pass, "entry");
  put_str16(out, janet_checktype(entry, JANET_STRING) ? *byte_string(entry) : "cs_main");
  // Axes that are not given stay at 1: the number 8 becomes 8, 1, 1 and the list [4 2] becomes 4,
  // 2, 1.
  uint32_t wg[3] = {1, 1, 1};
  const Janet wv = get_key(pass, "workgroups");
  const Janet* items;
  int32_t n;
  if (janet_checktype(wv, JANET_NUMBER)) {
    wg[0] = positive_count(wv);
  } else if (janet_indexed_view(wv, &items, &n)) {
    for (int32_t i = 0; i < std::min(n, int32_t(3)); ++i) wg[i] = positive_count(items[i]);
  }
  for (uint32_t w : wg) put_u32(out, w);
  put_str32(out, flattened_f32(get_key(pass, "uniforms"), max_uniform_bytes));
  const std::string init = flattened_f32(get_key(pass, "storage-init"));
  const Janet sv = get_key(pass, "storage-size");
  int64_t size = janet_checktype(sv, JANET_NUMBER) ? trunc_i64(janet_unwrap_number(sv)) : default_storage_size;
  // Clamping happens in 64 bits, before the narrowing, so a negative size becomes 0 rather than a
  // huge unsigned one.
  size = std::clamp<int64_t>(size, 0, max_storage_size);
  // The buffer must have room for its initial data: a size of 16 with 64 bytes of data is written
  // as 64.
  put_u32(out, std::max(uint32_t(size), uint32_t(init.size())));
  put_str32(out, init);
}

// Holds references to locals of cfun_wgpu_pack, so it must not outlive that call.
struct Draw_context {
  const Mat4& view_proj;
  const std::array<float, 4>& camera;
  Shm_handle* shm;
};

// Asking has a side effect, since renderer_holds records the key as sent. Ask only at the point
// where the data is really written when the answer is false. Without a channel nothing is held and
// the data goes out in full.
bool held(Shm_handle* shm, uint64_t key) { return shm && renderer_holds(*shm, key); }

void pack_draw(std::string& out, Janet draw, const Draw_context& ctx) {
  const Janet pv = get_key(draw, "pipeline");
  const bool has_pipeline = janet_checktypes(pv, JANET_TFLAG_DICTIONARY);
  // "pipeline, then the draw" keys.
  auto either = [&](const char* k) {
    const Janet v = has_pipeline ? get_key(pv, k) : janet_wrap_nil();
    return janet_checktype(v, JANET_NIL) ? get_key(draw, k) : v;
  };
  // Keys of the pipeline alone when there is one.
  auto pipe = [&](const char* k) { return get_key(has_pipeline ? pv : draw, k); };
  const Janet mesh = get_key(draw, "mesh");
  const bool has_mesh = janet_checktypes(mesh, JANET_TFLAG_DICTIONARY);

  // Shader source makes the draw custom whatever its "shader" key says.
  const auto wgsl = byte_string(either("wgsl"));
  uint8_t kind = shader_lit;
  if (wgsl) {
    kind = shader_custom;
  } else if (const auto s = word(either("shader"))) {
    if (*s == "unlit" || *s == "flat") kind = shader_unlit;
    else if (*s == "normals" || *s == "normal") kind = shader_normals;
    else if (*s == "custom" || *s == "wgsl") kind = shader_custom;
  }
  uint8_t topology = 0;
  // The mesh's topology is consulted only when neither pipeline nor draw gives a word; an unknown
  // word there still wins and yields 0.
  if (const auto t = word(either("topology"))) topology = topology_code(*t);
  else if (const auto mt = word(get_key(mesh, "topology"))) topology = topology_code(*mt);
  uint8_t cull = 0;
  if (const auto c = word(pipe("cull"))) cull = *c == "back" ? 1 : *c == "front" ? 2 : 0;
  uint8_t flags = 0;
  if (!is_false(pipe("depth-test"))) flags |= flag_depth_test;
  if (!is_false(pipe("depth-write"))) flags |= flag_depth_write;
  const Janet blend = pipe("blend");
  // Blending is turned off by false or by the keyword :none; a string "none" leaves it on.
  const bool blend_none = janet_checktype(blend, JANET_KEYWORD) && *word(blend) == "none";
  if (!is_false(blend) && !blend_none) flags |= flag_blend;
  // Without an explicit setting, a custom shader with no mesh is taken to make its own vertices.
  // Otherwise whatever is given, except false, sets the flag.
  const Janet nvb = pipe("no-vertex-buffer");
  const bool no_vertex_buffer =
      janet_checktype(nvb, JANET_NIL) ? kind == shader_custom && !has_mesh : !is_false(nvb);
  if (no_vertex_buffer) flags |= flag_no_vertex_buffer;

  for (uint8_t b : {kind, topology, cull, flags}) put_u8(out, b);
  put_str32(out, kind == shader_custom && wgsl ? *wgsl : "");
  const Janet vs = pipe("vs-entry"), fs = pipe("fs-entry");
  put_str16(out, janet_checktype(vs, JANET_STRING) ? *byte_string(vs) : "vs_main");
  put_str16(out, janet_checktype(fs, JANET_STRING) ? *byte_string(fs) : "fs_main");

  const Mat4 model = parse_mat4(get_key(draw, "model"));
  const Janet mvp = get_key(draw, "mvp");
  // A given mvp replaces the product of view-projection and model. The model matrix is written as
  // well in both cases.
  put_mat4(out, janet_checktype(mvp, JANET_NIL) ? mat4_mul(ctx.view_proj, model) : parse_mat4(mvp));
  put_mat4(out, model);
  std::array<float, 4> tint = {1, 1, 1, 1};
  const Janet tv = get_key(draw, "tint");
  const Janet* items;
  int32_t n;
  // A list of three or four numbers is used as it stands, with alpha 1 when absent. Other non-nil
  // values go through the colour parser, red in the top byte: 0xff8000ff gives 1, 0.502, 0, 1.
  if (janet_indexed_view(tv, &items, &n) && (n == 3 || n == 4)) {
    for (int32_t i = 0; i < n; ++i)
      tint[size_t(i)] = janet_checktype(items[i], JANET_NUMBER) ? float(janet_unwrap_number(items[i])) : 1.0f;
  } else if (!janet_checktype(tv, JANET_NIL)) {
    const uint32_t c = parse_rgba_value(tv, 0xffffffff);
    tint = {float(c >> 24) / 255, float((c >> 16) & 255) / 255, float((c >> 8) & 255) / 255, float(c & 255) / 255};
  }
  for (float f : tint) put_f32(out, f);
  for (float f : ctx.camera) put_f32(out, f);
  put_str32(out, flattened_f32(get_key(draw, "uniforms"), max_uniform_bytes));
  put_str32(out, flattened_f32(get_key(draw, "storage")));

  // Texture.
  const Janet tex = get_key(draw, "texture");
  const Janet twv = get_key(tex, "width"), thv = get_key(tex, "height");
  const auto rgba = byte_string(get_key(tex, "rgba"));
  int32_t tw = 0, th = 0;
  if (janet_checktype(twv, JANET_NUMBER) && janet_checktype(thv, JANET_NUMBER)) {
    tw = trunc_i32(janet_unwrap_number(twv));
    th = trunc_i32(janet_unwrap_number(thv));
  }
  // The range tests come before the product, and the test of rgba before its use; both orders
  // matter.
  const bool tex_ok = tw >= 1 && tw <= max_texture_side && th >= 1 && th <= max_texture_side && rgba &&
                      rgba->size() >= size_t(tw) * size_t(th) * 4;
  if (tex_ok) {
    // Surplus bytes are dropped first, so that the hash and the sent data cover exactly the same
    // pixels.
    const std::string_view pixels = rgba->substr(0, size_t(tw) * size_t(th) * 4);
    const auto given = given_key(get_key(tex, "key"));
    const uint64_t key = given ? *given : texture_key(pixels, uint32_t(tw), uint32_t(th));
    put_u64(out, key);
    put_u16(out, uint16_t(tw));
    put_u16(out, uint16_t(th));
    // A non-zero key with empty pixels tells the renderer to use the copy it already has.
    put_str32(out, held(ctx.shm, key) ? "" : pixels);
  } else {
    // Sixteen zero bytes, the same width as the key, the two u16 sides and the length written
    // above.
    put_u64(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
  }

  // Mesh.
  std::string_view vbo, ibo;
  if (has_mesh) {
    // A partial vertex or index at the end is dropped: 100 bytes of vertices keep 96, two whole
    // vertices.
    if (const auto v = byte_string(get_key(mesh, "vbo"))) vbo = v->substr(0, v->size() / vertex_bytes * vertex_bytes);
    if (const auto i = byte_string(get_key(mesh, "ibo"))) ibo = i->substr(0, i->size() / 4 * 4);
  }
  const bool has_vertices = !vbo.empty() && !no_vertex_buffer;
  // Hashing is the costly part of a draw: a key the mesh carries is taken as it is.
  uint64_t mesh_key = 0;
  if (has_vertices) {
    const auto given = given_key(get_key(mesh, "key"));
    // The topology is hashed too, so the same vertices under another topology get another key.
    mesh_key = given ? *given : blake3_key64_pair(vbo, ibo, topology);
  }
  const Janet vcv = get_key(draw, "vertex-count");
  uint32_t vertex_count;
  if (janet_checktype(vcv, JANET_NUMBER))
    vertex_count = uint32_t(std::clamp<int64_t>(trunc_i64(janet_unwrap_number(vcv)), 0, UINT32_MAX));
  else
    vertex_count = no_vertex_buffer && vbo.empty() ? 3 : uint32_t(vbo.size() / vertex_bytes);
  put_u64(out, mesh_key);
  put_u32(out, vertex_count);
  put_u32(out, positive_count(get_key(draw, "instance-count")));
  // Two zero counts stand in for the data. The mesh key written above separates "already held"
  // (non-zero) from "no vertices" (0).
  if (!has_vertices || held(ctx.shm, mesh_key)) {
    put_u32(out, 0);
    put_u32(out, 0);
  } else {
    put_str32(out, vbo);
    // Indices are counted in u32 elements here, while the vertex data before them is counted in
    // bytes.
    put_u32(out, uint32_t(ibo.size() / 4));
    out.append(ibo);
  }
}

// (mox/wgpu-pack clear light camera view-proj compute draws &opt shm)
Janet cfun_wgpu_pack(int32_t argc, Janet* argv) {
  janet_arity(argc, 6, 7);
  const uint32_t clear = parse_rgba_value(argv[0], default_clear);
  const auto light = parse_vec4(argv[1], {0.6f, 1.0f, 0.8f, 0.28f});
  const auto camera = parse_vec4(argv[2], {0, 2.4f, 5.0f, 0});
  const Mat4 view_proj = parse_mat4(argv[3]);
  const Janet *computes = nullptr, *draws = nullptr;
  int32_t n_compute = 0, n_draws = 0;
  // A value that is not a list is treated as an empty one.
  if (!janet_indexed_view(argv[4], &computes, &n_compute)) n_compute = 0;
  if (!janet_indexed_view(argv[5], &draws, &n_draws)) n_draws = 0;
  n_compute = std::clamp(n_compute, int32_t(0), max_computes);
  n_draws = std::clamp(n_draws, int32_t(0), max_draws);
  Shm_handle* shm = argc > 6 ? shm_handle(argv[6]) : nullptr;

  // Scenes run to megabytes and are packed every frame: the buffer keeps its capacity between
  // calls on this thread, so a frame costs one copy into the Janet buffer and no growth.
  thread_local std::string out;
  // Replaces what the previous call left while keeping the capacity.
  out.assign("MGPU");
  put_u8(out, mgpu_version);
  put_u8(out, 1);
  put_u16(out, uint16_t(n_compute));
  put_u16(out, uint16_t(n_draws));
  // Fills the fixed part up to 12 bytes, so the clear colour starts at offset 12.
  put_u16(out, 0);
  put_u32(out, clear);
  for (float f : light) put_f32(out, f);
  for (int32_t i = 0; i < n_compute; ++i) pack_compute(out, computes[i]);
  const Draw_context ctx{view_proj, camera, shm};
  for (int32_t i = 0; i < n_draws; ++i) pack_draw(out, draws[i], ctx);
  const Janet packed = wrap_buffer(out);
  // Swapping with an empty string frees the memory, which clear() need not do. It has to follow
  // wrap_buffer, which still reads the contents.
  if (out.capacity() > kept_capacity) std::string().swap(out);
  return packed;
}

}  // namespace

bool renderer_holds(Shm_handle& h, uint64_t key) {
  if (!h.chan) return false;
  const uint64_t epoch = mox_shm_chan_epoch(h.chan);
  if (epoch == 0) return false;
  // A new epoch means the renderer's caches are gone, so the whole table is forgotten and the data
  // is sent again.
  if (epoch != h.epoch) {
    for (Ack_entry& e : h.entries) e = {};
    h.epoch = epoch;
    h.clock = 0;
  }
  // Data packed now travels in the next frame: with 41 published, the entry waits for the
  // acknowledgement of 42.
  const uint64_t next = mox_shm_chan_published_seq(h.chan) + 1;
  for (Ack_entry& e : h.entries) {
    if (e.key != key) continue;
    if (e.confirmed) return true;
    if (mox_shm_chan_seq_acked(h.chan, e.seq)) {
      e.confirmed = 1;
      return true;
    }
    // Not acknowledged yet, so the data is packed again and the entry now waits for the newer
    // frame.
    e.seq = next;
    return false;
  }
  // Slots are reused in turn, confirmed or not: the 25th new key replaces the first, whose data is
  // sent again when it is next asked for.
  h.entries[h.clock++ % ack_table_entries] = {key, next, 0};
  return false;
}

}  // namespace Mox_janet_natives

// The null entry ends the table; Janet's registration walks it until it finds a null name.
const JanetReg mox_scene_natives[] = {
    {"mox/wgpu-pack", Mox_janet_natives::cfun_wgpu_pack, "Packs an MGPU v1 binary WebGPU 3D/Compute scene buffer."},
    {nullptr, nullptr, nullptr},
};
