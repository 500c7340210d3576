// MGPU scene buffers from outside: the reader either refuses them or hands out records whose byte
// fields all lie inside the buffer (every byte is touched so the sanitiser sees a stray view).
#include "mox_native/mgpu_scene.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

unsigned touch(std::string_view buf, std::string_view field) {
  if (!field.empty() && (field.data() < buf.data() || field.data() + field.size() > buf.data() + buf.size()))
    std::abort();
  unsigned sum = 0;
  for (unsigned char c : field) sum += c;
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string copy(reinterpret_cast<const char*>(data), size);
  std::string_view buf = copy;
  auto scene = Mgpu_scene::parse(buf);
  if (!scene) {
    if (scene.error().empty()) std::abort();
    return 0;
  }
  volatile unsigned sink = touch(buf, scene->light);
  for (const auto& c : scene->computes) sink = sink + touch(buf, c.wgsl) + touch(buf, c.entry) + touch(buf, c.ubo) +
                                              touch(buf, c.s_init);
  for (const auto& d : scene->draws) {
    if (d.uniforms.size() != Mgpu_scene::standard_uniforms || d.ibo.size() != size_t(d.ibo_cnt) * 4 ||
        d.vbo.size() % Mgpu_scene::vertex_stride != 0)
      std::abort();
    sink = sink + touch(buf, d.wgsl) + touch(buf, d.vs) + touch(buf, d.fs) + touch(buf, d.uniforms) +
           touch(buf, d.ubo) + touch(buf, d.sto) + touch(buf, d.tex) + touch(buf, d.vbo) + touch(buf, d.ibo);
  }
  (void)sink;
  return 0;
}
