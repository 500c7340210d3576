/*
 * Finds programs on disk by one search order, keeps a symlink named mox for spawned shells, and
 * tells which agent tools and local model are present. The running program's path from
 * executable_name decides whether build directories below the working directory join the search.
 * ensure_mox_cli_shim puts its link into the directory that augmented_search_dirs lists first, so
 * once it has run, a lookup of mox meets that link before the entries of PATH. Agent discovery and
 * the model server check both go through find_executable. No result is stored here, so a later
 * call looks at the disk again.
 */
#include "mox_node_srv/srv_common/exe_search.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Srv_common {

using detail::join;

namespace {

constexpr std::string_view install_bin = "_build/install/default/bin";
constexpr std::string_view default_bin = "_build/default/bin";
constexpr std::array<std::string_view, 9> agent_tools{"claude", "pi",       "agy",    "gemini", "codex",
                                                      "opencode", "aider", "ollama", "llm"};
constexpr std::string_view local_agent = "mox-local";
// The models directory itself is depth 0, so models/a/b/x.gguf is found and models/a/b/c/x.gguf is
// not.
constexpr int model_scan_depth = 2;
constexpr off_t min_model_size = 4;

std::optional<std::string> read_link(const char* path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  // readlink cuts a long target without an error, so a result that fills the buffer counts as a
  // failure. It adds no terminator either, hence the explicit length below.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The path the program runs from as the kernel reports it; the first command-line word when
// /proc is not mounted.
std::string executable_name() {
  if (auto exe = read_link("/proc/self/exe")) return *exe;
  std::string cmdline = read_file_capped("/proc/self/cmdline", 4096);
  return cmdline.substr(0, cmdline.find('\0'));
}

// The development build directories of the working directory are trusted only for a program that
// was itself built there: otherwise any directory a user happens to stand in could plant a `mox`.
bool exe_inside_cwd_tree() {
  std::string cwd = detail::cwd_or_dot();
  std::string exe = executable_name();
  if (cwd.empty() || cwd == "." || exe.empty()) return false;
  // Adding a slash to "/" would give "//", and an ordinary absolute path does not start with that.
  if (cwd == "/") return exe.starts_with('/');
  // The slash keeps siblings apart: with /home/u/mox as the working directory, /home/u/mox2/bin/x
  // does not match.
  return exe.starts_with(cwd + "/");
}

std::string lower_base(const std::string& path) { return detail::ascii_lower(detail::basename(path)); }

// Walks depth first and stops at the first match. stat follows links, so a linked directory is
// entered too, and the depth limit is what ends a cycle of links. A directory that cannot be
// opened counts as holding no model.
bool scan_models(const std::string& dir, int depth) {
  if (depth > model_scan_depth) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name.starts_with('.')) continue;
    std::string p = join(dir, name);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (scan_models(p, depth + 1)) return true;
    } else if (S_ISREG(st.st_mode) && detail::ascii_lower(name).ends_with(".gguf") && st.st_size >= min_model_size) {
      return true;
    }
  }
  return false;
}

bool model_server_present() {
  // A blank value, or one that names no file, does not settle the answer: the other places are
  // still tried.
  if (auto v = detail::env("MOX_LLAMA_SERVER")) {
    std::string t(detail::trim(*v));
    if (!t.empty() && is_regular_file(t)) return true;
  }
  std::string d = detail::dirname(executable_name());
  if (d.empty()) d = ".";
  // For /opt/x/bin/mox, d is /opt/x/bin and up is /opt/x, so the list also covers
  // /opt/x/llama/llama-server.
  std::string up = detail::dirname(d);
  for (const std::string& c : {join(d, "llama-server"), join(join(d, "llama"), "llama-server"),
                               join(join(up, "llama"), "llama-server"), join(join(up, "bin"), "llama-server")})
    if (is_regular_file(c)) return true;
  if (find_executable("llama-server")) return true;
  if (auto home = user_home_dir()) {
    for (std::string_view sub : {".local/bin/", ".cache/mox-gemma4-build/llama.cpp/build/bin/", ".mox/bin/"})
      if (is_regular_file(join(*home, std::string(sub) + "llama-server"))) return true;
  }
  return false;
}

}  // namespace

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link gives false; ensure_mox_cli_shim uses that to confirm
  // that its link leads to a file.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> local_build_bin_dirs() {
  std::vector<std::string> dirs{detail::dirname(executable_name())};
  if (exe_inside_cwd_tree()) {
    std::string cwd = detail::cwd_or_dot();
    dirs.push_back(join(cwd, install_bin));
    dirs.push_back(join(cwd, default_bin));
  }
  return dirs;
}

std::optional<std::string> find_local_mox_exe() {
  std::string exe = executable_name();
  std::string base = lower_base(exe);
  // A program running under another name, such as mox_node.exe, does not offer itself and goes on
  // to the build directories.
  if ((base == "mox" || base == "mox.exe") && is_regular_file(exe)) return exe;
  if (!exe_inside_cwd_tree()) return std::nullopt;
  std::string cwd = detail::cwd_or_dot();
  for (const std::string& c : {join(cwd, std::string(install_bin) + "/mox"), join(cwd, std::string(install_bin) + "/mox.exe"),
                               join(cwd, std::string(default_bin) + "/mox.exe")})
    if (is_regular_file(c)) return c;
  return std::nullopt;
}

std::optional<std::string> mox_cli_shim_dir() {
  auto home = user_home_dir();
  if (!home || home->empty()) return std::nullopt;
  return join(*home, ".cache/mox/cli");
}

std::pair<std::string, std::string> resolve_self_executable() {
  std::string invoked = executable_name();
  if (!invoked.starts_with('/')) invoked = join(detail::cwd_or_dot(), invoked);
  std::string resolved = invoked;
  if (auto target = read_link("/proc/self/exe"); target && is_regular_file(*target)) resolved = *target;
  return {resolved, invoked};
}

// Picks the first candidate that exists, then leaves a correct link alone or swaps in a new one.
// No home directory, no candidate and a failed link all give the same empty result.
std::optional<std::string> ensure_mox_cli_shim() {
  auto dir = mox_cli_shim_dir();
  if (!dir) return std::nullopt;
  // A failure here is not reported at once; it shows when the symlink below cannot be made.
  mkdir_p(*dir, 0700);
  std::string link = join(*dir, "mox");

  std::string self = resolve_self_executable().first;
  std::string base = lower_base(self);
  std::string up = detail::dirname(detail::dirname(self));
  std::vector<std::string> candidates;
  if (auto local = find_local_mox_exe()) candidates.push_back(*local);
  if (base.starts_with("mox")) candidates.push_back(self);
  if (exe_inside_cwd_tree()) {
    std::string cwd = detail::cwd_or_dot();
    candidates.push_back(join(cwd, std::string(install_bin) + "/mox_node.exe"));
    candidates.push_back(join(cwd, std::string(default_bin) + "/mox_node.exe"));
  }
  candidates.push_back(join(up, "bin/mox.exe"));
  candidates.push_back(join(up, "bin/mox_node.exe"));

  std::optional<std::string> target;
  // The link's own path is passed over as a target, since a link to itself would resolve to
  // nothing.
  for (const auto& c : candidates)
    if (c != link && is_regular_file(c)) {
      target = c;
      break;
    }
  if (!target) return std::nullopt;

  struct stat st {};
  // lstat looks at the link itself, not at its target. A link that already holds the chosen target
  // is left untouched, so repeated calls change nothing.
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && read_link(link.c_str()) == *target &&
      is_regular_file(link))
    return link;

  // The new link is made under a name of this process and renamed over the old one. rename
  // replaces in one step, so a shell looking up mox meanwhile meets the old link or the new one,
  // not a gap. symlink refuses a taken name, so a leftover is removed first.
  std::string tmp = link + "." + std::to_string(::getpid()) + ".tmp";
  remove_noerr(tmp);
  if (::symlink(target->c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
    remove_noerr(tmp);
    return std::nullopt;
  }
  if (is_regular_file(link)) return link;
  return std::nullopt;
}

// Earlier entries win. Duplicates stay in the list: they cost a second look but do not change
// which file is found.
std::vector<std::string> augmented_search_dirs() {
  std::vector<std::string> dirs;
  if (auto shim = mox_cli_shim_dir()) dirs.push_back(*shim);
  for (auto& d : local_build_bin_dirs()) dirs.push_back(std::move(d));
  if (auto path = detail::env("PATH")) {
    std::string_view p = *path;
    while (true) {
      std::size_t colon = p.find(':');
      std::string_view entry = p.substr(0, colon);
      // An empty entry, which POSIX reads as the working directory, is skipped: "/a::/b" gives /a
      // and /b.
      if (!entry.empty()) dirs.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      p.remove_prefix(colon + 1);
    }
  }
  if (auto home = user_home_dir()) {
    for (std::string_view sub : {".local/bin", ".npm-global/bin", ".cargo/bin"}) dirs.push_back(join(*home, sub));
  }
  for (std::string_view fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) dirs.emplace_back(fixed);
  return dirs;
}

// The first existing file of that name wins, runnable or not: one that is not fails when it is
// started, with the system's reason, rather than another program of the same name starting.
std::optional<std::string> find_executable(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_regular_file(name) ? std::optional(name) : std::nullopt;
  for (const auto& dir : augmented_search_dirs()) {
    std::string c = join(dir, name);
    if (is_regular_file(c)) return c;
  }
  return std::nullopt;
}

bool has_optional_local_model_ready() {
  if (!model_server_present()) return false;
  std::optional<std::string> models;
  // A value that is not blank replaces the default models directory rather than adding to it.
  if (auto v = detail::env("MOX_MODELS_DIR"); v && !detail::trim(*v).empty())
    models = std::string(detail::trim(*v));
  else if (auto home = mox_home_dir())
    models = join(*home, "models");
  return models && scan_models(*models, 0);
}

// Tools come out in the order of agent_tools, with the local agent last. Being found on disk is
// enough; no tool is started to check it.
std::vector<std::string> discover_node_agents() {
  std::vector<std::string> out;
  for (std::string_view tool : agent_tools)
    if (find_executable(std::string(tool))) out.emplace_back(tool);
  if (has_optional_local_model_ready()) out.emplace_back(local_agent);
  return out;
}

}  // namespace Srv_common
