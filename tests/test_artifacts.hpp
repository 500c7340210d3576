#pragma once
// Where a test keeps what it made: big trees, logs, screenshots. They live in the build tree, and a
// test that passes takes its own away, so that a run of the whole suite leaves the tree small;
// a failed test keeps them and names where they are.
#include <filesystem>
#include <string_view>

namespace Mox_test {

// A fresh, empty directory BUILD/test_artifacts/AREA/TEST for the running test (TEST is its case
// name, with its suite name before it when WITH_SUITE). Removed when the test passes or skips.
std::filesystem::path artifact_dir(std::string_view area, bool with_suite = false);

// Takes a directory the running test made in the build tree under the same rule: removed when the
// test passes or skips, kept and named when it fails.
void remove_when_passed(const std::filesystem::path& dir);

}  // namespace Mox_test
