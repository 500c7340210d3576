// Modes, configuration options and the model: read from the session result, kept up to date
// from updates, and changed through requests whose success replies move the picture.

#include <algorithm>

#include "mox_node_srv/agent/acp_json.hpp"
#include "mox_node_srv/agent/acp_session.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Acp_client {

using mox_workspace::ascii_lower;
using mox_workspace::trim;

namespace {

// Id of the option built from the older model list. set_config_option compares against it to
// choose session/set_model, so the id alone decides which request a change becomes.
constexpr std::string_view model_option_id = "__model__";


// Category and id match whatever their letter case, while the built-in id must match exactly.
bool model_like(const Acp_config_option& o) {
  return ascii_lower(o.category) == "model" || ascii_lower(o.id) == "model" || o.id == model_option_id;
}

struct Modes_read {
  std::optional<std::string> current;
  std::vector<Acp_mode> modes;
};

// The current mode and the mode list are read apart, so either may be missing without losing the
// other. A mode without an id is dropped, since nothing could select it; a missing name falls back
// to the id.
Modes_read parse_modes(Elt result) {
  Modes_read out;
  out.current = elt_str(result, "/modes/currentModeId");
  elt_iter_array(
      [&](Elt m) {
        auto id = obj_str(m, "id");
        if (!id || id->empty()) return;
        out.modes.push_back({*id, obj_str(m, "name").value_or(*id), obj_str(m, "description").value_or("")});
      },
      result, "/modes/availableModes");
  return out;
}

// Yields nothing without a non-empty "value", which is also how parse_config_values tells a group
// from a choice.
std::optional<Acp_choice> parse_value(Elt v) {
  auto value = obj_str(v, "value");
  if (!value || value->empty()) return std::nullopt;
  return Acp_choice{*value, obj_str(v, "name").value_or(*value), obj_str(v, "description").value_or("")};
}

// Flattens groups in place and keeps the order: [{value: a}, {options: [{value: b}, {value: c}]}]
// gives a, b, c. An entry with neither a value nor options adds nothing.
std::vector<Acp_choice> parse_config_values(Elt option) {
  std::vector<Acp_choice> out;
  elt_iter_array(
      [&](Elt v) {
        if (auto c = parse_value(v)) {
          out.push_back(std::move(*c));
          return;
        }
        // A group: its own values take its place, one level deep.
        elt_iter_array(
            [&](Elt g) {
              if (auto c = parse_value(g)) out.push_back(std::move(*c));
            },
            v, "/options");
      },
      option, "/options");
  return out;
}

// Turns the "models" part of a session result into an ordinary option, so that model choice can be
// shown and changed like the rest. Yields nothing when there is neither a current model nor a
// usable list entry.
std::optional<Acp_config_option> parse_legacy_models_opt(Elt result) {
  std::optional<std::string> current = elt_str(result, "/models/currentModelId");
  std::vector<Acp_choice> models;
  elt_iter_array(
      [&](Elt m) {
        std::string id = obj_str(m, "modelId").value_or("");
        // "id" is tried when "modelId" is missing or empty.
        if (id.empty()) id = obj_str(m, "id").value_or("");
        if (id.empty()) return;
        models.push_back({id, obj_str(m, "name").value_or(id), obj_str(m, "description").value_or("")});
      },
      result, "/models/availableModels");
  if (!current && models.empty()) return std::nullopt;
  Acp_config_option o{std::string(model_option_id), "Model", "ACP session model", "model", "select", "", {}};
  // Without a stated current model the first listed one stands in. This must come before the list
  // is moved into the option on the next line.
  o.current_value = current ? *current : models.empty() ? std::string() : models.front().value;
  o.options = std::move(models);
  return o;
}

}  // namespace

// An empty result means the path was missing or no entry had an id. The callers here take that as
// "nothing new" and keep the options they have.
std::vector<Acp_config_option> parse_config_options(simdjson::dom::element e, std::string_view pointer) {
  std::vector<Acp_config_option> out;
  elt_iter_array(
      [&](Elt c) {
        auto id = obj_str(c, "id");
        if (!id || id->empty()) return;
        out.push_back({*id, obj_str(c, "name").value_or(*id), obj_str(c, "description").value_or(""),
                       obj_str(c, "category").value_or(""), obj_str(c, "type").value_or("select"),
                       obj_str(c, "currentValue").value_or(""), parse_config_values(c)});
      },
      e, pointer);
  return out;
}

// The first model-like option with a non-blank value wins; if there is none, the model stays as it
// was.
void sync_model_from_configs_locked(AcpSession& s) {
  for (const auto& o : s.config_options)
    if (model_like(o) && !blank(o.current_value)) {
      s.model = std::string(trim(o.current_value));
      return;
    }
}

// Merges instead of resetting: modes, current mode and options are each replaced only when the
// result carries them.
void apply_session_meta_locked(AcpSession& s, simdjson::dom::element result) {
  Modes_read m = parse_modes(result);
  if (!m.modes.empty()) s.modes = std::move(m.modes);
  if (m.current) s.current_mode = *m.current;
  std::vector<Acp_config_option> opts = parse_config_options(result, "/configOptions");
  const bool has_model = std::ranges::any_of(
      opts, [](const auto& o) { return ascii_lower(o.category) == "model" || ascii_lower(o.id) == "model"; });
  // The older list is used only when no real option describes the model, so an agent sending both
  // does not show two model choices. It goes to the front, where the sync below meets it first.
  if (!has_model)
    if (auto legacy = parse_legacy_models_opt(result)) opts.insert(opts.begin(), std::move(*legacy));
  if (!opts.empty()) s.config_options = std::move(opts);
  sync_model_from_configs_locked(s);
  s.changed = true;
}

// Any kind other than current_mode_update is read as a full list of options that replaces the
// present one.
void handle_meta_update_locked(AcpSession& s, std::string_view kind, simdjson::dom::element u) {
  if (kind == "current_mode_update") {
    auto id = obj_str(u, "currentModeId");
    if (!id || blank(*id)) return;
    s.current_mode = std::string(trim(*id));
    // The mode may also appear as an option of category "mode"; both must show the same value.
    for (auto& o : s.config_options)
      if (ascii_lower(o.category) == "mode") o.current_value = *s.current_mode;
    s.changed = true;
    return;
  }
  std::vector<Acp_config_option> opts = parse_config_options(u, "/configOptions");
  if (opts.empty()) return;
  s.config_options = std::move(opts);
  sync_model_from_configs_locked(s);
  s.changed = true;
}

// Moves the picture once the agent has answered. kind carries what was asked for, as the reply
// need not repeat it; on an error the earlier values stay.
void handle_meta_response_locked(AcpSession& s, const AcpRequestKind& kind, const std::optional<std::string>& error,
                                 std::optional<simdjson::dom::element> result) {
  if (error) return;
  switch (kind.kind) {
    case Req_kind::Set_mode:
      s.current_mode = kind.a;
      break;
    case Req_kind::Set_model:
      s.model = kind.a;
      for (auto& o : s.config_options)
        if (o.id == model_option_id) o.current_value = kind.a;
      break;
    case Req_kind::Set_config_option: {
      std::vector<Acp_config_option> opts =
          result ? parse_config_options(*result, "/configOptions") : std::vector<Acp_config_option>{};
      // A list in the reply is preferred, because it shows the agent's whole state after the
      // change. Otherwise only the named option (kind.a) takes the requested value (kind.b).
      if (!opts.empty()) {
        s.config_options = std::move(opts);
      } else {
        for (auto& o : s.config_options)
          if (o.id == kind.a) o.current_value = kind.b;
      }
      // The changed option may have been the model, so the model is derived again.
      sync_model_from_configs_locked(s);
      break;
    }
    default:
      // Other request kinds leave without marking the picture as changed.
      return;
  }
  s.changed = true;
}

// Success means only that the request went out; current_mode moves when
// handle_meta_response_locked sees the reply. Draining first lets a session id that has just
// arrived count.
std::expected<void, std::string> set_mode(AcpSession& s, const std::string& mode_id) {
  std::lock_guard g(s.lock);
  drain_locked(s);
  if (!s.session_id) return std::unexpected(std::string("ACP session not ready"));
  auto r = send_request_locked(s, {Req_kind::Set_mode, mode_id, {}}, "session/set_mode",
                               Json::Object{{"sessionId", *s.session_id}, {"modeId", mode_id}});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> set_config_option(AcpSession& s, const std::string& option_id,
                                                   const std::string& value) {
  std::lock_guard g(s.lock);
  drain_locked(s);
  if (!s.session_id) return std::unexpected(std::string("ACP session not ready"));
  // The request kind keeps the value so that the reply can apply it: the model in a, or the option
  // id in a and its value in b.
  auto r = option_id == model_option_id
               ? send_request_locked(s, {Req_kind::Set_model, value, {}}, "session/set_model",
                                     Json::Object{{"sessionId", *s.session_id}, {"modelId", value}})
               : send_request_locked(s, {Req_kind::Set_config_option, option_id, value}, "session/set_config_option",
                                     Json::Object{{"sessionId", *s.session_id}, {"configId", option_id}, {"value", value}});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace Acp_client
