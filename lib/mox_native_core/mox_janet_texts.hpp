#pragma once
// The Janet texts built into the program (generated from lib/mox_native_core/janet/).

#include <string_view>

namespace Mox_janet_texts {

// The library every VM compiles into its mox environment as "<mox-prelude>".
std::string_view prelude_text();
// The formatter module, which each thread's module/cache holds as "spork/fmt" (its definitions
// come in when code first asks for the module).
std::string_view spork_fmt_text();
// The same module compiled and marshalled against the core environment; empty when the build
// could not make it.
std::string_view spork_fmt_image();

}  // namespace Mox_janet_texts
