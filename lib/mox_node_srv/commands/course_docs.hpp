#pragma once
// The teaching material the desktop ships: the +Keys reference, the course of fourteen live
// notebook lessons with its hub page, and the Janet tutorial notebook.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

struct Course_lesson {
  std::string_view number, file, title;
  friend bool operator==(const Course_lesson&, const Course_lesson&) = default;
};
extern const std::array<Course_lesson, 14> course_lessons;

inline constexpr std::string_view keys_badge = "KEYS";
inline constexpr std::string_view keys_title = "+Keys";
inline constexpr std::string_view keys_tag = "+Keys  Del | ";

const std::string& keys_help_text();

// The lesson a text names: a number from 1 to 99 (any integer literal), a file name, or a
// number followed by "_".
std::optional<Course_lesson> find_course_lesson(std::string_view text);

void open_keys_panel(DaemonApps& apps);
void open_lesson_panel(DaemonApps& apps, std::string_view text);
void open_learn_hub(DaemonApps& apps);
void open_tutorial_panel(DaemonApps& apps, std::string_view text);

}  // namespace Daemon_apps
