// Build step: compiles the prelude in a VM of this library and writes its definitions as the
// image the programs carry.
//   write_prelude_image OUTPUT

#include <cstdio>
#include <fstream>

#include "mox_native_core/janet_prelude_image.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_prelude_image OUTPUT\n", stderr);
    return 2;
  }
  mox_janet_vm* vm = mox_janet_vm_create("", ".");
  if (!vm) {
    std::fputs("write_prelude_image: no Janet VM\n", stderr);
    return 1;
  }
  auto image = Mox_janet_prelude::write(vm->core_env, vm->base_env, vm->mox_env);
  mox_janet_vm_destroy(vm);
  if (!image) {
    std::fprintf(stderr, "write_prelude_image: %s\n", image.error().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(image->data(), static_cast<std::streamsize>(image->size()));
  if (!out.flush()) {
    std::fprintf(stderr, "write_prelude_image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
