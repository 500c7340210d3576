/*
 * Checks BLAKE3 digests against fixed vectors, against the b3sum tool and, for the stream, against
 * the one-shot hash. Digests are compared as lowercase hex text. The vector and b3sum tests also
 * force each implementation path the CPU offers, while the stream test proves only agreement with
 * the one-shot call and leans on the others for correct values. The random generators have fixed
 * seeds, so a failing input comes back on the next run.
 */
#include "mox_blake3/mox_blake3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blake3_vectors.hpp"
#include "mox_blake3/mox_blake3_impl.hpp"

namespace fs = std::filesystem;
using mox_blake3_detail::Path;

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so the byte 0xaf becomes "af".
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string digest_hex(const std::vector<uint8_t>& in) {
  uint8_t out[32];
  mox_blake3_hash(in.data(), in.size(), out);
  return hex(out, 32);
}

// Unlike the overload above, which leaves the choice of path to the library, this one forces the
// given path; callers first ask path_available.
std::string digest_hex(Path p, const uint8_t* data, size_t len) {
  uint8_t out[32];
  mox_blake3_detail::hash_with(p, data, len, out);
  return hex(out, 32);
}

struct Named_path {
  Path path;
  const char* name;
};
constexpr Named_path all_paths[] = {{Path::portable, "portable"}, {Path::avx2, "avx2"}, {Path::avx512, "avx512"}};

}  // namespace

// Every path the CPU offers must give the published vectors; the portable one always runs.
TEST(Blake3, MatchesThePublishedVectors) {
  const auto vectors = blake3_vectors::published();
  EXPECT_EQ(vectors.size(), 35u);
  for (const auto& v : vectors) {
    std::vector<uint8_t> in(v.input_len);
    // The input repeats 0 to 250, so byte 251 is 0 again; as 251 is prime, the pattern does not
    // line up with 64-byte blocks or 1024-byte chunks.
    for (size_t i = 0; i < v.input_len; ++i) in[i] = uint8_t(i % 251);
    EXPECT_EQ(digest_hex(in), v.hash) << "input length " << v.input_len;
    for (const auto& p : all_paths) {
      if (!mox_blake3_detail::path_available(p.path)) continue;
      EXPECT_EQ(digest_hex(p.path, in.data(), in.size()), v.hash) << p.name << ", input length " << v.input_len;
    }
  }
}

TEST(Blake3, KnownShortInputs) {
  EXPECT_EQ(digest_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(digest_hex({'a', 'b', 'c'}), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// Random files of awkward and large sizes, against the b3sum tool, on every path.
TEST(Blake3, AgreesWithB3sumOnRandomFiles) {
  // A writable array, because mkdtemp replaces the X characters in place; dir can be built only
  // after that call.
  char tmpl[] = "/tmp/mox-b3-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::mt19937_64 rng(20261215);
  const size_t sizes[] = {1, 63, 64, 65, 1023, 1024, 1025, 8 * 1024 + 1, 16 * 1024, 16 * 1024 + 1,
                          31 * 1024 + 5, 33 * 1024, 1048577, 7 * 1048576 + 333, 100 * 1000 * 1000};
  for (size_t size : sizes) {
    std::vector<uint8_t> data(size);
    // Each draw fills eight bytes, lowest first. For size 65 the last draw, at i = 64, gives a
    // single byte.
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t r = rng();
      for (size_t k = 0; k < 8 && i + k < size; ++k) data[i + k] = uint8_t(r >> (8 * k));
    }
    const fs::path file = dir / "data";
    // The temporary stream is flushed and closed at the end of this statement, before b3sum opens
    // the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
    FILE* p = popen(("b3sum --no-names " + file.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr) << "b3sum is missing";
    ASSERT_EQ(pclose(p), 0);
    // Keeps the 64 hex digits of a 32-byte digest and drops the newline.
    const std::string want(line, 64);
    for (const auto& np : all_paths) {
      if (!mox_blake3_detail::path_available(np.path)) continue;
      EXPECT_EQ(digest_hex(np.path, data.data(), size), want) << np.name << ", " << size << " bytes";
    }
  }
  fs::remove_all(dir);
}

// Given in pieces, the stream gives the one-shot digest: sizes around a chunk, around the stream's
// own segment (whose subtrees it joins) and past several of them, cut in pieces that do and do not
// meet the segments' edges.
TEST(Blake3, AStreamInPiecesGivesTheSameDigest) {
  constexpr size_t seg = mox_blake3_detail::stream_segment_len;
  std::mt19937_64 rng(20261217);
  const size_t sizes[] = {0, 1, 1024, 1025, seg - 1, seg, seg + 1, seg + 1024, 2 * seg, 2 * seg + 1,
                          3 * seg + 5, 4 * seg, 5 * seg + 1025, 7 * seg + 333};
  const size_t pieces[] = {1000, 4096, 65537, seg, seg + 7, 3 * seg};
  for (size_t size : sizes) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = uint8_t(rng());
    const std::string want = digest_hex(data);
    for (size_t piece : pieces) {
      Mox_blake3_stream s;
      // The last piece is cut to what remains: 1025 bytes in pieces of 1000 go in as 1000 and 25.
      // For size 0 the loop never runs, so finish is tested without an update.
      for (size_t at = 0; at < size; at += piece) s.update(data.data() + at, std::min(piece, size - at));
      uint8_t out[32];
      s.finish(out);
      EXPECT_EQ(hex(out, 32), want) << size << " bytes in pieces of " << piece;
    }
  }
}
