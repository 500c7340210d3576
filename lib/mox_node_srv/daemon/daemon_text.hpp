/*
 * Gives the daemon's parts one shared reading of panel text, so that a tag, header or prompt means
 * the same wherever it is parsed. The functions take their input as arguments and return owned
 * values, so a result does not depend on the caller's buffer staying alive. The two constants set
 * the limit on agent history and the list of reserved words.
 */
#pragma once
// Pure text helpers shared by the daemon core, the workspace commands and the host operations:
// file-name classes, directory-tree tags, panel headers, +Agent transcripts, key-colon-value lines,
// the declarative canvas-cell language and the reserved @action words.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_workspace/canvas.hpp"

namespace Daemon_mjval {

// Counted in bytes, not lines or characters.
inline constexpr std::size_t agent_history_max = 16384;

// Entries are matched as prefixes of a lowered token, so they must be lower case, and "@connect"
// also covers "@connect:x". Keep the array size equal to the number of entries: a spare slot would
// be an empty prefix, which matches every token.
inline constexpr std::array<std::string_view, 42> reserved_action_prefixes = {
    "@tree_",      "@mono:",         "@prose:",     "@sans:",         "@size:",     "@fontsize:", "@theme:",
    "@wrap:",      "@keys",          "@help",       "@apps",          "@catalog",   "@settings",  "@errors",
    "@learn",      "@course",        "@lesson:",    "@run:",          "@play:",     "@code:",     "@open:",
    "@tracker",    "@tutorial",      "@dir:",       "@home:",         "@tmp:",      "@new:",      "@agent:",
    "@mux:",       "@atop:",         "@upgrade:",   "@disconnect:",   "@connect",   "@forget:",   "@rescan-fonts",
    "@reset-fonts", "@dump",         "@load:",      "@del-profile:",  "@default-agent:", "@set-agent", "@del-pref:",
};

bool is_notebook_filename(std::string_view name);
std::string ensure_trailing_slash(std::string_view path);
std::string format_tree_tag(std::string_view path, std::string_view filter);
std::string extract_tag_pipe_filter(std::string_view tag);
std::string join_rel_clamped(std::string_view base, std::string_view path);
std::string dir_of_rel_header(bool is_dir_panel, std::string_view header);
std::vector<std::size_t> find_all_agent_prompt_positions(std::string_view body);
// (history, prompt)
std::pair<std::string, std::string> extract_agent_history_and_prompt(std::string_view body);
std::string parse_kv_str(const std::vector<std::string>& lines, std::string_view key, std::string_view dflt);
mox_workspace::Canvas eval_declarative_canvas_cell(Srv_common::Theme theme, int canvas_id, std::string_view source);
std::optional<mox_workspace::CanvasPrim> parse_circle_or_prim(std::string_view line);
bool is_reserved_action_token(std::string_view token);

}  // namespace Daemon_mjval
