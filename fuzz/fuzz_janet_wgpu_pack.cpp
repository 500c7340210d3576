// mox/wgpu-pack on random scenes: it either raises a Janet error or returns a buffer that the
// renderer's MGPU reader accepts with every compute pass and draw it counted.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "janet_value_gen.hpp"
#include "mox_native/mgpu_scene.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mox_janet_vm* vm = mox_janet_vm_create("", nullptr);
  fuzz_janet::Collect_at_exit collect;
  fuzz_janet::Gen g(data, size);
  JanetArray* args = janet_array(6);
  for (int i = 0; i < 4; ++i) janet_array_push(args, g.value(2));
  JanetArray* computes = janet_array(4), *draws = janet_array(4);
  while (g.more() && draws->count < 300) {
    if (g.byte() % 4 == 0) janet_array_push(computes, g.table(1));
    else janet_array_push(draws, g.table(0));
  }
  janet_array_push(args, janet_wrap_array(computes));
  janet_array_push(args, janet_wrap_array(draws));
  Janet out;
  if (!fuzz_janet::call(vm->mox_env, "mox/wgpu-pack", args, &out)) return 0;
  const JanetBuffer* b = janet_unwrap_buffer(out);
  const auto scene = Mgpu_scene::parse(std::string_view(reinterpret_cast<const char*>(b->data), size_t(b->count)));
  if (!scene) {
    std::fprintf(stderr, "the reader refuses the scene: %s\n", scene.error().c_str());
    std::abort();
  }
  if (scene->computes.size() != size_t(std::min(computes->count, 16)) ||
      scene->draws.size() != size_t(std::min(draws->count, 256)))
    std::abort();
  return 0;
}
