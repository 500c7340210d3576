// Matrices against numpy computed in a real python3 process, the mesh generators' sizes,
// vertices and keys, and flattening into typed buffers.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "janet_vm_fixture.hpp"
#include "mox_blake3/mox_blake3.hpp"
#include "test_paths.hpp"

namespace janet_natives_test {
namespace {

// Calls the matrix, mesh and buffer natives from Janet and checks the numbers or raw bytes they
// return. Matrices are compared with a numpy program that prints one line per case, in the order
// of the case table. Mesh buffers are decoded by floats() and u32s(); a vertex is 12 floats,
// holding position (3), normal (3), texture coordinates (2) and colour (4). Mesh keys are
// recomputed here with BLAKE3 from the returned buffers.
class Geometry : public Natives {
 protected:
  std::vector<float> floats(Janet v) {
    const std::string b = bytes(v);
    // The division drops an incomplete last element, and copying the bytes avoids reading floats
    // through a pointer that may not be aligned for them.
    std::vector<float> r(b.size() / 4);
    std::memcpy(r.data(), b.data(), r.size() * 4);
    return r;
  }
  std::vector<uint32_t> u32s(Janet v) {
    // Meshes without indices have a nil ibo; an empty list lets callers loop over it without a
    // special case.
    if (janet_checktype(v, JANET_NIL)) return {};
    const std::string b = bytes(v);
    std::vector<uint32_t> r(b.size() / 4);
    std::memcpy(r.data(), b.data(), r.size() * 4);
    return r;
  }
};

// Runs a python3 program and gives its standard output, or nothing when python3 or numpy
// is missing.
std::optional<std::string> run_python(const std::string& program) {
  const std::string path = std::string(MOX_BINARY_DIR) + "/tests/geometry_reference.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before python3 opens it.
  std::ofstream(path) << program;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("python3 " + path + " 2>/dev/null").c_str(), "r"), pclose);
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  // release() gives up ownership first, so the deleter does not close the pipe a second time. A
  // missing python3 or a failed numpy import ends in a non-zero status, which becomes nullopt.
  if (pclose(p.release()) != 0) return std::nullopt;
  return out;
}

// Each case: the Janet call and the numpy expression of the same matrix, row-major as numpy
// writes it; numpy's matrix is transposed into column-major order for the comparison.
TEST_F(Geometry, MatricesMatchNumpy) {
  // Some rows pin down defaults. A perspective with aspect, near and far all 0 uses 1, 0.01 and
  // near + 100 = 100.01. A single scale number applies to three axes, while two leave z at 1.
  // Looking straight down from [0 5 0] makes the view direction parallel to up, so the cross
  // product vanishes and a substitute axis is needed.
  struct Case {
    const char* janet;
    const char* numpy;
  } cases[] = {
      {"(mox/mat4-perspective 1.0 1.5 0.1 50)", "persp(1.0, 1.5, 0.1, 50)"},
      {"(mox/mat4-perspective 0.7 0.5 2 3)", "persp(0.7, 0.5, 2, 3)"},
      {"(mox/mat4-perspective 1.0 0 0 0)", "persp(1.0, 1, 0.01, 100.01)"},
      {"(mox/mat4-ortho -2 3 -1 4 0.5 20)", "ortho(-2, 3, -1, 4, 0.5, 20)"},
      {"(mox/mat4-look-at [1 2 3] [0 0.5 -1])", "look_at([1, 2, 3], [0, 0.5, -1], [0, 1, 0])"},
      {"(mox/mat4-look-at [4 -1 2] [1 1 1] [0 0 1])", "look_at([4, -1, 2], [1, 1, 1], [0, 0, 1])"},
      {"(mox/mat4-look-at [0 5 0] [0 0 0])", "look_at([0, 5, 0], [0, 0, 0], [0, 1, 0])"},
      {"(mox/mat4-mul (mox/mat4-perspective 1 1.3 0.1 10) (mox/mat4-look-at [1 2 3] [0 0 0]) "
       "(mox/mat4-translate 1 2 3) (mox/mat4-rotate-y 0.4) (mox/mat4-scale 2 3))",
       "persp(1, 1.3, 0.1, 10) @ look_at([1, 2, 3], [0, 0, 0], [0, 1, 0]) @ trans(1, 2, 3) @ rot_y(0.4) @ "
       "np.diag([2, 3, 1, 1])"},
      {"(mox/mat4-mul (mox/mat4-rotate-x 0.3) (mox/mat4-rotate-z -1.1))", "rot_x(0.3) @ rot_z(-1.1)"},
      {"(mox/mat4-translate [5 6 7])", "trans(5, 6, 7)"},
      {"(mox/mat4-scale 4)", "np.diag([4, 4, 4, 1])"},
  };
  // Both projections map depth to 0..1 with the camera looking along -z. In persp, z = -n gives 0,
  // and z = -f gives f, which the division by w = f turns into 1. look_at replaces an up vector
  // parallel to the view direction by the x or z axis, so the native must choose the same one to
  // match.
  std::string program = R"(import numpy as np
def norm(v):
    v = np.array(v, dtype=float); n = np.linalg.norm(v); return v / n if n > 1e-5 else v
def persp(fov, a, n, f):
    t = 1 / np.tan(fov / 2)
    return np.array([[t / a, 0, 0, 0], [0, t, 0, 0], [0, 0, f / (n - f), n * f / (n - f)], [0, 0, -1, 0]])
def ortho(l, r, b, t, n, f):
    return np.array([[2 / (r - l), 0, 0, -(l + r) / (r - l)], [0, 2 / (t - b), 0, -(b + t) / (t - b)],
                     [0, 0, 1 / (n - f), n / (n - f)], [0, 0, 0, 1]])
def look_at(eye, target, up):
    eye = np.array(eye, dtype=float)
    z = norm(eye - np.array(target, dtype=float))
    x = np.cross(up, z)
    if np.linalg.norm(x) < 1e-5:
        x = np.cross([1, 0, 0] if abs(z[2]) > 0.9 else [0, 0, 1], z)
    x = norm(x); y = np.cross(z, x)
    return np.array([[*x, -x @ eye], [*y, -y @ eye], [*z, -z @ eye], [0, 0, 0, 1]])
def trans(x, y, z):
    m = np.eye(4); m[:3, 3] = [x, y, z]; return m
def rot_x(a):
    c, s = np.cos(a), np.sin(a); return np.array([[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]])
def rot_y(a):
    c, s = np.cos(a), np.sin(a); return np.array([[c, 0, s, 0], [0, 1, 0, 0], [-s, 0, c, 0], [0, 0, 0, 1]])
def rot_z(a):
    c, s = np.cos(a), np.sin(a); return np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
)";
  // Transposing before flattening prints column after column, and repr keeps the full precision of
  // the double.
  for (const auto& c : cases) program += std::string("print(' '.join(repr(float(v)) for v in (") + c.numpy + ").T.flatten()))\n";
  const auto out = run_python(program);
  if (!out) GTEST_SKIP() << "python3 with numpy is not available";
  std::istringstream lines(*out);
  for (const auto& c : cases) {
    std::string line;
    // Lines are matched to cases by position alone, so the program must print exactly one line per
    // case.
    ASSERT_TRUE(std::getline(lines, line)) << c.numpy;
    std::istringstream in(line);
    const std::vector<double> got = numbers(def("m", c.janet));
    ASSERT_EQ(got.size(), 16u) << c.janet;
    for (int i = 0; i < 16; ++i) {
      double want;
      in >> want;
      // The tolerance is absolute up to magnitude 1 and relative above it: an expected -6 may
      // differ by 6e-4.
      EXPECT_NEAR(got[size_t(i)], want, 1e-4 * std::max(1.0, std::fabs(want))) << c.janet << " element " << i;
    }
  }
}

TEST_F(Geometry, MatrixArgumentsAndArity) {
  const std::vector<double> id = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(numbers(def("m", "(mox/mat4-identity)")), id);
  // A single factor comes back unchanged. In column-major order the translation sits in elements
  // 12 to 14, so element 13 in the next check is y, which is 2.
  EXPECT_EQ(numbers(def("m", "(mox/mat4-mul (mox/mat4-translate 1 2 3))")), numbers(def("t", "(mox/mat4-translate 1 2 3)")));
  // Matrices as f32 bytes, short tuples as the identity, non-numbers as 0.
  EXPECT_EQ(numbers(def("m", "(mox/mat4-mul (mox/f32-buffer (mox/mat4-translate 1 2 3)))"))[13], 2);
  EXPECT_EQ(numbers(def("m", "(mox/mat4-mul [1 2 3])")), id);
  EXPECT_EQ(numbers(def("m", "(mox/mat4-mul [2 :x 0 0 0 1 0 0 0 0 1 0 0 0 0 1])"))[1], 0);
  // The 2 survives, so the non-number replaced only its own element and did not turn the whole
  // matrix into the identity.
  EXPECT_EQ(numbers(def("m", "(mox/mat4-mul [2 :x 0 0 0 1 0 0 0 0 1 0 0 0 0 1])"))[0], 2);
  // The range excludes its end, so this passes 17 matrices; the next line shows that 16 are still
  // accepted.
  EXPECT_NE(error_of("(mox/mat4-mul ;(seq [i :range [0 17]] (mox/mat4-identity)))").find("arity"), std::string::npos);
  EXPECT_EQ(eval("(mox/mat4-mul ;(seq [i :range [0 16]] (mox/mat4-identity)))").rc, 0);
}

TEST_F(Geometry, MeshSizes) {
  // The counts show the limits on subdivisions. Sphere 2 3 is raised to 4 by 6: 5 * 7 = 35
  // vertices and 4 * 6 * 6 = 144 indices; 1000 is lowered to 256. Plane 0 -3 becomes one cell, and
  // 5 cylinder segments become 6. A cylinder has two side rows of n + 1 vertices and two caps of n
  // + 2. Grid 4 0.5 has 8 steps each way from the centre: 17 lines in two directions with two ends
  // make 68.
  struct Case {
    const char* call;
    double vertices, indices;
    const char* topology;
  } cases[] = {
      {"(mox/mesh-cube)", 24, 36, "triangle-list"},
      {"(mox/mesh-sphere 1 2 3)", 35, 144, "triangle-list"},
      {"(mox/mesh-sphere)", 21 * 33, 20 * 32 * 6, "triangle-list"},
      {"(mox/mesh-sphere 1 1000 1000)", 257 * 257, 256 * 256 * 6, "triangle-list"},
      {"(mox/mesh-torus 1 0.3 6 6)", 49, 216, "triangle-list"},
      {"(mox/mesh-plane 4 4 0 -3)", 4, 6, "triangle-list"},
      {"(mox/mesh-plane 2 2 3 2)", 12, 36, "triangle-list"},
      {"(mox/mesh-cylinder)", 29 * 2 + 30 * 2, 28 * 6 + 28 * 3 * 2, "triangle-list"},
      {"(mox/mesh-cylinder 1 1 5)", 7 * 2 + 8 * 2, 6 * 6 + 6 * 3 * 2, "triangle-list"},
      {"(mox/mesh-grid 4 0.5)", 68, 0, "line-list"},
      {"(mox/mesh-grid 100 0.01)", 401 * 4, 0, "line-list"},
      {"(mox/mesh-grid 0.1 1)", 12, 0, "line-list"},
  };
  for (const auto& c : cases) {
    const Janet m = def("m", c.call);
    EXPECT_EQ(num(key(m, "vertex-count")), c.vertices) << c.call;
    // A vertex takes 48 bytes, 12 floats of 4 bytes.
    EXPECT_EQ(bytes(key(m, "vbo")).size(), size_t(c.vertices) * 48) << c.call;
    EXPECT_EQ(num(key(m, "index-count")), c.indices) << c.call;
    // The ibo must be nil exactly when the index count is 0, so an empty buffer would fail here.
    EXPECT_EQ(janet_checktype(key(m, "ibo"), JANET_NIL), c.indices == 0) << c.call;
    EXPECT_EQ(bytes(key(m, "topology")), c.topology) << c.call;
    // An index equal to or above the vertex count would point outside the vertex buffer.
    for (uint32_t i : u32s(key(m, "ibo"))) ASSERT_LT(i, uint32_t(c.vertices)) << c.call;
  }
  // The grid of half-extent 100 is limited to 200 steps of 0.05: it spans -10..10.
  const std::vector<float> g = floats(key(def("g", "(mox/mesh-grid 100 0.01)"), "vbo"));
  // Elements 0 and 2 are x and z of the first vertex, the grid's corner.
  EXPECT_FLOAT_EQ(g[0], -10.0f);
  EXPECT_FLOAT_EQ(g[2], -10.0f);
}

TEST_F(Geometry, MeshVerticesFollowTheGenerators) {
  // Cube face +Z, first corner: position (-h, -h, h), normal +Z, texture (0, 1), white.
  const std::vector<float> cube = floats(key(def("c", "(mox/mesh-cube 2 [0.5 0.25 1])"), "vbo"));
  // Size 2 makes h = 1. The three-number colour gets alpha 1.
  const std::vector<float> first = {-1, -1, 1, 0, 0, 1, 0, 1, 0.5, 0.25, 1, 1};
  EXPECT_EQ(std::vector<float>(cube.begin(), cube.begin() + 12), first);
  // Every cube normal is one of the six axes and each vertex lies on its face.
  for (size_t v = 0; v < 24; ++v) {
    const float* p = &cube[v * 12];
    // Position times normal is the distance of the face from the centre, 1 for a cube of size 2. A
    // normal pointing inward would give -1.
    EXPECT_FLOAT_EQ(p[0] * p[3] + p[1] * p[4] + p[2] * p[5], 1.0f) << "vertex " << v;
  }
  // Sphere: positions at the radius along the normal.
  const std::vector<float> s = floats(key(def("s", "(mox/mesh-sphere 2 4 6 :red)"), "vbo"));
  for (size_t v = 0; v < s.size() / 12; ++v) {
    const float* p = &s[v * 12];
    EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 2.0, 1e-5);
    // The normal has length 1, so at radius 2 the position is twice the normal.
    EXPECT_NEAR(p[0], 2 * p[3], 1e-5);
    // Element 8 of a vertex is red, and :red has 0xfa there.
    EXPECT_FLOAT_EQ(p[8], 0xfa / 255.0f);
  }
  // Grid: the X axis line is red, the Z axis line blue, the others the default grid colour.
  const std::vector<float> g = floats(key(def("g", "(mox/mesh-grid 1 1)"), "vbo"));
  // One step each way gives 3 lines in two directions with two ends: 12 vertices of 12 floats.
  ASSERT_EQ(g.size(), 12u * 12);
  EXPECT_FLOAT_EQ(g[0 * 12 + 8], 0.22f);
  // Vertices come in pairs, one pair per line. The lines through the centre start at vertices 4
  // and 6; offset 8 is red and offset 10 is blue.
  EXPECT_FLOAT_EQ(g[4 * 12 + 8], 0.98f);
  EXPECT_FLOAT_EQ(g[6 * 12 + 10], 1.0f);
  EXPECT_FLOAT_EQ(g[6 * 12 + 8], 0.27f);
}

TEST_F(Geometry, CustomMeshes) {
  const Janet m = def("m", "(mox/mesh-custom [[0 0 0] [1 0 0] [0 1 0]] [0 1 2] :lines)");
  EXPECT_EQ(num(key(m, "vertex-count")), 3);
  EXPECT_EQ(bytes(key(m, "topology")), "line-list");
  EXPECT_EQ(u32s(key(m, "ibo")), (std::vector<uint32_t>{0, 1, 2}));
  const std::vector<float> v = floats(key(m, "vbo"));
  // Floats 12 to 23 are the second vertex. With only a position given, the normal is +Y, the
  // texture coordinates are 0 and the colour is white.
  EXPECT_EQ(std::vector<float>(v.begin() + 12, v.begin() + 24),
            (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}));

  // The element count decides which groups are read: a normal needs 6, texture coordinates 8, and
  // a colour either a name as the ninth element or at least three numbers. Incomplete groups keep
  // their defaults, so 5 elements give just a position and 10 give white. Entries that are too
  // short or not lists are skipped. A flat list is cut into groups of 12: a non-number counts as
  // 0, and the leftover thirteenth element is dropped.
  struct Case {
    const char* vertices;
    std::vector<float> first;
  } cases[] = {
      {"[[1 2 3 4 5]]", {1, 2, 3, 0, 1, 0, 0, 0, 1, 1, 1, 1}},
      {"[[1 2 3 0 0 1 7]]", {1, 2, 3, 0, 0, 1, 0, 0, 1, 1, 1, 1}},
      {"[[1 2 3 0 0 1 0.5 0.25]]", {1, 2, 3, 0, 0, 1, 0.5, 0.25, 1, 1, 1, 1}},
      {"[[1 2 3 0 0 1 0.5 0.25 :clear]]", {1, 2, 3, 0, 0, 1, 0.5, 0.25, 0, 0, 0, 0}},
      {"[[1 2 3 0 0 1 0.5 0.25 9 9]]", {1, 2, 3, 0, 0, 1, 0.5, 0.25, 1, 1, 1, 1}},
      {"[[1 2 3 0 0 1 0.5 0.25 0.1 0.2 0.3]]", {1, 2, 3, 0, 0, 1, 0.5, 0.25, 0.1f, 0.2f, 0.3f, 1}},
      {"[[1 2 3 0 0 1 0.5 0.25 0.1 0.2 0.3 0.4]]", {1, 2, 3, 0, 0, 1, 0.5, 0.25, 0.1f, 0.2f, 0.3f, 0.4f}},
      {"[[1 2] :x [1 2 3]]", {1, 2, 3, 0, 1, 0, 0, 0, 1, 1, 1, 1}},
      {"[1 2 3 4 5 6 7 8 9 10 11 :x 13]", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}},
  };
  for (const auto& c : cases) {
    const std::vector<float> got = floats(key(def("m", std::string("(mox/mesh-custom ") + c.vertices + ")"), "vbo"));
    ASSERT_EQ(got.size(), 12u) << c.vertices;
    EXPECT_EQ(got, c.first) << c.vertices;
  }
  // Raw bytes are cut to whole vertices: 100 bytes hold two of 48, and the last 4 are dropped.
  EXPECT_EQ(bytes(key(def("m", "(mox/mesh-custom (buffer (string/repeat \"x\" 100)))"), "vbo")).size(), 96u);
  // Inside a nested vertex a non-number raises, unlike in the flat list above, where it becomes 0.
  EXPECT_NE(error_of("(mox/mesh-custom [[0 0 0] [1 :y 0]])").find("expected number"), std::string::npos);
}

TEST_F(Geometry, MeshKeys) {
  // The key is BLAKE3 of the vertex and index digests, XOR the topology name's first letter.
  const Janet m = def("m", "(mox/mesh-custom [[0 0 0] [1 0 0] [0 1 0]] [0 1 2] :points)");
  const std::string vbo = bytes(key(m, "vbo")), ibo = bytes(key(m, "ibo"));
  // The first half of pair holds the vertex digest and the second half the index digest; the order
  // matters because the two are hashed together.
  uint8_t pair[64], digest[32];
  mox_blake3_hash(vbo.data(), vbo.size(), pair);
  mox_blake3_hash(ibo.data(), ibo.size(), pair + 32);
  mox_blake3_hash(pair, 64, digest);
  uint64_t want;
  std::memcpy(&want, digest, 8);
  // 0x70 is the ASCII letter p, for the :points topology.
  want ^= 0x70;
  const std::string k = bytes(key(m, "key"));
  ASSERT_EQ(k.size(), 8u);
  uint64_t got;
  std::memcpy(&got, k.data(), 8);
  EXPECT_EQ(got, want);
  // Without indices only the vertex digest is hashed again.
  const Janet n = def("n", "(mox/mesh-custom [[0 0 0] [1 0 0] [0 1 0]])");
  // The vertices are the same as before, so the first 32 bytes of pair still hold their digest.
  mox_blake3_hash(pair, 32, digest);
  std::memcpy(&want, digest, 8);
  std::memcpy(&got, bytes(key(n, "key")).data(), 8);
  // 0x74 is the letter t: without a topology argument the mesh is a triangle list.
  EXPECT_EQ(got, want ^ 0x74);
  // A mesh with no vertices has no key.
  EXPECT_TRUE(janet_checktype(key(def("e", "(mox/mesh-custom [])"), "key"), JANET_NIL));
  EXPECT_NE(bytes(key(def("a", "(mox/mesh-cube 1)"), "key")), bytes(key(def("b", "(mox/mesh-cube 2)"), "key")));
}

TEST_F(Geometry, TypedBuffers) {
  // Nested tuples are flattened in order, and -1 wraps to 0xffffffff.
  EXPECT_EQ(u32s(def("b", "(mox/u32-buffer [1 -1 [2 [3]]])")), (std::vector<uint32_t>{1, 0xffffffff, 2, 3}));
  const std::string f = bytes(def("b", "(mox/f32-buffer [1 \"ab\" nil :kw 'sym])"));
  // The number takes 4 bytes and the string adds its 2 bytes as they are; nil, the keyword and the
  // symbol add nothing.
  ASSERT_EQ(f.size(), 6u);
  float one;
  std::memcpy(&one, f.data(), 4);
  EXPECT_EQ(one, 1.0f);
  EXPECT_EQ(f.substr(4), "ab");
  // Six levels of nesting are read; a seventh is ignored.
  EXPECT_EQ(u32s(def("b", "(mox/u32-buffer [1 [2 [3 [4 [5 [6 [7]]]]]]])")),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  // Out-of-range values give fixed results, 0xffffffff for 1e20 and 0 for -1e20, and 2.9 is cut to
  // 2.
  EXPECT_EQ(u32s(def("b", "(mox/u32-buffer [1e20 -1e20 2.9])")), (std::vector<uint32_t>{0xffffffff, 0, 2}));
  // A cyclic array ends at the nesting limit instead of the stack.
  EXPECT_EQ(eval("(def a @[1]) (array/push a a) (mox/f32-buffer a)").rc, 0);
}

}  // namespace
}  // namespace janet_natives_test
