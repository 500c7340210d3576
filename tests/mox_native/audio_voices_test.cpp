// Audio voices: the virtual clock of headless windows (stepped by a test clock), and the real SDL
// path through SDL's disk audio driver, whose output file is read back.
#include "mox_native/audio_voices.hpp"

#include "mox_native/win_ext.hpp"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint64_t g_now_ns = 0;
uint64_t test_clock() { return g_now_ns; }
constexpr uint64_t kSecond = 1'000'000'000ull;

// A bare window record: the voices need nothing else of it.
struct Virtual_voices : ::testing::Test {
  mox_desktop_win w;
  void SetUp() override {
    w.headless = 1;
    g_now_ns = 5 * kSecond;
    mox_native_detail::win_ext(&w)->audio.now_ns = test_clock;
  }
  int queue(int slot, int rate, int channels, size_t bytes, bool clear_first = false) {
    std::vector<uint8_t> pcm(bytes);
    return mox_win_audio_ctl(&w, MOX_AUDIO_QUEUE, slot, rate, channels, clear_first, pcm.data(), pcm.size());
  }
  int query(int slot, int rate = 44100, int channels = 2) {
    return mox_win_audio_ctl(&w, MOX_AUDIO_QUERY, slot, rate, channels, 0, nullptr, 0);
  }
};

}  // namespace

TEST_F(Virtual_voices, TheQueueDrainsWithTheClock) {
  EXPECT_EQ(queue(0, 44100, 2, 176400), 176400);
  g_now_ns += kSecond / 2;
  EXPECT_EQ(query(0), 88200);
  g_now_ns += kSecond / 2;
  EXPECT_EQ(query(0), 0);
  EXPECT_FALSE(w.ext->audio.tried) << "a headless window never opens a device";
}

TEST_F(Virtual_voices, LimitsAndNormalisation) {
  // 15 seconds at once leave 10.
  EXPECT_EQ(queue(2, 44100, 2, 15 * 176400), 10 * 176400);
  // Appending to a full voice keeps it at 10 seconds.
  EXPECT_EQ(queue(2, 44100, 2, 176400), 10 * 176400);
  // Clear first replaces what was waiting.
  EXPECT_EQ(queue(2, 44100, 2, 17640, true), 17640);
  // Rates below 4,000 play at 22,050 Hz, above 96,000 at 96,000 Hz; any channel count but 2 is mono.
  EXPECT_EQ(queue(3, 1000, 1, 44100), 44100);
  g_now_ns += kSecond / 2;
  EXPECT_EQ(query(3), 22050) << "one second of 22,050 Hz mono, half played";
  EXPECT_EQ(queue(4, 200000, 5, 192000), 192000);
  g_now_ns += kSecond / 2;
  EXPECT_EQ(query(4), 96000) << "one second of 96,000 Hz mono, half played";
  // A partial last frame is dropped.
  EXPECT_EQ(queue(5, 44100, 2, 1001), 1000);
}

TEST_F(Virtual_voices, SlotsAndClearing) {
  EXPECT_EQ(queue(9, 44100, 2, 4000), 4000);
  EXPECT_EQ(query(1), 4000) << "slot 9 is voice 1";
  EXPECT_EQ(queue(-1, 44100, 2, 800), 800);
  EXPECT_EQ(query(0), 800) << "slot -1 queues on voice 0";
  EXPECT_EQ(mox_win_audio_ctl(&w, MOX_AUDIO_CLEAR, 9, 0, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(query(1), 0);
  EXPECT_EQ(query(0), 800);
  EXPECT_EQ(queue(7, 44100, 2, 400), 400);
  mox_win_audio_ctl(&w, MOX_AUDIO_CLEAR, -1, 0, 0, 0, nullptr, 0);
  EXPECT_EQ(query(0), 0);
  EXPECT_EQ(query(7), 0);
  EXPECT_EQ(mox_win_audio_ctl(nullptr, MOX_AUDIO_QUEUE, 0, 44100, 2, 0, nullptr, 0), 0);
}

// A windowed record plays through SDL; the disk driver writes the mixed device stream (S16LE stereo at
// 44,100 Hz) to a file. Four 0.1 s steps of 22,050 Hz mono come out in order, each 4,410 frames long.
TEST(AudioDisk, PushedSamplesComeOutInOrderAtTheDeviceRate) {
  char path[] = "/tmp/mox-audio-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("SDL_AUDIO_DRIVER", "disk", 1);
  setenv("SDL_AUDIO_DISK_OUTPUT_FILE", path, 1);
  setenv("SDL_AUDIO_DISK_TIMESCALE", "4", 1);
  const int16_t levels[] = {1000, 2000, 3000, 4000};
  constexpr int kStepFrames = 2205;
  {
    mox_desktop_win w;
    w.headless = 0;
    std::vector<int16_t> pcm;
    for (int16_t level : levels) pcm.insert(pcm.end(), kStepFrames, level);
    int queued = mox_win_audio_ctl(&w, MOX_AUDIO_QUEUE, 3, 22050, 1, 0, reinterpret_cast<const uint8_t*>(pcm.data()),
                                   pcm.size() * 2);
    ASSERT_TRUE(w.ext->audio.ok) << "the disk driver did not open: " << SDL_GetError();
    EXPECT_GT(queued, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The resampler keeps a few input frames back until more data follows them.
    constexpr int kResamplerHold = 64;
    while (mox_win_audio_ctl(&w, MOX_AUDIO_QUERY, 3, 22050, 1, 0, nullptr, 0) > kResamplerHold &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The device goes on writing silence after the last sample: once the file has grown well past
    // the samples (by more than any write buffer holds back), every one of them is in it.
    constexpr std::uintmax_t kSampleBytes = 4 * 4410 * 4, kPastThem = 64 * 1024;
    std::error_code ec;
    while (std::filesystem::file_size(path, ec) < kSampleBytes + kPastThem && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }  // closing the record closes the device and the file
  EXPECT_FALSE(SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO) << "the audio subsystem is stopped on close";

  std::ifstream in(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  ASSERT_GT(raw.size(), 4u * 4410 * 4);
  std::vector<int16_t> out(raw.size() / 2);
  std::memcpy(out.data(), raw.data(), out.size() * 2);

  int first[4] = {-1, -1, -1, -1}, count[4] = {};
  for (size_t f = 0; f + 1 < out.size(); f += 2) {
    EXPECT_EQ(out[f], out[f + 1]) << "mono reaches both channels alike, frame " << f / 2;
    for (int k = 0; k < 4; ++k) {
      if (std::abs(out[f] - levels[k]) <= levels[k] / 50) {
        ++count[k];
        if (first[k] < 0) first[k] = int(f / 2);
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(count[k], 4410, 60) << "frames at level " << levels[k];
    if (k > 0) {
      EXPECT_GT(first[k], first[k - 1]) << "level " << levels[k] << " after " << levels[k - 1];
    }
  }
}
