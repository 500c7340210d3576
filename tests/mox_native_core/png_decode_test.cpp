/*
 * Compares the image decoder with libpng, pixel for pixel, and checks which inputs it refuses.
 * Both sides reduce a PNG to width, height and 8-bit RGBA, with an empty optional for refusal, so
 * results compare directly. Pictures come from a directory of sample files, from a small in-memory
 * writer that can break one detail at a time, and from an external command that makes a large
 * interlaced one.
 */
#include "mox_native_core/mox_image.hpp"

#include "image_test_util.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "test_paths.hpp"

namespace {

using image_test::slurp;

struct Png_decoded {
  int w = 0, h = 0;
  std::string rgba;
};

std::optional<Png_decoded> our_png(const std::string& bytes) {
  auto img = Mox_native_core::Image::decode_rgba(bytes, 0, 0);
  if (!img) return std::nullopt;
  return Png_decoded{img->width, img->height, img->rgba};
}

// Points at the caller's bytes without owning them, so the string must outlive the read. The read
// callback keeps pos at or below the size.
struct Mem_reader {
  const std::string* bytes;
  size_t pos;
};

// libpng with the transforms that give 8-bit RGBA: palette and low depths expanded, transparency
// turned into alpha, 16-bit samples cut to their high byte, grey copied to all three channels.
// Everything that allocates stays out of the function that calls setjmp.
[[gnu::noinline]] void libpng_read(png_structp png, png_infop info, Mem_reader& src, bool ignore_crc, Png_decoded& out) {
  png_set_read_fn(png, &src, [](png_structp p, png_bytep data, size_t n) {
    auto* r = static_cast<Mem_reader*>(png_get_io_ptr(p));
    // Comparing with the bytes left, rather than adding n to pos, cannot overflow. png_error does
    // not return: it jumps back to the setjmp in libpng_guarded, so the copy below never reads
    // past the end.
    if (r->bytes->size() - r->pos < n) png_error(p, "short read");
    std::memcpy(data, r->bytes->data() + r->pos, n);
    r->pos += n;
  });
  // With this action libpng takes a chunk whose CRC is wrong, without a warning. The two CRC-only
  // samples need it to yield a reference picture at all.
  if (ignore_crc) png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  // An opaque alpha byte is added where the image has no alpha of its own, so each pixel takes
  // four bytes whatever the source format. The buffer size below depends on that.
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  // This makes png_read_image run all the interlace passes itself; it has to come before the
  // update of the info.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.w = int(png_get_image_width(png, info));
  out.h = int(png_get_image_height(png, info));
  out.rgba.assign(size_t(out.w) * size_t(out.h) * 4, '\0');
  std::vector<png_bytep> rows;
  // Each entry points into out.rgba, so that string must not be resized until the image has been
  // read.
  for (int y = 0; y < out.h; ++y)
    rows.push_back(reinterpret_cast<png_bytep>(out.rgba.data()) + size_t(y) * size_t(out.w) * 4);
  png_read_image(png, rows.data());
}

bool libpng_guarded(png_structp png, png_infop info, Mem_reader& src, bool ignore_crc, Png_decoded& out) {
  // setjmp returns 0 on the first call and non-zero when png_error jumps back here, which turns a
  // libpng error into false.
  if (setjmp(png_jmpbuf(png))) return false;
  libpng_read(png, info, src, ignore_crc, out);
  return true;
}

std::optional<Png_decoded> libpng_rgba(const std::string& bytes, bool ignore_crc) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Mem_reader src{&bytes, 0};
  Png_decoded out;
  const bool ok = libpng_guarded(png, info, src, ignore_crc, out);
  // The structs are freed before the result is looked at, so a failed read releases them too.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

TEST(Png_decode, Suite_matches_libpng_and_refuses_broken_files) {
  const std::filesystem::path dir = MOX_TESTDATA_DIR + "/pngsuite";
  // These two differ from a valid file only in a chunk CRC, which the decoder does not check.
  const std::set<std::string> crc_only = {"xcsn0g01.png", "xhdn0g08.png"};
  int valid = 0, refused = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".png") continue;
    SCOPED_TRACE(name);
    const std::string bytes = slurp(e.path());
    const auto got = our_png(bytes);
    // A leading x marks a sample that must be refused, except for the two CRC-only ones, which go
    // on to the pixel comparison.
    if (name[0] == 'x' && !crc_only.contains(name)) {
      EXPECT_FALSE(got.has_value());
      ++refused;
      continue;
    }
    const auto want = libpng_rgba(bytes, crc_only.contains(name));
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->w, want->w);
    EXPECT_EQ(got->h, want->h);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole pixel buffers.
    EXPECT_TRUE(got->rgba == want->rgba);
    ++valid;
  }
  // The fixed totals, 163 decoded and 12 refused, make the test fail when samples are missing; an
  // empty directory would otherwise pass.
  EXPECT_EQ(valid + refused, 175);
  EXPECT_EQ(refused, 12);
}

// A minimal PNG writer: the image data goes into stored DEFLATE blocks.
std::string be32(uint32_t v) {
  // The most significant byte comes first, as PNG and the zlib trailer want it: 1000 becomes 00 00
  // 03 e8.
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string chunk(const char* type, const std::string& body) {
  std::string c = be32(uint32_t(body.size())) + type + body;
  // The CRC covers the type and the body but not the length, so it starts 4 bytes in.
  const uint32_t crc = uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), uInt(c.size() - 4)));
  return c + be32(crc);
}

// Wraps raw in a zlib stream without compressing it. Two raw bytes give 78 01, then 01 for the
// last block, 02 00 for the length, fd ff for its complement, the two bytes and four of Adler-32:
// 13 in all.
std::string zlib_stored(const std::string& raw, bool good_adler = true) {
  std::string z = "\x78\x01";
  size_t pos = 0;
  // A stored block has a 16-bit length, hence the cap of 65535 bytes. The test sits at the end of
  // the loop so that empty input still gets its one final block.
  do {
    const size_t n = std::min<size_t>(raw.size() - pos, 65535);
    const bool last = pos + n == raw.size();
    z += char(last ? 1 : 0);
    z += char(n & 0xff);
    z += char(n >> 8);
    z += char(~n & 0xff);
    z += char((~n >> 8) & 0xff);
    z += raw.substr(pos, n);
    pos += n;
  } while (pos < raw.size());
  const uint32_t adler = uint32_t(::adler32(1, reinterpret_cast<const Bytef*>(raw.data()), uInt(raw.size())));
  return z + be32(good_adler ? adler : adler ^ 1);
}

std::string ihdr(uint32_t w, uint32_t h, int depth, int colour, int interlace = 0) {
  return chunk("IHDR", be32(w) + be32(h) + char(depth) + char(colour) + '\0' + '\0' + char(interlace));
}

// The extra chunks go between the header and the image data, because a palette or a transparency
// key must come before IDAT.
std::string png(const std::string& header, const std::string& idat, const std::string& extra = "") {
  return std::string("\x89PNG\r\n\x1a\n", 8) + header + extra + chunk("IDAT", idat) + chunk("IEND", "");
}

std::string rgba_of(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s += char(x);
  return s;
}

TEST(Png_decode, Hand_made_images) {
  using std::string;
  struct Case {
    const char* name;
    string file;
    string want;  // empty: refused
  };
  const string grey16_key = chunk("tRNS", string("\x12\x34", 2));
  // Twelve bytes make four palette entries, all grey 0x40, so index 1 is inside the palette and
  // index 5 is past it.
  const string plte4 = chunk("PLTE", string(12, '\x40'));
  const string raw_ok(1 + 4, '\0');
  string cut = zlib_stored(string("\0\x12\x34\x12\x35", 5));
  // The stream has 2 + 5 + 5 + 4 = 16 bytes. Keeping 8 leaves the zlib header, the block header
  // and the filter byte, so the pixel data and the checksum are gone.
  cut.resize(cut.size() - 8);
  string bad_crc = png(ihdr(1, 1, 8, 0), zlib_stored(string("\0\x7f", 2)));
  // The signature takes 8 bytes, length and type another 8, and the body 13, so index 29 is the
  // first CRC byte.
  bad_crc[8 + 8 + 13] ^= 0x55;  // the IHDR CRC
  // Low depths are scaled to the full range: at depth 2 the byte 0x40 starts with sample 1, and 1
  // * 255 / 3 is 85. In the case 8193 pixels wide, the 8194 zero bytes are a filter byte and a
  // full row, so the data is complete and the width is what gets it refused.
  const Case cases[] = {
      {"grey depth 1 sample 1", png(ihdr(1, 1, 1, 0), zlib_stored(string("\0\x80", 2))), rgba_of({255, 255, 255, 255})},
      {"grey depth 2 sample 1", png(ihdr(1, 1, 2, 0), zlib_stored(string("\0\x40", 2))), rgba_of({85, 85, 85, 255})},
      {"grey 16 matching key is transparent, low-byte difference opaque",
       png(ihdr(2, 1, 16, 0), zlib_stored(string("\0\x12\x34\x12\x35", 5)), grey16_key),
       rgba_of({0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255})},
      {"palette index past the palette is opaque black",
       png(ihdr(2, 1, 8, 3), zlib_stored(string("\0\x05\x01", 3)), plte4),
       rgba_of({0, 0, 0, 255, 0x40, 0x40, 0x40, 255})},
      {"palette image without a palette", png(ihdr(1, 1, 8, 3), zlib_stored(string("\0\0", 2))), ""},
      {"wrong Adler-32 still decodes", png(ihdr(1, 1, 8, 0), zlib_stored(string("\0\x7f", 2), false)), rgba_of({127, 127, 127, 255})},
      {"wrong chunk CRC still decodes", bad_crc, rgba_of({127, 127, 127, 255})},
      {"image data ending early", png(ihdr(2, 1, 16, 0), cut), ""},
      {"too few rows", png(ihdr(1, 2, 8, 0), zlib_stored(string("\0\x7f", 2))), ""},
      {"unknown filter type", png(ihdr(1, 1, 8, 0), zlib_stored(string("\x05\x7f", 2))), ""},
      {"8193 pixels wide", png(ihdr(8193, 1, 8, 0), zlib_stored(string(8194, '\0'))), ""},
      {"5000 x 5000", png(ihdr(5000, 5000, 1, 0), zlib_stored(string(626, '\0'))), ""},
      {"grey depth 3", png(ihdr(1, 1, 3, 0), zlib_stored(string("\0\0", 2))), ""},
      {"RGB depth 4", png(ihdr(1, 1, 4, 2), zlib_stored(string("\0\0", 2))), ""},
      {"interlace method 2", png(ihdr(1, 1, 8, 0, 2), zlib_stored(string("\0\0", 2))), ""},
      {"chunk passing the end", std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(1, 1, 8, 0) + be32(1000) + "IDAT" + string(30, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = our_png(c.file);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->rgba, c.want);
  }
}

// Paeth, Average and Sub on the first row of each Adam7 pass must see a zero row above, and the
// pixels of the seven passes land on the right places; compare a large interlaced, filtered
// image written by libpng against libpng's own reading of it.
TEST(Png_decode, Interlaced_filtered_image_round_trips_through_libpng) {
  image_test::Temp_dir dir;
  const auto file = dir / "big.png";
  // The expected pixels are read back from this same file, so the test does not depend on what
  // picture the command draws.
  image_test::run("convert -size 301x203 -seed 3 plasma:fractal -interlace PNG -define png:compression-filter=5 '" +
                  file.string() + "'");
  const std::string bytes = slurp(file);
  const auto want = libpng_rgba(bytes, false);
  const auto got = our_png(bytes);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->w, 301);
  EXPECT_TRUE(got->rgba == want->rgba);
}

}  // namespace
