#include "mox_node_srv/srv_common/work_dir.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace Srv_common {

namespace {

constexpr int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::unexpected<std::string> refused(std::string_view resolved) {
  return std::unexpected("access denied: " + std::string(resolved));
}

// The part of resolved below root; none when resolved is not beneath it.
std::optional<std::string_view> below(std::string_view root, std::string_view resolved) {
  if (!resolved.starts_with(root)) return std::nullopt;
  std::string_view rest = resolved.substr(root.size());
  if (rest.empty()) return rest;
  if (!root.ends_with('/')) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
  }
  return rest;
}

}  // namespace

std::expected<Mox_native_core::Fd, std::string> open_work_dir(std::string_view root, std::string_view resolved,
                                                              bool confined) {
  if (!confined) {
    Mox_native_core::Fd fd(::open(std::string(resolved).c_str(), dir_flags));
    if (fd.get() < 0) return std::unexpected(std::string(resolved) + ": " + std::strerror(errno));
    return fd;
  }
  auto rest = below(root, resolved);
  if (!rest) return refused(resolved);
  // The root is taken as configured, links in its own path included; below it, one name at a
  // time and none of them a link.
  Mox_native_core::Fd cur(::open(std::string(root).c_str(), dir_flags));
  if (cur.get() < 0) return std::unexpected(std::string(root) + ": " + std::strerror(errno));
  while (!rest->empty()) {
    const auto slash = rest->find('/');
    const std::string name(rest->substr(0, slash));
    rest->remove_prefix(slash == std::string_view::npos ? rest->size() : slash + 1);
    if (name.empty() || name == "." || name == "..") return refused(resolved);
    Mox_native_core::Fd next(::openat(cur.get(), name.c_str(), dir_flags | O_NOFOLLOW));
    if (next.get() < 0) return refused(resolved);
    cur = std::move(next);
  }
  return cur;
}

}  // namespace Srv_common
