// Decode time of our PNG and JPEG decoders against libpng and libjpeg-turbo on the same files:
// a photo-like fractal and a screenshot-like picture of flat colours and sharp edges, made with
// ImageMagick when the benchmark starts.
#include "mox_native_core/mox_image.hpp"

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The encoded pictures sit in this one map, keyed by file name, which main has filled before a
// benchmark runs, so the timed loops decode from memory and disk reads stay out of the figures.
// Each decoder has its own timing loop that reports megapixels per second. The two reference loops
// go through a function that holds the setjmp and cleans up, and that in turn calls one that does
// the decoding into a buffer the loop owns.
std::map<std::string, std::string>& files() {
  static std::map<std::string, std::string> f;
  return f;
}

void make_files() {
  const auto dir = std::filesystem::temp_directory_path() / ("mox-bench-image-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  // The order matters: the JPEG commands read the PNG files that the first two entries make.
  const std::pair<const char*, std::string> cmds[] = {
      {"photo.png", "convert -size 3000x2000 -seed 5 plasma:fractal -blur 0x1 PNG24:" + d + "/photo.png"},
      {"screen.png", "convert logo: -filter point -resize 400% PNG32:" + d + "/screen.png"},
      {"photo420.jpg", "convert " + d + "/photo.png -quality 85 -sampling-factor 4:2:0 " + d + "/photo420.jpg"},
      {"photo444.jpg", "convert " + d + "/photo.png -quality 95 -sampling-factor 4:4:4 " + d + "/photo444.jpg"},
      {"screen420.jpg", "convert " + d + "/screen.png -alpha off -quality 90 -sampling-factor 4:2:0 " + d + "/screen420.jpg"},
  };
  for (const auto& [name, cmd] : cmds) {
    // A failure is only printed here; if no file was made, the entry becomes an empty string and
    // the run goes on.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::ifstream in(dir / name, std::ios::binary);
    files()[name] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::remove_all(dir);
}

// The decoder hands over a malloc'd picture, so its allocation and its free are both part of the
// timed iteration.
void ours(benchmark::State& state, const std::string& name) {
  const std::string& f = files()[name];
  int w = 0, h = 0;
  for (auto _ : state) {
    uint8_t* p = mox_image_decode_rgba(reinterpret_cast<const uint8_t*>(f.data()), f.size(), 0, 0, &w, &h);
    if (!p) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  // The library multiplies this by the iteration count and divides by the measured time, so it
  // takes the pixels of one decode: 3000 x 2000 gives 6, and 30 ms an iteration would show as 200
  // MPix/s.
  state.counters["MPix/s"] = benchmark::Counter(double(w) * h * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

struct Mem_reader {
  const std::string* bytes;
  size_t pos;
};

// Each decode fills a new buffer, as ours does, so page faults on fresh memory are paid by both.
// The reference decoders report errors by longjmp; what allocates stays out of the frame that
// calls setjmp.
[[gnu::noinline]] void libpng_read(png_structp png, png_infop info, Mem_reader& src, std::unique_ptr<uint8_t[]>& out,
                                   size_t& pixels, std::vector<png_bytep>& rows) {
  png_set_read_fn(png, &src, [](png_structp p, png_bytep data, size_t n) {
    auto* r = static_cast<Mem_reader*>(png_get_io_ptr(p));
    // pos never passes the size, so the subtraction cannot wrap. png_error does not return: it
    // jumps back to the setjmp in libpng_once, and the copy is not reached.
    if (r->bytes->size() - r->pos < n) png_error(p, "short read");
    std::memcpy(data, r->bytes->data() + r->pos, n);
    r->pos += n;
  });
  png_read_info(png, info);
  // These requests must precede png_read_update_info. Together they bring the picture to 8-bit
  // RGBA, with 0xff as alpha where the file has none, which is what makes a row exactly w * 4
  // bytes below.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // The old picture is freed before the new one is allocated, so two are not held at once;
  // for_overwrite skips zeroing bytes the decoder will fill.
  out.reset();
  out = std::make_unique_for_overwrite<uint8_t[]>(w * h * 4);
  pixels = w * h;
  rows.resize(h);
  for (size_t y = 0; y < h; ++y) rows[y] = out.get() + y * w * 4;
  png_read_image(png, rows.data());
}

// A longjmp lands in the setjmp with a non-zero value, skips the block and leaves ok false, so the
// read struct is destroyed on both paths. ok changes only after libpng_read has returned, which
// keeps its value defined after a jump.
bool libpng_once(const std::string& f, std::unique_ptr<uint8_t[]>& out, size_t& pixels, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Mem_reader src{&f, 0};
  bool ok = false;
  if (!setjmp(png_jmpbuf(png))) {
    libpng_read(png, info, src, out, pixels, rows);
    ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

void libpng(benchmark::State& state, const std::string& name) {
  const std::string& f = files()[name];
  std::unique_ptr<uint8_t[]> out;
  size_t pixels = 0;
  std::vector<png_bytep> rows;
  for (auto _ : state) {
    if (!libpng_once(f, out, pixels, rows)) {
      state.SkipWithError("libpng failed");
      return;
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.counters["MPix/s"] = benchmark::Counter(double(pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// mgr must stay the first member: error_exit gets only the jpeg_error_mgr pointer and casts it
// back to this struct to find the jump buffer.
struct Jpeg_error {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[gnu::noinline]] void libjpeg_read(jpeg_decompress_struct& cinfo, const std::string& f, std::unique_ptr<uint8_t[]>& out,
                                    size_t& pixels) {
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(f.data()), static_cast<unsigned long>(f.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Set after the header is read, which picks a default colour space, and before decompression
  // starts. This libjpeg-turbo extension writes four bytes a pixel, matching the buffer size.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const size_t w = cinfo.output_width, h = cinfo.output_height;
  out.reset();
  out = std::make_unique_for_overwrite<uint8_t[]>(w * h * 4);
  pixels = w * h;
  // jpeg_read_scanlines advances output_scanline itself, which moves the row pointer and ends the
  // loop.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.get() + size_t(cinfo.output_scanline) * w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
}

bool libjpeg_once(const std::string& f, std::unique_ptr<uint8_t[]>& out, size_t& pixels) {
  jpeg_decompress_struct cinfo;
  Jpeg_error err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // Replaces the default handler, which would exit the process. It is installed before
  // jpeg_create_decompress, since that call can already report an error.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Jpeg_error*>(c->err)->jump, 1); };
  bool ok = false;
  if (!setjmp(err.jump)) {
    jpeg_create_decompress(&cinfo);
    libjpeg_read(cinfo, f, out, pixels);
    ok = true;
  }
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

void libjpeg(benchmark::State& state, const std::string& name) {
  const std::string& f = files()[name];
  std::unique_ptr<uint8_t[]> out;
  size_t pixels = 0;
  for (auto _ : state) {
    if (!libjpeg_once(f, out, pixels)) {
      state.SkipWithError("libjpeg failed");
      return;
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.counters["MPix/s"] = benchmark::Counter(double(pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  // The pictures are made in full even when a filter on the command line selects a single
  // benchmark.
  make_files();
  for (const char* n : {"photo.png", "screen.png"}) {
    benchmark::RegisterBenchmark(std::string("png/mox/") + n, ours, std::string(n))->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(std::string("png/libpng/") + n, libpng, std::string(n))->Unit(benchmark::kMillisecond);
  }
  for (const char* n : {"photo420.jpg", "photo444.jpg", "screen420.jpg"}) {
    benchmark::RegisterBenchmark(std::string("jpeg/mox/") + n, ours, std::string(n))->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(std::string("jpeg/libjpeg-turbo/") + n, libjpeg, std::string(n))->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
