#include "mox_cli/desktop_stack.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace Mox_cli {

namespace {

std::vector<std::filesystem::path> module_candidates() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto dir = exe.parent_path();
  return {dir / desktop_stack_file, dir.parent_path() / "lib" / "mox" / desktop_stack_file};
}

// The module stays loaded until the process ends: the session's threads and atexit handlers may
// still run code from it after the entry returns.
struct Loaded {
  void* handle = nullptr;
  std::string error;
};

Loaded open_module() {
  Loaded out;
  const auto candidates = module_candidates();
  if (candidates.empty()) {
    out.error = "the location of this program is unknown";
    return out;
  }
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // Local binding: the module brings its own copy of the libraries below the command line.
    if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      out.handle = h;
      return out;
    }
    const char* why = ::dlerror();
    out.error = path.string() + ": " + (why ? why : "cannot be loaded");
    return out;
  }
  out.error = std::string(desktop_stack_file) + " was not found beside " + candidates.front().parent_path().string();
  return out;
}

}  // namespace

std::expected<Desktop_outcome, std::string> run_desktop_stack(const Desktop_request& request) {
  Loaded m = open_module();
  if (!m.handle) return std::unexpected(m.error);
  void* sym = ::dlsym(m.handle, desktop_stack_entry);
  if (!sym) return std::unexpected(std::string(desktop_stack_file) + " has no " + desktop_stack_entry);
  auto entry = reinterpret_cast<Desktop_stack_entry_fn>(sym);
  return entry(request);
}

}  // namespace Mox_cli
