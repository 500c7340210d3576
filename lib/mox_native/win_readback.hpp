// Test support: reads the headless offscreen target back to the CPU (copy to a mappable buffer).
#pragma once

#include "mox_native/mox_desktop_win.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

struct Mox_readback {
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;  // rows packed, 4 bytes per pixel in the target's BGRA order

  // Red, green, blue, alpha of one pixel.
  std::array<int, 4> rgba(int x, int y) const {
    const uint8_t* p = &bgra[(size_t(y) * size_t(width) + size_t(x)) * 4];
    return {p[2], p[1], p[0], p[3]};
  }
};

// Nothing for a windowed window, a window without GPU, or when the copy fails.
std::optional<Mox_readback> mox_win_read_back(mox_desktop_win* w);
