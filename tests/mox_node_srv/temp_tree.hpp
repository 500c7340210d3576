#pragma once
// A real temporary directory tree for the file service tests, removed when the test lets go of it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

struct Temp_tree {
  std::filesystem::path dir;
  Temp_tree() {
    std::string t = (std::filesystem::temp_directory_path() / "mox_vfs_XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  Temp_tree(const Temp_tree&) = delete;
  Temp_tree& operator=(const Temp_tree&) = delete;
  ~Temp_tree() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void file(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << data;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(dir / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Names under rel that look like the file client's temporaries.
  std::vector<std::string> temps(const std::string& rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / rel))
      if (e.path().filename().string().starts_with(".mox.")) out.push_back(e.path().string());
    return out;
  }
};
