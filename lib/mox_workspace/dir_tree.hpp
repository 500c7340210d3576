#pragma once
// The text of directory panels: an indented tree with a parent link, folder lines with an expand
// marker, file lines with a size column and parenthesised notes; and the parsing side, which tells
// what a line is and which path the line under a position names. The directory lister is supplied
// by the caller; nothing here touches a file system.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mox_workspace::Dir_tree {

struct DirEntry {
  std::string name;  // no slash
  bool is_dir = false;
  std::int64_t size = 0;  // bytes; not shown for folders
  std::string kind;       // a special file's kind ("fifo"), shown in place of its size; empty for others
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct Line_parent {
  friend bool operator==(Line_parent, Line_parent) = default;
};
// A blank line or a parenthesised note.
struct Line_other {
  friend bool operator==(Line_other, Line_other) = default;
};
struct Line_folder {
  int indent = 0;
  bool expanded = false;
  std::string name;
  friend bool operator==(const Line_folder&, const Line_folder&) = default;
};
// Any other line.
struct Line_file {
  int indent = 0;
  std::string name;
  std::optional<int> size_col;  // where the size text starts, when the line has one
  friend bool operator==(const Line_file&, const Line_file&) = default;
};
using DirLineKind = std::variant<Line_parent, Line_other, Line_folder, Line_file>;

struct Target_parent {
  friend bool operator==(Target_parent, Target_parent) = default;
};
struct Target_folder {
  std::string rel;
  bool expanded = false;
  friend bool operator==(const Target_folder&, const Target_folder&) = default;
};
struct Target_file {
  std::string path;
  int line = 1;
  int col = 1;
  friend bool operator==(const Target_file&, const Target_file&) = default;
};
using DirTarget = std::variant<Target_parent, Target_folder, Target_file>;

// Called with "." for the root and with paths built by join_rel below it; any order of entries.
using List_dir = std::function<std::vector<DirEntry>(const std::string& rel)>;

struct Rendered {
  std::string text;
  std::size_t focus_offset = 0;  // 0 when the focus path is not in the text
};

// Filter mode lists at most this many directories and searches no folder deeper than this.
inline constexpr int filter_max_visits = 256;
inline constexpr int filter_max_depth = 6;
// Folders at this depth and deeper are always shown collapsed.
inline constexpr int max_open_depth = 16;
inline constexpr int size_column = 34;

// "%Ld B" below 1 KiB, else "%.1f KB", "%.1f MB" or "%.1f GB" in powers of 1024, in the C locale.
std::string format_size_compact(std::int64_t bytes);

Rendered render(std::string_view root, const std::optional<std::string>& focus,
                const std::vector<std::string>& expanded, const List_dir& list_dir,
                std::string_view filter = "");

DirLineKind classify_line(std::string_view line);
std::optional<DirTarget> resolve_at_pos(std::string_view text, std::int64_t pos);
// The offset of the enclosing folder line's marker.
std::optional<std::size_t> parent_dir_pos(std::string_view text, std::int64_t pos);

// Helpers of render.
std::string normalize_rel(std::string_view path);
std::string join_rel(std::string_view base, std::string_view name);
std::vector<DirEntry> sort_entries(std::vector<DirEntry> entries);
bool is_noisy_hidden_dir(std::string_view name);

}  // namespace mox_workspace::Dir_tree
