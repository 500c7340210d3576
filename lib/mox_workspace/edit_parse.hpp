#pragma once
// The Edit command language: statements of an optional address and a command, parsed apart from
// their execution (edit_exec). Top-level statements stand one per line; inside `{ }` they may also
// be separated by `;` or blanks.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mox_workspace/address.hpp"
#include "mox_workspace/regex.hpp"

namespace mox_workspace::Kesti_text {

struct EditStmt;

struct EditCmd {
  struct SetDot {};
  struct DeleteCmd {};
  struct PrintCmd {};
  struct ChangeCmd {
    std::string text;
  };
  struct InsertCmd {
    std::string text;
  };
  struct AppendCmd {
    std::string text;
  };
  struct SubCmd {
    int64_t count = 1;
    RegexNode pattern;
    std::string replacement;  // escapes still in it
    bool global = false;
  };
  struct LoopCmd {
    RegexNode pattern;
    bool complement = false;  // y: the text between the matches
    std::unique_ptr<EditStmt> body;
  };
  struct CondCmd {
    RegexNode pattern;
    bool negate = false;  // v
    std::unique_ptr<EditStmt> body;
  };
  struct GroupCmd {
    std::vector<EditStmt> statements;
  };
  struct EqCmd {
    bool offsets = false;  // =#
  };
  using Kind =
      std::variant<SetDot, DeleteCmd, PrintCmd, ChangeCmd, InsertCmd, AppendCmd, SubCmd, LoopCmd, CondCmd, GroupCmd, EqCmd>;
  Kind kind;
};

struct EditStmt {
  std::optional<AddrExpr> address;
  EditCmd cmd;
};

// Groups and the bodies of x, y, g and v nest at most this deep, so neither parsing nor running a
// hostile script can exhaust the stack.
inline constexpr int edit_max_nesting = 64;

inline constexpr std::string_view edit_empty_message = "empty Edit command";
inline constexpr std::string_view edit_trailing_message = "unexpected trailing text: ";
inline constexpr std::string_view edit_unterminated_s_message = "unterminated 's' pattern";
inline constexpr std::string_view edit_unclosed_group_message = "unclosed '{' in Edit script";
inline constexpr std::string_view edit_nesting_message = "commands nested too deeply in Edit script";
inline constexpr std::string_view edit_sequence_message = "changes out of sequence in Edit command";

// ! " # % & ' * + , / : ; < = > ? @ ^ | ~ and the backtick.
bool is_plova_delim(char c);
// \n \r \t resolved, a backslash before any other byte gives that byte; a final backslash stays.
std::string unescape_plova_text(std::string_view s);
std::expected<std::vector<EditStmt>, std::string> parse_plova_script(std::string_view s);
// Whether s looks like an Edit script rather than a word to look up.
bool is_edit_script(std::string_view s);

}  // namespace mox_workspace::Kesti_text
