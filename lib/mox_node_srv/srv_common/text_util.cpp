/*
 * Small helpers for strings, path text and descriptors. The path functions work on the text alone
 * and do not ask the file system, so links and ".." stay as written.
 */
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace Srv_common::detail {

std::string_view trim(std::string_view s) { return mox_workspace::trim(s); }

std::string ascii_lower(std::string_view s) { return mox_workspace::ascii_lower(s); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal that arrives before anything was written is no failure; the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take less than it was given: if 4 of 10 bytes went out, the loop goes on with
    // the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string dirname(std::string_view path) {
  // Two runs of slashes go, the trailing one and the one before the last name: "a//b/" is cut to
  // "a//b", the slash is found at 2, cut moves to 1, and "a" is left.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  path = path.substr(0, end);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::size_t cut = slash;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

std::string basename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop keeps one character, so "//" ends up here as "/" too.
  if (path == "/") return "";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string pad(std::string_view s, std::size_t n) {
  std::string out(s);
  if (out.size() < n) out.append(n - out.size(), ' ');
  return out;
}

std::string cwd_or_dot() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return ".";
  return p.string();
}

std::string sys_message(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace Srv_common::detail
