/*
 * Gives a test its own directory and deletes it when the test ends without failing. Directories
 * are registered with a listener, which collects them under a mutex and empties its list at each
 * test end. The listener is created and appended on first use.
 */
#include "test_artifacts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "test_paths.hpp"

namespace Mox_test {
namespace {

namespace fs = std::filesystem;

class Artifact_cleaner : public ::testing::EmptyTestEventListener {
 public:
  void add(fs::path dir) {
    std::lock_guard lock(mu_);
    // A directory registered twice is listed once, so a failure names it once.
    for (const auto& d : dirs_)
      if (d == dir) return;
    dirs_.push_back(std::move(dir));
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::vector<fs::path> dirs;
    {
      std::lock_guard lock(mu_);
      // Swapping under the lock leaves the list empty for the next test and keeps the slow
      // deletion outside the lock.
      dirs.swap(dirs_);
    }
    const auto* result = info.result();
    const bool failed = result != nullptr && result->Failed();
    for (const auto& d : dirs) {
      if (failed) {
        std::fprintf(stderr, "%s.%s failed: its files are kept in %s\n", info.test_suite_name(), info.name(),
                     d.c_str());
        continue;
      }
      // With an error code, a failed deletion does not throw out of the listener.
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }

 private:
  std::mutex mu_;
  std::vector<fs::path> dirs_;
};

Artifact_cleaner& cleaner() {
  // The listener list owns what it is given and outlives every test; it is appended once.
  static Artifact_cleaner* c = [] {
    auto* made = new Artifact_cleaner;
    ::testing::UnitTest::GetInstance()->listeners().Append(made);
    return made;
  }();
  return *c;
}

}  // namespace

void remove_when_passed(const std::filesystem::path& dir) { cleaner().add(dir); }

std::filesystem::path artifact_dir(std::string_view area, bool with_suite) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string leaf = info == nullptr ? std::string("outside-a-test") : std::string(info->name());
  if (with_suite && info != nullptr) leaf = std::string(info->test_suite_name()) + "." + leaf;
  // Parameterised test names contain slashes: Reads/0 becomes Reads_0, one directory and not two
  // levels.
  for (char& c : leaf)
    if (c == '/') c = '_';
  const fs::path dir = fs::path(MOX_BINARY_DIR) / "test_artifacts" / std::string(area) / leaf;
  std::error_code ec;
  // Clears what an earlier failed run kept.
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  remove_when_passed(dir);
  return dir;
}

}  // namespace Mox_test
