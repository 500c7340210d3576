#pragma once
// Wire bytes written out as a list of numbers, for expected layouts and malformed input. Shared:
// test files are compiled several to a translation unit, where copies of one helper would collide.
#include <initializer_list>
#include <string>

namespace Mox_test {

inline std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace Mox_test
