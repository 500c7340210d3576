#pragma once
// The colour rule of the natives: a Janet value read as a 0xRRGGBBAA colour. Numbers keep
// their low 32 bits; "#RRGGBB" (alpha ff) and "#RRGGBBAA" in either case; one of the named
// colours of the theme, matched case-sensitively.

#include <janet.h>

#include <cstdint>
#include <optional>

namespace Janet_colour {

// None when the value is no colour (nil, an unknown name, a malformed "#" form, ...).
std::optional<uint32_t> parse(Janet v);
// parse, or the fallback.
uint32_t parse_rgba_value(Janet v, uint32_t fallback);

}  // namespace Janet_colour
