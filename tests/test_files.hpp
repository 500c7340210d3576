#pragma once
// Writing the files a test starts from and reading back what a program left. Shared by every test
// folder: test files are compiled several to a translation unit, where copies would collide.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace Mox_test {

// The whole file's bytes, or nothing when it cannot be read. A /proc file of a process that ends
// between the open and the read fails the read (ESRCH), which the stream buffer throws.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

// Writes the bytes as the whole file, making the directories above it first.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The names of a directory's entries, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace Mox_test
