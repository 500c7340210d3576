#pragma once
// The unit formatters of the text page. Private to this library; open to its tests.

#include "mox_workspace/text_helpers.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace mox_sysmon::text_format {

std::string format_bytes(int64_t v);
std::string format_bps(double v);
std::string format_rate_num(double v);
std::string format_duration(double sec);
std::string format_cpu_time(double sec);
std::string format_wall_time(int64_t sec);
std::string pad_or_trunc(int width, std::string_view text);
std::string ascii_bar(int width, double pct);
using mox_workspace::quoted_literal;

}  // namespace mox_sysmon::text_format
