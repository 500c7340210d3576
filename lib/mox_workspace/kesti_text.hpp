#pragma once
// What a click names: the file path of a panel's tag, and clicked paths split into path, address,
// line and column. (The command word or token under a click needs a text buffer and lives with it.)

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Kesti_text {

// Drops trailing " ' ) , ; ] } and then leading " ' ( [ {.
std::string strip_trailing_punct(std::string_view s);

// The first blank-delimited word of the trimmed tag text before its first bar.
std::string parse_tag_path(std::string_view tag);

// A letter and a colon, alone or followed by a slash or backslash.
bool has_win_drive_lead(std::string_view s);

// (lead, rest): lead is a host alias, host name or drive prefix with its colon, or empty.
std::pair<std::string, std::string> split_leading_host_or_drive(std::string_view s);

struct Path_addr {
  std::string path;
  std::optional<std::string> address;
  bool operator==(const Path_addr&) const = default;
};
Path_addr parse_path_addr(std::string_view s);

// Line and column are 1-based and at least 1.
struct Path_loc {
  std::string path;
  int line = 1;
  int column = 1;
  bool operator==(const Path_loc&) const = default;
};
Path_loc parse_path_loc(std::string_view s);

}  // namespace Kesti_text
