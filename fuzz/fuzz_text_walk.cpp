// Arbitrary bytes through the UTF-8 text walk (measuring with the built-in metrics): never reads past
// the byte limit and never crashes. (A cut prefix may measure wider than the whole: the bytes of a cut
// sequence count as one "?" each.)
#include "mox_native/mox_desktop_win.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int face = data[0] % 20;
  int font_size = data[1] % 90;
  int tracking = int(data[2] % 20) - 5;
  // The walk sees exactly these bytes: a heap copy without slack lets the sanitiser catch overreads.
  size_t n = size - 3;
  char* text = static_cast<char*>(std::malloc(n + 1));
  if (!text) return 0;
  for (size_t i = 0; i < n; ++i) text[i] = char(data[3 + i]);
  text[n] = 0;
  int whole = mox_win_measure_text_sized(nullptr, face, font_size, tracking, text, n);
  if (whole < 0) std::abort();
  size_t cut = n ? data[3] % (n + 1) : 0;
  // A limit that ends inside the text reads no further than it.
  if (n > 0) {
    char* exact = static_cast<char*>(std::malloc(cut ? cut : 1));
    if (exact) {
      for (size_t i = 0; i < cut; ++i) exact[i] = text[i];
      mox_win_measure_text_sized(nullptr, face, font_size, tracking, exact, cut);
      std::free(exact);
    }
  }
  std::free(text);
  return 0;
}
