#pragma once
// What a click names: the command word or token under a click, the file path of a panel's tag,
// and clicked paths split into path, address, line and column.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mox_workspace/text_buffer.hpp"

namespace mox_workspace::Kesti_text {

// Every byte except TAB, line feed, carriage return, space and the bar.
bool is_cmd_char(unsigned char c);

// Command: a command word, with the rest of its line for the words that take arguments.
// Plumb: a word, file name or path, with a /regexp/ after it even when that holds spaces.
enum class Token_mode { Command, Plumb };

// The swept span a..b trimmed; for a click (a = b) the selection when the click touches it, else
// the token under the click; the empty string when there is none.
std::string extract_span_or_token(const TextBuffer& b, int64_t a, int64_t b_pos, Token_mode mode);

// Drops trailing " ' ) , ; ] } and then leading " ' ( [ {.
std::string strip_trailing_punct(std::string_view s);

// The first blank-delimited word of the trimmed tag text before its first bar. A word that opens
// with a single quote runs to the closing quote, '' inside standing for one quote: that is how a
// tag names a file whose name holds blanks or a bar.
std::string parse_tag_path(std::string_view tag);

// The path word as a tag writes it: quoted as parse_tag_path reads it back when it holds a blank
// (a trimmed byte) or a bar or opens with a quote, else as it is.
std::string quote_tag_path(std::string_view path);

// Where the path word lies in a tag, quotes included: [begin, end); begin = end when there is none.
struct Tag_span {
  size_t begin = 0;
  size_t end = 0;
};
Tag_span tag_path_span(std::string_view tag);

// The tag with its path word replaced by path, quoted as needed. A tag without a path word, or
// whose word already reads as path, is left as it is.
std::string replace_tag_path(std::string_view tag, std::string_view path);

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

}  // namespace mox_workspace::Kesti_text

// Callers outside the workspace model name these operations `Kesti_text::...`.
namespace Kesti_text = mox_workspace::Kesti_text;
