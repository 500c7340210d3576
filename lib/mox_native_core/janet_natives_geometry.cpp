// Matrices in the renderer's convention (column-major, right-handed, clip depth 0..1),
// generated meshes in its 48-byte vertex format, and packing of numbers into f32 and u32
// buffers. Arithmetic is single precision, as the renderer's.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "mox_native_core/janet_natives_common.hpp"
#include "mox_native_core/janet_natives_media.hpp"

namespace Mox_janet_natives {
namespace {

constexpr float pi = std::numbers::pi_v<float>;
// A sphere at this limit in both directions has 257 × 257 = 66049 vertices, more than 16-bit
// indices can address; the mesh indices are 32 bits wide.
constexpr int max_segments = 256;
constexpr int max_grid_steps = 200;

struct Vec3 {
  float x = 0, y = 0, z = 0;
};
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
// Right-handed: x cross y gives z. The cube's winding and the axes of the view matrix depend on
// this order of operands.
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(Vec3 a) { return std::sqrt(dot(a, a)); }

using Rgba = std::array<float, 4>;
constexpr Rgba white = {1, 1, 1, 1};

// Lets optional arguments be read past argc; the nil it returns then selects the default in
// num_or, count_or and mesh_colour.
Janet arg(int32_t argc, const Janet* argv, int32_t i) { return i < argc ? argv[i] : janet_wrap_nil(); }

double num_or(Janet v, double dflt) { return janet_checktype(v, JANET_NUMBER) ? janet_unwrap_number(v) : dflt; }

// Truncates toward zero, so 12.9 gives 12. The result can be negative or huge, and the callers
// clamp it before they use it as a loop bound.
int count_or(Janet v, int dflt) { return janet_checktype(v, JANET_NUMBER) ? trunc_i32(janet_unwrap_number(v)) : dflt; }

// An indexed value of at least three elements; each non-number keeps its default.
Vec3 parse_vec3_default(Janet v, Vec3 dflt) {
  const Janet* items;
  int32_t n;
  if (!janet_indexed_view(v, &items, &n) || n < 3) return dflt;
  return {float(num_or(items[0], dflt.x)), float(num_or(items[1], dflt.y)), float(num_or(items[2], dflt.z))};
}

// nil gives the default; three or four elements r, g, b (non-numbers 1) and a; else a colour.
Rgba mesh_colour(Janet v, Rgba dflt, uint32_t fallback) {
  if (janet_checktype(v, JANET_NIL)) return dflt;
  const Janet* items;
  int32_t n;
  if (janet_indexed_view(v, &items, &n) && (n == 3 || n == 4))
    return {float(num_or(items[0], 1)), float(num_or(items[1], 1)), float(num_or(items[2], 1)),
            n == 4 ? float(num_or(items[3], 1)) : 1.0f};
  const uint32_t c = parse_rgba_value(v, fallback);
  return {float(c >> 24) / 255.0f, float((c >> 16) & 255) / 255.0f, float((c >> 8) & 255) / 255.0f,
          float(c & 255) / 255.0f};
}

struct Topology {
  const char* name;
  uint8_t salt;  // the name's first character
};
constexpr Topology triangle_list = {"triangle-list", 't'};
constexpr Topology line_list = {"line-list", 'l'};
constexpr Topology line_strip = {"line-strip", 'l'};
constexpr Topology triangle_strip = {"triangle-strip", 't'};
constexpr Topology point_list = {"point-list", 'p'};

// Gathers the vertices and indices of one mesh, and wrap() turns them into the Janet table. The
// generators fill indices, and mox/mesh-custom fills ibo_bytes instead. The vertex buffer must
// hold whole vertices of 48 bytes, because next() and the vertex count divide by that size.
struct Mesh {
  std::string vbo;
  std::vector<uint32_t> indices;
  std::string ibo_bytes;  // used instead of indices when set from flattened data
  Topology topology = triangle_list;

  // Twelve floats of four bytes make the 48: position, normal, texture coordinates, then colour.
  // Changing the number of fields means changing each 48 in this file, and the 12 in the flat form
  // of mox/mesh-custom.
  void vertex(Vec3 p, Vec3 n, float u, float v, const Rgba& c) {
    for (float f : {p.x, p.y, p.z, n.x, n.y, n.z, u, v, c[0], c[1], c[2], c[3]}) put_f32(vbo, f);
  }
  // The index the next vertex will get. Callers read it before adding a group of vertices and use
  // it as the base for that group's triangles.
  uint32_t next() const { return uint32_t(vbo.size() / 48); }
  void tri(uint32_t a, uint32_t b, uint32_t c) { indices.insert(indices.end(), {a, b, c}); }
  // Cells of a (rows + 1) × (cols + 1) vertex grid starting at `base`.
  void grid(int rows, int cols, bool flipped, uint32_t base = 0) {
    const uint32_t s = uint32_t(cols) + 1;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const uint32_t v = base + uint32_t(r) * s + uint32_t(c);
        if (flipped) {
          tri(v, v + 1, v + s + 1);
          tri(v, v + s + 1, v + s);
        } else {
          tri(v, v + s, v + s + 1);
          tri(v, v + s + 1, v + 1);
        }
      }
  }

  // Hashes the finished bytes, so equal vertices, indices and topology salt give an equal key on
  // each call. Without indices the :ibo entry is left out and :index-count is 0; without vertices
  // there is no :key.
  Janet wrap() const {
    std::string ibo = ibo_bytes;
    for (uint32_t i : indices) put_u32(ibo, i);
    JanetTable* t = janet_table(6);
    janet_table_put(t, janet_ckeywordv("vbo"), wrap_buffer(vbo));
    janet_table_put(t, janet_ckeywordv("vertex-count"), janet_wrap_number(double(vbo.size() / 48)));
    if (!ibo.empty()) janet_table_put(t, janet_ckeywordv("ibo"), wrap_buffer(ibo));
    janet_table_put(t, janet_ckeywordv("index-count"), janet_wrap_number(double(ibo.size() / 4)));
    janet_table_put(t, janet_ckeywordv("topology"), janet_ckeywordv(topology.name));
    if (!vbo.empty())
      janet_table_put(t, janet_ckeywordv("key"), wrap_bytes(key_bytes(blake3_key64_pair(vbo, ibo, topology.salt))));
    return janet_wrap_table(t);
  }
};

// ---- matrices ----

Janet cfun_identity(int32_t argc, Janet*) {
  janet_fixarity(argc, 0);
  return wrap_mat4(identity);
}

// The field of view is the full vertical angle in radians; pi / 2 gives f = 1. Values that would
// divide by zero or turn the depth range round are replaced rather than raised, though an argument
// that is not a number does raise.
Janet cfun_perspective(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 4);
  const float fov = float(janet_getnumber(argv, 0));
  float aspect = float(janet_getnumber(argv, 1));
  float near = float(janet_getnumber(argv, 2));
  float far = float(janet_getnumber(argv, 3));
  if (aspect <= 1e-4f) aspect = 1;
  if (near <= 1e-5f) near = 0.01f;
  // Written as a negation so that a NaN far plane is replaced too, since comparisons with NaN are
  // false.
  if (!(far > near + 0.001f)) far = near + 100;
  const float t = std::tan(fov / 2);
  // Near zero the tangent would make the division blow up, so the scale is fixed at 10000 there.
  const float f = std::fabs(t) < 1e-4f ? 10000.0f : 1 / t;
  Mat4 m{};
  m[0] = f / aspect;
  m[5] = f;
  // Together with the -1 in m[11], which puts -z into w, this maps z = -near to depth 0 and z =
  // -far to depth 1 after the division by w.
  m[10] = far / (near - far);
  m[11] = -1;
  m[14] = near * far / (near - far);
  return wrap_mat4(m);
}

// Maps the box to -1..1 in x and y and 0..1 in depth. With l = 0 and r = 800, x = 0 lands at -1
// and x = 800 at 2 / 800 × 800 - 1 = 1.
Janet cfun_ortho(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 6);
  float v[6];
  for (int i = 0; i < 6; ++i) v[i] = float(janet_getnumber(argv, i));
  const float l = v[0], r = v[1], b = v[2], t = v[3], near = v[4], far = v[5];
  float rl = r - l, tb = t - b, nf = near - far;
  // A span close to zero is replaced so the divisions below stay finite. The depth span becomes
  // -1, not 1, because near - far is negative for an ordinary range.
  if (std::fabs(rl) < 1e-4f) rl = 1;
  if (std::fabs(tb) < 1e-4f) tb = 1;
  if (std::fabs(nf) < 1e-4f) nf = -1;
  Mat4 m{};
  m[0] = 2 / rl;
  m[5] = 2 / tb;
  m[10] = 1 / nf;
  m[12] = -(l + r) / rl;
  m[13] = -(b + t) / tb;
  m[14] = near / nf;
  m[15] = 1;
  return wrap_mat4(m);
}

// Builds three perpendicular axes from the eye, target and up vectors and writes them as the rows
// of the matrix. Arguments that are not vectors take defaults: eye (0, 2.4, 5), target the origin,
// up +y.
Janet cfun_look_at(int32_t argc, Janet* argv) {
  janet_arity(argc, 2, 3);
  const Vec3 eye = parse_vec3_default(argv[0], {0, 2.4f, 5});
  const Vec3 target = parse_vec3_default(argv[1], {0, 0, 0});
  const Vec3 up = argc > 2 && !janet_checktype(argv[2], JANET_NIL) ? parse_vec3_default(argv[2], {0, 1, 0})
                                                                   : Vec3{0, 1, 0};
  // The z axis points from the target back to the eye, since a right-handed view looks along -z.
  // When both points coincide there is no direction, and +z is used.
  Vec3 z = eye - target;
  const float zl = length(z);
  z = zl < 1e-5f ? Vec3{0, 0, 1} : z * (1 / zl);
  Vec3 x = cross(up, z);
  // When up is parallel to the view direction the cross product vanishes, so another axis stands
  // in for it. Looking straight down, z is (0, 1, 0); its z part is 0, so (0, 0, 1) is crossed
  // with it and x becomes (-1, 0, 0).
  if (length(x) < 1e-5f) x = cross(std::fabs(z.z) > 0.9f ? Vec3{1, 0, 0} : Vec3{0, 0, 1}, z);
  if (const float xl = length(x); xl > 1e-5f) x = x * (1 / xl);
  // No scaling is needed here: z and x are perpendicular and of unit length, so their cross
  // product is too.
  const Vec3 y = cross(z, x);
  Mat4 m = identity;
  m[0] = x.x, m[4] = x.y, m[8] = x.z;
  m[1] = y.x, m[5] = y.y, m[9] = y.z;
  m[2] = z.x, m[6] = z.y, m[10] = z.z;
  m[3] = m[7] = m[11] = 0;
  // The negative dot products move the eye to the origin after the rotation. The translation has
  // to be expressed in the new axes, so the eye's plain coordinates would not do.
  m[12] = -dot(x, eye), m[13] = -dot(y, eye), m[14] = -dot(z, eye), m[15] = 1;
  return wrap_mat4(m);
}

// Multiplies from left to right, so with column vectors the last argument acts on a point first.
// An argument that does not read as a matrix counts as the identity, through parse_mat4.
Janet cfun_mul(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 16);
  Mat4 m = parse_mat4(argv[0]);
  for (int32_t i = 1; i < argc; ++i) m = mat4_mul(m, parse_mat4(argv[i]));
  return wrap_mat4(m);
}

// Takes either one vector or two to three numbers. The vector form is lenient and fills in zeros;
// the number form raises on anything else, and a missing z is 0.
Janet cfun_translate(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 3);
  Vec3 t;
  if (argc == 1) t = parse_vec3_default(argv[0], {0, 0, 0});
  else t = {float(janet_getnumber(argv, 0)), float(janet_getnumber(argv, 1)), argc > 2 ? float(janet_getnumber(argv, 2)) : 0.0f};
  Mat4 m = identity;
  m[12] = t.x, m[13] = t.y, m[14] = t.z;
  return wrap_mat4(m);
}

// A single number scales all three axes alike and a single vector scales each by its own. With two
// numbers z keeps the factor 1.
Janet cfun_scale(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 3);
  Vec3 s;
  if (argc == 1) {
    if (janet_checktype(argv[0], JANET_NUMBER)) {
      const float u = float(janet_unwrap_number(argv[0]));
      s = {u, u, u};
    } else {
      s = parse_vec3_default(argv[0], {1, 1, 1});
    }
  } else {
    s = {float(janet_getnumber(argv, 0)), float(janet_getnumber(argv, 1)), argc > 2 ? float(janet_getnumber(argv, 2)) : 1.0f};
  }
  Mat4 m = identity;
  m[0] = s.x, m[5] = s.y, m[10] = s.z;
  return wrap_mat4(m);
}

// The parameters are positions in the column-major array for cos, sin, -sin and cos, so one body
// serves the three axes. For z they are 0, 1, 4, 5: a quarter turn puts 1 in m[1], which takes +x
// to +y. For y the sine sits at 8 and its negative at 2, which keeps the turn right-handed.
template <int C, int S, int NS, int CC>
Janet rotation(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  const float a = float(janet_getnumber(argv, 0));
  Mat4 m = identity;
  m[C] = std::cos(a), m[S] = std::sin(a), m[NS] = -std::sin(a), m[CC] = std::cos(a);
  return wrap_mat4(m);
}

// ---- meshes ----

Janet cfun_cube(int32_t argc, Janet* argv) {
  janet_arity(argc, 0, 2);
  const float h = float(num_or(arg(argc, argv, 0), 1)) / 2;
  const Rgba col = mesh_colour(arg(argc, argv, 1), white, 0xffffffff);
  // The outward normal and one direction along the face; the second direction comes from their
  // cross product.
  struct Face {
    Vec3 n, t;
  };
  constexpr Face faces[] = {{{0, 0, 1}, {1, 0, 0}},  {{0, 0, -1}, {-1, 0, 0}}, {{1, 0, 0}, {0, 0, -1}},
                            {{-1, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {1, 0, 0}},   {{0, -1, 0}, {1, 0, 0}}};
  // Each row is the step along t, the step along b, then u and v. The order goes counterclockwise
  // seen from outside, and v is 1 at the lower edge, so it grows downward.
  constexpr float corners[4][4] = {{-1, -1, 0, 1}, {1, -1, 1, 1}, {1, 1, 1, 0}, {-1, 1, 0, 0}};
  Mesh m;
  for (const Face& f : faces) {
    const Vec3 b = cross(f.n, f.t);
    const uint32_t k = m.next();
    for (const auto& c : corners) m.vertex((f.n + f.t * c[0] + b * c[1]) * h, f.n, c[2], c[3], col);
    m.tri(k, k + 1, k + 2);
    m.tri(k, k + 2, k + 3);
  }
  return m.wrap();
}

// Rings run from the pole at +y (phi 0) to the one at -y (phi pi), sectors round the axis. The
// default 20 by 32 gives 21 × 33 = 693 vertices and 20 × 32 × 6 = 3840 indices.
Janet cfun_sphere(int32_t argc, Janet* argv) {
  janet_arity(argc, 0, 4);
  const float radius = float(num_or(arg(argc, argv, 0), 1));
  const int rings = std::clamp(count_or(arg(argc, argv, 1), 20), 4, max_segments);
  const int sectors = std::clamp(count_or(arg(argc, argv, 2), 32), 6, max_segments);
  const Rgba col = mesh_colour(arg(argc, argv, 3), white, 0xffffffff);
  Mesh m;
  for (int i = 0; i <= rings; ++i) {
    const float phi = pi * float(i) / float(rings);
    // The last column repeats the position of the first, with u = 1 instead of 0; sharing those
    // vertices would run the texture backwards across the last sector.
    for (int j = 0; j <= sectors; ++j) {
      const float theta = 2 * pi * float(j) / float(sectors);
      // On a sphere round the origin the unit normal is also the direction of the point, so the
      // position is just the normal times the radius.
      const Vec3 n = {std::sin(phi) * std::cos(theta), std::cos(phi), -std::sin(phi) * std::sin(theta)};
      m.vertex(n * radius, n, float(j) / float(sectors), float(i) / float(rings), col);
    }
  }
  m.grid(rings, sectors, false);
  return m.wrap();
}

// theta goes round the main ring and phi round the tube. Both loops include their end point, so
// each seam has two sets of vertices with texture coordinates 0 and 1.
Janet cfun_torus(int32_t argc, Janet* argv) {
  janet_arity(argc, 0, 5);
  const float major = float(num_or(arg(argc, argv, 0), 1.1));
  const float minor = float(num_or(arg(argc, argv, 1), 0.36));
  const int maj = std::clamp(count_or(arg(argc, argv, 2), 36), 6, max_segments);
  const int min = std::clamp(count_or(arg(argc, argv, 3), 20), 6, max_segments);
  const Rgba col = mesh_colour(arg(argc, argv, 4), white, 0xffffffff);
  Mesh m;
  for (int i = 0; i <= maj; ++i) {
    const float theta = 2 * pi * float(i) / float(maj);
    for (int j = 0; j <= min; ++j) {
      const float phi = 2 * pi * float(j) / float(min);
      // Distance from the y axis: with the defaults it runs between 1.1 - 0.36 = 0.74 and 1.1 +
      // 0.36 = 1.46.
      const float t = major + minor * std::cos(phi);
      m.vertex({t * std::cos(theta), minor * std::sin(phi), -t * std::sin(theta)},
               {std::cos(phi) * std::cos(theta), std::sin(phi), -std::cos(phi) * std::sin(theta)},
               float(i) / float(maj), float(j) / float(min), col);
    }
  }
  m.grid(maj, min, false);
  return m.wrap();
}

Janet cfun_plane(int32_t argc, Janet* argv) {
  janet_arity(argc, 0, 5);
  const float width = float(num_or(arg(argc, argv, 0), 4));
  const float depth = float(num_or(arg(argc, argv, 1), 4));
  // Zero or less means one cell, which also keeps the divisions by sx and sz below from dividing
  // by zero.
  auto subdivisions = [](int v) { return v <= 0 ? 1 : std::min(v, max_segments); };
  const int sx = subdivisions(count_or(arg(argc, argv, 2), 1));
  const int sz = subdivisions(count_or(arg(argc, argv, 3), 1));
  const Rgba col = mesh_colour(arg(argc, argv, 4), white, 0xffffffff);
  Mesh m;
  for (int iz = 0; iz <= sz; ++iz)
    for (int ix = 0; ix <= sx; ++ix) {
      const float u = float(ix) / float(sx), w = float(iz) / float(sz);
      // The first row lies at z = +depth / 2 and later rows move toward -z. That is why the grid
      // call below asks for flipped cells: they make the triangles counterclockwise seen from
      // above, in line with the +y normal.
      m.vertex({(u - 0.5f) * width, 0, (0.5f - w) * depth}, {0, 1, 0}, u, 1 - w, col);
    }
  m.grid(sz, sx, true);
  return m.wrap();
}

// Builds the side, the top cap and the bottom cap in that order. Each has its own vertices because
// the normals differ along the rims. With the default 28 sectors that is 58 + 30 + 30 = 118
// vertices and 56 + 28 + 28 = 112 triangles.
Janet cfun_cylinder(int32_t argc, Janet* argv) {
  janet_arity(argc, 0, 4);
  const float radius = float(num_or(arg(argc, argv, 0), 0.6));
  const float hh = float(num_or(arg(argc, argv, 1), 1.6)) / 2;
  const int sectors = std::clamp(count_or(arg(argc, argv, 2), 28), 6, max_segments);
  const Rgba col = mesh_colour(arg(argc, argv, 3), white, 0xffffffff);
  Mesh m;
  auto angle = [&](int i) { return 2 * pi * float(i) / float(sectors); };
  // Vertices go in pairs, lower then upper, so angle step i has its lower point at index 2i and
  // its upper one at 2i + 1. The triangle loop below counts on that.
  for (int i = 0; i <= sectors; ++i) {
    const float c = std::cos(angle(i)), s = std::sin(angle(i)), u = float(i) / float(sectors);
    m.vertex({radius * c, -hh, -radius * s}, {c, 0, -s}, u, 1, col);
    m.vertex({radius * c, hh, -radius * s}, {c, 0, -s}, u, 0, col);
  }
  for (uint32_t k = 0; k < uint32_t(sectors); ++k) {
    const uint32_t b = 2 * k;
    m.tri(b, b + 2, b + 3);
    m.tri(b, b + 3, b + 1);
  }
  // The centre of the cap; its rim follows directly after it, from c + 1 to c + sectors + 1, with
  // the closing point doubled.
  const uint32_t c = m.next();
  m.vertex({0, hh, 0}, {0, 1, 0}, 0.5f, 0.5f, col);
  for (int i = 0; i <= sectors; ++i)
    m.vertex({radius * std::cos(angle(i)), hh, -radius * std::sin(angle(i))}, {0, 1, 0},
             0.5f + 0.5f * std::cos(angle(i)), 0.5f - 0.5f * std::sin(angle(i)), col);
  for (uint32_t l = c + 1; l <= c + uint32_t(sectors); ++l) m.tri(c, l, l + 1);
  const uint32_t d = m.next();
  m.vertex({0, -hh, 0}, {0, -1, 0}, 0.5f, 0.5f, col);
  for (int i = 0; i <= sectors; ++i)
    m.vertex({radius * std::cos(angle(i)), -hh, -radius * std::sin(angle(i))}, {0, -1, 0},
             0.5f + 0.5f * std::cos(angle(i)), 0.5f + 0.5f * std::sin(angle(i)), col);
  // The bottom cap faces down, so its fan names the rim points in reverse. k starts at d + 2
  // because each triangle also uses k - 1.
  for (uint32_t k = d + 2; k <= d + uint32_t(sectors) + 1; ++k) m.tri(d, k, k - 1);
  return m.wrap();
}

// Draws lines in both directions on the plane y = 0, as bare vertex pairs without indices. The
// defaults give n = 4 / 0.5 = 8, so 17 lines each way and 68 vertices.
Janet cfun_grid(int32_t argc, Janet* argv) {
  janet_arity(argc, 0, 3);
  const float half = std::max(0.5f, float(num_or(arg(argc, argv, 0), 4)));
  const float step = std::max(0.05f, float(num_or(arg(argc, argv, 1), 0.5)));
  const Rgba col = mesh_colour(arg(argc, argv, 2), {0.22f, 0.24f, 0.28f, 1}, 0x393939ff);
  const int n = int(std::clamp(std::lround(half / step), 1l, long(max_grid_steps)));
  // The extent is recomputed from the whole number of steps so that the outermost lines meet at
  // the corners. Half 1 with step 0.3 gives n = 3 and reaches 0.9.
  const float e = float(n) * step;
  constexpr Rgba x_axis = {0.98f, 0.30f, 0.34f, 1}, z_axis = {0.27f, 0.54f, 1.0f, 1};
  Mesh m;
  m.topology = line_list;
  // One pass adds a line along x at this offset and one along z at the same offset; z holds the
  // offset for both. The middle pass, i = 0, colours the two axes.
  for (int i = -n; i <= n; ++i) {
    const float z = float(i) * step;
    m.vertex({-e, 0, z}, {0, 1, 0}, 0, 0, i == 0 ? x_axis : col);
    m.vertex({e, 0, z}, {0, 1, 0}, 1, 0, i == 0 ? x_axis : col);
    m.vertex({z, 0, -e}, {0, 1, 0}, 0, 0, i == 0 ? z_axis : col);
    m.vertex({z, 0, e}, {0, 1, 0}, 0, 1, i == 0 ? z_axis : col);
  }
  return m.wrap();
}

// Accepts the plural short forms for lines and points. An unknown word or a value that is not a
// word means a triangle list.
Topology topology_of_word(Janet v) {
  const auto w = word(v);
  if (!w) return triangle_list;
  if (*w == "line-list" || *w == "lines") return line_list;
  if (*w == "line-strip") return line_strip;
  if (*w == "triangle-strip") return triangle_strip;
  if (*w == "point-list" || *w == "points") return point_list;
  return triangle_list;
}

// One vertex per indexed element of 3 or more numbers: position, then normal, texture and
// colour as far as the element reaches. A non-number raises.
void custom_vertices(const Janet* items, int32_t n, Mesh& m) {
  for (int32_t i = 0; i < n; ++i) {
    const Janet* v;
    int32_t k;
    // Skipped elements take up no index, so the vertices after them get lower numbers than their
    // position in the input.
    if (!janet_indexed_view(items[i], &v, &k) || k < 3) continue;
    auto f = [&](int32_t j) { return float(janet_getnumber(v, j)); };
    Vec3 pos = {f(0), f(1), f(2)}, normal = {0, 1, 0};
    float tu = 0, tv = 0;
    Rgba col = white;
    if (k >= 6) normal = {f(3), f(4), f(5)};
    if (k >= 8) tu = f(6), tv = f(7);
    if (k == 9) col = mesh_colour(v[8], white, 0xffffffff);
    if (k >= 11) col = {f(8), f(9), f(10), k >= 12 ? f(11) : 1.0f};
    m.vertex(pos, normal, tu, tv, col);
  }
}

// Accepts vertices in three forms: a buffer already in the vertex format, a flat run of numbers,
// or a sequence of vertex elements. The first element decides between the last two.
Janet cfun_custom(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 3);
  Mesh m;
  const Janet verts = argv[0];
  const Janet* items;
  int32_t n;
  if (janet_checktype(verts, JANET_BUFFER)) {
    const auto b = *byte_string(verts);
    // Keeps whole vertices only: of 100 bytes, 96 are used.
    m.vbo.assign(b.substr(0, b.size() / 48 * 48));
  } else if (janet_indexed_view(verts, &items, &n) && n > 0 && janet_checktype(items[0], JANET_NUMBER)) {
    // Rounds down to groups of twelve numbers, so 25 numbers give two vertices. In this form a
    // non-number counts as 0 and does not raise.
    for (int32_t i = 0; i < n / 12 * 12; ++i) put_f32(m.vbo, float(num_or(items[i], 0)));
  } else if (janet_indexed_view(verts, &items, &n)) {
    // At this point the vertex string is the only part of m that can hold heap memory, so it is
    // all the release step has to free.
    run_guarded([&] { custom_vertices(items, n, m); }, [&] { std::string().swap(m.vbo); });
  }
  if (argc > 1 && !janet_checktype(argv[1], JANET_NIL)) flatten_u32(argv[1], m.ibo_bytes);
  // Byte strings among the indices are copied as they are and may end in the middle of one; 10
  // bytes are cut to 8, which is two indices.
  m.ibo_bytes.resize(m.ibo_bytes.size() / 4 * 4);
  if (argc > 2 && !janet_checktype(argv[2], JANET_NIL)) m.topology = topology_of_word(argv[2]);
  return m.wrap();
}

// ---- typed buffers ----

Janet cfun_f32_buffer(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  std::string out;
  flatten_f32(argv[0], out);
  return wrap_buffer(out);
}

Janet cfun_u32_buffer(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  std::string out;
  flatten_u32(argv[0], out);
  return wrap_buffer(out);
}

}  // namespace
}  // namespace Mox_janet_natives

namespace N = Mox_janet_natives;

// The template arguments of the three rotations are the matrix positions of cos, sin, -sin and
// cos, in that order. The null entry ends the list for Janet's registration.
const JanetReg mox_geometry_natives[] = {
    {"mox/f32-buffer", N::cfun_f32_buffer, "(mox/f32-buffer seq) -> packed LE float32 GPU buffer."},
    {"mox/u32-buffer", N::cfun_u32_buffer, "(mox/u32-buffer seq) -> packed LE uint32 GPU buffer."},
    {"mox/mat4-identity", N::cfun_identity, "(mox/mat4-identity) -> 4x4 identity matrix."},
    {"mox/mat4-perspective", N::cfun_perspective,
     "(mox/mat4-perspective fov-y aspect near far) -> WebGPU [0,1] Z projection."},
    {"mox/mat4-ortho", N::cfun_ortho, "(mox/mat4-ortho l r b t near far) -> WebGPU [0,1] Z orthographic matrix."},
    {"mox/mat4-look-at", N::cfun_look_at, "(mox/mat4-look-at eye target &opt up) -> right-handed view matrix."},
    {"mox/mat4-mul", N::cfun_mul, "(mox/mat4-mul a b & more) -> 4x4 column-major matrix product."},
    {"mox/mat4-translate", N::cfun_translate, "(mox/mat4-translate x y z) -> 4x4 translation matrix."},
    {"mox/mat4-scale", N::cfun_scale, "(mox/mat4-scale sx &opt sy sz) -> 4x4 scale matrix."},
    {"mox/mat4-rotate-x", N::rotation<5, 6, 9, 10>, "(mox/mat4-rotate-x rad) -> 4x4 X-axis rotation matrix."},
    {"mox/mat4-rotate-y", N::rotation<0, 8, 2, 10>, "(mox/mat4-rotate-y rad) -> 4x4 Y-axis rotation matrix."},
    {"mox/mat4-rotate-z", N::rotation<0, 1, 4, 5>, "(mox/mat4-rotate-z rad) -> 4x4 Z-axis rotation matrix."},
    {"mox/mesh-cube", N::cfun_cube, "(mox/mesh-cube &opt size color) -> 3D cube mesh."},
    {"mox/mesh-sphere", N::cfun_sphere, "(mox/mesh-sphere &opt radius rings sectors color) -> 3D UV sphere mesh."},
    {"mox/mesh-torus", N::cfun_torus,
     "(mox/mesh-torus &opt major-r minor-r maj-seg min-seg color) -> 3D torus mesh."},
    {"mox/mesh-plane", N::cfun_plane, "(mox/mesh-plane &opt width depth sub-x sub-z color) -> 3D XZ plane mesh."},
    {"mox/mesh-cylinder", N::cfun_cylinder,
     "(mox/mesh-cylinder &opt radius height sectors color) -> 3D cylinder mesh."},
    {"mox/mesh-grid", N::cfun_grid, "(mox/mesh-grid &opt half-extent step color) -> 3D reference line grid."},
    {"mox/mesh-custom", N::cfun_custom, "(mox/mesh-custom vertices &opt indices topology) -> custom 3D mesh."},
    {nullptr, nullptr, nullptr},
};
