// Eight audio voices of signed 16-bit little-endian PCM (mono or stereo, 4,000..96,000 Hz each), mixed
// by SDL into one playback device. Headless windows, and windows whose device did not open, keep a
// virtual clock per voice instead, so a feeding loop runs at the same pace without sound.
#pragma once

#include "mox_native/mox_desktop_win.hpp"

#include <cstddef>
#include <cstdint>

enum : int { MOX_AUDIO_CLEAR = 1, MOX_AUDIO_QUERY = 2, MOX_AUDIO_QUEUE = 0 };

// op 1 clears one voice (all 8 for slot < 0); op 2 gives the bytes still queued; any other op
// queues the PCM (after clearing when clear_first) and gives the bytes queued afterwards.
int mox_win_audio_ctl(mox_desktop_win* w, int op, int slot, int rate, int channels, int clear_first,
                      const uint8_t* pcm, size_t len);
