#pragma once
// What an agent panel can leave running once it is closed, looked for where it would run: among
// the live descendants of the test process (a desktop's daemon runs in it, a node it starts is its
// child), by command line. And the tiny model the offline agent's tests serve.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace agent_test {

// "PID: command line" of every live descendant of this process whose command line holds one of
// the words.
inline std::vector<std::string> descendants_running(std::initializer_list<std::string_view> words) {
  namespace fs = std::filesystem;
  std::map<long, long> parent;
  std::map<long, std::string> cmdline;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process that ends meanwhile reads as empty and is left out.
    const std::string stat = srv_test::slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size() || stat[close + 2] == 'Z') continue;
    const long pid = std::stol(name);
    parent[pid] = std::atol(stat.c_str() + close + 4);
    std::string cmd = srv_test::slurp(e.path() / "cmdline");
    std::ranges::replace(cmd, '\0', ' ');
    cmdline[pid] = cmd;
  }
  std::vector<std::string> out;
  for (auto& [pid, cmd] : cmdline) {
    if (std::ranges::none_of(words, [&](std::string_view w) { return cmd.find(w) != std::string::npos; })) continue;
    for (long p = parent[pid]; p > 1; p = parent.contains(p) ? parent[p] : 0)
      if (p == ::getpid()) {
        out.push_back(std::format("{}: {}", pid, cmd));
        break;
      }
  }
  return out;
}

inline std::string lines_of(const std::vector<std::string>& items) {
  std::string s;
  for (auto& i : items) s += i + "\n";
  return s;
}

// Writes the tiny llama model (random weights) that the real llama-server loads; false when the
// gguf Python package cannot.
inline bool write_tiny_model(const std::string& path) {
  const std::string cmd =
      "python3 " + std::string(MOX_SOURCE_DIR) + "/tests/mox_node_srv/tiny_llama_gguf.py '" + path + "' > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace agent_test
