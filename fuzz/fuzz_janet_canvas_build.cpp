// mox/canvas-build on random operation lists: it either raises a Janet error or returns a
// canvas whose binary form the panel IPC decoder reads with every primitive it counted, and
// whose text block the canvas text reader reads as one canvas with the same primitives.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "janet_value_gen.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"
#include "mox_node_srv/panel_ipc/canvas_bin.hpp"
#include "mox_workspace/canvas_text.hpp"

namespace {

std::string_view view(Janet v) {
  const uint8_t* d;
  int32_t n;
  if (!janet_bytes_view(v, &d, &n)) std::abort();
  return {reinterpret_cast<const char*>(d), size_t(n)};
}

[[noreturn]] void fail(const char* why, std::string_view text) {
  std::fprintf(stderr, "%s\n%.*s\n", why, int(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mox_janet_vm* vm = mox_janet_vm_create("", nullptr);
  static const char* const ops[] = {"rect", "circle", "line", "text", "pixels", "image", "wgpu", "hitbox", "ui-fx",
                                    "bogus"};
  fuzz_janet::Collect_at_exit collect;
  fuzz_janet::Gen g(data, size);
  JanetArray* list = janet_array(8);
  while (g.more() && list->count < 64) {
    const size_t n = g.byte() % 16;
    JanetArray* op = janet_array(int32_t(n + 1));
    janet_array_push(op, g.word(ops, std::size(ops)));
    for (size_t i = 0; i < n; ++i) janet_array_push(op, g.byte() % 3 ? g.number() : g.value());
    janet_array_push(list, janet_wrap_array(op));
  }
  JanetArray* args = janet_array(5);
  janet_array_push(args, janet_wrap_integer(int32_t(g.u32() % 3000) - 100));
  janet_array_push(args, janet_wrap_integer(int32_t(g.u32() % 3000) - 100));
  janet_array_push(args, g.value());
  janet_array_push(args, janet_wrap_array(list));
  janet_array_push(args, janet_wrap_integer(int32_t(g.byte())));
  Janet out;
  if (!fuzz_janet::call(vm->mox_env, "mox/canvas-build", args, &out)) return 0;
  const std::string_view mcv1 = view(janet_get(out, janet_ckeywordv("mcv1")));
  const std::string_view text = view(janet_get(out, janet_ckeywordv("text")));
  const auto canvas = Panel_ipc::decode_canvas_bin(mcv1);
  if (!canvas) fail("the binary canvas does not decode", text);
  uint32_t count;
  std::memcpy(&count, mcv1.data() + 20, 4);
  if (canvas->prims.size() != count) fail("the binary canvas lost primitives", text);
  const auto stream = mox_workspace::canvas::decode_canvas_stream(text);
  if (stream.canvases.size() != 1 || !stream.lines.empty()) fail("the text block is not one canvas", text);
  // The text form has no token for empty pixel or scene data; those lines alone may drop out.
  size_t empty_data = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    if ((line.starts_with("PIXELS ") || line.starts_with("WGPU ")) && line.ends_with(' ')) ++empty_data;
    at = end + 1;
  }
  if (stream.canvases[0].prims.size() + empty_data != count) fail("the text block lost primitives", text);
  return 0;
}
