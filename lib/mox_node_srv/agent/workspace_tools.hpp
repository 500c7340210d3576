#pragma once
// The offline agent's file and Janet tools: every path is confined to the workspace root, and
// Janet code is only parsed and compiled, never run. Each answers a text or an error text that
// the tool dispatcher turns into the model's observation.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Local_acp {

using Tool_result = std::expected<std::string, std::string>;

Tool_result tool_fs_read(const std::string& root, std::string_view path, long long start_line, long long max_lines);
Tool_result tool_fs_write(const std::string& root, std::string_view path, std::string_view content,
                          std::optional<std::string_view> old_text);
Tool_result replace_once(std::string_view content, std::string_view old_text, std::string_view new_text);
std::string janet_quote(std::string_view text);
Tool_result tool_janet_doc(const std::string& root, std::string_view symbol);
Tool_result check_janet_code(const std::string& root, std::string_view code);
std::vector<std::string> extract_janet_fences(std::string_view text);

}  // namespace Local_acp
