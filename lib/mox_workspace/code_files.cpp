/*
 * Judges a path by its last component alone, without opening the file: whole names are compared
 * first and with their case, then the text after the last dot is lower-cased and looked up among
 * the extensions.
 */
#include "mox_workspace/code_files.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "mox_workspace/text_helpers.hpp"

namespace mox_workspace {

namespace {

constexpr std::string_view code_extensions[] = {
    "bash", "c",    "cc",   "cjs",  "cmake", "cpp", "cs",   "cxx",  "el",   "go",   "h",
    "hh",   "hpp",  "hs",   "hxx",  "janet", "java", "jdn", "js",   "json", "jsx",  "kt",   "lua",
    "mjs",  "ml",   "mli",  "mk",   "nix",  "php",  "pl",   "py",   "r",    "rb",   "rs",   "scala",
    "scm",  "sh",   "sql",  "swift", "toml", "ts",  "tsx",  "yaml", "yml", "zsh"};

constexpr std::string_view code_names[] = {"CMakeLists.txt", "Dockerfile", "GNUmakefile", "Makefile",
                                                        "meson.build"};

}  // namespace

bool is_code_path(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (std::ranges::find(code_names, name) != std::end(code_names)) return true;
  auto dot = name.find_last_of('.');
  // A dot in first place starts a hidden file's name, not an extension, so ".sh" gives false while
  // "a.tar.SH" gives true through "sh".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return std::ranges::find(code_extensions, ext) != std::end(code_extensions);
}

}  // namespace mox_workspace
