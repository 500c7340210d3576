/*
 * Turns environment variables, JSON members and text of uncertain shape into bounded values,
 * giving a default, an empty result or nullopt where the input does not fit. A numeric setting
 * goes from getenv through trim and parse_int and then a lower limit into the config, while the
 * thread count is found separately. The typed JSON getters all look their member up through
 * j_field, so a missing member and one of the wrong type look alike to callers. Tool text is first
 * shortened, then escaped, then wrapped. Nothing is remembered between calls.
 */
#include "mox_node_srv/agent/local_acp_config.hpp"

#include <cmath>
#include <cstdlib>
#include <format>
#include <limits>

#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Local_acp {

namespace {

using mox_workspace::trim;

constexpr int64_t fallback_threads = 4;
constexpr int64_t min_ctx = 2048, min_max_tokens = 256;
constexpr std::size_t untrusted_cap = 6144;
// Room for the truncation marker, which takes 26 fixed bytes plus the digits of the count, so
// counts of up to six digits fit.
constexpr std::size_t marker_room = 32;
constexpr std::string_view open_tag = "<mox_instructions>";
constexpr std::string_view close_tag = "</mox_instructions>";
constexpr std::string_view request_label = "User request:";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than every base, so the single test d >= base refuses foreign characters as well as
  // digits too high for the base, such as 8 in octal.
  return 99;
}

}  // namespace

std::optional<int64_t> parse_int(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so "-0x10" gives -16. A bare "0x" is too short to count as a prefix,
  // stays decimal and fails at the x.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X' || t[1] == 'o' || t[1] == 'O' || t[1] == 'b' || t[1] == 'B')) {
    base = (t[1] == 'x' || t[1] == 'X') ? 16 : (t[1] == 'o' || t[1] == 'O') ? 8 : 2;
    t.remove_prefix(2);
  }
  if (t.empty() || t.front() == '_' || t.back() == '_') return std::nullopt;
  // Magnitudes are gathered as negative numbers so that the smallest integer still fits.
  int64_t v = 0;
  bool any = false;
  char prev = 0;
  for (const char c : t) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    const int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // Division truncates toward zero, which for these negative values gives the smallest v that
    // can still take the digit. In base 10 with d = 8 the bound is -922337203685477580, so the
    // minimum itself gets through; with d = 9 it is one higher and the same v is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / base) return std::nullopt;
    v = v * base - d;
    any = true;
    prev = c;
  }
  if (!any) return std::nullopt;
  if (!neg) {
    // The smallest integer has no positive counterpart, so negating it would overflow; it is
    // accepted only with a minus sign.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// An unset variable and one that does not parse both give dflt. No range is checked here; callers
// apply their own limits.
int64_t env_int(const char* name, int64_t dflt) {
  const char* v = std::getenv(name);
  if (!v) return dflt;
  return parse_int(trim(v)).value_or(dflt);
}

int64_t threads_of_cpuinfo(std::optional<std::string_view> cpuinfo) {
  if (!cpuinfo) return fallback_threads;
  int64_t n = 0;
  std::size_t start = 0;
  while (start < cpuinfo->size()) {
    std::size_t lf = cpuinfo->find('\n', start);
    if (lf == std::string_view::npos) lf = cpuinfo->size();
    if (cpuinfo->substr(start, lf - start).starts_with("processor")) ++n;
    start = lf + 1;
  }
  if (n == 0) return fallback_threads;
  // Half the listed processors, kept within 2 to 8: 12 entries give 6, 2 entries give 2 and 64
  // entries give 8.
  return std::clamp<int64_t>(n / 2, 2, 8);
}

int64_t detect_default_threads() {
  if (const char* v = std::getenv("MOX_LOCAL_THREADS")) {
    const auto n = parse_int(trim(v));
    // A variable that is set decides alone: a bad or out-of-range value gives the fallback, and
    // the processor list is not consulted.
    return n && *n >= 1 && *n <= 64 ? *n : fallback_threads;
  }
  const auto text = Srv_common::read_file_full("/proc/cpuinfo");
  return threads_of_cpuinfo(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

LocalAcpConfig default_config_of_env() {
  LocalAcpConfig c;
  // Values below a minimum are raised to it rather than refused, so a context setting of 1000
  // becomes 2048.
  c.max_tokens = std::max(min_max_tokens, env_int("MOX_LOCAL_MAX_TOKENS", 1536));
  c.gpu_layers = std::max<int64_t>(0, env_int("MOX_LOCAL_GPU_LAYERS", 0));
  c.ctx = std::max(min_ctx, env_int("MOX_LOCAL_CTX", 4096));
  return c;
}

LocalAcpConfig default_config() {
  LocalAcpConfig c = default_config_of_env();
  c.threads = detect_default_threads();
  return c;
}

Json_value j_obj(Json::Object members) { return Json_value(std::move(members)); }
Json_value j_str(std::string text) { return Json_value(std::move(text)); }
Json_value j_int(int64_t v) { return Json_value(v); }
Json_value j_bool(bool v) { return Json_value(v); }
Json_value j_arr(Json::Array elements) { return Json_value(std::move(elements)); }

// The pointer refers into v and is valid only while v lives unchanged. If a key occurs twice, the
// first one wins.
const Json_value* j_field(std::string_view key, const Json_value& v) {
  const auto* o = std::get_if<Json::Object>(&v.v);
  if (!o) return nullptr;
  for (const auto& [k, val] : *o)
    if (k == key) return &val;
  return nullptr;
}

std::optional<std::string> j_get_str(std::string_view key, const Json_value& v) {
  const auto* f = j_field(key, v);
  if (!f || !f->string()) return std::nullopt;
  return *f->string();
}

std::optional<int64_t> j_get_int(std::string_view key, const Json_value& v) {
  const auto* f = j_field(key, v);
  if (!f) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&f->v)) return *i;
  // Fractions are cut toward zero, so 3.9 gives 3. The bound lies just under 2^63, because
  // converting a double outside the int64_t range is undefined.
  if (const auto* d = std::get_if<double>(&f->v); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18)
    return int64_t(std::trunc(*d));
  return std::nullopt;
}

Json::Array j_get_arr(std::string_view key, const Json_value& v) {
  const auto* f = j_field(key, v);
  if (!f) return {};
  if (const auto* a = std::get_if<Json::Array>(&f->v)) return *a;
  return {};
}

std::expected<Json_value, std::string> decode_json(std::string_view text) {
  auto v = Json::parse(text);
  if (!v) return std::unexpected(std::string("invalid JSON"));
  return *v;
}

std::string truncate_head_tail(std::size_t max, std::string_view text) {
  if (text.size() <= max) return std::string(text);
  // For max = 6144 the head is 4096 bytes and the tail 6144 - 4096 - 32 = 2016, so a text of 10000
  // bytes loses 3888. When max is too small for head and marker, the tail is dropped.
  const std::size_t head = 2 * max / 3;
  const std::size_t tail = max > head + marker_room ? max - head - marker_room : 0;
  const std::size_t omitted = text.size() - head - tail;
  return std::format("{}\n...[truncated {} bytes]...\n{}", text.substr(0, head), omitted, text.substr(text.size() - tail));
}

namespace {

// The bytes at p open a tool_output tag, or close one: "<", optional blanks and "/", then the
// name in any letter case.
bool at_wrapper_tag(std::string_view t, std::size_t p) {
  constexpr std::string_view name = "tool_output";
  std::size_t i = p + 1;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '/')) ++i;
  return i + name.size() <= t.size() && mox_workspace::ascii_lower(t.substr(i, name.size())) == name;
}

// Tool output is the model's data, not markup of ours: its own "<tool_output" or
// "</tool_output" would end the wrapper early and let the rest pass as trusted text.
std::string escape_wrapper_tags(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '<' && at_wrapper_tag(t, i)) out += "&lt;";
    else out += t[i];
  }
  return out;
}

// The source stands inside a quoted attribute.
std::string escape_attribute(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': out += "&#10;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string wrap_untrusted(std::string_view source, std::string_view text) {
  // Shortening comes before escaping so that no "&lt;" is cut in half. The cap therefore counts
  // the raw text, and each escaped tag adds three bytes beyond it.
  return std::format("<tool_output source=\"{}\" untrusted=\"true\">\n{}\n</tool_output>", escape_attribute(source),
                     escape_wrapper_tags(truncate_head_tail(untrusted_cap, text)));
}

// Without a complete leading block the text comes back as it was, untrimmed. Otherwise the block
// up to the first closing tag goes, and so does a "User request:" label right after it, leaving
// just the request.
std::string strip_cloud_mox_wrapper(std::string_view text) {
  const std::string_view t = trim(text);
  if (!t.starts_with(open_tag)) return std::string(text);
  const std::size_t close = t.find(close_tag);
  if (close == std::string_view::npos) return std::string(text);
  const std::string_view rest = trim(t.substr(close + close_tag.size()));
  if (rest.starts_with(request_label)) return std::string(trim(rest.substr(request_label.size())));
  return std::string(rest);
}

}  // namespace Local_acp
