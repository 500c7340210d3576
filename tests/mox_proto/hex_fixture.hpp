#pragma once
// Golden byte fixtures kept as text: hexadecimal bytes separated by white space, and lines
// starting with "#" as comments.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string read_hex_fixture(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    std::istringstream words(line);
    std::string w;
    while (words >> w) out += static_cast<char>(std::stoi(w, nullptr, 16));
  }
  return out;
}
