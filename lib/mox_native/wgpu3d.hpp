// The window's 3D scene renderer: MGPU scene buffers rendered offscreen into the per-frame half of the
// RGBA atlas and shown by the frame's compositor pass as one image. Called between clear and present.
#pragma once

#include "mox_native/mox_desktop_win.hpp"

#include <cstddef>
#include <cstdint>

// Renders the scene into the logical rectangle of the current frame.
void mox_win_draw_wgpu_scene(mox_desktop_win* w, int dst_x, int dst_y, int dst_w, int dst_h, const uint8_t* bytes,
                             size_t len);
// Scenes submitted so far; 0 for a null window.
uint64_t mox_win_wgpu3d_draw_gen(const mox_desktop_win* w);
// Cached meshes or textures replaced by other content (or dropped with a lost device) so far.
uint64_t mox_win_wgpu3d_evict_gen(const mox_desktop_win* w);
// What the last scene left undrawn and why ("" when it drew completely, or was wholly clipped):
// up to cap - 1 bytes and a NUL; the result is the full length of the text.
size_t mox_win_wgpu3d_last_report(const mox_desktop_win* w, char* buf, size_t cap);
