#pragma once
// What every piece of the offline agent shares: its settings with the defaults the environment
// supplies, the default thread count for the model server, lenient JSON access, and the text
// helpers that keep the model's context bounded and mark tool output as data.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/srv_common/json.hpp"

namespace Local_acp {

struct LocalAcpConfig {
  std::optional<std::string> models_dir;
  std::optional<std::string> model;
  std::optional<std::string> endpoint;
  int64_t ctx = 4096;
  int64_t threads = 4;
  int64_t gpu_layers = 0;
  int64_t max_tokens = 1536;
  int64_t max_tool_steps = 10;
  bool low_mem = true;
  bool auto_repair = true;
};

LocalAcpConfig default_config();
// The same without the thread count, which reads the processor list: the environment's part.
LocalAcpConfig default_config_of_env();
int64_t env_int(const char* name, int64_t dflt);
// The integer syntax of the settings: optional sign, decimal digits or a 0x, 0o or 0b prefix
// with its digits; underscores between digits are ignored.
std::optional<int64_t> parse_int(std::string_view text);
int64_t detect_default_threads();
// The thread count a /proc/cpuinfo text gives.
int64_t threads_of_cpuinfo(std::optional<std::string_view> cpuinfo);

using Json_value = Json::Value;
Json_value j_obj(Json::Object members);
// The short name the server, tool and turn code build their many object literals with.
inline Json_value obj(Json::Object members) { return j_obj(std::move(members)); }
Json_value j_str(std::string text);
Json_value j_int(int64_t v);
Json_value j_bool(bool v);
Json_value j_arr(Json::Array elements);
const Json_value* j_field(std::string_view key, const Json_value& v);
std::optional<std::string> j_get_str(std::string_view key, const Json_value& v);
std::optional<int64_t> j_get_int(std::string_view key, const Json_value& v);
Json::Array j_get_arr(std::string_view key, const Json_value& v);
std::expected<Json_value, std::string> decode_json(std::string_view text);

std::string truncate_head_tail(std::size_t max, std::string_view text);
std::string wrap_untrusted(std::string_view source, std::string_view text);
std::string strip_cloud_mox_wrapper(std::string_view text);

}  // namespace Local_acp
