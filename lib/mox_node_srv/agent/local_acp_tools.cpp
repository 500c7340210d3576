/*
 * Builds the function schemas that go out with a chat request and routes each call the model makes
 * to one of five runners. A runner fills in defaults for absent arguments, shows the call to the
 * client under the id made in dispatch_tool, does its work against st.root and returns the
 * observation as a string. The client's text and the model's can differ: a file read reports a
 * byte count to one and the content to the other. Write access is checked again inside the
 * runners, so leaving a tool out of the schema is not what blocks it.
 */
#include "mox_node_srv/agent/local_acp_tools.hpp"

#include <format>
#include <optional>
#include <vector>

#include "mox_node_srv/agent/local_acp_server.hpp"
#include "mox_node_srv/agent/mox_command_tool.hpp"
#include "mox_node_srv/agent/workspace_tools.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Local_acp {

namespace {

using mox_workspace::trim;

// This is what the model is told, while validate_mox_command decides what runs, so a change to the
// command set has to be made in both places.
constexpr std::string_view command_help_code =
    "Run an MOX command in the active workspace. Reads: panel list; panel get ID [--meta]; remote status/jobs; "
    "remote ls [PATH]; remote cat PATH; remote logs JOB [--max-bytes N]; remote ps [--sort FIELD] [--limit N]. "
    "Writes (user-approved): panel open --title T --body TEXT; panel update ID --append TEXT; remote spawn CMD "
    "[--cwd P] [--label L] [--keep-stdin]; remote send JOB TEXT; remote stop JOB [--signal SIGTERM]. Pass "
    "individual CLI args without 'mox'.";
constexpr std::string_view command_help_ask =
    "Run a read-only MOX command: panel list; panel get ID [--meta]; remote status/jobs; remote ls [PATH]; remote "
    "cat PATH; remote logs JOB [--max-bytes N]; remote ps [--sort FIELD] [--limit N]. Pass individual CLI args "
    "without 'mox'.";

// The update caps bound the text shown to the client. The observation caps bound text that enters
// the model's history, where it takes up context on the following steps too.
constexpr std::size_t command_update_cap = 600;
constexpr std::size_t command_observation_cap = 6144;
constexpr std::size_t doc_update_cap = 400;
constexpr std::size_t doc_observation_cap = 4096;


// The names in required tell the model what it must supply, but nothing here checks a call against
// the schema; the runners fall back to defaults instead.
Json_value tool(std::string_view name, std::string_view description, Json::Object properties,
                std::vector<std::string> required) {
  Json::Array req;
  for (auto& r : required) req.push_back(j_str(std::move(r)));
  return obj({{"type", "function"},
              {"function", obj({{"name", std::string(name)},
                                {"description", std::string(description)},
                                {"parameters", obj({{"type", "object"},
                                                    {"properties", obj(std::move(properties))},
                                                    {"required", j_arr(std::move(req))}})}})}});
}

Json_value typed(const char* type) { return obj({{"type", type}}); }

std::string permission_denied(std::string_view what) { return "permission denied by user for: " + std::string(what); }

std::string run_fs_read(LocalAcpState& st, const std::string& id, const Json_value& a) {
  const std::string path = j_get_str("path", a).value_or("");
  const int64_t start = j_get_int("start_line", a).value_or(1);
  const int64_t max_lines = j_get_int("max_lines", a).value_or(120);
  emit_tool_call(st, id, std::format("fs_read {}:{}", path, start), "read", "in_progress");
  const auto r = tool_fs_read(st.root, path, start, max_lines);
  if (!r) {
    emit_tool_update(st, id, "failed", r.error());
    return "error: " + r.error();
  }
  emit_tool_update(st, id, "completed", std::format("read {} bytes", r->size()));
  return wrap_untrusted(path, *r);
}

// The ask-mode refusal comes before any notification, so the client sees no tool call for it and
// only the model learns of it.
std::string run_fs_write(LocalAcpState& st, const std::string& id, const Json_value& a, bool writes_allowed) {
  if (!writes_allowed) return "error: fs_write disabled in ask mode";
  const std::string path = j_get_str("path", a).value_or("");
  const std::string content = j_get_str("content", a).value_or("");
  // Presence picks the mode, not content: an absent old_text means a plain write, while an empty
  // string still counts as a patch.
  const std::optional<std::string> old_text = j_get_str("old_text", a);
  const std::string title = (old_text ? "patch " : "write ") + path;
  // Announced before the question, so that the permission request refers to a call id the client
  // has already been shown.
  emit_tool_call(st, id, title, "edit", "in_progress");
  if (!request_permission(st, id, title, "edit", a)) {
    const std::string why = permission_denied(title);
    emit_tool_update(st, id, "failed", why);
    return why;
  }
  const auto r = tool_fs_write(st.root, path, content,
                               old_text ? std::optional<std::string_view>(*old_text) : std::nullopt);
  if (!r) {
    emit_tool_update(st, id, "failed", r.error());
    return "error: " + r.error();
  }
  emit_tool_update(st, id, "completed", *r);
  return *r;
}

// A failed check is returned without the "error: " prefix the file and doc runners add; client and
// model get the same text.
std::string run_janet_check(LocalAcpState& st, const std::string& id, const Json_value& a) {
  const std::string code = j_get_str("code", a).value_or("");
  emit_tool_call(st, id, "janet_check (Janet 1.43)", "other", "in_progress");
  const auto r = check_janet_code(st.root, code);
  if (!r) {
    emit_tool_update(st, id, "failed", r.error());
    return r.error();
  }
  emit_tool_update(st, id, "completed", *r);
  return *r;
}

std::string run_mox_command(LocalAcpState& st, const std::string& id, const Json_value& a, bool writes_allowed) {
  std::vector<std::string> args;
  for (const Json_value& e : j_get_arr("args", a))
    if (const auto* s = e.string()) args.push_back(*s);
  // The joined line is for titles, the permission question and messages. Plain spaces lose the
  // argument boundaries, so the command itself runs from args.
  std::string line = "mox";
  for (const auto& w : args) line += " " + w;
  // The result has two layers: an error means the command is refused, and otherwise the value says
  // whether it writes. Testing writes alone asks the first question, *writes the second; confusing
  // them would change which commands need permission.
  const auto writes = validate_mox_command(writes_allowed, args);
  if (!writes) {
    emit_tool_call(st, id, line, "other", "failed");
    emit_tool_update(st, id, "failed", writes.error());
    return "error: " + writes.error();
  }
  emit_tool_call(st, id, line, *writes ? "execute" : "read", "in_progress");
  if (*writes && !request_permission(st, id, line, "execute", a)) {
    const std::string why = permission_denied(line);
    emit_tool_update(st, id, "failed", why);
    return why;
  }
  const BoundedRun run = exec_mox_command(st.root, args);
  std::string text = std::format("exit_code={}\nstdout:\n{}", run.exit_code, run.stdout_text);
  if (!trim(run.stderr_text).empty()) text += "\nstderr:\n" + run.stderr_text;
  emit_tool_update(st, id, run.exit_code == 0 ? "completed" : "failed", truncate_head_tail(command_update_cap, text));
  // Output of a command that writes is cut to the observation cap, while output of a read goes
  // through wrap_untrusted together with the command line, as file content does.
  return *writes ? truncate_head_tail(command_observation_cap, text) : wrap_untrusted(line, text);
}

std::string run_janet_doc(LocalAcpState& st, const std::string& id, const Json_value& a) {
  const std::string symbol = j_get_str("symbol", a).value_or("");
  emit_tool_call(st, id, "janet_doc " + symbol, "read", "in_progress");
  const auto r = tool_janet_doc(st.root, symbol);
  if (!r) {
    emit_tool_update(st, id, "failed", r.error());
    return "error: " + r.error();
  }
  emit_tool_update(st, id, "completed", truncate_head_tail(doc_update_cap, *r));
  return truncate_head_tail(doc_observation_cap, *r);
}

}  // namespace

// Ask mode drops fs_write and describes a read-only mox_command. The flag must match the one given
// to dispatch_tool, or the model is offered calls that are then refused.
Json_value tools_json(bool writes_allowed) {
  Json::Array tools;
  tools.push_back(tool("mox_command", writes_allowed ? command_help_code : command_help_ask,
                       {{"args", obj({{"type", "array"}, {"items", typed("string")}})}}, {"args"}));
  tools.push_back(tool("janet_doc",
                       "Look up live Janet 1.43 or MOX symbol documentation (e.g. 'mox/ui/button', 'array/push') or "
                       "search matching bindings.",
                       {{"symbol", typed("string")}}, {"symbol"}));
  tools.push_back(tool("janet_check",
                       "Verify Janet 1.43 syntax and compilation against the live MOX prelude without executing side "
                       "effects.",
                       {{"code", typed("string")}}, {"code"}));
  tools.push_back(tool("fs_read", "Read a bounded slice of lines from a workspace file (confined to workspace root).",
                       {{"path", typed("string")}, {"start_line", typed("integer")}, {"max_lines", typed("integer")}},
                       {"path"}));
  if (writes_allowed)
    tools.push_back(tool("fs_write",
                         "Create/overwrite or patch a workspace file (user-approved). Pass old_text to replace an "
                         "exact unique match.",
                         {{"path", typed("string")}, {"content", typed("string")}, {"old_text", typed("string")}},
                         {"path", "content"}));
  return j_arr(std::move(tools));
}

std::string dispatch_tool(LocalAcpState& st, bool writes_allowed, std::string_view name, std::string_view arguments) {
  // The counter lives in the session state and is shared with the auto-repair notices, so ids keep
  // rising across turns. It advances even when the arguments turn out to be unreadable.
  const std::string id = std::format("local_tc_{}", ++st.tool_call_seq);
  // Blank arguments are read as an empty object, so a call without any reaches its runner and gets
  // the defaults rather than a parse error.
  const std::string_view text = trim(arguments).empty() ? std::string_view("{}") : arguments;
  const auto parsed = decode_json(text);
  // Unreadable JSON and an unknown name both return before a runner starts, so the client gets no
  // notification and the model alone sees the message.
  if (!parsed) return "invalid tool JSON arguments: " + parsed.error();
  const Json_value& a = *parsed;
  if (name == "fs_read") return run_fs_read(st, id, a);
  if (name == "fs_write") return run_fs_write(st, id, a, writes_allowed);
  if (name == "janet_check") return run_janet_check(st, id, a);
  if (name == "mox_command") return run_mox_command(st, id, a, writes_allowed);
  if (name == "janet_doc") return run_janet_doc(st, id, a);
  return "error: unknown tool: " + std::string(name);
}

}  // namespace Local_acp
