#pragma once
// Helpers shared by the image decoder tests: temporary directories, files and running ImageMagick.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_files.hpp"

namespace image_test {

using Mox_test::slurp;

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

class Temp_dir {
 public:
  Temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mox-image-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~Temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Temp_dir(const Temp_dir&) = delete;
  Temp_dir& operator=(const Temp_dir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command and returns its standard output; a failing command fails the test.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed: " << cmd;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// The largest per-channel difference between two equally sized RGBA buffers, and the mean.
struct Diff {
  int max = 0;
  double mean = 0;
};
inline Diff diff(const std::string& a, const std::string& b) {
  Diff d;
  if (a.size() != b.size() || a.empty()) return {999, 999};
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int v = std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    sum += unsigned(v);
    if (v > d.max) d.max = v;
  }
  d.mean = double(sum) / double(a.size());
  return d;
}

}  // namespace image_test
