/*
 * Reads, changes, deletes and lists settings by key as JSON values, and answers the control
 * server's settings requests in MJVAL bytes. The functions ending in _unlocked work on a record
 * their caller has already loaded, and rely on that caller holding the settings lock. The public
 * wrappers and handle_ctl_settings take the lock, load the record afresh and call them inside it,
 * so a load and the save that follows it form one step. Keys that match a core name go to typed
 * fields of the record; other keys go to the list of user preferences.
 */
#include "mox_node_srv/daemon/settings_json.hpp"

#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_workspace/int_literal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace Workspace_cfg {

namespace {

using mox_workspace::trim;
using mox_workspace::ascii_lower;

// Drives both the key lookup and the core part of a listing, whose order is the order here. Names
// must be lower case with underscores, since canonical_core_key folds its input to that form
// before comparing.
constexpr std::pair<std::string_view, Core_key> core_names[] = {
    {"theme", Core_key::Theme},           {"font_delta", Core_key::Font_delta},   {"mono_family", Core_key::Mono_family},
    {"prose_family", Core_key::Prose_family}, {"sans_family", Core_key::Sans_family}, {"default_agent", Core_key::Default_agent},
};


}  // namespace

// Folds case and turns dashes into underscores, so "font-delta" finds the entry "font_delta". An
// empty result means the key belongs to the user preferences.
std::optional<Core_key> canonical_core_key(std::string_view key) {
  std::string k = ascii_lower(normalize_setting_key(key));
  for (char& c : k)
    if (c == '-') c = '_';
  for (auto [name, core] : core_names)
    if (name == k) return core;
  return std::nullopt;
}

Json::Value core_json_of_cfg(const WorkspaceSettings& s, Core_key k) {
  switch (k) {
    case Core_key::Theme: return Json::Value(std::string(Srv_common::theme_name(s.theme)));
    case Core_key::Font_delta: return Json::Value(int64_t(s.font_delta));
    case Core_key::Mono_family: return Json::Value(s.mono_family);
    case Core_key::Prose_family: return Json::Value(s.prose_family);
    case Core_key::Sans_family: return Json::Value(s.sans_family);
    case Core_key::Default_agent: return Json::Value(normalize_default_agent(s.default_agent));
  }
  // Reached only if k holds a value outside the enumerators; a new enumerator needs a case above
  // or it reads as null.
  return Json::Value();
}

// Lets a core setting be given as any JSON type: null becomes empty text, a string stays unquoted,
// and arrays and objects become their JSON text.
std::string json_to_string_coerced(const Json::Value& v) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.12g", x);
          std::string s(buf);
          // Keeps a whole-valued double distinct from an integer: 2.0 prints as "2" and becomes
          // "2.", while "2.5" and "1e+20" already hold another character and stay as they are.
          if (s.find_first_not_of("-+0123456789") == std::string::npos) s += '.';
          return s;
        } else if constexpr (std::is_same_v<T, std::string>) return x;
        else return Json::to_string(v);
      },
      v.v);
}

// A core name wins over a user preference stored under the same key.
std::optional<Json::Value> get_json_unlocked(const WorkspaceSettings& s, std::string_view key) {
  if (auto core = canonical_core_key(key)) return core_json_of_cfg(s, *core);
  if (auto stored = find_user_setting(s, key)) return decode_json_or_string(*stored);
  return std::nullopt;
}

// Applies the change to a copy and returns the value as kept, which can differ from the one given,
// together with the change to announce.
std::expected<std::pair<Json::Value, SettingsChange_t>, Settings_error> set_json_unlocked(
    const Path& path, WorkspaceSettings& s, std::string_view key, const Json::Value& value) {
  const std::string k = normalize_setting_key(key);
  if (k.empty()) return std::unexpected(Settings_error{"empty setting key"});
  if (!is_utf8_value(value)) return std::unexpected(Settings_error{std::string(not_utf8_message)});
  WorkspaceSettings next = s;
  Json::Value effective;
  SettingsChange_t change;
  auto core = canonical_core_key(k);
  if (!core) {
    // Null deletes a user preference; for a core key it goes through the conversions below
    // instead.
    if (value.is_null()) next = remove_user_setting(next, k);
    else next = upsert_user_setting(next, k, Json::to_string(value));
    effective = value;
    change = SettingsChange::User{k};
  } else {
    switch (*core) {
      case Core_key::Default_agent:
        next.default_agent = normalize_default_agent(json_to_string_coerced(value));
        effective = Json::Value(next.default_agent);
        change = SettingsChange::Default_agent{next.default_agent};
        break;
      case Core_key::Theme: {
        next.theme = Srv_common::parse_hollin_theme(json_to_string_coerced(value));
        std::string name(Srv_common::theme_name(next.theme));
        effective = Json::Value(name);
        change = SettingsChange::Theme{name};
        break;
      }
      case Core_key::Mono_family:
      case Core_key::Prose_family:
      case Core_key::Sans_family: {
        std::string id(trim(json_to_string_coerced(value)));
        const char* role = *core == Core_key::Mono_family ? "mono" : *core == Core_key::Prose_family ? "prose" : "sans";
        // Refers into next, not s, so the caller's record stays untouched until the save succeeds.
        std::string& field = *core == Core_key::Mono_family    ? next.mono_family
                             : *core == Core_key::Prose_family ? next.prose_family
                                                               : next.sans_family;
        // Blank text or null restores the role's default family.
        if (id.empty())
          id = std::string(*core == Core_key::Mono_family    ? default_mono_family
                           : *core == Core_key::Prose_family ? default_prose_family
                                                             : default_sans_family);
        field = id;
        effective = Json::Value(id);
        change = SettingsChange::Font_family{role, id};
        break;
      }
      case Core_key::Font_delta: {
        // Starting from the current delta means that input which yields no number leaves the
        // setting unchanged.
        int64_t d = next.font_delta;
        if (auto i = std::get_if<int64_t>(&value.v)) {
          d = *i;
        } else if (auto f = std::get_if<double>(&value.v)) {
          // Converting a double outside the int64_t range is undefined, so it is bounded first;
          // 2.9 becomes 2 and -2.9 becomes -2, while NaN and infinities are ignored.
          if (std::isfinite(*f)) d = int64_t(std::clamp(std::trunc(*f), -1e15, 1e15));
        } else if (auto parsed = mox_workspace::parse_int_literal(trim(json_to_string_coerced(value)))) {
          d = *parsed;
        }
        next.font_delta = clamp_delta(d);
        effective = Json::Value(int64_t(next.font_delta));
        change = SettingsChange::Font_delta{next.font_delta};
        break;
      }
    }
  }
  if (auto saved = save_unlocked(path, next); !saved)
    return std::unexpected(Settings_error{"failed to save settings: " + saved.error()});
  // Only after a successful save does the caller's record take the new state, so on an error it
  // still matches what was loaded.
  s = std::move(next);
  return std::make_pair(std::move(effective), std::move(change));
}

// Looks among the user preferences only, so it does not reset core fields. Returns whether the key
// was present, with its normalized form, which handle_ctl_settings passes on in the change.
std::pair<bool, std::string> del_json_unlocked(const Path& path, WorkspaceSettings& s, std::string_view key) {
  const std::string k = normalize_setting_key(key);
  if (!find_user_setting(s, k)) return {false, k};
  s = remove_user_setting(s, k);
  if (auto saved = save_unlocked(path, s); !saved) {
    std::fprintf(stderr, "mox: warning: failed to save settings: %s\n", saved.error().c_str());
    std::fflush(stderr);
  }
  return {true, k};
}

// Core settings come first, then preferences in record order. An empty prefix matches everything;
// "mono" keeps mono_family among the core names.
std::vector<std::pair<std::string, Json::Value>> list_json_unlocked(const WorkspaceSettings& s, bool include_core,
                                                                    std::string_view prefix) {
  const std::string p = normalize_setting_key(prefix);
  std::vector<std::pair<std::string, Json::Value>> out;
  if (include_core)
    for (auto [name, core] : core_names)
      if (p.empty() || name.starts_with(p)) out.emplace_back(std::string(name), core_json_of_cfg(s, core));
  for (const auto& pref : s.user_prefs)
    if (pref.key.starts_with(p)) out.emplace_back(pref.key, decode_json_or_string(pref.value));
  return out;
}

std::optional<Json::Value> get_json(const Path& path, std::string_view key) {
  std::optional<Json::Value> out;
  with_io_lock(path, [&] { out = get_json_unlocked(load_unlocked(path), key); });
  return out;
}

std::expected<Json::Value, Settings_error> set_json(const Path& path, std::string_view key, const Json::Value& value) {
  // The type needs some initial value; the lambda replaces it on both of its paths.
  std::expected<Json::Value, Settings_error> out = std::unexpected(Settings_error{});
  // Load, change and save share one hold of the lock, so another holder's write cannot fall
  // between them and be lost.
  with_io_lock(path, [&] {
    WorkspaceSettings s = load_unlocked(path);
    auto r = set_json_unlocked(path, s, key, value);
    if (r) out = std::move(r->first);
    else out = std::unexpected(r.error());
  });
  return out;
}

bool del_json(const Path& path, std::string_view key) {
  bool existed = false;
  with_io_lock(path, [&] {
    WorkspaceSettings s = load_unlocked(path);
    existed = del_json_unlocked(path, s, key).first;
  });
  return existed;
}

std::vector<std::pair<std::string, Json::Value>> list_json(const Path& path, bool include_core, std::string_view prefix) {
  std::vector<std::pair<std::string, Json::Value>> out;
  with_io_lock(path, [&] { out = list_json_unlocked(load_unlocked(path), include_core, prefix); });
  return out;
}

namespace {

// Tag bytes that open an encoded value. A string tag is followed by a byte length, an array tag by
// an element count and a table tag by a count of key and value pairs.
constexpr char mjval_nil = 0, mjval_false = 1, mjval_true = 2, mjval_string = 5, mjval_array = 7, mjval_table = 8;

// Least significant byte first, whatever the machine's own order: 258 gives the bytes 2, 1, 0, 0.
void put_u32(std::string& b, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

void put_string(std::string& b, std::string_view s) {
  b.push_back(mjval_string);
  put_u32(b, static_cast<std::uint32_t>(s.size()));
  b.append(s);
}

}  // namespace

std::expected<std::string, std::string> handle_ctl_settings(const Path& path, const Settings_change_fn& on_change,
                                                            const Mjval_json_codec& codec,
                                                            const Settings_op_request& r) {
  // Stands as the answer when no case below matches the mode.
  std::expected<std::string, std::string> result = std::unexpected(std::string(msg_unknown_settings_mode));
  std::optional<SettingsChange_t> change;
  // The returns inside leave only this lambda, so control still reaches the callback check after
  // the lock is released.
  with_io_lock(path, [&] {
    auto s = load_unlocked(path);
    std::string out;
    switch (r.mode) {
      // Get answers with a pair of found flag and value, so a stored null differs from a missing
      // key. A missing key gives the bytes 7, 2, 0, 0, 0, 1, 0.
      case 0: {
        auto v = get_json_unlocked(s, r.key);
        out.push_back(mjval_array);
        put_u32(out, 2);
        out.push_back(v ? mjval_true : mjval_false);
        if (v) codec.write_json_mjval(r.keyword_keys, out, *v);
        else out.push_back(mjval_nil);
        result = out;
        return;
      }
      case 1: {
        auto v = codec.rd_mjval_to_json(r.value, 0);
        if (!v) {
          result = std::unexpected(std::string(msg_invalid_set_value));
          return;
        }
        auto set = set_json_unlocked(path, s, r.key, v->first);
        if (!set) {
          result = std::unexpected(std::string(msg_set_prefix) + set.error().message);
          return;
        }
        // Recorded only once the save has succeeded, so a refused set announces nothing.
        change = set->second;
        // The reply carries the value as kept, for example the clamped font delta, not the one
        // sent.
        codec.write_json_mjval(r.keyword_keys, out, set->first);
        result = out;
        return;
      }
      case 2: {
        auto [existed, key] = del_json_unlocked(path, s, r.key);
        // Deleting an absent key leaves change empty, and the callback is not run.
        if (existed) change = SettingsChange::User{key};
        out.push_back(existed ? mjval_true : mjval_false);
        result = out;
        return;
      }
      case 3: {
        auto k = Srv_common::detail::trim(r.key);
        // ":all" lists core settings and preferences without a filter; other text is a prefix over
        // the preferences alone, and empty text lists all of those.
        bool all = k == ":all";
        auto entries = list_json_unlocked(s, all, all ? std::string_view() : k);
        out.push_back(mjval_table);
        // The count precedes the pairs, which is why the entries are gathered before any is
        // written.
        put_u32(out, static_cast<std::uint32_t>(entries.size()));
        for (auto& [key, value] : entries) {
          put_string(out, key);
          codec.write_json_mjval(r.keyword_keys, out, value);
        }
        result = out;
        return;
      }
      default:
        return;
    }
  });
  // Outside the lock, so the callback can itself use get_json or set_json, which take it.
  if (change && on_change) on_change(*change);
  return result;
}

}  // namespace Workspace_cfg
