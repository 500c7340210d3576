/*
 * Checks the image decoder in two ways: against pixels that ImageMagick's convert reads back from
 * files it has just written, and against small files built byte by byte with pixels worked out by
 * hand. The byte helpers build headers and samples, full() decodes at the stored size, and the
 * results are compared as RGBA with four bytes a pixel. The downscale tests then feed PNM files
 * with size limits, and the last test covers the default limits and the C entry point. The tests
 * using convert share one temporary directory, which must exist before a path is built.
 */
#include "mox_native_core/mox_image.hpp"

#include "image_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using image_test::run;
using image_test::slurp;
using Mox_native_core::Image::decode_rgba;

// Zero for both limits leaves the size alone; the default limits would shrink a 1000-pixel-wide
// image to 560.
std::optional<Mox_native_core::Image::Rgba_image> full(const std::string& bytes) { return decode_rgba(bytes, 0, 0); }

// Low byte first; for example 1000 gives E8 03. Values above 65535 lose their upper bits.
std::string le16(unsigned v) { return {char(v & 0xff), char(v >> 8)}; }
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// Each int is cut to one byte, so values 0 to 255 can be written directly, zeros included, without
// ending the string early.
std::string px(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s += char(x);
  return s;
}

// The source pictures are made once for the whole suite, because each one costs a run of convert.
// Tests only read them and write their results to another name.
class Image_formats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the run calls, since path() dereferences dir_.
    dir_ = new image_test::Temp_dir;
    run("convert rose: '" + path("rose.png") + "'");
    run("convert -size 37x23 gradient:'rgba(255,0,0,1)-rgba(0,0,255,0.2)' '" + path("alpha.png") + "'");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static image_test::Temp_dir* dir_;
};
image_test::Temp_dir* Image_formats::dir_ = nullptr;

// Each row writes a file with convert, decodes it here, and compares the pixels with what convert
// reads from the same file.
TEST_F(Image_formats, Files_written_by_convert_match_its_own_pixels) {
  struct Case {
    const char* source;
    const char* prep;    // applied before writing
    const char* format;  // output options and coder; the coder prefix also reads the file back
    // Largest difference accepted between two bytes. Only the 16-bit rows allow 1, as bringing
    // samples down to 8 bits can round either way.
    int tolerance;
  };
  const Case cases[] = {
      {"rose.png", "", "BMP3:", 0},
      {"rose.png", "-type TrueColor", "BMP:", 0},
      {"alpha.png", "", "BMP:", 0},
      {"rose.png", "", "TGA:", 0},
      {"rose.png", "", "-compress RLE TGA:", 0},
      {"alpha.png", "", "TGA:", 0},
      {"alpha.png", "", "-compress RLE TGA:", 0},
      {"rose.png", "-colorspace Gray", "TGA:", 0},
      {"rose.png", "-colorspace Gray", "-compress RLE TGA:", 0},
      {"rose.png", "", "PPM:", 0},
      {"rose.png", "-colorspace Gray", "PGM:", 0},
      {"rose.png", "", "-compress none PPM:", 0},
      {"rose.png", "-colorspace Gray", "-compress none PGM:", 0},
      {"rose.png", "", "-depth 16 PPM:", 1},
      {"rose.png", "-colorspace Gray", "-depth 16 -compress none PGM:", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.prep + " " + c.format);
    // The name out.img tells convert nothing about the format, so the coder prefix has to be given
    // for writing and again for reading.
    const std::string src = path(c.source), out = path("out.img");
    // The format stays outside the quotes so the shell splits its options, while the coder still
    // joins the quoted path into one argument.
    run(std::string("convert '") + src + "' " + c.prep + " " + c.format + "'" + out + "'");
    // ImageMagick reading back the file it wrote is the reference.
    const std::string format = c.format, coder = format.substr(format.rfind(' ') + 1);
    // The coder is whatever follows the last space: "-compress RLE TGA:" gives "TGA:". Without a
    // space rfind returns npos, npos + 1 wraps to 0, and the whole text is taken.
    const std::string want = run("convert '" + coder + out + "' -depth 8 RGBA:-");
    const auto got = full(slurp(out));
    ASSERT_TRUE(got.has_value());
    const auto d = image_test::diff(got->rgba, want);
    EXPECT_LE(d.max, c.tolerance);
  }
}

// A plain BMP of w × h pixels, rows given top first; `top_down` stores them that way.
std::string bmp(int w, int h, int bits, const std::vector<std::string>& rows, bool top_down, uint32_t comp = 0) {
  // BMP rows are padded to a multiple of 4 bytes: two 24-bit pixels take 6 bytes and are stored in
  // 8.
  const size_t row_bytes = (size_t(w) * size_t(bits / 8) + 3) & ~size_t(3);
  std::string body;
  for (int i = 0; i < h; ++i) {
    std::string r = rows[size_t(top_down ? i : h - 1 - i)];
    r.resize(row_bytes, '\0');
    body += r;
  }
  // A 14-byte file header and a 40-byte info header put the pixels at offset 54. A negative height
  // marks rows stored top first.
  return "BM" + le32(uint32_t(54 + body.size())) + le32(0) + le32(54) + le32(40) + le32(uint32_t(w)) +
         le32(uint32_t(top_down ? -h : h)) + le16(1) + le16(unsigned(bits)) + le32(comp) + le32(uint32_t(body.size())) +
         le32(2835) + le32(2835) + le32(0) + le32(0) + body;
}

// Builds the 18-byte TGA header followed by the data. Bit 0x20 of desc puts the first row at the
// top; without it the first row is the bottom one.
std::string tga(int type, int w, int h, int bits, int desc, const std::string& data, int cmap = 0) {
  return px({0, cmap, type, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + le16(unsigned(w)) + le16(unsigned(h)) + char(bits) + char(desc) + data;
}

TEST_F(Image_formats, Hand_made_files) {
  using std::string;
  struct Case {
    const char* name;
    string file;
    string want;  // empty: refused
  };
  // Two rows, BGR: top row red then green, bottom row blue then white.
  const std::vector<string> rows24 = {px({0, 0, 255, 0, 255, 0}), px({255, 0, 0, 255, 255, 255})};
  const string pixels24 = px({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});
  const std::vector<string> rows32 = {px({1, 2, 3, 0, 4, 5, 6, 0})};
  // Bytes 28 and 30 are the low bytes of the bit depth and the compression field. Patching them in
  // a valid file leaves that field as the only reason for a refusal.
  string bmp16 = bmp(2, 2, 24, rows24, false);
  bmp16[28] = 16;
  string bmp8 = bmp(2, 2, 24, rows24, false);
  bmp8[28] = 8;
  string bmp_rle = bmp(2, 2, 24, rows24, false);
  bmp_rle[30] = 1;
  const string tga_px = px({10, 20, 30, 40, 50, 60});  // two BGR pixels
  // In a TGA packet the high bit means a run and the low seven bits hold the count less one: 0x81
  // repeats a pixel twice, 0x82 three times, which overruns a 2-pixel image, and 0x01 announces
  // two raw pixels, needing 6 bytes where 4 are given. The file 8193 pixels wide carries all its
  // samples, so missing data cannot be what refuses it.
  const Case cases[] = {
      {"bottom-up 24-bit BMP", bmp(2, 2, 24, rows24, false), pixels24},
      {"top-down 24-bit BMP", bmp(2, 2, 24, rows24, true), pixels24},
      {"32-bit BMP with all alpha bytes 0 is opaque", bmp(2, 1, 32, rows32, false), px({3, 2, 1, 255, 6, 5, 4, 255})},
      {"16-bit BMP", bmp16, ""},
      {"palette BMP", bmp8, ""},
      {"run-length BMP", bmp_rle, ""},
      {"BMP rows past the end", bmp(2, 2, 24, rows24, false).substr(0, 60), ""},
      {"TGA true colour, bottom-left origin", tga(2, 2, 1, 24, 0, tga_px), px({30, 20, 10, 255, 60, 50, 40, 255})},
      {"TGA grey, top-left origin, two rows", tga(3, 1, 2, 8, 0x20, px({7, 9})), px({7, 7, 7, 255, 9, 9, 9, 255})},
      {"TGA grey, bottom-left origin, two rows", tga(3, 1, 2, 8, 0, px({7, 9})), px({9, 9, 9, 255, 7, 7, 7, 255})},
      {"TGA run packet", tga(10, 2, 1, 24, 0, px({0x81, 1, 2, 3})), px({3, 2, 1, 255, 3, 2, 1, 255})},
      {"TGA run packet past the last pixel", tga(10, 2, 1, 24, 0, px({0x82, 1, 2, 3, 0, 0, 0, 0})), ""},
      {"TGA raw packet short of data", tga(10, 2, 1, 24, 0, px({0x01, 1, 2, 3, 4})), ""},
      {"TGA with a colour map", tga(2, 2, 1, 24, 0, tga_px, 1), ""},
      {"TGA image type 1", tga(1, 2, 1, 24, 0, tga_px), ""},
      {"TGA image type 9", tga(9, 2, 1, 24, 0, tga_px), ""},
      {"TGA grey of 16 bits", tga(3, 2, 1, 16, 0, px({1, 2, 3, 4})), ""},
      {"TGA missing pixels", tga(2, 2, 1, 24, 0, tga_px.substr(0, 5)), ""},
      {"P5 with two-byte samples", string("P5 2 1 1000\n") + px({3, 232, 1, 244}), px({255, 255, 255, 255, 127, 127, 127, 255})},
      {"PNM comment between width and height", string("P2 2\n# a comment\n1 255\n0 255"), px({0, 0, 0, 255, 255, 255, 255, 255})},
      {"P3 sample above the maximum is limited", string("P3 1 1 15\n15 16 3"), px({255, 255, 51, 255})},
      {"P6 short of samples", string("P6 2 1 255\n") + px({1, 2, 3, 4, 5}), ""},
      {"PNM letter where a number belongs", string("P2 2 x 255\n0 0"), ""},
      {"PNM maximum 0", string("P2 1 1 0\n0"), ""},
      {"P1 bitmap", string("P1 2 1\n0 1 "), ""},
      {"P4 bitmap", string("P4 8 1\n") + px({0x55, 0}), ""},
      {"8193 pixels wide", string("P5 8193 1 255\n") + string(8193, '\0'), ""},
      {"5000 x 5000", string("P5 5000 5000 255\n") + string(64, '\0'), ""},
      {"three bytes", string("P5 "), ""},
      {"BMP signature, short header", string("BM") + string(40, '\0'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = full(c.file);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // PNM samples are scaled to 255 and rounded down: with maximum 1000, bytes 1 and 244 make 500,
    // and 127.5 becomes 127. With maximum 15, 16 is limited to 15 and gives 255, while 3 gives 51.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->rgba, c.want);
  }
}

// The tighter limit sets the scale for both sides: 600 x 900 within 560 x 420 is bound by its
// height, so the width is 600 × 420 / 900 = 280. A limit of 0 is ignored, small images are not
// enlarged, and a side never falls below 1.
TEST(Image_downscale, Box_sizes) {
  struct Case {
    int w, h, max_w, max_h, want_w, want_h;
  };
  const Case cases[] = {
      {3, 2, 2, 0, 2, 1},     {100, 50, 0, 10, 20, 10}, {10, 10, 20, 20, 10, 10}, {1000, 1, 10, 10, 10, 1},
      {1, 1000, 10, 10, 1, 10}, {600, 900, 560, 420, 280, 420}, {1120, 100, 560, 420, 560, 50},
      {7, 3, 4, 0, 4, 2},  // 3 × 4 / 7 = 1.71 rounds to 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // An even grey averages to itself whatever the boxes cover, so this test depends on the sizes
    // and not on the weights.
    const std::string file = "P5 " + std::to_string(c.w) + " " + std::to_string(c.h) + " 255\n" +
                             std::string(size_t(c.w) * size_t(c.h), '\x80');
    const auto got = decode_rgba(file, c.max_w, c.max_h);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->width, c.want_w);
    EXPECT_EQ(got->height, c.want_h);
    std::string want;
    for (int i = 0; i < c.want_w * c.want_h; ++i) want += px({128, 128, 128, 255});
    EXPECT_EQ(got->rgba, want);
  }
}

TEST(Image_downscale, Boxes_overlap_at_fractional_edges_and_round_half_up) {
  // Three pixels to two: the boxes are columns 0..1 and 1..2, sharing the middle one.
  const auto got = decode_rgba(std::string("P6 3 1 255\n") + px({0, 1, 0, 30, 2, 0, 60, 4, 255}), 2, 0);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->width, 2);
  ASSERT_EQ(got->height, 1);
  // Red is (0 + 30) / 2 = 15 and (30 + 60) / 2 = 45; green 1.5 goes up to 2, and blue 127.5 up to
  // 128.
  EXPECT_EQ(got->rgba, px({15, 2, 0, 255, 45, 3, 128, 255}));
}

TEST(Image_decode, Entry_point_arguments) {
  const std::string grey = "P5 1000 10 255\n" + std::string(10000, '\x20');
  const auto def = decode_rgba(grey);
  ASSERT_TRUE(def.has_value());
  // The default width limit turns 1000 x 10 into 560 x 5.6, and the height rounds to 6. Negative
  // limits, tried next, act like 0.
  EXPECT_EQ(def->width, 560);
  EXPECT_EQ(def->height, 6);
  const auto unlimited = decode_rgba(grey, -1, -5);
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_EQ(unlimited->width, 1000);
  int w = 0, h = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(grey.data());
  // The C entry point answers null for missing input, a missing size pointer or too few bytes.
  EXPECT_EQ(mox_image_decode_rgba(nullptr, 100, 0, 0, &w, &h), nullptr);
  EXPECT_EQ(mox_image_decode_rgba(bytes, grey.size(), 0, 0, nullptr, &h), nullptr);
  EXPECT_EQ(mox_image_decode_rgba(bytes, 3, 0, 0, &w, &h), nullptr);
  uint8_t* p = mox_image_decode_rgba(bytes, grey.size(), 0, 0, &w, &h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(h, 10);
  // The caller owns the returned pixels and releases them with free.
  std::free(p);
}

}  // namespace
