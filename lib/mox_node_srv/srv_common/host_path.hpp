#pragma once
// Host paths in one canonical text form, joined and relativised against roots, local directory
// listings, and the resolution that keeps a client beneath a workspace root.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/srv_common/file_io.hpp"

namespace Srv_common {

inline constexpr std::string_view msg_escapes_dotdot = "path escapes workspace root ('..')";
inline constexpr std::string_view msg_escapes_absolute =
    "path escapes workspace root (absolute path denied in confined mode)";
inline constexpr std::string_view msg_invalid_component = "invalid filename component";
inline constexpr std::string_view msg_link_or_special = "symlink or special file denied";
inline constexpr std::string_view msg_invalid_path = "invalid path";

using Segments = std::vector<std::string>;

Segments raw_segments(std::string_view path);
std::expected<Segments, std::string> normalize_rel_strict(std::string_view path);
std::string normalize_rel_clamped(std::string_view path);
bool is_win_drive_prefix(std::string_view text);
Segments collapse_abs_segments(const Segments& segs);
// (count of ".." left over at the front, the remaining names)
std::pair<int, Segments> collapse_rel_segments(const Segments& segs);
std::string normalize_host_path(std::string_view path);
bool is_abs_or_home_path(std::string_view path);
std::string join_host_path(std::string_view base, std::string_view path);
// The path relative to root when it lies beneath it, else the normalised path.
std::string canonicalize_against_root(std::string_view root, std::string_view path, bool expand_home = false);

// The root joined with the checked names of path, reached without any symbolic link, special
// file or mount crossing below the root; or one of the refusal messages above ("not found: " and
// "access denied: " carry the name). Nothing on disk is created or changed.
std::expected<std::string, std::string> resolve_confined(std::string_view root, std::string_view path,
                                                         bool must_exist);
std::expected<std::string, std::string> resolve_host_fs_path(std::string_view root, bool must_exist,
                                                             std::string_view path, bool confined = false);

// The kind a listing names for an entry that is neither a directory nor a regular file.
inline constexpr std::string_view fifo_kind = "fifo";

struct Dir_entry {
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  std::string kind;  // empty for a directory or a regular file
  friend bool operator==(const Dir_entry&, const Dir_entry&) = default;
};

// Which entries a listing holds besides directories and regular files.
enum class Dir_specials { none, fifos };

// Directories first, then files, each by byte order; links to neither and broken links are left
// out, and in confined mode every link and special file is. With fifos, named pipes are listed
// among the files with their kind (only to be shown: opening one waits for a writer).
std::expected<std::vector<Dir_entry>, File_error> read_local_dir_entries(const std::string& dir, bool confined = false,
                                                                          Dir_specials specials = Dir_specials::none);

}  // namespace Srv_common
