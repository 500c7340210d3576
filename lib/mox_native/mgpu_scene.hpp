// Reader of MGPU scene buffers, the binary 3D scenes that canvases carry. The whole buffer is checked
// before anything is drawn: every count, length and offset against its limit and against the bytes
// left, so a scene is either read completely or refused with the reason.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace Mgpu_scene {

inline constexpr std::string_view magic = "MGPU";
inline constexpr uint8_t version = 2;
inline constexpr size_t header_size = 32;
inline constexpr uint32_t max_compute = 16;
inline constexpr uint32_t max_draws = 256;
inline constexpr uint32_t max_wgsl = 262144;
inline constexpr uint32_t max_entry = 128;
inline constexpr uint32_t max_ubo = 4096;
inline constexpr uint32_t max_storage = 4194304;
inline constexpr uint32_t max_texture = 16777216;
inline constexpr uint32_t max_vertex_bytes = 8388608;
inline constexpr uint32_t vertex_stride = 48;
inline constexpr uint32_t max_indices = 2097152;
inline constexpr size_t standard_uniforms = 160;

enum Preset : uint8_t { lit = 0, unlit = 1, normals = 2, user_wgsl = 3 };
enum Flag : uint8_t { depth_test = 1, depth_write = 2, blend = 4, no_vertex_buffer = 8 };

// Byte fields are views into the scene buffer, which must outlive the records.
struct Compute_record {
  std::string_view wgsl;
  std::string_view entry;
  uint32_t gx = 0, gy = 0, gz = 0;
  std::string_view ubo;
  uint32_t s_size = 0;
  std::string_view s_init;
};

struct Draw_record {
  uint8_t preset = 0, topology = 0, cull = 0, flags = 0;
  std::string_view wgsl, vs, fs;
  std::string_view uniforms;  // the 160 standard bytes: mvp, model, tint, eye
  std::string_view ubo, sto;
  uint64_t tex_key = 0;
  uint16_t tex_w = 0, tex_h = 0;
  std::string_view tex;
  uint64_t mesh_key = 0;
  uint32_t v_cnt = 0, inst_cnt = 0;
  std::string_view vbo;
  uint32_t ibo_cnt = 0;
  std::string_view ibo;  // ibo_cnt little-endian u32 indices
};

struct Scene {
  uint32_t clear = 0;                 // 0xRRGGBBAA
  std::string_view light;             // 16 bytes: direction x, y, z and ambient level
  std::vector<Compute_record> computes;
  std::vector<Draw_record> draws;
};

// The scene, or why the buffer is not one (a text naming the record and field).
std::expected<Scene, std::string> parse(std::string_view bytes);

// FNV-1a 64-bit, continued from `h`; the content keys of meshes, textures and pipelines.
inline constexpr uint64_t fnv_basis = 0xcbf29ce484222325ull;
inline uint64_t fnv1a64(std::string_view bytes, uint64_t h = fnv_basis) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}
// 0 means an empty cache entry, so a computed 0 becomes 1.
inline uint64_t nonzero_key(uint64_t k) { return k ? k : 1; }

}  // namespace Mgpu_scene
