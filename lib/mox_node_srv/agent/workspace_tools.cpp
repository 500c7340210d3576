#include "mox_node_srv/agent/workspace_tools.hpp"

namespace Local_acp {

namespace {
constexpr std::string_view unavailable = "workspace tools are not available in this build";
}

Tool_result tool_fs_read(const std::string&, std::string_view, long long, long long) {
  return std::unexpected(std::string(unavailable));
}
Tool_result tool_fs_write(const std::string&, std::string_view, std::string_view, std::optional<std::string_view>) {
  return std::unexpected(std::string(unavailable));
}
Tool_result replace_once(std::string_view, std::string_view, std::string_view) {
  return std::unexpected(std::string(unavailable));
}
std::string janet_quote(std::string_view text) { return std::string(text); }
Tool_result tool_janet_doc(const std::string&, std::string_view) { return std::unexpected(std::string(unavailable)); }
Tool_result check_janet_code(const std::string&, std::string_view) { return std::unexpected(std::string(unavailable)); }
std::vector<std::string> extract_janet_fences(std::string_view) { return {}; }

}  // namespace Local_acp
