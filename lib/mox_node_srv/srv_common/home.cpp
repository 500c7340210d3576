/*
 * Finds the user's and the node's home directories and the addresses other programs leave behind.
 * The discover functions share one pattern: an explicit value or environment variable wins, then a
 * marker file is searched for from a starting directory upwards. Marker and cache files go through
 * one guarded reader, which checks owner and mode before their content counts. Nothing is kept
 * between calls, so each call sees the environment and the files as they are at that moment.
 */
#include "mox_node_srv/srv_common/home.hpp"

#include <array>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_proto/digest.hpp"

namespace Srv_common {

using detail::trim;

const std::string_view node_home_readme =
    "# MOX Node Home (`~/.mox/`)\n"
    "\n"
    "Structured workspace home maintained automatically on every MOX node:\n"
    "\n"
    "- `apps/` \u2014 Your personal `.janet` panel apps and `.mox` notebooks (auto-discovered in `+Apps`).\n"
    "- `repos/` \u2014 Your Git repositories and shared Janet libraries.\n"
    "- `skills/mox/` \u2014 MOX agent skill & references (auto-updated with MOX releases).\n"
    "- `sys/` \u2014 Built-in system Janet actors (`agent*.janet`, `dir.janet`, `settings.janet`, etc.).\n"
    "Unmodified copies auto-update; your custom edits are preserved.\n";

std::optional<std::string> user_home_dir() {
  auto home = detail::env("HOME");
  if (home && !home->empty()) return home;
  return detail::env("USERPROFILE");
}

std::optional<std::string> mox_home_dir() {
  if (auto m = detail::env("MOX_HOME")) {
    std::string_view t = trim(*m);
    if (!t.empty()) return std::string(t);
  }
  if (auto home = user_home_dir()) return detail::join(*home, ".mox");
  return std::nullopt;
}

// With HOME=/home/u, "~/a" gives "/home/u/a"; "~bob/a" is not expanded, and without a known home
// the tilde stays as it is.
std::string expand_home_path(std::string_view path) {
  std::string_view t = trim(path);
  if (t == "~") return user_home_dir().value_or("~");
  if (t.starts_with("~/")) {
    auto home = user_home_dir();
    if (home && !home->empty()) return detail::join(*home, t.substr(2));
  }
  return std::string(t);
}

std::string blake3_hex(std::optional<int> n, std::string_view bytes) {
  std::string hex = Mox_proto::to_hex(Mox_proto::digest_string(bytes));
  // A negative n is ignored like an absent one and leaves the whole digest, while 0 gives an empty
  // string.
  if (n && *n >= 0 && static_cast<std::size_t>(*n) < hex.size()) hex.resize(static_cast<std::size_t>(*n));
  return hex;
}

namespace {

// The trimmed first bytes of a marker the current user alone controls; none for anything else.
// The checks and the read use one descriptor, so the file cannot be swapped in between.
std::optional<std::string> read_trusted_marker(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps it from hanging on a FIFO with no writer; the regular-file check below then turns the
  // FIFO away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string buf;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    buf.resize(marker_read_cap);
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so this goes on until the cap is full or the
    // file ends; bytes past the cap are ignored.
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
  } else {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return std::string(trim(buf));
}

// A blank value counts as not given: an explicit "  " falls through to the variable, and a blank
// variable to the caller's next source.
std::optional<std::string> explicit_or_env(std::optional<std::string_view> explicit_value, const char* var) {
  if (explicit_value) {
    std::string_view t = trim(*explicit_value);
    if (!t.empty()) return std::string(t);
  }
  if (auto v = detail::env(var)) {
    std::string_view t = trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// The start directory counts as one of these: from /a/b/c/d/e/f the search ends at /a/b and never
// looks in /a.
constexpr int marker_dirs_visited = 5;

}  // namespace

// A MOX_MUX_DIR that is not blank is taken as the directory itself; only the home fallback gets
// the .cache/mox/mux part added.
std::optional<std::string> ui_addr_cache_file() {
  std::optional<std::string> dir;
  if (auto m = detail::env("MOX_MUX_DIR"); m && !trim(*m).empty())
    dir = std::string(trim(*m));
  else if (auto home = user_home_dir())
    dir = detail::join(*home, ".cache/mox/mux");
  if (!dir) return std::nullopt;
  return detail::join(*dir, "last-ui.addr");
}

// A relative start is first joined to the working directory, since the walk up works on the path's
// text and would soon run out of parents. An empty or refused marker does not end the search; the
// next parent is tried.
std::optional<std::string> discover_marker_upwards(std::string_view marker, std::string_view start) {
  std::string dir;
  if (start.starts_with('/'))
    dir = std::string(start);
  else if (start == "." || start.empty())
    dir = detail::cwd_or_dot();  // the working directory itself, not a "/." child of it
  else
    dir = detail::join(detail::cwd_or_dot(), start);
  for (int visited = 0; visited < marker_dirs_visited; ++visited) {
    if (auto content = read_trusted_marker(detail::join(dir, marker)); content && !content->empty())
      return content;
    std::string parent = detail::dirname(dir);
    // A directory that is its own parent is the top, so there is nothing further to visit.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return std::nullopt;
}

// The cache file outlives the program whose address it holds, so the path in it counts only while
// something exists there. That shows existence only, not that anyone is listening.
std::optional<std::string> fallback_cache_ui_sock_file() {
  auto file = ui_addr_cache_file();
  if (!file) return std::nullopt;
  auto content = read_trusted_marker(*file);
  if (!content || content->empty()) return std::nullopt;
  struct stat st {};
  if (::stat(content->c_str(), &st) != 0) return std::nullopt;
  return content;
}

// The only one of the three lookups that ends with the cache file; the other two give nothing when
// no marker is found.
std::optional<std::string> discover_mox_sock(std::optional<std::string_view> explicit_value,
                                             std::optional<std::string_view> root) {
  if (auto v = explicit_or_env(explicit_value, "MOX_SOCK")) return v;
  if (auto v = discover_marker_upwards(".mox_sock", root.value_or("."))) return v;
  return fallback_cache_ui_sock_file();
}

std::optional<std::string> discover_mox_ctl(std::optional<std::string_view> explicit_value,
                                            std::optional<std::string_view> root) {
  if (auto v = explicit_or_env(explicit_value, "MOX_CTL_SOCK")) return v;
  return discover_marker_upwards(".mox_ctl", root.value_or("."));
}

std::optional<std::string> discover_mox_remote(std::optional<std::string_view> explicit_value,
                                               std::optional<std::string_view> root) {
  if (auto v = explicit_or_env(explicit_value, "MOX_REMOTE")) return v;
  return discover_marker_upwards(".mox_remote", root.value_or("."));
}

bool is_janet_filename(std::string_view text) {
  return detail::ascii_lower(trim(text)).ends_with(".janet");
}

// On the last line nl is npos, and substr then takes all the remaining text, so a final line
// without a newline is still looked at. "\n  \n a \nb" gives "a"; text with only blank lines gives
// "".
std::string first_nonempty_line(std::string_view text) {
  while (true) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return "";
    text.remove_prefix(nl + 1);
  }
}

}  // namespace Srv_common
