/*
 * Queues PCM for a window's voices and reports how much is still waiting, all through
 * mox_win_audio_ctl. The first call for a window that is not headless tries to start the playback
 * device; `ok` then decides whether a voice is an SDL stream bound to that device or just an end
 * time the clock runs towards. Slot, channels and rate are normalised before either path sees
 * them, so both work from the same source format.
 */
#include "mox_native/audio_voices.hpp"

#include "mox_native/win_ext.hpp"

#include <SDL3/SDL.h>

#include <algorithm>

using namespace mox_native_detail;

namespace {

constexpr int kDeviceRate = 44100, kDeviceChannels = 2;
constexpr int kMinRate = 4000, kMaxRate = 96000, kLowRateFallback = 22050;
// A voice holds at most this many seconds of queued sound.
constexpr uint64_t kVoiceSeconds = 10;
constexpr uint64_t kNsPerSecond = 1'000'000'000ull;

// Rates below the minimum, zero and negative ones included, become the fallback, not the minimum:
// 3999 gives 22050, 4000 stays, 192000 gives 96000.
int normal_rate(int rate) {
  if (rate < kMinRate) return kLowRateFallback;
  return std::min(rate, kMaxRate);
}

uint64_t now(const mox_audio_t& a) { return a.now_ns ? a.now_ns() : steady_now_ns(); }

// Whole bytes still to play on a virtual voice: remaining ns x rate x channels x 2 / 10^9, computed
// as (.. / 512) / 1,953,125 so that ten seconds at 96 kHz stereo stays inside 64 bits.
int virtual_queued(const mox_audio_t& a, int voice, int rate, int channels, uint64_t t) {
  uint64_t end = a.virt_end_ns[size_t(voice)];
  if (t >= end) return 0;
  // The format stored with the queue wins over the caller's, because the end time was worked out
  // from it. Half a second left at 44,100 Hz stereo gives 88,200 bytes.
  int r = a.rates[size_t(voice)] ? a.rates[size_t(voice)] : rate;
  int c = a.chans[size_t(voice)] ? a.chans[size_t(voice)] : channels;
  uint64_t remaining = end - t;
  return int(remaining * uint64_t(r) * uint64_t(c) * 2 / 512 / 1953125);
}

int stream_queued(SDL_AudioStream* s) { return s ? std::max(0, SDL_GetAudioStreamQueued(s)) : 0; }

void start_device(mox_audio_t& a) {
  // Set before anything can fail, so a window tries for a device once and otherwise stays on the
  // virtual clock.
  a.tried = true;
  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) return;
  SDL_AudioSpec format{SDL_AUDIO_S16LE, kDeviceChannels, kDeviceRate};
  a.dev = SDL_OpenAudioDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format);
  if (a.dev == 0) return;
  if (!SDL_ResumeAudioDevice(a.dev)) return;
  a.ok = true;
}

void clear_voice(mox_audio_t& a, int voice) {
  if (a.ok && a.streams[size_t(voice)]) SDL_ClearAudioStream(a.streams[size_t(voice)]);
  a.virt_end_ns[size_t(voice)] = 0;
}

int queue_virtual(mox_audio_t& a, int voice, int rate, int channels, bool clear_first, size_t len) {
  a.rates[size_t(voice)] = rate;
  a.chans[size_t(voice)] = channels;
  uint64_t t = now(a);
  // Sound is appended behind what still plays; a voice that ran dry starts from now, or the idle
  // gap would count as already played.
  uint64_t start = clear_first ? t : std::max(t, a.virt_end_ns[size_t(voice)]);
  // Rounded up, so that a query right away gives back exactly the bytes queued, not one less.
  uint64_t bytes_per_second = uint64_t(channels) * uint64_t(rate) * 2;
  // Four bytes at 44,100 Hz stereo last 22,675.7 ns: stored as 22,676 they read back as 4, cut to
  // 22,675 as 3.
  uint64_t end = start + (uint64_t(len) * kNsPerSecond + bytes_per_second - 1) / bytes_per_second;
  end = std::min(end, t + kVoiceSeconds * kNsPerSecond);
  a.virt_end_ns[size_t(voice)] = end;
  // Measured at the same instant as the queue's start, so the caller gets back what it gave.
  return virtual_queued(a, voice, rate, channels, t);
}

int queue_stream(mox_audio_t& a, int voice, int rate, int channels, bool clear_first, const uint8_t* pcm,
                 size_t len, size_t limit) {
  SDL_AudioStream*& s = a.streams[size_t(voice)];
  SDL_AudioSpec src{SDL_AUDIO_S16LE, channels, rate};
  if (!s) {
    SDL_AudioSpec dst{SDL_AUDIO_S16LE, kDeviceChannels, kDeviceRate};
    s = SDL_CreateAudioStream(&src, &dst);
    if (!s) return 0;
    if (!SDL_BindAudioStream(a.dev, s)) {
      SDL_DestroyAudioStream(s);
      // Back to null, so the next call builds a new stream and the destructor does not destroy
      // this one again.
      s = nullptr;
      return 0;
    }
    a.rates[size_t(voice)] = rate;
    a.chans[size_t(voice)] = channels;
  } else if (a.rates[size_t(voice)] != rate || a.chans[size_t(voice)] != channels) {
    SDL_SetAudioStreamFormat(s, &src, nullptr);
    a.rates[size_t(voice)] = rate;
    a.chans[size_t(voice)] = channels;
  }
  // Comes before the limit test, so a full voice still takes new data when a clear is asked for.
  if (clear_first) SDL_ClearAudioStream(s);
  if (pcm && len > 0 && size_t(stream_queued(s)) < limit) SDL_PutAudioStreamData(s, pcm, int(len));
  return stream_queued(s);
}

}  // namespace

mox_audio_t::~mox_audio_t() {
  // Tests dev, not ok: a device that opened but did not resume must be closed too.
  if (dev) SDL_PauseAudioDevice(dev);
  for (auto*& s : streams) {
    if (s) SDL_DestroyAudioStream(s);
    s = nullptr;
  }
  if (dev) SDL_CloseAudioDevice(dev);
  dev = 0;
  if (tried && (SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int mox_win_audio_ctl(mox_desktop_win* w, int op, int slot, int rate, int channels, int clear_first,
                      const uint8_t* pcm, size_t len) {
  if (!w) return 0;
  mox_win_ext_t* ext = win_ext(w);
  if (!ext) return 0;
  mox_audio_t& a = ext->audio;
  if (!a.tried && !w->headless) start_device(a);

  if (op == MOX_AUDIO_CLEAR) {
    if (slot < 0) {
      for (int v = 0; v < kAudioVoices; ++v) clear_voice(a, v);
    } else {
      clear_voice(a, slot & 7);
    }
    return 0;
  }
  // A negative slot means voice 0 here, though a clear takes it as all voices; higher slots wrap,
  // so 9 is voice 1.
  int voice = slot < 0 ? 0 : slot & 7;
  channels = channels == 2 ? 2 : 1;
  rate = normal_rate(rate);
  if (op == MOX_AUDIO_QUERY) {
    if (!a.ok) return virtual_queued(a, voice, rate, channels, now(a));
    return stream_queued(a.streams[size_t(voice)]);
  }

  size_t frame = size_t(2 * channels);
  size_t limit = size_t(channels) * size_t(rate) * 2 * kVoiceSeconds;
  if (!pcm) len = 0;
  // Cuts off a trailing part of a frame: 1,003 stereo bytes become 1,000. The limit is itself
  // whole frames, so the minimum cannot split one.
  len = std::min(len / frame * frame, limit);
  if (!a.ok) return queue_virtual(a, voice, rate, channels, clear_first != 0, len);
  return queue_stream(a, voice, rate, channels, clear_first != 0, pcm, len, limit);
}
