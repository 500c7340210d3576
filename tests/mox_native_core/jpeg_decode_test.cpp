#include "mox_native_core/mox_image.hpp"

#include "image_test_util.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

using image_test::run;
using image_test::slurp;

struct Jpeg_decoded {
  int w = 0, h = 0;
  std::string rgba;
};

std::optional<Jpeg_decoded> our_jpeg(const std::string& bytes) {
  auto img = Mox_native_core::Image::decode_rgba(bytes, 0, 0);
  if (!img) return std::nullopt;
  return Jpeg_decoded{img->width, img->height, img->rgba};
}

struct Jpeg_error {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg-turbo with the accurate integer transform and plain sample replication for chroma, the
// closest of its modes to a decoder that upsamples by nearest neighbour. Everything that allocates
// stays out of the function that calls setjmp.
[[gnu::noinline]] void libjpeg_read(jpeg_decompress_struct& cinfo, const std::string& bytes, Jpeg_decoded& out) {
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  out.w = int(cinfo.output_width);
  out.h = int(cinfo.output_height);
  out.rgba.assign(size_t(out.w) * size_t(out.h) * 4, '\0');
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(out.rgba.data()) + size_t(cinfo.output_scanline) * size_t(out.w) * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
}

bool libjpeg_guarded(jpeg_decompress_struct& cinfo, Jpeg_error& err, const std::string& bytes, Jpeg_decoded& out) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  libjpeg_read(cinfo, bytes, out);
  return true;
}

std::optional<Jpeg_decoded> libjpeg_rgba(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  Jpeg_error err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Jpeg_error*>(c->err)->jump, 1); };
  err.mgr.output_message = [](j_common_ptr) {};
  Jpeg_decoded out;
  const bool ok = libjpeg_guarded(cinfo, err, bytes, out);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return std::nullopt;
  return out;
}

class Jpeg_decode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new image_test::Temp_dir;
    run("convert -size 333x251 -seed 11 plasma:fractal '" + (*dir_ / "plasma.png").string() + "'");
    run("convert logo: '" + (*dir_ / "logo.png").string() + "'");
    run("convert rose: -resize 17x17! '" + (*dir_ / "tiny.png").string() + "'");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string make(const std::string& source, const std::string& options) {
    const auto out = *dir_ / "out.jpg";
    run("convert '" + (*dir_ / source).string() + "' " + options + " '" + out.string() + "'");
    return slurp(out);
  }
  static image_test::Temp_dir* dir_;
};
image_test::Temp_dir* Jpeg_decode::dir_ = nullptr;

TEST_F(Jpeg_decode, Matches_libjpeg_turbo_across_qualities_and_subsamplings) {
  const char* sources[] = {"plasma.png", "logo.png", "tiny.png"};
  const char* options[] = {
      "-quality 95 -sampling-factor 4:4:4",
      "-quality 75 -sampling-factor 4:2:2",
      "-quality 50 -sampling-factor 4:2:0",
      "-quality 10 -sampling-factor 4:2:0",
      "-quality 100 -sampling-factor 4:4:4",
      "-quality 85 -colorspace Gray",
      "-quality 85 -sampling-factor 4:2:0 -define jpeg:restart-interval=1",
      "-quality 70 -sampling-factor 4:2:2 -define jpeg:restart-interval=7",
      "-quality 80 -colorspace Gray -define jpeg:restart-interval=3",
      "-quality 90 -sampling-factor 4:2:0 -define jpeg:optimize-coding=true",
      "-quality 80 -sampling-factor 4x1,1x1,1x1",
      "-quality 80 -sampling-factor 1x2,1x1,1x1",
      "-quality 80 -sampling-factor 2x2,1x2,1x1",
  };
  for (const char* src : sources) {
    for (const char* opt : options) {
      SCOPED_TRACE(std::string(src) + " " + opt);
      const std::string bytes = make(src, opt);
      const auto want = libjpeg_rgba(bytes);
      const auto got = our_jpeg(bytes);
      ASSERT_TRUE(want.has_value());
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->w, want->w);
      ASSERT_EQ(got->h, want->h);
      const auto d = image_test::diff(got->rgba, want->rgba);
      // Both use the same integer transform and colour constants; they round differently between
      // the passes, which moves single samples by a few steps and never the picture as a whole.
      EXPECT_LE(d.max, 4);
      EXPECT_LT(d.mean, 0.1);
    }
  }
}

// MCUs cut by the right edge of the image take the plain per-pixel path; whole ones may take a
// vectorised one. Narrowing the frame by one pixel keeps the entropy data and moves the last MCU
// column onto the plain path, so both must give the same pixels.
TEST_F(Jpeg_decode, Edge_and_inner_mcus_convert_colours_alike) {
  run("convert -size 64x48 -seed 4 plasma:red-cyan -modulate 100,300 '" + (*dir_ / "vivid.png").string() + "'");
  for (const char* opt : {"-quality 60 -sampling-factor 4:4:4", "-quality 60 -sampling-factor 4:2:2",
                          "-quality 95 -sampling-factor 4:2:0", "-quality 5 -sampling-factor 4:2:0"}) {
    SCOPED_TRACE(opt);
    const std::string whole = make("vivid.png", opt);
    std::string narrow = whole;
    const size_t sof = narrow.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    ASSERT_EQ(uint8_t(narrow[sof + 7]), 0);
    ASSERT_EQ(uint8_t(narrow[sof + 8]), 64);
    narrow[sof + 8] = 63;
    const auto a = our_jpeg(whole), b = our_jpeg(narrow);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->w, 63);
    for (int y = 0; y < 48; ++y)
      ASSERT_EQ(a->rgba.compare(size_t(y) * 64 * 4, 63 * 4, b->rgba, size_t(y) * 63 * 4, 63 * 4), 0) << "row " << y;
  }
}

TEST_F(Jpeg_decode, Refuses_what_it_does_not_decode) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string truncated = make("plasma.png", "-quality 90");
  truncated.resize(truncated.size() / 2);
  std::string twelve_bit = make("tiny.png", "-quality 90");
  // The precision byte of the frame header.
  const size_t sof = twelve_bit.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  twelve_bit[sof + 4] = 12;
  const Case cases[] = {
      {"progressive", make("plasma.png", "-quality 90 -interlace JPEG")},
      {"CMYK", make("tiny.png", "-quality 90 -colorspace CMYK")},
      {"arithmetic coded", make("tiny.png", "-quality 90 -define jpeg:arithmetic-coding=true")},
      {"12-bit samples", twelve_bit},
      {"cut in the middle of the entropy data", truncated},
      {"just the start of image", std::string("\xff\xd8\xff\xd9", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(our_jpeg(c.bytes).has_value());
  }
}

TEST_F(Jpeg_decode, Scan_naming_two_of_three_components_is_refused) {
  std::string bytes = make("tiny.png", "-quality 90");
  const size_t sos = bytes.find("\xff\xda");
  ASSERT_NE(sos, std::string::npos);
  ASSERT_EQ(bytes[sos + 4], 3);
  bytes[sos + 4] = 2;
  EXPECT_FALSE(our_jpeg(bytes).has_value());
}

TEST_F(Jpeg_decode, Uniform_block_decodes_to_dc_over_eight_plus_128) {
  run("convert -size 8x8 xc:'gray(138)' '" + (*dir_ / "grey.png").string() + "'");
  const auto got = our_jpeg(make("grey.png", "-quality 100 -colorspace Gray"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->rgba.size(), 8u * 8u * 4u);
  for (size_t i = 0; i < got->rgba.size(); ++i) EXPECT_EQ(uint8_t(got->rgba[i]), i % 4 == 3 ? 255 : 138);
}

TEST_F(Jpeg_decode, Odd_sized_420_image_repeats_chroma_and_drops_edge_pixels) {
  const std::string bytes = make("tiny.png", "-quality 100 -sampling-factor 4:2:0");
  const auto got = our_jpeg(bytes);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->w, 17);
  EXPECT_EQ(got->h, 17);
  const auto want = libjpeg_rgba(bytes);
  ASSERT_TRUE(want.has_value());
  EXPECT_LE(image_test::diff(got->rgba, want->rgba).max, 4);
}

TEST_F(Jpeg_decode, Restart_markers_confine_damage_to_one_interval) {
  const std::string clean = make("plasma.png", "-quality 90 -sampling-factor 4:4:4 -define jpeg:restart-interval=1");
  const auto base = our_jpeg(clean);
  ASSERT_TRUE(base.has_value());
  // With an interval of one MCU, each MCU's entropy data stands alone between restart markers.
  const size_t sos = clean.find("\xff\xda");
  ASSERT_NE(sos, std::string::npos);
  std::vector<size_t> starts = {sos + 2 + ((uint8_t(clean[sos + 2]) << 8) | uint8_t(clean[sos + 3]))};
  for (size_t p = starts[0]; p + 1 < clean.size() && starts.size() < 11; ++p)
    if (uint8_t(clean[p]) == 0xff && (uint8_t(clean[p + 1]) & 0xf8) == 0xd0) starts.push_back(p + 2);
  ASSERT_EQ(starts.size(), 11u);
  const std::string mcu0 = clean.substr(starts[0], starts[1] - 2 - starts[0]);
  // MCU 9 gets MCU 0's data followed by junk: the decoder must decode it with a fresh prediction,
  // then search forward past the junk to the next restart marker.
  const std::string damaged =
      clean.substr(0, starts[9]) + mcu0 + std::string(40, '\x55') + clean.substr(starts[10] - 2);
  const auto got = our_jpeg(damaged);
  ASSERT_TRUE(got.has_value());
  const int w = got->w;
  for (int y = 0; y < got->h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 4;
      // MCU 9 covers columns 72..79 of the first 8 rows and now shows MCU 0's pixels.
      const bool inside = y < 8 && x >= 72 && x < 80;
      const size_t j = inside ? (size_t(y) * size_t(w) + size_t(x - 72)) * 4 : i;
      ASSERT_EQ(got->rgba.compare(i, 4, base->rgba, j, 4), 0) << x << "," << y;
    }
}

}  // namespace
