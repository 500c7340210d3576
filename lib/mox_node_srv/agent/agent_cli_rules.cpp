/*
 * Turns one parsed JSON event from an agent's command-line tool into parser state changes and into
 * the event's text, activity and turn end. The entry function at the bottom wraps state, event and
 * output in a context and picks one rule function by the stream's mode. The rules read members
 * that may be absent and pass what they find to shared helpers, which keep line breaks, usage,
 * call ids and sub-agents consistent. State carried between events stops a message from showing
 * twice when it arrives first as deltas and then whole. Once a rule reports a turn end, the caller
 * snapshots the state and then clears the per-turn part, so closing changes must be made before
 * the rule returns.
 */
#include "mox_node_srv/agent/agent_cli_rules.hpp"

namespace Agent_stream {

namespace {

using namespace detail;

constexpr std::string_view thinking = "thinking...";
constexpr std::string_view streaming = "streaming response...";
constexpr std::string_view processing = "processing tool output...";
// The escaped bytes are the UTF-8 form of a middle dot.
constexpr std::string_view connected = "connected \xC2\xB7 thinking...";
constexpr std::size_t result_log_cap = 2048;
// Three bytes below the cap, so that the cut text plus "..." comes to exactly 2048 bytes.
constexpr std::size_t result_log_keep = 2045;

// Lives for a single event: it holds references and views only, so the state, the root, the parsed
// event and the output must all outlive it.
struct Ctx {
  AgentStream& s;
  std::string_view root;
  Elt e;
  Element_out& out;

  void activity(std::string a) { out.activity = std::move(a); }
  void activity(std::string_view a) { out.activity = std::string(a); }
  // A string literal converts equally well to std::string and std::string_view, so without this
  // overload such a call would be ambiguous.
  void activity(const char* a) { out.activity = std::string(a); }
  void emit(std::string_view t) { emit_text_piece(s, out.text, t); }
  void tool_line(std::string_view summary, std::string_view prefix = default_tool_prefix) {
    emit_tool_line(s, out.text, summary, prefix);
  }
  void note(std::string_view m) { emit_error_note(s, out.text, m); }
  // Giving the optional any value ends the turn; the value only says whether it failed. The caller
  // therefore resets per-turn state after end_turn(false) as well.
  void end_turn(bool failed) { out.turn_done = failed; }
  std::string summary(std::string_view name, std::optional<Elt> args) {
    const auto a = tool_args_of(args);
    return summarize_tool_call(root, name, a ? &*a : nullptr);
  }
  std::optional<int64_t> i(std::string_view p) const { return int_at(e, p); }
  // Falls back to q only when p is missing or not a number. A zero at p counts as found and hides
  // q.
  std::optional<int64_t> i_or(std::string_view p, std::string_view q) const {
    auto v = int_at(e, p);
    return v ? v : int_at(e, q);
  }
};

// Returns the first argument of that name even when its value is empty, unlike the lookup inside
// summarize_tool_call, which treats an empty value as missing. Callers that need real text must
// test for it.
std::optional<std::string_view> arg(const std::optional<Tool_args>& args, std::string_view key) {
  if (!args) return std::nullopt;
  for (const auto& [k, v] : *args)
    if (k == key) return v;
  return std::nullopt;
}

// --- claude ---

void claude_result(Ctx& c) {
  const bool failed = bool_at(c.e, "/is_error").value_or(false);
  // These figures may repeat what earlier events reported. merge_usage keeps the larger value of
  // each field, so nothing is added twice.
  merge_usage(c.s, c.i("/usage/input_tokens"), c.i("/usage/output_tokens"), c.i("/usage/cache_read_input_tokens"),
              float_at(c.e, "/total_cost_usd"), c.i("/num_turns"));
  // Only entries still "running" take the turn's outcome; those that finished earlier keep their
  // own status.
  finish_all_running_subagents(c.s, failed);
  const std::string_view r = str_or(c.e, "/result", "");
  // The result repeats the answer, so it is used only when the turn has emitted no text. Tool
  // lines do not set text_emitted, so a turn that printed nothing but tool lines still shows its
  // result here.
  if (!c.s.text_emitted) {
    if (!r.empty()) {
      std::string t(r);
      if (t.back() != '\n') t += '\n';
      c.emit(t);
    } else if (failed) {
      std::string joined;
      // Joins the non-empty strings into one note: ["a", "", "b"] becomes "[error: a; b]". When
      // none is found there is no note, yet the turn still ends as failed.
      if (auto errs = arr_at(c.e, "/errors"))
        for (auto item : *errs)
          if (auto m = str_of(item); m && !m->empty()) {
            if (!joined.empty()) joined += "; ";
            joined += *m;
          }
      if (!joined.empty()) c.note(joined);
    }
  }
  c.end_turn(failed);
}

void claude_user(Ctx& c, bool has_parent) {
  // Tool results arrive as user events. Those from inside a sub-agent belong to its own calls and
  // close no entry, so they only change the activity.
  if (!has_parent) {
    if (auto items = arr_at(c.e, "/message/content"))
      for (auto item : *items) {
        if (str_at(item, "/type") != "tool_result") continue;
        const auto id = nonempty_at(item, "/tool_use_id");
        if (!id) continue;
        const bool failed = bool_at(item, "/is_error").value_or(false);
        // Only calls that started a sub-agent have an entry. The output of ordinary tools is not
        // shown anywhere.
        if (SubagentEntry* sa = find_subagent_opt(c.s, *id)) {
          std::string text;
          // The content is either one string or an array of parts. A string that is blank falls
          // through to the array read, which then finds nothing.
          if (auto content = str_at(item, "/content"); content && !trim_ws(*content).empty()) {
            text = *content;
          } else if (auto parts = arr_at(item, "/content")) {
            for (auto part : *parts)
              if (auto t = nonempty_at(part, "/text")) {
                if (!text.empty()) text += '\n';
                text += *t;
              }
          }
          if (!trim_ws(text).empty()) {
            // A result of 3000 bytes is cut to 2045 and ends at 2048 with the dots; one of exactly
            // 2048 is kept whole.
            if (text.size() > result_log_cap) {
              text.resize(result_log_keep);
              text += "...";
            }
            append_subagent_log(*sa, "\n[result]\n" + text);
          }
        }
        // Also runs for ordinary tool ids, which match no entry and change nothing. The result is
        // logged first, but both changes land in the same snapshot.
        finish_subagent_by_id(c.s, *id, failed);
      }
  }
  c.activity(processing);
}

// Text deltas are most of a claude stream: the event member is looked up once.
void claude_stream_event(Ctx& c, bool has_parent, SubagentEntry* sa) {
  const auto ev = at(c.e, "/event");
  if (!ev) return;
  const auto message = at(*ev, "/message");
  if (message) record_model(c.s, str_at(*message, "/model"));
  // Usage may sit in the message or directly on the event, so both places are looked up.
  const auto usage = message ? at(*message, "/usage") : std::nullopt;
  const auto alt_usage = at(*ev, "/usage");
  // The choice is made for each key: if the message's usage has only input_tokens and the event's
  // has output_tokens, both figures are taken. The message wins when both have the key.
  auto figure = [&](std::string_view key) -> std::optional<int64_t> {
    auto v = usage ? int_at(*usage, key) : std::nullopt;
    return v || !alt_usage ? v : int_at(*alt_usage, key);
  };
  if (usage || alt_usage)
    merge_usage(c.s, figure("/input_tokens"), figure("/output_tokens"), figure("/cache_read_input_tokens"),
                std::nullopt, std::nullopt);
  const auto type = str_at(*ev, "/type");
  if (type == "message_start") {
    // Only a top-level message clears the flag. If a sub-agent's message did so between the main
    // text's deltas and its whole form, claude_assistant would emit that text a second time.
    if (!has_parent) c.s.message_streamed = false;
    c.activity(thinking);
  } else if (type == "content_block_delta") {
    const auto delta = at(*ev, "/delta");
    if (!delta) return;
    const auto dt = str_at(*delta, "/type");
    if (dt == "thinking_delta") {
      if (auto t = nonempty_at(*delta, "/thinking")) c.activity(update_thinking_preview(c.s, *t));
    } else if (dt == "text_delta") {
      if (auto t = nonempty_at(*delta, "/text")) {
        // Sub-agent text goes to its transcript and never to the output. It is appended without a
        // line feed because deltas are fragments. With a parent id that has no entry, the text is
        // dropped.
        if (sa) {
          append_subagent_text(*sa, *t);
        } else if (!has_parent) {
          c.s.message_streamed = true;
          c.emit(*t);
          c.activity(streaming);
        }
      }
    }
  } else if (type == "content_block_start") {
    const auto block = at(*ev, "/content_block");
    if (!block) return;
    const auto bt = str_at(*block, "/type");
    if (bt == "text") {
      if (!has_parent) c.activity(streaming);
    } else if (bt == "tool_use" || bt == "server_tool_use" || bt == "mcp_tool_use") {
      // Gives for example "[reviewer] calling Read...". Only the activity changes here; the tool
      // line waits for the whole message, where the call is registered and its arguments are read.
      std::string a = sa ? "[" + sa->kind + "] " : std::string();
      a += "calling ";
      a += str_or(*block, "/name", "tool");
      a += "...";
      c.activity(std::move(a));
    } else if (bt == "thinking") {
      // A new thinking block starts its preview afresh instead of continuing the tail of the last
      // one.
      c.s.thought_tail.clear();
      c.activity(thinking);
    }
  }
}

// Handles a whole message after any deltas for it. Text already streamed is skipped, while tool
// calls are printed and counted here. A parent without an entry leaves sa null: such text is
// dropped, but its tool calls print like top-level ones.
void claude_assistant(Ctx& c, std::optional<std::string_view> parent, SubagentEntry* sa) {
  record_model(c.s, str_at(c.e, "/message/model"));
  merge_usage(c.s, c.i("/message/usage/input_tokens"), c.i("/message/usage/output_tokens"),
              c.i("/message/usage/cache_read_input_tokens"), std::nullopt, std::nullopt);
  bool held_tool = false;
  if (auto items = arr_at(c.e, "/message/content"))
    for (auto item : *items) {
      const auto type = str_at(item, "/type");
      if (type == "text") {
        const auto t = nonempty_at(item, "/text");
        if (!t) continue;
        if (sa) {
          // Sub-agents have no streamed flag of their own. If the transcript already ends with
          // this text, the deltas delivered it and logging it would repeat it.
          if (!sa->transcript.ends_with(*t)) append_subagent_log(*sa, *t);
        } else if (!parent && !c.s.message_streamed) {
          c.emit(*t);
        }
      } else if (type == "tool_use" || type == "mcp_tool_use" || type == "server_tool_use") {
        held_tool = true;
        const std::string_view id = str_or(item, "/id", "");
        // A repeated id skips the rest of the item, so the line, the sub-agent's count and its log
        // are not doubled. An empty id cannot be recognised again and always counts as new.
        if (!register_call_id(c.s, id)) continue;
        const std::string_view name = str_or(item, "/name", "tool");
        const auto input = at(item, "/input");
        const auto args = tool_args_of(input);
        const std::string s = summarize_tool_call(c.root, name, args ? &*args : nullptr);
        // A sub-agent started from within another gets no entry; its call is shown as an ordinary
        // tool call.
        if (is_subagent_tool_name(name) && !parent) {
          const auto kind = arg(args, "subagent_type");
          auto description = arg(args, "description");
          // The description falls back to the prompt, then to the summary line.
          if (!description || description->empty()) description = arg(args, "prompt");
          // Only a call without a parent creates an entry, and only a call with one has a
          // sub-agent of its own, so no entry found before can move here.
          upsert_subagent(c.s, id, kind ? *kind : name, description ? *description : std::string_view(s), "running");
        }
        if (!sa) {
          c.tool_line(s);
          c.activity(s);
        } else {
          // This is the entry's own count; register_call_id has already raised the count for the
          // whole turn.
          ++sa->tool_count;
          sa->last_tool = s;
          append_subagent_log(*sa, "  > " + s);
          // The escaped bytes are a UTF-8 hooked arrow, so the call appears indented under its
          // sub-agent's kind.
          c.tool_line(s, "    \xE2\x86\xB3 [" + sa->kind + "] ");
          c.activity("[" + sa->kind + "] " + s);
        }
      }
    }
  // A printed tool line leaves the output at a line start, so this takes effect when text followed
  // the call or when the calls were all repeats. The next text then begins on a new line instead
  // of joining the last sentence.
  if (held_tool && c.s.text_emitted && !c.s.at_line_start) c.s.break_pending = true;
}

void claude(Ctx& c) {
  std::optional<std::string_view> parent;
  // A blank parent id counts as none, which makes the event top-level.
  if (auto p = str_at(c.e, "/parent_tool_use_id"); p && !trim_ws(*p).empty()) parent = trim_ws(*p);
  // Finding an entry also marks the sub-agents as changed, so any later write through this pointer
  // reaches the next snapshot.
  SubagentEntry* sa = parent ? find_subagent_opt(c.s, parent) : nullptr;
  const auto type = str_at(c.e, "/type");
  if (type == "system") {
    if (str_at(c.e, "/subtype") != "init") return;
    const std::string_view m = str_or(c.e, "/model", "");
    record_model(c.s, m);
    c.activity(m.empty() ? std::string(connected) : "connected (" + std::string(m) + ") \xC2\xB7 thinking...");
  } else if (type == "result") {
    claude_result(c);
  } else if (type == "user") {
    claude_user(c, parent.has_value());
  } else if (type == "stream_event") {
    claude_stream_event(c, parent.has_value(), sa);
  } else if (type == "assistant") {
    claude_assistant(c, parent, sa);
  }
}

// --- codex ---

void codex_item(Ctx& c, std::string_view ev) {
  const auto found = at(c.e, "/item");
  if (!found) return;
  const Elt item = *found;
  const std::string_view id = str_or(item, "/id", "");
  const auto type = str_at(item, "/type");
  // An "item.updated" event leaves both false.
  const bool started = ev == "item.started", completed = ev == "item.completed";
  if (type == "agent_message") {
    const std::string_view t = str_or(item, "/text", "");
    // The item carries its whole text so far, not a delta, so the bytes already shown are
    // remembered by id. After "Hello" (5), the text "Hello world" emits " world" and stores 11. A
    // text that is no longer than before emits nothing.
    int64_t shown = 0;
    if (!id.empty())
      if (auto it = c.s.item_text_lengths.find(std::string(id)); it != c.s.item_text_lengths.end()) shown = it->second;
    if (int64_t(t.size()) > shown) {
      c.emit(t.substr(std::size_t(std::max<int64_t>(shown, 0))));
      if (!id.empty()) c.s.item_text_lengths[std::string(id)] = int64_t(t.size());
      c.activity(streaming);
    }
    // Closes the line of a finished message so that the next one does not run on from it.
    if (completed && !t.empty() && !c.s.at_line_start) c.emit("\n");
  } else if (type == "reasoning") {
    const std::string_view t = str_or(item, "/text", "");
    // A longer text is cut to 49 bytes plus "...", 52 in all.
    c.activity(t.empty() ? std::string(thinking) : "thinking: " + collapse_one_line(t, 52));
  } else if (type == "command_execution") {
    const std::string label = "Bash: " + collapse_one_line(str_or(item, "/command", "shell"), 60);
    // The order of the test matters: register_call_id records and counts the call, so later events
    // for the item must not reach it. They only refresh the activity.
    if (started && register_call_id(c.s, id)) c.tool_line(label);
    c.activity(label);
  } else if (type == "file_change") {
    if (!completed) return;
    std::string paths;
    if (auto changes = arr_at(item, "/changes"))
      for (auto ch : *changes)
        if (auto p = nonempty_at(ch, "/path")) {
          if (!paths.empty()) paths += ", ";
          // With root "/work", the paths "/work/a.cpp" and "/tmp/b" give "Edited a.cpp, /tmp/b".
          paths += relativize_to_root(c.root, *p);
        }
    if (paths.empty()) return;
    // Counted directly, because only completed changes with at least one path get this far.
    ++c.s.tool_count;
    const std::string line = "Edited " + paths;
    c.tool_line(line);
    c.activity(line);
  } else if (type == "mcp_tool_call") {
    const std::string_view tool = str_or(item, "/tool", "mcp");
    const std::string_view server = str_or(item, "/server", "");
    const std::string label = server.empty() ? std::string(tool) : std::string(server) + "." + std::string(tool);
    if (started && register_call_id(c.s, id)) c.tool_line(label);
    c.activity(label);
  } else if (type == "subagent" || type == "collab_tool_call") {
    const auto tool = nonempty_at(item, "/tool");
    const std::string_view kind = tool ? *tool : str_or(item, "/agent_name", "subagent");
    const std::string_view description = str_or(item, "/prompt", kind);
    // A completed item is an error only when its status is "failed"; a missing status reads as
    // done.
    const std::string_view status =
        completed ? (str_at(item, "/status") == "failed" ? "error" : "done") : "running";
    // Runs for each event of the item. Once the entry exists only its status changes, so kind and
    // description stay as first reported.
    upsert_subagent(c.s, id, kind, description, status);
    if (started && register_call_id(c.s, id))
      c.tool_line(std::string(kind) + ": " + collapse_one_line(description, 52));
    c.activity("[" + std::string(kind) + "] " + collapse_one_line(description, 44));
  }
}

void codex(Ctx& c) {
  record_model(c.s, str_at(c.e, "/model"));
  const auto type = str_at(c.e, "/type");
  if (!type) return;
  if (type == "error") {
    // Adds a note but leaves the turn open; only "turn.completed" and "turn.failed" end it.
    c.note(str_or(c.e, "/message", "agent error"));
  } else if (type == "turn.completed") {
    merge_usage(c.s, c.i("/usage/input_tokens"), c.i("/usage/output_tokens"), c.i("/usage/cached_input_tokens"),
                std::nullopt, std::nullopt);
    finish_all_running_subagents(c.s, false);
    c.end_turn(false);
  } else if (type == "turn.failed") {
    const std::string_view m = str_or(c.e, "/error/message", "turn failed");
    finish_all_running_subagents(c.s, true);
    c.note(m);
    c.end_turn(true);
  } else if (type == "thread.started" || type == "turn.started") {
    c.activity(thinking);
  } else if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    codex_item(c, *type);
  }
}

// --- opencode ---

std::string_view subagent_status_of(std::string_view st) {
  if (st == "completed") return "done";
  if (st == "error") return "error";
  // Any other status, such as one for a call not yet begun, counts as running.
  return "running";
}

// An event is recognised by its own type or by its part's type, and most values are looked for in
// the part first. The same call can come again as its state advances. None of these rules sets a
// turn end.
void opencode(Ctx& c) {
  auto m = str_at(c.e, "/part/modelID");
  record_model(c.s, m ? m : str_at(c.e, "/modelID"));
  const std::string_view ty = str_or(c.e, "/type", ""), pt = str_or(c.e, "/part/type", "");
  if (ty == "step-start" || pt == "step-start") {
    c.activity(thinking);
  } else if (ty == "step-finish" || pt == "step-finish") {
    merge_usage(c.s, c.i("/part/tokens/input"), c.i("/part/tokens/output"), c.i("/part/tokens/cache/read"),
                float_at(c.e, "/part/cost"), std::nullopt);
  } else if (ty == "tool_use" || pt == "tool") {
    const auto part_tool = nonempty_at(c.e, "/part/tool");
    const std::string_view name = part_tool ? *part_tool : str_or(c.e, "/tool", "tool");
    const auto call_id = str_at(c.e, "/part/callID");
    const std::string_view id = call_id ? *call_id : str_or(c.e, "/part/id", "");
    auto input = at(c.e, "/part/state/input");
    // Without an input member, the string members of the state itself serve as arguments.
    const auto args = tool_args_of(input ? input : at(c.e, "/part/state"));
    const std::string s = summarize_tool_call(c.root, name, args ? &*args : nullptr);
    if (is_subagent_tool_name(name)) {
      const auto kind = arg(args, "subagent_type");
      // Done before and apart from the id check below, so a repeated event still moves the entry
      // from running to done or error although its line is printed once.
      upsert_subagent(c.s, id, kind ? *kind : name, s,
                      subagent_status_of(str_or(c.e, "/part/state/status", "running")));
    }
    if (register_call_id(c.s, id)) c.tool_line(s);
    c.activity(s);
  } else if (ty == "text" || pt == "text") {
    auto pt_text = str_at(c.e, "/part/text");
    const std::string_view t = pt_text ? *pt_text : str_or(c.e, "/text", "");
    if (!t.empty()) {
      // No shown length is kept here as for codex, so each text event is emitted in full.
      c.emit(t);
      c.activity(streaming);
    }
  } else if (ty == "error") {
    auto m1 = str_at(c.e, "/error/message");
    c.note(m1 ? *m1 : str_or(c.e, "/message", "opencode error"));
  }
}

// --- gemini ---

void gemini(Ctx& c) {
  const auto type = str_at(c.e, "/type");
  if (type == "init") {
    record_model(c.s, str_at(c.e, "/model"));
    c.activity(connected);
  } else if (type == "message") {
    // Messages of other roles, such as the user's own prompt, are not echoed.
    if (str_at(c.e, "/role") != "assistant") return;
    const bool delta = bool_at(c.e, "/delta").value_or(false);
    const std::string_view t = str_or(c.e, "/content", "");
    if (t.empty()) return;
    if (delta) {
      // No rule here clears the flag again, so after one delta whole messages are skipped until
      // the turn ends and the per-turn state is reset.
      c.s.message_streamed = true;
      c.emit(t);
      c.activity(streaming);
    } else if (!c.s.message_streamed) {
      c.emit(t);
    }
  } else if (type == "tool_use") {
    const std::string_view id = str_or(c.e, "/tool_id", "");
    const std::string_view name = str_or(c.e, "/tool_name", "tool");
    const std::string s = c.summary(name, at(c.e, "/parameters"));
    if (is_subagent_tool_name(name)) upsert_subagent(c.s, id, name, s, "running");
    // Counted without registering the id, so each of these events prints its own line.
    ++c.s.tool_count;
    c.tool_line(s);
    c.activity(s);
  } else if (type == "tool_result") {
    // Only the status "error" marks a failure. The id of an ordinary tool matches no entry.
    if (auto id = nonempty_at(c.e, "/tool_id")) finish_subagent_by_id(c.s, *id, str_at(c.e, "/status") == "error");
    c.activity(processing);
  } else if (type == "error") {
    c.note(str_or(c.e, "/message", "gemini error"));
  } else if (type == "result") {
    merge_usage(c.s, c.i_or("/stats/input_tokens", "/stats/input"), c.i_or("/stats/output_tokens", "/stats/output"),
                c.i("/stats/cached"), std::nullopt, std::nullopt);
    finish_all_running_subagents(c.s, false);
    c.end_turn(false);
  }
}

// --- pi ---

void pi_message_update(Ctx& c) {
  const auto me = at(c.e, "/assistantMessageEvent");
  if (!me) return;
  const Elt m = *me;
  const auto type = str_at(m, "/type");
  if (type == "text_start") {
    c.activity(streaming);
  } else if (type == "text_delta") {
    if (auto d = nonempty_at(m, "/delta")) {
      // Tells the "message_end" rule that the text has already been shown.
      c.s.message_streamed = true;
      c.emit(*d);
      c.activity(streaming);
    }
  } else if (type == "thinking_start") {
    c.s.thought_tail.clear();
    c.activity(thinking);
  } else if (type == "thinking_delta") {
    if (auto d = nonempty_at(m, "/delta")) c.activity(update_thinking_preview(c.s, *d));
  } else if (type == "toolcall_start") {
    const auto n = nonempty_at(m, "/toolName");
    // Only the activity changes; the line and the count come with "tool_execution_start", which
    // carries the arguments.
    c.activity("calling " + std::string(n ? *n : "tool") + "...");
  } else if (type == "error") {
    c.note(str_or(m, "/reason", "pi stream error"));
  }
}

// Text follows a cycle per message: "message_start" clears the streamed flag, text deltas set it,
// and "message_end" emits the whole text only if it is still clear. Tool lines come from the
// execution events instead.
void pi(Ctx& c) {
  const auto type = str_at(c.e, "/type");
  if (type == "session") {
    // The model may be an object with an id or a plain string; on a string the first lookup finds
    // nothing and the second reads it.
    auto m = str_at(c.e, "/model/id");
    record_model(c.s, m ? m : str_at(c.e, "/model"));
    c.activity(connected);
  } else if (type == "agent_start" || type == "turn_start") {
    c.activity(thinking);
  } else if (type == "agent_end" || type == "agent_settled") {
    finish_all_running_subagents(c.s, false);
    c.end_turn(false);
  } else if (type == "message_start") {
    c.s.message_streamed = false;
    c.activity(thinking);
  } else if (type == "message_update") {
    pi_message_update(c);
  } else if (type == "message_end") {
    record_model(c.s, str_at(c.e, "/message/model"));
    merge_usage(c.s, c.i("/message/usage/input"), c.i("/message/usage/output"), c.i("/message/usage/cacheRead"),
                float_at(c.e, "/message/usage/cost/total"), std::nullopt);
    // Model and usage are taken before this test, so they count for any role, while text and error
    // notes are limited to the assistant.
    if (str_at(c.e, "/message/role") != "assistant") return;
    if (!c.s.message_streamed)
      if (auto items = arr_at(c.e, "/message/content"))
        for (auto item : *items)
          if (str_at(item, "/type") == "text")
            if (auto t = nonempty_at(item, "/text")) c.emit(*t);
    if (auto em = str_at(c.e, "/message/errorMessage"); em && !trim_ws(*em).empty()) c.note(trim_ws(*em));
  } else if (type == "tool_execution_start") {
    const std::string_view id = str_or(c.e, "/toolCallId", "");
    const std::string_view name = str_or(c.e, "/toolName", "tool");
    const std::string s = c.summary(name, at(c.e, "/args"));
    if (is_subagent_tool_name(name)) upsert_subagent(c.s, id, name, s, "running");
    if (register_call_id(c.s, id)) c.tool_line(s);
    c.activity(s);
  } else if (type == "tool_execution_end") {
    if (auto id = nonempty_at(c.e, "/toolCallId"))
      finish_subagent_by_id(c.s, *id, bool_at(c.e, "/isError").value_or(false));
    c.activity(processing);
  } else if (type == "response") {
    // A missing flag also differs from false, so only an explicit false goes on to the note.
    if (bool_at(c.e, "/success") != false) return;
    c.note(str_or(c.e, "/error", "pi rpc command failed"));
    // A refused prompt ends the turn as failed; other failed commands leave it running.
    if (str_at(c.e, "/command") == "prompt") c.end_turn(true);
  }
}

}  // namespace

// Expects a fresh output, since text is appended to it and an unset member means that the event
// had no such effect. The event must stay parsed for the whole call because the rules work on
// views into it.
void apply_cli_rules(AgentStream& s, std::string_view root, Elt event, Element_out& out) {
  Ctx c{s, root, event, out};
  switch (s.mode) {
    case Claude: return claude(c);
    case Codex: return codex(c);
    case Opencode: return opencode(c);
    case Gemini: return gemini(c);
    case Pi: return pi(c);
    // Any other mode has no rules and leaves both state and output untouched.
    default: return;
  }
}

}  // namespace Agent_stream
