#pragma once
// An SMON snapshot read into the Janet table that mox/sysmon-capture returns.

#include <janet.h>

#include <expected>
#include <string_view>

namespace Mox_janet_natives {

// The table, or the error text naming the section that ends early. Never reads past bytes.
std::expected<Janet, std::string_view> smon_to_janet(std::string_view bytes);

}  // namespace Mox_janet_natives
