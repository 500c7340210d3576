/*
 * Parses an MGPU buffer into a Scene whose byte fields are views of the input. parse checks the
 * fixed header with a bare Cursor, then reads the compute records and after them the draw records,
 * back to back, through one Reader. Reader keeps the first error and turns later reads into zeros
 * or empty views, so the record functions need no test after each field; parse then discards those
 * values and returns the error.
 */
#include "mox_native/mgpu_scene.hpp"

#include <cstring>
#include <format>
#include <optional>

namespace Mgpu_scene {

namespace {

// Reads little-endian fields; a value that would end past the buffer fails without moving.
struct Cursor {
  std::string_view buf;
  size_t at = 0;

  // Cannot wrap, because both read functions test the space before they move `at` forward.
  size_t left() const { return buf.size() - at; }

  template <class T>
  std::optional<T> read() {
    if (left() < sizeof(T)) return std::nullopt;
    T v = 0;
    // Built byte by byte, so neither alignment nor the host's byte order matters: 0x34 0x12 gives
    // 0x1234. The uint8_t cast keeps bytes from 0x80 up from being sign-extended.
    for (size_t i = 0; i < sizeof(T); ++i) v = T(v | T(T(uint8_t(buf[at + i])) << (8 * i)));
    at += sizeof(T);
    return v;
  }

  std::optional<std::string_view> bytes(size_t n) {
    if (left() < n) return std::nullopt;
    std::string_view out = buf.substr(at, n);
    at += n;
    return out;
  }
};

// Collects the first failure with the record it belongs to; every later read fails too.
class Reader {
 public:
  Reader(std::string_view buf, size_t at) : cur_{buf, at} {}

  void record(std::string where) { where_ = std::move(where); }
  bool failed() const { return !error_.empty(); }
  std::string error() const { return error_; }

  template <class T>
  T num(const char* field) {
    if (failed()) return 0;
    auto v = cur_.read<T>();
    if (!v) {
      fail(std::format("{} ends past the buffer", field));
      return 0;
    }
    return *v;
  }

  std::string_view fixed(const char* field, size_t n) {
    if (failed()) return {};
    auto v = cur_.bytes(n);
    if (!v) fail(std::format("{} ({} bytes) ends past the buffer", field, n));
    return v.value_or(std::string_view{});
  }

  // A length of type L, at most `limit`, then that many bytes.
  template <class L>
  std::string_view prefixed(const char* field, uint32_t limit) {
    L n = num<L>(field);
    if (failed()) return {};
    // Tested before the bytes are taken, so an oversized length is reported as such even when the
    // buffer is also too short.
    if (n > limit) {
      fail(std::format("{} of {} bytes is over the limit of {}", field, uint64_t(n), limit));
      return {};
    }
    return fixed(field, n);
  }

  void fail(std::string what) {
    // Later failures are ignored. A text reads like "draw record 3: index count ends past the
    // buffer".
    if (error_.empty()) error_ = where_.empty() ? what : std::format("{}: {}", where_, what);
  }

 private:
  Cursor cur_;
  std::string where_;
  std::string error_;
};

// The order of the statements is the byte layout of the record, so moving or adding a field
// changes the format.
Compute_record read_compute(Reader& r) {
  Compute_record c;
  c.wgsl = r.prefixed<uint32_t>("WGSL source", max_wgsl);
  c.entry = r.prefixed<uint16_t>("entry point", max_entry);
  c.gx = r.num<uint32_t>("workgroups x");
  c.gy = r.num<uint32_t>("workgroups y");
  c.gz = r.num<uint32_t>("workgroups z");
  c.ubo = r.prefixed<uint32_t>("uniform data", max_ubo);
  c.s_size = r.num<uint32_t>("storage size");
  if (!r.failed() && c.s_size > max_storage)
    r.fail(std::format("storage size {} is over the limit of {}", c.s_size, max_storage));
  c.s_init = r.prefixed<uint32_t>("storage contents", max_storage);
  return c;
}

Draw_record read_draw(Reader& r) {
  Draw_record d;
  d.preset = r.num<uint8_t>("shader preset");
  d.topology = r.num<uint8_t>("topology");
  d.cull = r.num<uint8_t>("cull mode");
  d.flags = r.num<uint8_t>("state flags");
  d.wgsl = r.prefixed<uint32_t>("WGSL source", max_wgsl);
  d.vs = r.prefixed<uint16_t>("vertex entry", max_entry);
  d.fs = r.prefixed<uint16_t>("fragment entry", max_entry);
  // Has no length in front, unlike the byte fields around it.
  d.uniforms = r.fixed("standard uniforms", standard_uniforms);
  d.ubo = r.prefixed<uint32_t>("uniform data", max_ubo);
  d.sto = r.prefixed<uint32_t>("storage data", max_storage);
  d.tex_key = r.num<uint64_t>("texture key");
  d.tex_w = r.num<uint16_t>("texture width");
  d.tex_h = r.num<uint16_t>("texture height");
  d.tex = r.prefixed<uint32_t>("texture pixels", max_texture);
  d.mesh_key = r.num<uint64_t>("mesh key");
  d.v_cnt = r.num<uint32_t>("vertex count");
  d.inst_cnt = r.num<uint32_t>("instance count");
  d.vbo = r.prefixed<uint32_t>("vertex data", max_vertex_bytes);
  // Empty data passes; 96 bytes are two vertices, 100 are refused.
  if (!r.failed() && d.vbo.size() % vertex_stride != 0)
    r.fail(std::format("vertex data of {} bytes is not a whole number of {}-byte vertices", d.vbo.size(),
                       vertex_stride));
  d.ibo_cnt = r.num<uint32_t>("index count");
  if (!r.failed() && d.ibo_cnt > max_indices)
    r.fail(std::format("index count {} is over the limit of {}", d.ibo_cnt, max_indices));
  // Widened before multiplying; the largest count, 2,097,152, needs 8,388,608 bytes.
  d.ibo = r.fixed("indices", size_t(d.ibo_cnt) * 4);
  return d;
}

}  // namespace

std::expected<Scene, std::string> parse(std::string_view bytes) {
  if (bytes.size() < header_size)
    return std::unexpected(std::format("scene buffer of {} bytes is shorter than its {}-byte header", bytes.size(),
                                       header_size));
  if (bytes.substr(0, 4) != magic) return std::unexpected(std::string("scene buffer does not start with \"MGPU\""));
  Cursor head{bytes, 4};
  // The size test above guarantees that the header reads succeed, so their results are used
  // without a check.
  uint8_t ver = *head.read<uint8_t>();
  if (ver != version) return std::unexpected(std::format("scene version {} is not {}", ver, version));
  // Byte 5 is skipped. The counts sit at 6 and 8, bytes 10 and 11 are skipped too, the clear
  // colour is at 12 and the light at 16.
  head.at = 6;
  uint16_t n_compute = *head.read<uint16_t>();
  uint16_t n_draws = *head.read<uint16_t>();
  if (n_compute > max_compute)
    return std::unexpected(std::format("{} compute records (at most {})", n_compute, max_compute));
  if (n_draws > max_draws) return std::unexpected(std::format("{} draw records (at most {})", n_draws, max_draws));
  head.at = 12;
  Scene scene;
  scene.clear = *head.read<uint32_t>();
  scene.light = bytes.substr(16, 16);

  Reader r(bytes, header_size);
  for (uint32_t i = 0; i < n_compute && !r.failed(); ++i) {
    r.record(std::format("compute record {}", i));
    scene.computes.push_back(read_compute(r));
  }
  // A failure in the compute records skips the draw records as well, since their position would be
  // unknown.
  for (uint32_t i = 0; i < n_draws && !r.failed(); ++i) {
    r.record(std::format("draw record {}", i));
    scene.draws.push_back(read_draw(r));
  }
  if (r.failed()) return std::unexpected(r.error());
  return scene;
}

}  // namespace Mgpu_scene
