/*
 * Starts SDL with drivers that need no display or sound device and checks that a window gets the
 * size asked for.
 */
#include <gtest/gtest.h>
#include <SDL3/SDL.h>

TEST(Sdl3, OffscreenVideoAndDummyAudio) {
  // SDL_Init chooses the drivers, so the hints must come first.
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
  SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO)) << SDL_GetError();
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "offscreen");
  EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");
  SDL_Window* w = SDL_CreateWindow("mox", 320, 200, 0);
  ASSERT_NE(w, nullptr) << SDL_GetError();
  int width = 0, height = 0;
  SDL_GetWindowSize(w, &width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 200);
  SDL_DestroyWindow(w);
  SDL_Quit();
}
