/*
 * Rasterises one letter of an installed IBM Plex Mono font and checks the bitmap's size and ink.
 * The second font path is tried only when the first does not open.
 */
#include <gtest/gtest.h>

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

#include <fstream>
#include <iterator>
#include <vector>

TEST(StbTruetype, RasterisesAnIbmPlexGlyph) {
  std::ifstream in("/usr/share/fonts/opentype/ibm-plex/IBMPlexMono-Regular.otf", std::ios::binary);
  if (!in) in.open("/usr/share/fonts/truetype/ibm-plex/IBMPlexMono-Regular.ttf", std::ios::binary);
  ASSERT_TRUE(in) << "IBM Plex Mono not found";
  std::vector<unsigned char> font((std::istreambuf_iterator<char>(in)), {});
  // stbtt_fontinfo keeps a pointer into the font bytes, so the vector must outlive it.
  stbtt_fontinfo info;
  ASSERT_TRUE(stbtt_InitFont(&info, font.data(), stbtt_GetFontOffsetForIndex(font.data(), 0)));
  float scale = stbtt_ScaleForPixelHeight(&info, 32);
  int w = 0, h = 0, xo = 0, yo = 0;
  unsigned char* bmp = stbtt_GetCodepointBitmap(&info, 0, scale, 'M', &w, &h, &xo, &yo);
  ASSERT_NE(bmp, nullptr);
  EXPECT_GT(w, 8);
  EXPECT_GT(h, 8);
  int ink = 0;
  // Bitmap bytes are coverage from 0 to 255; a pixel counts as ink above about half.
  for (int i = 0; i < w * h; ++i) ink += bmp[i] > 128;
  EXPECT_GT(ink, w * h / 8);
  stbtt_FreeBitmap(bmp, nullptr);
}
