#pragma once
// The built prelude image (generated); only the programs that carry it link its definition.

#include <string_view>

namespace Mox_janet_prelude_data {
std::string_view prelude_image();
}  // namespace Mox_janet_prelude_data
