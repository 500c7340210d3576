/*
 * Turns path text into one normal form, resolves it against a root and lists directories. Paths
 * are split into names, ".." is collapsed by one of three policies (refuse, clamp at the top, or
 * count the surplus), and the names are joined again with forward slashes. That part works on text
 * alone, apart from looking up the home directory. resolve_host_fs_path is where the text meets
 * the file system: confined paths are probed name by name from the root, others are only
 * normalized and, on request, checked for existence.
 */
#include "mox_node_srv/srv_common/host_path.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

#include "mox_native_core/vfs.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Srv_common {

using detail::trim;

namespace {

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string join_names(const Segments& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

// 2 and {a, b} give "../../a/b".
std::string ups_and_names(int ups, const Segments& names) {
  Segments all(static_cast<std::size_t>(ups), "..");
  all.insert(all.end(), names.begin(), names.end());
  return join_names(all);
}

// Expects text that is_win_drive_prefix accepted. The slash is always put after the colon, so "C:"
// becomes "C:/" and "C:/a/../b" becomes "C:/b".
std::string normalize_drive(std::string_view t) {
  return std::string(t.substr(0, 2)) + "/" + join_names(collapse_abs_segments(raw_segments(t.substr(2))));
}

std::string normalize_abs(std::string_view t) { return "/" + join_names(collapse_abs_segments(raw_segments(t))); }

bool is_home_path(std::string_view np) { return np == "~" || np.starts_with("~/"); }

bool rooted(std::string_view p) { return p.starts_with('/') || is_win_drive_prefix(p); }

}  // namespace

// Empty names and "." vanish here, so "a//./b/" gives {a, b}; ".." is kept because each caller
// treats it differently.
Segments raw_segments(std::string_view path) {
  Segments out;
  std::string s = slashes(path);
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string name = s.substr(i, j - i);
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    i = j + 1;
  }
  return out;
}

// Fails as soon as ".." would climb above the start, even if later names would come back down:
// "a/../b" gives {b}, but "a/../../b" is refused.
std::expected<Segments, std::string> normalize_rel_strict(std::string_view path) {
  Segments stack;
  for (auto& n : raw_segments(path)) {
    if (n == "..") {
      if (stack.empty()) return std::unexpected(std::string(msg_escapes_dotdot));
      stack.pop_back();
    } else {
      stack.push_back(std::move(n));
    }
  }
  return stack;
}

// A ".." at the top is dropped, as the parent of the root is the root itself: {a, .., .., b} gives
// {b}.
Segments collapse_abs_segments(const Segments& segs) {
  Segments stack;
  for (const auto& n : segs) {
    if (n == "..") {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(n);
    }
  }
  return stack;
}

std::string normalize_rel_clamped(std::string_view path) {
  Segments names = collapse_abs_segments(raw_segments(path));
  return names.empty() ? "." : join_names(names);
}

// Counts each ".." that has no name left to cancel. "../a/../../b" gives 2 and {b}: the first ".."
// is counted, the second removes a, the third is counted.
std::pair<int, Segments> collapse_rel_segments(const Segments& segs) {
  int ups = 0;
  Segments stack;
  for (const auto& n : segs) {
    if (n == "..") {
      if (stack.empty())
        ++ups;
      else
        stack.pop_back();
    } else {
      stack.push_back(n);
    }
  }
  return {ups, stack};
}

// The colon must be followed by a slash or by nothing, so "C:" and "C:\x" pass while "C:x" is
// treated as a relative name.
bool is_win_drive_prefix(std::string_view t) {
  if (t.size() < 2) return false;
  char c = t[0];
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter && t[1] == ':' && (t.size() == 2 || t[2] == '/' || t[2] == '\\');
}

// Gives one spelling to paths that mean the same by their text. Links are not looked up, so
// "a/link/.." becomes "a" wherever link points.
std::string normalize_host_path(std::string_view path) {
  std::string t = slashes(trim(path));
  if (t.empty() || t == "." || t == "./") return ".";
  if (is_win_drive_prefix(t)) return normalize_drive(t);
  if (t.starts_with('/')) return normalize_abs(t);
  if (t == "~" || t.starts_with("~/")) {
    auto [ups, names] = collapse_rel_segments(raw_segments(t.size() > 2 ? std::string_view(t).substr(2) : ""));
    // Climbing out of the home cannot be written with a tilde, so the real home is put in: with
    // HOME=/home/u, "~/x/../../y" becomes "/home/u/../y" and then "/home/y".
    if (ups > 0) {
      auto home = user_home_dir();
      if (home && !home->empty()) {
        std::string text = slashes(*home) + "/" + ups_and_names(ups, names);
        return is_win_drive_prefix(text) ? normalize_drive(text) : normalize_abs(text);
      }
    }
    return names.empty() ? "~" : "~/" + join_names(names);
  }
  auto [ups, names] = collapse_rel_segments(raw_segments(t));
  if (ups == 0 && names.empty()) return ".";
  return ups_and_names(ups, names);
}

bool is_abs_or_home_path(std::string_view path) {
  std::string_view t = trim(path);
  return t.starts_with('/') || is_win_drive_prefix(t) || t == "~" || t.starts_with("~/") || t.starts_with("~\\");
}

std::string join_host_path(std::string_view base, std::string_view path) {
  std::string_view p = trim(path);
  if (p.empty()) return normalize_host_path(base);
  if (is_abs_or_home_path(p)) return normalize_host_path(p);
  std::string_view b = trim(base);
  // Joining an empty base with a slash would turn the relative path "a" into the absolute "/a", so
  // such a base is left out.
  if (b.empty() || b == "." || b == "./") return normalize_host_path(p);
  if (b == "/") return normalize_host_path("/" + std::string(p));
  return normalize_host_path(std::string(b) + "/" + std::string(p));
}

// Shortens a path to its form relative to root where it lies inside. With root "/srv/app", both
// "x" and "/srv/app/x" give "x", the root itself gives ".", and "../y" gives "/srv/y".
std::string canonicalize_against_root(std::string_view root, std::string_view path, bool expand_home) {
  std::string np = normalize_host_path(expand_home ? expand_home_path(path) : std::string(trim(path)));
  std::string_view rt = trim(root);
  std::string r = (rt.empty() || rt == ".") ? "" : normalize_host_path(rt);
  // Without an absolute root there is nothing to compare with, so the normalized path is returned
  // as it is.
  if (r.empty() || !rooted(r)) return np;
  if (is_home_path(np)) return np;
  std::string c = rooted(np) ? np : join_host_path(r, np);
  if (c == r) return ".";
  // These roots already end in a slash, so the prefix test below would look for two; paths under
  // them stay absolute.
  if (r == "/" || r.ends_with(":/")) return c;
  // The added slash keeps "/srv/application" from matching the root "/srv/app".
  if (c.starts_with(r + "/")) return c.substr(r.size() + 1);
  return c;
}

// Walks down from root, probing each name beneath the directory reached so far, so no name is used
// as a parent before its own probe succeeded. A path that collapses to nothing, such as "a/..",
// gives root itself without a probe.
std::expected<std::string, std::string> resolve_confined(std::string_view root, std::string_view path,
                                                         bool must_exist) {
  using Mox_native_core::VfsError;
  std::string_view t = trim(path);
  if (t.starts_with('/') || t.starts_with('\\') || is_win_drive_prefix(t) || t == "~" || t.starts_with("~/") ||
      t.starts_with("~\\"))
    return std::unexpected(std::string(msg_escapes_absolute));
  auto names = normalize_rel_strict(path);
  if (!names) return std::unexpected(names.error());

  std::string cur(root);
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    bool last = i + 1 == names->size();
    // When the target need not exist, its last name may be present or absent; any other probe
    // result is refused.
    if (last && !must_exist) {
      if (!Mox_native_core::vfs_validate_component(name)) return std::unexpected(std::string(msg_invalid_component));
      auto probe = Mox_native_core::vfs_probe_beneath(cur, name);
      if (probe || probe.error() == VfsError::Enoent) return detail::join(cur, name);
      return std::unexpected(std::string(msg_link_or_special));
    }
    auto probe = Mox_native_core::vfs_probe_beneath(cur, name);
    if (probe) {
      cur = detail::join(cur, name);
      continue;
    }
    if (probe.error() != VfsError::Enoent) return std::unexpected("access denied: " + name);
    if (must_exist) return std::unexpected("not found: " + name);
    // A directory that does not exist holds no links: the rest only has to be well formed.
    for (std::size_t j = i; j < names->size(); ++j) {
      if (!Mox_native_core::vfs_validate_component((*names)[j]))
        return std::unexpected(std::string(msg_invalid_component));
      cur = detail::join(cur, (*names)[j]);
    }
    return cur;
  }
  return cur;
}

std::expected<std::string, std::string> resolve_host_fs_path(std::string_view root, bool must_exist,
                                                             std::string_view path, bool confined) {
  // The C calls below stop at a NUL byte and would act on a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(msg_invalid_path));
  if (confined) return resolve_confined(root, path, must_exist);
  std::string_view trimmed = trim(path);
  std::string p = expand_home_path(trimmed);
  std::string r(root);
  // join_host_path only gives an absolute result for a relative path if the root is absolute, so
  // the root is anchored to the working directory first.
  if (!rooted(r)) r = detail::join(detail::cwd_or_dot(), r);
  r = normalize_host_path(r);
  std::string c = rooted(p) ? normalize_host_path(p) : join_host_path(r, p);
  struct stat st {};
  // lstat looks at the entry itself, so a link with a missing target still counts as found.
  if (must_exist && ::lstat(c.c_str(), &st) != 0) return std::unexpected("not found: " + std::string(trimmed));
  return c;
}

// An entry that cannot be examined is left out rather than failing the list; only a failed opendir
// is an error.
std::expected<std::vector<Dir_entry>, File_error> read_local_dir_entries(const std::string& dir, bool confined,
                                                                          Dir_specials specials) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::unexpected(File_error{dir + ": " + std::strerror(errno)});
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  std::vector<Dir_entry> out;
  for (const auto& name : names) {
    bool keep = confined ? Mox_native_core::vfs_probe_beneath(dir, name).has_value()
                         : !(name.empty() || name == "." || name == "..");
    if (!keep) continue;
    struct stat st {};
    // stat follows links, so an entry gets the kind and size of its target, and a dangling link is
    // skipped.
    if (::stat(detail::join(dir, name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      out.push_back({name, true, static_cast<std::int64_t>(st.st_size)});
    else if (S_ISREG(st.st_mode))
      out.push_back({name, false, static_cast<std::int64_t>(st.st_size)});
    else if (S_ISFIFO(st.st_mode) && specials == Dir_specials::fifos)
      out.push_back({name, false, 0, std::string(fifo_kind)});
  }
  // Directories come first; the stable sort keeps the name order from the earlier sort within both
  // groups.
  std::stable_sort(out.begin(), out.end(), [](const Dir_entry& a, const Dir_entry& b) { return a.is_dir > b.is_dir; });
  return out;
}

}  // namespace Srv_common
