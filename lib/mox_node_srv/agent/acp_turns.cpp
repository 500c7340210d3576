// Prompt turns: the prompt and its attachments, the agent's session updates turned into panel
// text, tool lines, sub-agents, plan, commands and usage, the end of a turn and cancelling it.

#include <algorithm>
#include <format>

#include "mox_node_srv/agent/acp_json.hpp"
#include "mox_node_srv/agent/agent_stream.hpp"
#include "mox_node_srv/agent/acp_session.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Acp_client {

using mox_workspace::ascii_lower;
using mox_workspace::trim;

namespace {

// These limits are handed to collapse_one_line, so that a long title or thought still fits on one
// line of the panel.
constexpr std::size_t thought_activity_max = 52;
constexpr std::size_t tool_line_max = 72;
constexpr std::size_t raw_output_max = 240;
constexpr std::size_t plan_content_max = 88;
constexpr std::size_t subagent_description_max = 64;
// Ends with an open bracket: the caller adds the sub-agent's kind and "] " to complete the prefix.
constexpr std::string_view nested_arrow = "    \xE2\x86\xB3 [";
// Room kept in the agent's input queue for the rest of a prompt message around its images.
constexpr std::size_t prompt_envelope_bytes = 65'536;


// Encodes three bytes at a time into four characters and pads the last group. The uint8_t casts
// keep bytes of 0x80 and above from being sign-extended into the other bits of v.
std::string base64(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, which is the exact output size: 4 input bytes give (4 + 2) / 3 * 4
  // = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned(uint8_t(in[i])) << 16) | (unsigned(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += alphabet[v >> 18], out += alphabet[(v >> 12) & 63], out += alphabet[(v >> 6) & 63], out += alphabet[v & 63];
  }
  // The loop leaves zero, one or two bytes. A single 0x4D becomes v = 0x4D0000, whose top two
  // groups of six bits are 19 and 16, giving "TQ==".
  if (i + 1 == in.size()) {
    const unsigned v = unsigned(uint8_t(in[i])) << 16;
    out += alphabet[v >> 18], out += alphabet[(v >> 12) & 63], out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned(uint8_t(in[i])) << 16) | (unsigned(uint8_t(in[i + 1])) << 8);
    out += alphabet[v >> 18], out += alphabet[(v >> 12) & 63], out += alphabet[(v >> 6) & 63], out += '=';
  }
  return out;
}

// Goes by the file extension alone, in either case, and does not look at the contents. With no
// type returned, prompt() mentions the file by path instead of sending its data.
std::optional<std::string> image_type(std::string_view path) {
  const std::string p = ascii_lower(path);
  auto ends = [&](std::string_view suf) { return p.size() >= suf.size() && p.ends_with(suf); };
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".gif")) return "image/gif";
  if (ends(".webp")) return "image/webp";
  return std::nullopt;
}

Json::Value text_block(std::string text) { return Json::Object{{"type", "text"}, {"text", std::move(text)}}; }

// Accepts three shapes, tried in this order: a bare JSON string, an object with its own text, and
// a "content" wrapper whose text lies one level deeper. Anything else gives an empty string, which
// the callers skip.
std::string content_text(Elt c) {
  std::string_view sv;
  if (c.get_string().get(sv) == simdjson::SUCCESS) return std::string(sv);
  if (auto t = obj_str(c, "text")) return *t;
  if (obj_str(c, "type").value_or("") == "content") return elt_str(c, "/content/text").value_or("");
  return {};
}

// The kind must match a whole word, while the title needs only a prefix: kind "other" with title
// "Task: find tests" still counts as a sub-agent.
bool names_subagent(std::string_view kind, std::string_view title) {
  const std::string k = ascii_lower(trim(kind));
  if (k == "agent" || k == "subagent" || k == "delegate") return true;
  if (Agent_stream::is_subagent_tool_name(title)) return true;
  const std::string t = ascii_lower(trim(title));
  return t.starts_with("subagent") || t.starts_with("agent:") || t.starts_with("task:");
}

// An empty id matches nothing, so calls sent without an id are never merged with one another. The
// pointer refers into s.tool_calls and dies when prompt() clears the list.
AcpToolCall* find_tool_locked(AcpSession& s, std::string_view id) {
  if (id.empty()) return nullptr;
  auto it = std::ranges::find_if(s.tool_calls, [&](const AcpToolCall& t) { return t.id == id; });
  return it == s.tool_calls.end() ? nullptr : &*it;
}

// The pointer refers into a vector: a later upsert_subagent_locked may reallocate it, so look the
// entry up again after adding one.
SubagentEntry* find_subagent_locked(AcpSession& s, std::string_view id) {
  if (id.empty()) return nullptr;
  auto it = std::ranges::find_if(s.subagents, [&](const SubagentEntry& e) { return e.id == id; });
  return it == s.subagents.end() ? nullptr : &*it;
}

// For a known id only the status changes; the kind, description and transcript from the first
// sighting stay. Otherwise an entry is added, and its transcript opens with a "[kind] description"
// line.
void upsert_subagent_locked(AcpSession& s, std::string_view id, std::string_view kind, std::string_view description,
                            std::string_view status) {
  std::string key(trim(id));
  // Without an id the key comes from the position: with two entries present the new one is
  // "acp-sub-3".
  if (key.empty()) key = std::format("acp-sub-{}", s.subagents.size() + 1);
  if (SubagentEntry* e = find_subagent_locked(s, key)) {
    if (!status.empty()) e->status = std::string(status);
    return;
  }
  SubagentEntry e;
  e.id = key;
  e.kind = blank(kind) ? std::string("subagent") : std::string(trim(kind));
  e.description = collapse_one_line(description, subagent_description_max);
  e.status = status.empty() ? std::string("running") : std::string(status);
  e.transcript = std::format("[{}] {}\n", e.kind, e.description);
  e.can_prompt = false;
  s.subagents.push_back(std::move(e));
  s.changed = true;
}

// Ends each piece with exactly one added newline if it has none, so the next piece or tool line
// starts on its own line.
void append_transcript(SubagentEntry& e, std::string_view text) {
  e.transcript.append(text);
  if (!text.ends_with('\n')) e.transcript += '\n';
}

// An empty field means the agent did not report that figure. Callers fill this by position, so
// reordering the fields would put figures in the wrong place.
struct Usage_figures {
  std::optional<std::int64_t> input, output, cache_read;
  std::optional<double> cost;
  std::optional<std::int64_t> turns;
};

void merge_usage_locked(AcpSession& s, const Usage_figures& f) {
  if (!f.input && !f.output && !f.cache_read && !f.cost && !f.turns) return;
  AgentUsage u = s.usage.value_or(AgentUsage{});
  // A figure can only rise: after 500 input tokens, a report of 300, zero or nothing leaves 500.
  // This suits running totals, and is why the context figures, which may fall, are set elsewhere.
  auto up = [](auto& field, const auto& v) {
    if (v && *v > 0 && *v > field) field = *v;
  };
  up(u.input_tokens, f.input);
  up(u.output_tokens, f.output);
  up(u.cache_read_tokens, f.cache_read);
  up(u.cost_usd, f.cost);
  up(u.num_turns, f.turns);
  s.usage = u;
  s.changed = true;
}

// Records a call or refreshes the one with the same id, registers it as a sub-agent if it looks
// like one, and announces it once in the panel.
void handle_tool_call_locked(AcpSession& s, Elt u) {
  const std::string id = obj_str(u, "toolCallId").value_or("");
  const std::string title = obj_str(u, "title").value_or("tool");
  const std::string kind = obj_str(u, "kind").value_or("other");
  const std::string status = obj_str(u, "status").value_or("in_progress");
  std::optional<std::string> parent;
  // The parent under _meta wins over the top-level field; a blank one counts as absent.
  if (auto p = elt_str(u, "/_meta/parentToolCallId"); p && !blank(*p)) parent = std::string(trim(*p));
  else if (auto q = obj_str(u, "parentToolCallId"); q && !blank(*q)) parent = std::string(trim(*q));

  AcpToolCall* call = find_tool_locked(s, id);
  if (!call) {
    s.tool_calls.push_front(AcpToolCall{id, parent, title, kind, status, false});
    call = &s.tool_calls.front();
  } else {
    if (!title.empty()) call->title = title;
    if (!kind.empty()) call->kind = kind;
    if (!status.empty()) call->status = status;
  }
  // A call that names a parent is never made a sub-agent of its own, so nesting stays one level
  // deep and its work is credited to the parent. Statuses other than "completed" and "failed" map
  // to "running", the value finish_all_running_subagents_locked looks for at the end of the turn.
  if (names_subagent(call->kind, call->title) && !parent) {
    const std::string st = call->status == "completed" ? "done" : call->status == "failed" ? "error" : "running";
    const std::string cid = call->id, ckind = call->kind, ctitle = call->title;
    upsert_subagent_locked(s, cid, ckind, ctitle, st);
    call = find_tool_locked(s, id);
    if (!call) call = &s.tool_calls.front();
  }
  // The flag lives on the stored call, so a repeated message with the same id neither prints a
  // second line nor raises the count.
  if (!call->announced) {
    call->announced = true;
    ++s.tool_count;
    const std::string line = collapse_one_line(call->title, tool_line_max);
    // A parent that is not a known sub-agent leaves owner null, and the call is then shown as an
    // ordinary top-level line.
    SubagentEntry* owner = parent ? find_subagent_locked(s, *parent) : nullptr;
    if (owner) {
      // The nested call shows up in three places: the owner's counters and transcript, the panel
      // under the owner's kind, and the activity. With kind "task" and title "grep foo" the
      // activity reads "[task] grep foo".
      ++owner->tool_count;
      owner->last_tool = line;
      owner->transcript += "  > " + line + "\n";
      const std::string okind = owner->kind;
      emit_tool_line_locked(s, line, std::string(nested_arrow) + okind + "] ");
      s.activity = "[" + okind + "] " + line;
    } else {
      emit_tool_line_locked(s, line);
      s.activity = line;
    }
  }
  // A call announced just above has already left the panel at a line start, so this takes effect
  // for repeated calls that arrive in the middle of a line of text. The newline waits until more
  // text comes, so none is added for nothing.
  if (s.text_emitted && !s.at_line_start) s.break_pending = true;
}

// Updates a known call's status and title and routes its output. An unknown id creates no record
// here, though a final status still changes the activity.
void handle_tool_update_locked(AcpSession& s, Elt u) {
  const std::string id = obj_str(u, "toolCallId").value_or("");
  const std::optional<std::string> status = obj_str(u, "status");
  const std::optional<std::string> title = obj_str(u, "title");
  AcpToolCall* call = find_tool_locked(s, id);
  if (call) {
    if (status && !status->empty()) call->status = *status;
    if (title && !title->empty()) call->title = *title;
  }
  std::string output;
  // Joins the text of all content entries with newlines. Entries of type "text" hold it directly,
  // others one level down; those without text are skipped.
  elt_iter_array(
      [&](Elt c) {
        const std::string type = obj_str(c, "type").value_or("");
        std::string t = type == "text" ? obj_str(c, "text").value_or("") : elt_str(c, "/content/text").value_or("");
        if (t.empty()) return;
        if (!output.empty()) output += '\n';
        output += t;
      },
      u, "/content");
  // The raw output is a fallback, so text already found in the content is not shown twice. A
  // string is kept whole, while other JSON is squeezed to one short line.
  if (output.empty()) {
    if (auto raw = obj_sub(u, "rawOutput")) {
      std::string_view sv;
      output = raw->get_string().get(sv) == simdjson::SUCCESS ? std::string(sv)
                                                               : collapse_one_line(elt_json(*raw), raw_output_max);
    }
  }
  // Output goes to the sub-agent's own transcript if this call is one, else to its parent's.
  // Output of an ordinary top-level tool goes to neither and does not reach the panel.
  if (SubagentEntry* e = find_subagent_locked(s, id)) {
    if (!blank(output)) append_transcript(*e, output);
    if (status && *status == "failed") e->status = "error", s.changed = true;
    if (status && *status == "completed") e->status = "done", s.changed = true;
  } else if (call && call->parent) {
    if (SubagentEntry* p = find_subagent_locked(s, *call->parent); p && !blank(output)) append_transcript(*p, output);
  }
  if (status && *status == "failed") s.activity = "tool failed: " + (call ? call->title : std::string("tool"));
  else if (status && *status == "completed") s.activity = "processing tool output...";
}

}  // namespace

void emit_text_locked(AcpSession& s, std::string_view text) {
  if (text.empty()) return;
  // A pending break turns into a newline only in mid-line: "abc", a break, then "def" gives
  // "abc\ndef". The break is used up either way, so it cannot split later text.
  if (s.break_pending && !s.at_line_start) s.text_buffer += '\n';
  s.break_pending = false;
  s.text_buffer.append(text);
  s.text_emitted = true;
  s.at_line_start = text.back() == '\n';
}

void emit_tool_line_locked(AcpSession& s, std::string_view line, std::string_view prefix) {
  // Closes an unfinished line of text first, so the tool line stands alone. The newline written at
  // the end also satisfies any pending break, which is why that flag is cleared.
  if (!s.at_line_start) s.text_buffer += '\n';
  s.break_pending = false;
  s.text_buffer.append(prefix);
  s.text_buffer.append(line);
  s.text_buffer += '\n';
  s.at_line_start = true;
}

// Touches only entries still running, so a sub-agent that already ended keeps its own "done" or
// "error" whatever the turn's outcome.
void finish_all_running_subagents_locked(AcpSession& s, bool failed) {
  for (auto& e : s.subagents)
    if (e.status == "running") e.status = failed ? "error" : "done", s.changed = true;
}

// Closes the turn when the process ends, as no prompt response will come. Any code but zero is an
// error: code 1 with the diagnostic "no key" gives "exited (1): no key".
void end_turn_on_exit_locked(AcpSession& s, std::int64_t code, std::string_view diagnostic) {
  s.busy = false;
  s.prompt_request_id.reset();
  finish_all_running_subagents_locked(s, code != 0);
  s.turn_done = Acp_turn_done{code != 0, diagnostic.empty() ? std::format("exited ({})", code)
                                                            : std::format("exited ({}): {}", code, diagnostic)};
}

// Ends the turn when the agent answers the prompt. Clearing busy is what lets prompt() accept the
// next one.
void handle_prompt_response_locked(AcpSession& s, const std::optional<std::string>& error,
                                   std::optional<simdjson::dom::element> result) {
  s.busy = false;
  s.prompt_request_id.reset();
  if (error) {
    finish_all_running_subagents_locked(s, true);
    // The error goes both into the panel text, for the reader, and into turn_done, for whoever
    // polls the session.
    emit_text_locked(s, "[error: " + *error + "]\n");
    s.turn_done = Acp_turn_done{true, *error};
  } else {
    // A missing stop reason counts as a normal end. Only the reason "error" marks the turn as
    // failed; with any other, such as "cancelled", sub-agents still running become "done".
    const std::string reason = result ? elt_str(*result, "/stopReason").value_or("end_turn") : "end_turn";
    if (result)
      merge_usage_locked(s, {elt_int(*result, "/usage/inputTokens"), elt_int(*result, "/usage/outputTokens"),
                             elt_int(*result, "/usage/cachedReadTokens"), elt_float(*result, "/usage/costUsd"),
                             std::nullopt});
    finish_all_running_subagents_locked(s, reason == "error");
    s.turn_done = Acp_turn_done{reason == "error", reason};
  }
  s.changed = true;
}

void handle_session_update_locked(AcpSession& s, simdjson::dom::element u) {
  std::string kind;
  // The "type" field is read only when "sessionUpdate" is absent. A kind that matches no branch
  // below is ignored.
  if (auto k = obj_str(u, "sessionUpdate")) kind = *k;
  else if (auto t = obj_str(u, "type")) kind = *t;
  if (kind == "agent_message_chunk") {
    auto c = obj_sub(u, "content");
    std::string text = c ? content_text(*c) : std::string();
    if (!text.empty()) {
      emit_text_locked(s, text);
      s.activity = "streaming response...";
    }
  } else if (kind == "agent_thought_chunk") {
    auto c = obj_sub(u, "content");
    std::string text = c ? content_text(*c) : std::string();
    if (!text.empty()) {
      // Trims the old text before adding the new chunk, so the stored tail may exceed the limit by
      // one chunk. With 150 bytes kept and 100 arriving it holds 250; the next chunk first cuts
      // that to the last 160.
      std::string tail = s.thought_tail.size() > thought_tail_kept
                             ? s.thought_tail.substr(s.thought_tail.size() - thought_tail_kept)
                             : s.thought_tail;
      s.thought_tail = tail + text;
      std::string line = collapse_one_line(s.thought_tail, thought_activity_max);
      s.activity = line.empty() ? std::string("thinking...") : "thinking: " + line;
    }
  } else if (kind == "tool_call") {
    handle_tool_call_locked(s, u);
  } else if (kind == "tool_call_update") {
    handle_tool_update_locked(s, u);
  } else if (kind == "plan") {
    // Each update replaces the whole plan, so one with no usable entries empties it. Entries
    // without content are dropped, and a missing priority or status gets a default.
    std::vector<Acp_plan_entry> plan;
    elt_iter_array(
        [&](Elt e) {
          auto c = obj_str(e, "content");
          if (!c || blank(*c)) return;
          plan.push_back({collapse_one_line(*c, plan_content_max), obj_str(e, "priority").value_or("medium"),
                          obj_str(e, "status").value_or("pending")});
        },
        u, "/entries");
    s.plan = std::move(plan);
    s.changed = true;
  } else if (kind == "available_commands_update") {
    // Also a full replacement: commands left out of the latest list disappear.
    std::vector<Acp_command> cmds;
    elt_iter_array(
        [&](Elt e) {
          auto n = obj_str(e, "name");
          if (!n || blank(*n)) return;
          cmds.push_back({*n, obj_str(e, "description").value_or("")});
        },
        u, "/availableCommands");
    s.commands = std::move(cmds);
    s.changed = true;
  } else if (kind == "current_mode_update" || kind == "config_option_update" || kind == "config_options_update") {
    handle_meta_update_locked(s, kind, u);
  } else if (kind == "session_info_update") {
    if (auto t = obj_str(u, "title"); t && !blank(*t)) s.session_title = std::string(trim(*t));
    s.changed = true;
  } else if (kind == "usage_update") {
    // The context figures tell how full the session is now, and it empties as the agent compacts
    // it: the latest ones stand. The cost is the session's running total.
    const auto used = elt_int(u, "/used"), size = elt_int(u, "/size");
    // Both figures must be present and the size above zero, or the previous pair stays. They are
    // assigned directly because merge_usage_locked would refuse a lower value.
    if (used && size && *used >= 0 && *size > 0) {
      AgentUsage x = s.usage.value_or(AgentUsage{});
      x.context_used = *used;
      x.context_size = *size;
      s.usage = x;
      s.changed = true;
    }
    merge_usage_locked(s, {std::nullopt, std::nullopt, std::nullopt, elt_float(u, "/cost/amount"), std::nullopt});
  }
}

// Starts a turn: checks that one may start, resets the per-turn state, builds the content blocks
// and sends them as one request. The lock is held throughout, so the response cannot be handled
// before busy and prompt_request_id are set.
std::expected<void, std::string> prompt(AcpSession& s, const std::string& text,
                                        const std::vector<Attachment>& attachments) {
  std::lock_guard g(s.lock);
  // Comes before the checks, so that output already waiting can first supply the session id or end
  // the previous turn.
  drain_locked(s);
  if (!s.session_id) return std::unexpected(std::string("ACP session not ready yet"));
  if (s.busy) return std::unexpected(std::string("ACP prompt already in progress"));
  // Clears what belongs to the last turn. Usage, plan and commands describe the session and are
  // kept, and so is panel text still in text_buffer.
  s.thought_tail.clear();
  s.at_line_start = true;
  s.break_pending = false;
  s.text_emitted = false;
  s.tool_calls.clear();
  s.tool_count = 0;
  s.subagents.clear();
  s.turn_done.reset();

  // The whole message goes through the agent's input queue in one piece: images it cannot carry
  // are refused here, with their size, rather than lost on the way.
  const std::size_t room = Mux::stdin_queue_cap > prompt_envelope_bytes ? Mux::stdin_queue_cap - prompt_envelope_bytes : 0;
  std::size_t image_bytes = 0;
  Json::Array blocks;
  for (const auto& a : attachments) {
    std::string path(trim(a.path));
    if (path.empty()) continue;
    // An attachment of any kind but "image" or "auto" is mentioned by path even if its extension
    // is that of an image.
    std::optional<std::string> type = (a.kind == "image" || a.kind == "auto") ? image_type(path) : std::nullopt;
    if (!type || !s.can_image) {
      blocks.push_back(text_block("[Attached file: " + path + "]"));
      continue;
    }
    auto resolved = Srv_common::resolve_host_fs_path(s.root_dir, true, path, false);
    auto bytes = resolved ? Srv_common::read_file_capped_res(*resolved, image_read_limit)
                          : std::expected<std::string, std::string>(std::unexpected(resolved.error()));
    // An image that cannot be resolved or read does not stop the prompt: the agent gets its path
    // as text instead.
    if (!bytes) {
      blocks.push_back(text_block("[Attached image: " + path + "]"));
      continue;
    }
    // The encoded size is worked out before encoding, so an image that does not fit is refused
    // without building its text. Ten bytes count as 12 / 3 * 4 = 16. The sum covers all images of
    // the prompt, as they share one message.
    const std::size_t encoded = (bytes->size() + 2) / 3 * 4;
    if (image_bytes + encoded > room)
      return std::unexpected(std::format("image attachment too large for the agent's input: {} ({} bytes; at most "
                                         "{} bytes of images per prompt)",
                                         path, bytes->size(), room / 4 * 3));
    image_bytes += encoded;
    blocks.push_back(Json::Object{{"type", "image"}, {"data", base64(*bytes)}, {"mimeType", *type}});
  }
  // The user's text comes after the attachments, and is added even when there are none, so the
  // list of blocks is never empty.
  blocks.push_back(text_block(text));
  auto id = send_request_locked(s, {Req_kind::Prompt, {}, {}}, "session/prompt",
                                Json::Object{{"sessionId", *s.session_id}, {"prompt", std::move(blocks)}});
  if (!id) return std::unexpected(id.error());
  // Set only once the request has been accepted. After a failed send or a refused image busy is
  // still false, and the caller can try again.
  s.busy = true;
  s.prompt_request_id = *id;
  s.activity = "thinking...";
  s.changed = true;
  return {};
}

// Deals with parked permission requests first, even when no session is open yet. The cancel is a
// notification and gets no reply of its own; busy stays set here until the prompt's response
// arrives and handle_prompt_response_locked clears it.
std::expected<void, std::string> cancel(AcpSession& s) {
  std::lock_guard g(s.lock);
  cancel_parked_permissions_locked(s);
  s.changed = true;
  if (!s.session_id) return {};
  return send_notification_locked(s, "session/cancel", Json::Object{{"sessionId", *s.session_id}});
}

}  // namespace Acp_client
