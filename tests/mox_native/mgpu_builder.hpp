// Test support: lays out MGPU scene buffers field by field, the way the Janet host's packer writes
// them, plus the small matrix helpers the scenes need (column-major, as WGSL reads them).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mgpu_test {

using Mat4 = std::array<float, 16>;

inline Mat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// Element (row, c) sits at c * 4 + row. The result applies b first and then a to a column vector,
// so a typical call is mul(projection, view).
inline Mat4 mul(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[size_t(k * 4 + row)] * b[size_t(c * 4 + k)];
      r[size_t(c * 4 + row)] = s;
    }
  return r;
}

// The offsets go into the fourth column, indices 12 to 14, which a column vector with w = 1 picks
// up.
inline Mat4 translate(float x, float y, float z) {
  Mat4 m = identity();
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

// Right-handed perspective with WebGPU's 0..1 depth range.
inline Mat4 perspective(float fovy, float aspect, float near, float far) {
  // The camera looks down -z, and m[11] = -1 puts the distance in w. With the two depth terms
  // below, a point at z = -near gives depth 0 / near = 0, and one at z = -far gives far / far = 1.
  // near and far must differ, or both terms divide by zero.
  float f = 1.0f / std::tan(fovy / 2);
  Mat4 m{};
  m[0] = f / aspect;
  m[5] = f;
  m[10] = far / (near - far);
  m[11] = -1;
  m[14] = near * far / (near - far);
  return m;
}

inline void put_u8(std::string& s, uint8_t v) { s.push_back(char(v)); }
// The integer writers shift out the low byte first, so the layout is little-endian whatever the
// host is: 0x1234 is written as 34 12.
inline void put_u16(std::string& s, uint16_t v) {
  for (int i = 0; i < 2; ++i) s.push_back(char(v >> (8 * i)));
}
inline void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
inline void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(char(v >> (8 * i)));
}
// Copies the bit pattern instead of converting the value, so the float arrives exactly, in the
// same byte order as the integers.
inline void put_f32(std::string& s, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put_u32(s, u);
}
// The length counts bytes and comes before the data. An empty string is still written, as four
// zero bytes, because the fields after it have no offsets of their own.
inline void put_str32(std::string& s, const std::string& b) {
  put_u32(s, uint32_t(b.size()));
  s += b;
}
// The prefix holds 16 bits, so the string must be at most 65535 bytes for the length and the data
// to agree.
inline void put_str16(std::string& s, const std::string& b) {
  put_u16(s, uint16_t(b.size()));
  s += b;
}

inline std::string floats(std::initializer_list<float> fs) {
  std::string s;
  for (float f : fs) put_f32(s, f);
  return s;
}

// One 48-byte vertex: position, normal, uv, colour.
inline std::string vertex(std::array<float, 3> p, std::array<float, 3> n, std::array<float, 2> uv,
                          std::array<float, 4> c) {
  return floats({p[0], p[1], p[2], n[0], n[1], n[2], uv[0], uv[1], c[0], c[1], c[2], c[3]});
}

// s_size is written as a number of its own and is not derived from s_init, so a record can ask for
// more storage than it has initial data.
struct Compute {
  std::string wgsl, entry;
  uint32_t gx = 1, gy = 1, gz = 1;
  std::string ubo;
  uint32_t s_size = 64;
  std::string s_init;
};

// v_cnt and the texture size are written as given, not computed from vbo or tex. A test has to
// keep them consistent itself, or can make them disagree on purpose.
struct Draw {
  uint8_t preset = 0, topology = 0, cull = 0, flags = 3;
  std::string wgsl, vs, fs;
  Mat4 mvp = identity(), model = identity();
  std::array<float, 4> tint{1, 1, 1, 1}, eye{0, 0, 5, 0};
  std::string ubo, sto;
  uint64_t tex_key = 0;
  uint16_t tex_w = 0, tex_h = 0;
  std::string tex;
  uint64_t mesh_key = 0;
  uint32_t v_cnt = 0, inst_cnt = 1;
  std::string vbo;
  std::vector<uint32_t> ibo;
};

struct Scene {
  uint32_t clear = 0x000000ff;
  std::array<float, 4> light{0.6f, 1.0f, 0.8f, 0.28f};
  std::vector<Compute> computes;
  std::vector<Draw> draws;

  // Writes a 32-byte header (4 magic, 2 single bytes, 3 x 2, 4 for clear, 16 for light), then the
  // records back to back. Tests patch fields by offset: the version is at 4, the compute count at
  // 6, the draw count at 8 and the first record at 32.
  std::string bytes() const {
    std::string s = "MGPU";
    put_u8(s, 2);
    put_u8(s, 1);
    put_u16(s, uint16_t(computes.size()));
    put_u16(s, uint16_t(draws.size()));
    put_u16(s, 0);
    put_u32(s, clear);
    for (float f : light) put_f32(s, f);
    // All compute records come before the first draw. Records vary in length and nothing points to
    // them, so a reader finds each one only by walking through those before it; a field moved here
    // shifts everything behind it.
    for (const auto& c : computes) {
      put_str32(s, c.wgsl);
      put_str16(s, c.entry);
      put_u32(s, c.gx);
      put_u32(s, c.gy);
      put_u32(s, c.gz);
      put_str32(s, c.ubo);
      put_u32(s, c.s_size);
      put_str32(s, c.s_init);
    }
    for (const auto& d : draws) {
      put_u8(s, d.preset);
      put_u8(s, d.topology);
      put_u8(s, d.cull);
      put_u8(s, d.flags);
      put_str32(s, d.wgsl);
      put_str16(s, d.vs);
      put_str16(s, d.fs);
      for (float f : d.mvp) put_f32(s, f);
      for (float f : d.model) put_f32(s, f);
      for (float f : d.tint) put_f32(s, f);
      for (float f : d.eye) put_f32(s, f);
      put_str32(s, d.ubo);
      put_str32(s, d.sto);
      put_u64(s, d.tex_key);
      put_u16(s, d.tex_w);
      put_u16(s, d.tex_h);
      put_str32(s, d.tex);
      put_u64(s, d.mesh_key);
      put_u32(s, d.v_cnt);
      put_u32(s, d.inst_cnt);
      put_str32(s, d.vbo);
      // Counts indices, not bytes: three indices give a count of 3 followed by 12 bytes.
      put_u32(s, uint32_t(d.ibo.size()));
      for (uint32_t i : d.ibo) put_u32(s, i);
    }
    return s;
  }
};

}  // namespace mgpu_test
