#pragma once
// The built-in texts of the panel scripts and the agent skill (generated from
// lib/mox_node_srv/sys_scripts/texts/).

#include <string_view>

namespace Sys_script_texts {

std::string_view script_agent();
std::string_view script_agent_providers();
std::string_view script_agent_attachments();
std::string_view script_agent_models();
std::string_view script_agent_media();
std::string_view script_agent_deck();
std::string_view script_agent_runner();
std::string_view script_settings();
std::string_view script_dir();
std::string_view script_mux();
std::string_view script_atop();
std::string_view script_game();
std::string_view skill_entry();
std::string_view skill_canvas();
std::string_view skill_d2();

}  // namespace Sys_script_texts
