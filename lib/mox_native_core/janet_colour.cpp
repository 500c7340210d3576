/*
 * Converts a Janet value to a packed 32-bit colour with alpha in the lowest byte. Numbers are
 * masked, text starting with '#' is parsed as hex, and other text is looked up in a fixed table of
 * names. A value that fits no form gives nothing, which parse_rgba_value replaces with the
 * caller's fallback.
 */
#include "mox_native_core/janet_colour.hpp"

#include <cmath>
#include <string_view>

namespace Janet_colour {

namespace {

struct Named {
  std::string_view name;
  uint32_t rgba;
};

constexpr Named named_colours[] = {
    {"dark", 0x161616ff},      {"bg", 0x161616ff},          {"g100", 0x161616ff},        {"panel", 0x161616ff},
    {"well", 0x161616ff},      {"shell", 0x0e0e0eff},       {"layer-01", 0x262626ff},    {"g90", 0x262626ff},
    {"layer-02", 0x393939ff},  {"g80", 0x393939ff},         {"grid", 0x393939ff},        {"border", 0x393939ff},
    {"light", 0xf4f4f4ff},     {"g10", 0xf4f4f4ff},         {"ink", 0xf4f4f4ff},         {"primary", 0xf4f4f4ff},
    {"blue-60", 0x0f62feff},   {"interactive", 0x0f62feff}, {"blue", 0x4589ffff},        {"accent", 0x4589ffff},
    {"cyan", 0x33b1ffff},      {"orange", 0xff832bff},      {"green", 0x42be65ff},       {"red", 0xfa4d56ff},
    {"danger", 0xfa4d56ff},    {"purple", 0xbe95ffff},      {"magenta", 0xbe95ffff},     {"yellow", 0xf1c21bff},
    {"bright", 0xffffffff},    {"white", 0xffffffff},       {"muted", 0xa8a8a8ff},       {"gray", 0x8d8d8dff},
    {"clear", 0x00000000},     {"none", 0x00000000},        {"transparent", 0x00000000},
};
// Pins the table's size, so adding or dropping a name means changing this count too.
static_assert(std::size(named_colours) == 35);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> parse_hex(std::string_view digits) {
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | uint32_t(d);
  }
  // Six digits are shifted up to make room for an opaque alpha: "0f62fe" becomes 0x0f62feff. Eight
  // digits already carry theirs.
  return digits.size() == 6 ? (v << 8) | 0xffu : v;
}

}  // namespace

std::optional<uint32_t> parse(Janet v) {
  if (janet_checktype(v, JANET_NUMBER)) {
    const double d = janet_unwrap_number(v);
    // Truncation to 64 bits is undefined outside that range; such numbers keep no low bits.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    // Going through a signed integer first keeps negative numbers defined: -1 becomes 0xffffffff.
    return uint32_t(uint64_t(int64_t(d)));
  }
  // These three types share one string layout, so one unwrap serves them all. Buffers do not, and
  // count as no colour.
  if (!janet_checktypes(v, JANET_TFLAG_STRING | JANET_TFLAG_SYMBOL | JANET_TFLAG_KEYWORD)) return std::nullopt;
  const uint8_t* s = janet_unwrap_string(v);
  const std::string_view text(reinterpret_cast<const char*>(s), size_t(janet_string_length(s)));
  if (text.empty()) return std::nullopt;
  if (text.front() == '#') return parse_hex(text.substr(1));
  for (const Named& n : named_colours)
    if (n.name == text) return n.rgba;
  return std::nullopt;
}

// Only a missing colour takes the fallback; "clear" is a valid 0 and stays 0.
uint32_t parse_rgba_value(Janet v, uint32_t fallback) { return parse(v).value_or(fallback); }

}  // namespace Janet_colour
