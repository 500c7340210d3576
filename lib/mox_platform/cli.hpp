#pragma once
// The command-line parser: a tree of commands and groups described as plain data, parsed
// (over CLI11, which only cli.cpp includes) into one action to run. Building a tree does no work;
// parsing picks exactly one action.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Cli {

// Exit statuses the whole command line relies on.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 124;

inline constexpr std::string_view missing_subcommand_text =
    "This command requires a subcommand but none was specified.";

enum class Kind {
  Text,     // one value
  Integer,  // one value, converted by the parser (an unconvertible value is a usage error)
  Float,
  Flag,     // a switch: false unless given
  Repeat,   // repeatable text option: values in the order given
  Rest,     // positional: every remaining word, words starting with "-" included
};

struct Opt {
  // "-c,--connect" for an option (one short and any number of long names), or a bare
  // upper-case word ("PATH") for a positional argument.
  std::string names;
  Kind kind = Kind::Text;
  std::string help;
  std::optional<std::string> default_value;
  bool required = false;
};

// What the parser produced for the chosen command: values by key. The key of an option is its
// first long name without dashes ("connect"), of a positional its word ("PATH").
class Args {
 public:
  std::optional<std::string> text(std::string_view key) const;
  std::string text_or(std::string_view key, std::string_view fallback) const;
  std::optional<long long> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  bool flag(std::string_view key) const;
  // The values of a repeatable option or of a Rest positional.
  const std::vector<std::string>& list(std::string_view key) const;
  bool has(std::string_view key) const;

  void set(std::string key, std::vector<std::string> values);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// An action returns the process exit status.
using Action = std::function<int(const Args&)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string help;
  std::vector<Opt> options;
  // A leaf's action; for a group, its default action (run when no subcommand word is given).
  Action action;
  std::vector<Command> subcommands;
  // For a group: the subcommand a command line without a command word is parsed as.
  std::optional<std::string> default_subcommand;

  bool is_group() const { return !subcommands.empty(); }
};

// The key under which an option's value is stored (see Args).
std::string option_key(std::string_view names);

struct Parsed {
  Action action;  // empty when the parser already decided the outcome
  Args args;
  int status = exit_ok;  // the outcome when there is no action (help, usage error, …)
};

// Parses argv against the tree. Help, usage errors and missing subcommands are written to out/err
// and reported as a status with no action.
Parsed parse(const Command& root, const std::vector<std::string>& argv, std::string_view version,
             std::string& out, std::string& err);

// Parses and runs; `--completion-script bash|zsh` right after the program name prints the shell
// completion generated from the same tree.
int run(const Command& root, int argc, char** argv, std::string_view version);

// A completion script for bash or zsh; nullopt for another shell.
std::optional<std::string> completion_script(const Command& root, std::string_view shell);

}  // namespace Cli
