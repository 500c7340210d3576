#pragma once
// The mox_command tool: a small fixed set of the program's own commands that the local model may
// run against the active workspace, checked from the argument vector alone and run as a child of
// the program's own executable with a time limit and an output cap. No shell is involved.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Local_acp {

struct CommandSpec {
  int min_positional = 0;
  int max_positional = 0;
  std::vector<std::string_view> value_options;
  std::vector<std::string_view> flag_options;
};

struct BoundedRun {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

using Parsed_options = std::vector<std::pair<std::string, std::string>>;

// Whether the command writes, or why it is refused.
std::expected<bool, std::string> validate_mox_command(bool writes_allowed, const std::vector<std::string>& args);
BoundedRun exec_mox_command(const std::string& root, const std::vector<std::string>& args);
BoundedRun run_argv_bounded(const std::string& root, double timeout_s, std::size_t max_bytes,
                            const std::vector<std::string>& argv);
bool is_positive_digits(std::string_view text);
std::optional<std::string> check_bounded(std::string_view option, const Parsed_options& options);

}  // namespace Local_acp
