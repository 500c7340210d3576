#pragma once
// Real temporary directories and scoped environment changes for the server-commons tests.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "test_files.hpp"

namespace srv_test {

// What a start in this process is given (a workspace daemon's, which reads and hashes the test
// program before it seeds): the time a loaded machine may take, which is more than a condition
// in a running program needs. A start that ends early says so itself (a daemon that ends seeds).
inline constexpr std::chrono::seconds start_limit{200};

// Waits for a condition by polling it, with a deadline generous enough for a loaded machine: it
// outlasts the product's own minute-long bounds (an ssh connect, a reply), so that a step that
// fails shows the product's own error rather than the test's impatience.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class Temp_dir {
 public:
  Temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mox_srv_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Canonical, so that paths built from it match what the code derives from the cwd.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~Temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

using Mox_test::slurp;
using Mox_test::write_file;

// Sets (or with nullopt unsets) variables for the scope, restoring them afterwards.
class Env_guard {
 public:
  Env_guard& set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
    return *this;
  }
  ~Env_guard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Cwd_guard {
 public:
  explicit Cwd_guard(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~Cwd_guard() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace srv_test
