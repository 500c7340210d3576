#pragma once
// Running an Edit script against a text buffer. Each top-level statement reads one snapshot of the
// working text and gathers its changes in an edit log, which is checked for order and applied in
// one pass before the next statement runs. The buffer takes the final text as one undo entry, and
// only when the whole script succeeded: a failing script leaves text, selection, history and
// dirty flag as they were.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mox_workspace/address.hpp"
#include "mox_workspace/edit_parse.hpp"
#include "mox_workspace/regex.hpp"
#include "mox_workspace/text_buffer.hpp"

namespace mox_workspace::Kesti_text {

struct Edit_result {
  int64_t changes = 0;
  std::string report;
  Addr_range dot;  // (anchor, caret) of the buffer afterwards
};

// `name` prefixes the reports of `=` and `=#` (the panel's file path, or empty).
std::expected<Edit_result, std::string> edit(TextBuffer& b, std::string_view script, std::string_view name = {});

// The status of a script that only moved dot: "Edit → line N" for dot's first line, and for a bare
// line number past the text's last line, that it went to the end.
std::string edit_moved_status(std::string_view text, std::string_view script, Addr_range dot);

// The replacement for one match: & and \0 the whole match, \1..\9 groups, \n \r \t, and a
// backslash before any other byte gives that byte.
std::string expand_plova_repl(std::string_view text, int64_t start, int64_t end,
                              const std::vector<Regex_capture>& captures, std::string_view replacement);
// The same, appended to out.
void append_plova_repl(std::string& out, std::string_view text, int64_t start, int64_t end,
                       const std::vector<Regex_capture>& captures, std::string_view replacement);

}  // namespace mox_workspace::Kesti_text
