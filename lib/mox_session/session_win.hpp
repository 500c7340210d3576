#pragma once
// The window a painter draws into: the typed window operations and the handle they act on. Painters
// take it by value and call nothing but these operations, so a recording double can stand in.

#include "mox_native/mox_native.hpp"

namespace Mox_session {

struct Win {
  const Mox_native::Window_ops& ops;
  const Mox_native::WindowHandle& h;

  // Width of text in a font and pixel size, no tracking, the whole text.
  int measure(Mox_native::FontSlot font, int size, std::string_view text) const {
    return ops.measure_text(&h, font, size, 0, std::nullopt, text);
  }
};

}  // namespace Mox_session
