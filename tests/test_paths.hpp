#pragma once
// Where the checkout, this build tree and the shared test data are. They are read from a source
// the build tree generates, not compiled into each test file, so that test objects are the same
// bytes in every checkout and a compiler cache serves them across checkouts.
#include <string>

namespace Mox_test_paths {
const std::string& source_dir();
const std::string& binary_dir();
const std::string& testdata_dir();

// The programs of this build tree.
inline const std::string mox_bin = binary_dir() + "/bin/mox";
inline const std::string node_bin = binary_dir() + "/bin/mox-node";
}  // namespace Mox_test_paths

#define MOX_SOURCE_DIR (::Mox_test_paths::source_dir())
#define MOX_BINARY_DIR (::Mox_test_paths::binary_dir())
#define MOX_TESTDATA_DIR (::Mox_test_paths::testdata_dir())
