// Watch over the window's GPU device. A lost (or destroyed) device is noticed at frame start, its
// objects are dropped so the window goes on running without GPU drawing, and a new device is asked
// for at once and then every two seconds until one works.
#pragma once

#include "mox_native/mox_desktop_win.hpp"

#include <cstddef>

// Checks the device and recovers as above; 1 when GPU drawing works after the call.
int mox_win_gpu_check(mox_desktop_win* w);
// The GPU's condition for a status line: while no device works, why; once, after a new device took
// over, that it did; else "". Copies up to cap - 1 bytes and a NUL; the result is the text's length.
size_t mox_win_gpu_status(mox_desktop_win* w, char* buf, size_t cap);
