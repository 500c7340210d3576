#pragma once
// The captured /proc snapshots of tests/fixtures/sysmon, read by name.
#include <string>

#include "test_files.hpp"
#include "test_paths.hpp"

namespace sysmon_test {

inline std::string fixture(const char* name) {
  return Mox_test::slurp(std::string(MOX_SOURCE_DIR) + "/tests/fixtures/sysmon/" + name);
}

}  // namespace sysmon_test
