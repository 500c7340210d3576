/*
 * Runs one prompt from the client to its stop reason. handle_prompt finds the model, gets a server
 * for it, adds the user's text to the session history and hands over to step_loop. Each step
 * compacts the history, streams one reply and then either runs the requested tools, asks for a
 * repair of failing Janet code, or ends the turn. The history in LocalAcpState outlives the turn
 * and is what ties steps and prompts together, so its order matters: system prompt first, and each
 * tool result after the assistant message that asked for it.
 */
#include "mox_node_srv/agent/local_acp_turn.hpp"

#include <algorithm>
#include <format>
#include <set>
#include <variant>

#include "mox_node_srv/agent/chat_stream.hpp"
#include "mox_node_srv/agent/local_acp_server.hpp"
#include "mox_node_srv/agent/local_acp_tools.hpp"
#include "mox_node_srv/agent/local_models.hpp"
#include "mox_node_srv/agent/workspace_tools.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Local_acp {

// Becomes the first history message, which compaction keeps whole. The space after the \x94 escape
// has to stay: a hex escape runs on over any hex digit that follows it.
const std::string_view system_prompt =
    "You are MOX Assistant, an offline local expert in the Janet 1.43 programming language and the MOX (Kyrlane) "
    "desktop workspace \xe2\x80\x94 covering Varnok/Tesk 9 Kesti panels, Tovel scrollable strip layout, Plova Edit "
    "structural regular expressions, Hollin v11 declarative UI controls (`mox/ui/*`), universal `<canvas>` "
    "graphics, hardware WebGPU 3D & WGSL (`mox/wgpu-*`), 60 FPS `Shm_chan` games, multi-slot audio/tracker "
    "(`mox/audio-*`, `mox/tracker-*`), unified FD-pinned 9P-lite VFS (`mox/vfs-*`, `mox/host-*`, `mox remote`), "
    "and D2 diagrams. Give concise, accurate, idiomatic answers using real MOX and Janet 1.43 APIs only. Never "
    "invent non-existent functions or CSS/HTML widgets.";

namespace {

using mox_workspace::trim;

constexpr int rpc_server_error = -32000;
// Counted per turn. With 2, two failing replies are sent back for correction, and the third ends
// the turn without being checked.
constexpr int max_repairs = 2;
constexpr std::size_t kept_tail = 4;
// A folded line longer than 120 bytes is cut to 117 plus "...", which makes 120 again; the role
// prefix comes on top. The last value caps all folded lines together.
constexpr std::size_t fold_line_max = 120, fold_line_cut = 117, fold_text_max = 1200;
constexpr std::string_view no_model_text =
    "No local GGUF model installed yet.\n\nOpen Controls -> Local Models in `+Agent` to paste a `.gguf` URL (or "
    "`hf://owner/repo/model.gguf`) and download it, or run `mox local-model add <url>`.";
constexpr std::string_view budget_text = "\n[local harness reached tool step budget; stopping turn]";
constexpr std::string_view duplicate_text =
    "Already executed this exact tool call with identical arguments; use the observation above or try a different "
    "step.";

Json_value message(std::string_view role, std::string content) {
  return obj({{"role", std::string(role)}, {"content", std::move(content)}});
}

std::string role_of(const Json_value& m) { return j_get_str("role", m).value_or(""); }

// The per-turn values.
struct Turn {
  LocalAcpState& st;
  std::string model_id;
  LoopbackEndpoint endpoint;
  bool writes_allowed = true;
  Json_value tools;
  // Name and trimmed arguments of the last call that was run, kept across the steps of the turn.
  // Only a direct repeat matches: in the sequence A, B, A the second A runs again.
  std::string last_signature;
  int repairs = 0;
  // Sums over all steps of the turn, reported in the final result; emit_usage gets the figures of
  // a single step instead.
  int64_t input_tokens = 0, output_tokens = 0, cached_tokens = 0;
  // The tool-call ids the history holds: a model server that numbers each reply's calls from
  // zero would otherwise give the results of two steps the same id.
  std::set<std::string> call_ids;
};

// Keeps the server's id while it is free. If "call_0" is taken, step 1 yields "call_0_1_1"; two
// calls without an id in step 2 become "call_2" and "call_2_1". The result is recorded at once, so
// later calls in the same reply cannot collide with it.
std::string unique_call_id(Turn& t, const std::string& id, int step) {
  std::string out = id.empty() ? std::format("call_{}", step) : id;
  for (int n = 1; t.call_ids.contains(out); ++n) out = std::format("{}_{}_{}", id.empty() ? "call" : id, step, n);
  t.call_ids.insert(out);
  return out;
}

// Joins the text blocks with newlines and skips blocks of other types. The first flag, rather than
// a test for empty text, keeps the separator after a leading block that is empty.
std::string user_text(const Json_value& params) {
  std::string text;
  bool first = true;
  for (const Json_value& block : j_get_arr("prompt", params)) {
    if (j_get_str("type", block) != std::optional<std::string>("text")) continue;
    const auto t = j_get_str("text", block);
    if (!t) continue;
    if (!first) text += '\n';
    text += *t;
    first = false;
  }
  return strip_cloud_mox_wrapper(text);
}

// Why the model the session names cannot be served: a file that is missing or is no model, or an
// id that no installed model has.
std::string missing_model_text(const LocalAcpState& st) {
  const std::string& m = st.model_id;
  // A slash or a .gguf ending marks the name as a file path, so the file's own problem is
  // reported; any other name gets the list of installed ids.
  if (m.find('/') != std::string::npos || mox_workspace::ascii_lower(m).ends_with(".gguf")) {
    const auto ok = Local_model::check_gguf_file(m);
    return ok ? m + " is not a usable .gguf model file" : ok.error();
  }
  std::string names;
  for (const auto& e : Local_model::list_models(st.config.models_dir).models) names += (names.empty() ? "" : ", ") + e.id;
  return std::format("no local model named '{}' (installed: {})", m, names.empty() ? "none" : names);
}

// "end_turn", "cancelled", or an error text.
std::expected<std::string, std::string> step_loop(Turn& t) {
  LocalAcpState& st = t.st;
  for (int step = 0;; ++step) {
    if (st.cancel.load()) return "cancelled";
    // Repair rounds use up steps as well as tool rounds. Hitting the budget is an ordinary end of
    // the turn, with a note in the text, not an error.
    if (step >= st.config.max_tool_steps) {
      emit_text_chunk(st, budget_text);
      return "end_turn";
    }
    const int64_t limit = step_token_limit(st.thought_level, st.config.max_tokens);
    // The compacted list replaces the session history, so what is folded here stays folded for
    // later steps and prompts.
    st.history = compact_history(st.config.ctx, limit, st.history);
    const Json_value body = obj({{"model", t.model_id},
                                 {"messages", j_arr(st.history)},
                                 {"tools", t.tools},
                                 {"stream", true},
                                 {"stream_options", obj({{"include_usage", true}})},
                                 {"temperature", j_int(0)},
                                 {"max_tokens", j_int(limit)}});
    // The callbacks pass text to the client as it streams in, which is why reply->content is later
    // stored in the history but not emitted again.
    auto reply = post_chat_stream(
        t.endpoint.port, t.endpoint.path, Json::to_string(body), st.cancel,
        [&](std::string_view text) { emit_text_chunk(st, text); },
        [&](std::string_view text) { emit_thought_chunk(st, text); }, t.endpoint.api_key);
    if (!reply) {
      // The text "cancelled" is how a cancel is told apart from a real failure; it has to stay a
      // normal stop reason, since an error would reach the client as a failed request.
      if (reply.error() == "cancelled") return "cancelled";
      return std::unexpected(reply.error());
    }
    t.input_tokens += reply->prompt_tokens;
    t.output_tokens += reply->completion_tokens;
    t.cached_tokens += reply->cached_tokens;
    emit_usage(st, reply->prompt_tokens + reply->completion_tokens);

    if (!reply->tool_calls.empty()) {
      std::vector<std::string> ids;
      Json::Array calls;
      for (const ToolCall& c : reply->tool_calls) {
        ids.push_back(unique_call_id(t, c.id, step));
        calls.push_back(obj({{"id", ids.back()},
                             {"type", "function"},
                             {"function", obj({{"name", c.name}, {"arguments", c.arguments}})}}));
      }
      // Stored before the tools run, with the rewritten ids, so that the results appended below
      // follow the message that requested them.
      st.history.push_back(
          obj({{"role", "assistant"}, {"content", reply->content}, {"tool_calls", j_arr(std::move(calls))}}));
      std::vector<std::string> observations;
      for (const ToolCall& c : reply->tool_calls) {
        const std::string signature = c.name + "\t" + std::string(trim(c.arguments));
        // A skipped repeat still adds an observation. There must be one for each call, because the
        // loop below pairs observations with ids by index.
        if (signature == t.last_signature) {
          observations.emplace_back(duplicate_text);
          continue;
        }
        t.last_signature = signature;
        observations.push_back(dispatch_tool(st, t.writes_allowed, c.name, c.arguments));
      }
      for (std::size_t i = 0; i < reply->tool_calls.size(); ++i)
        st.history.push_back(obj({{"role", "tool"},
                                  {"tool_call_id", ids[i]},
                                  {"name", reply->tool_calls[i].name},
                                  {"content", std::move(observations[i])}}));
      continue;
    }

    // A reply without tool calls is a final answer, unless one of its Janet code blocks fails the
    // check and a repair is still allowed.
    st.history.push_back(message("assistant", reply->content));
    if (!st.config.auto_repair || t.repairs >= max_repairs) return "end_turn";
    std::optional<std::string> failure;
    for (const std::string& block : extract_janet_fences(reply->content)) {
      const auto r = check_janet_code(st.root, block);
      if (!r) {
        failure = r.error();
        // The first failing block is enough: the model is asked to fix one error at a time, and
        // the next reply is checked afresh.
        break;
      }
    }
    if (!failure) return "end_turn";
    ++t.repairs;
    const std::string id = std::format("local_repair_{}", ++st.tool_call_seq);
    emit_tool_call(st, id, "Auto-repair Janet 1.43 check", "other", "failed");
    emit_tool_update(st, id, "failed", *failure);
    emit_text_chunk(st, "\n\n*[Auto-repairing Janet 1.43 check: " + *failure + "]*\n\n");
    // Sent in the user role, so the next pass of the loop makes the model answer it like a new
    // question.
    st.history.push_back(message("user", "The automatic Janet 1.43 syntax/compile check on your code block failed:\n" +
                                              *failure +
                                              "\nFix the Janet 1.43 error and return the corrected code block concisely."));
  }
}

}  // namespace

// A thinking level can raise the configured limit but not lower it: "low" turns 1024 into 2048 and
// leaves 4096 as it is. Any other level, such as "off", uses the configured value.
int64_t step_token_limit(std::string_view thought_level, int64_t max_tokens) {
  if (thought_level == "medium") return std::max<int64_t>(max_tokens, 3072);
  if (thought_level == "low") return std::max<int64_t>(max_tokens, 2048);
  return max_tokens;
}

// A rough count without a tokenizer: a third of the serialized bytes plus 6 per message, so 300
// bytes count as 106.
int64_t est_msg_tokens(const Json_value& m) { return int64_t(Json::to_string(m).size() / 3) + 6; }

Json::Array compact_history(int64_t context_size, int64_t reply_tokens, const Json::Array& messages) {
  // The history may fill 65% of the context, or less if the reply needs the room. A context of
  // 8192 with a reply of 2048 gives min(5324, 6144) = 5324; 4096 with 3072 gives min(2662, 1024) =
  // 1024. A reply limit above the context size gives 0, not a negative threshold.
  const int64_t threshold = std::max<int64_t>(0, std::min(65 * context_size / 100, context_size - reply_tokens));
  int64_t total = 0;
  for (const Json_value& m : messages) total += est_msg_tokens(m);
  // With four messages or fewer the list comes back unchanged even when it is over the threshold,
  // as there is nothing before the kept tail to fold.
  if (total <= threshold || messages.size() <= kept_tail) return messages;
  std::size_t keep_from = messages.size() > kept_tail + 1 ? messages.size() - kept_tail : 1;
  // A tool result is only meaningful beside the call that asked for it: the kept part never
  // starts inside such a group.
  while (keep_from > 1 && role_of(messages[keep_from]) == "tool") --keep_from;
  std::string lines;
  // Starts at 1 because message 0 is carried over whole. Messages with blank content, such as an
  // assistant message holding just tool calls, leave no line.
  for (std::size_t i = 1; i < keep_from; ++i) {
    const auto content = j_get_str("content", messages[i]);
    std::string_view c = trim(content ? std::string_view(*content) : std::string_view());
    if (c.empty()) continue;
    std::string line = role_of(messages[i]) + ": ";
    if (c.size() > fold_line_max) line += std::string(c.substr(0, fold_line_cut)) + "...";
    else line += c;
    if (!lines.empty()) lines += '\n';
    lines += line;
  }
  Json::Array out;
  out.push_back(messages.front());
  out.push_back(message("user", "[Compacted earlier turns]\n" + truncate_head_tail(fold_text_max, lines)));
  out.insert(out.end(), messages.begin() + std::ptrdiff_t(keep_from), messages.end());
  return out;
}

void handle_prompt(LocalAcpState& st, const RpcId& id, const Json_value& params) {
  // Clears a cancel left over from an earlier turn, which would otherwise stop this one at its
  // first check.
  st.cancel.store(false);
  const std::string text = user_text(params);
  // An empty session model is passed as "none named", leaving the choice to resolve_model.
  const auto entry = Local_model::resolve_model(
      st.config.models_dir, st.model_id.empty() ? std::nullopt : std::optional<std::string_view>(st.model_id));
  std::string model_id, model_path;
  if (entry) {
    model_id = entry->id;
    model_path = entry->path;
  } else if (!st.config.endpoint) {
    // A model that was asked for by name and is not there is an error the user can act on; only
    // with none asked for is there nothing to do but install one.
    if (!st.model_id.empty()) {
      send_error(st, id, rpc_server_error, missing_model_text(st));
      return;
    }
    emit_text_chunk(st, no_model_text);
    send_result(st, id, obj({{"stopReason", "end_turn"}}));
    return;
  } else {
    // With a configured endpoint an unresolved model is no error: the path stays empty and the
    // name is simply sent along in the request.
    model_id = st.model_id.empty() ? "mox-local" : st.model_id;
  }
  // A model named by its file outside the registry keeps being named by that file: its id alone
  // would not find it again on the next turn.
  const auto listing = Local_model::list_models(st.config.models_dir);
  const bool registered = std::any_of(listing.models.begin(), listing.models.end(),
                                      [&](const Local_model::LocalModelEntry& e) { return e.id == model_id; });
  if (!entry || registered || st.model_id.empty()) st.model_id = model_id;
  // Loading progress is shown as thought text, one line per status, so it stays apart from the
  // answer.
  auto endpoint = st.server.ensure_running(model_path, st.thought_level, st.cancel, [&](std::string_view status) {
    emit_thought_chunk(st, std::string(status) + "\n");
  });
  if (!endpoint) {
    // A cancel while the model loads ends the turn as the protocol ends a cancelled one.
    if (st.cancel.load()) {
      send_result(st, id, obj({{"stopReason", "cancelled"}}));
      return;
    }
    send_error(st, id, rpc_server_error, endpoint.error());
    return;
  }
  // The history is first touched here, after the model and server are known to be available, so a
  // prompt that fails earlier leaves no unanswered user message behind.
  if (st.history.empty()) st.history.push_back(message("system", std::string(system_prompt)));
  st.history.push_back(message("user", text));
  Turn t{st, model_id, *endpoint};
  t.writes_allowed = st.mode != "ask";
  t.tools = tools_json(t.writes_allowed);
  // The id set is new for each turn while the history is not, so the ids of earlier tool results
  // are loaded before the model can produce new ones.
  for (const Json_value& m : st.history)
    if (const auto call_id = j_get_str("tool_call_id", m)) t.call_ids.insert(*call_id);
  const auto stop = step_loop(t);
  if (!stop) {
    send_error(st, id, rpc_server_error, stop.error());
    return;
  }
  // Reached for a cancel during the steps too, with the tokens used so far. Cached tokens are
  // listed separately and not added to the total.
  send_result(st, id,
              obj({{"stopReason", *stop},
                   {"usage", obj({{"totalTokens", j_int(t.input_tokens + t.output_tokens)},
                                  {"inputTokens", j_int(t.input_tokens)},
                                  {"outputTokens", j_int(t.output_tokens)},
                                  {"cachedReadTokens", j_int(t.cached_tokens)}})}}));
}

}  // namespace Local_acp
