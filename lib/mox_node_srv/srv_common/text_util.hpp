#pragma once
// Text, path-text and descriptor helpers shared by the server commons (not part of their interface).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Srv_common::detail {

// Removes leading and trailing blank, tab, line feed, carriage return and form feed.
std::string_view trim(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// s followed by spaces up to n bytes: a column of a plain-text table.
std::string pad(std::string_view s, std::size_t n);
// Writes all of data, going on after interrupted writes; false (errno set) on a failed or empty write.
bool write_all(int fd, std::string_view data);
// One "/" between the two unless dir is empty or already ends in "/"; an empty dir gives name.
std::string join(std::string_view dir, std::string_view name);
// The directory part of a path as the shell's dirname gives it: "a/b" -> "a", "a" -> ".", "/" -> "/".
std::string dirname(std::string_view path);
// The last name of a path ("" for "/").
std::string basename(std::string_view path);
// The environment variable's value when set (possibly empty).
std::optional<std::string> env(const char* name);
// The working directory, or "." when it cannot be read.
std::string cwd_or_dot();
// "what: " and the system's text for err, as file errors are worded.
std::string sys_message(const std::string& what, int err);

}  // namespace Srv_common::detail
