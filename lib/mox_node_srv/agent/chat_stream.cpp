/*
 * Sends one request over a loopback socket and turns the reply into a ChatResult. post_chat_stream
 * writes the request, reads the status line and headers, then branches on the content type. An
 * event stream goes line by line through handle_event_line, which gathers text, token counts and
 * call fragments in one Chat_stream_state, and finished_calls copies the calls out once the body
 * has ended. A body of another type is read whole and converted by whole_answer. The sinks receive
 * text on the way, while the result keeps the full content.
 */
#include "mox_node_srv/agent/chat_stream.hpp"

#include <format>
#include <optional>

#include "mox_node_srv/agent/local_acp_config.hpp"
#include "mox_workspace/text_helpers.hpp"
#include "mox_node_srv/agent/local_http.hpp"

namespace Local_acp {

namespace {

using mox_workspace::trim;


// The pointer borrows from event, so event must outlive it. A missing or empty choices array gives
// null, and so does a member that is not an object, such as "message": null. Choices after the
// first are not looked at.
const Json_value* first_choice_member(const Json_value& event, std::string_view member) {
  const Json_value* choices = j_field("choices", event);
  const auto* arr = choices ? std::get_if<Json::Array>(&choices->v) : nullptr;
  if (!arr || arr->empty()) return nullptr;
  const Json_value* m = j_field(member, arr->front());
  return m && std::holds_alternative<Json::Object>(m->v) ? m : nullptr;
}

// A sink may be left unset: calling an empty std::function would throw, so it is tested first.
void call_nonempty(const Text_sink& sink, const std::optional<std::string>& text) {
  if (sink && text && !text->empty()) sink(*text);
}

ChatResult whole_answer(const Json_value& doc, const Text_sink& on_content) {
  ChatResult out;
  // Stands in for a missing message, so the lookups below need no null checks and yield empty
  // content and no calls.
  static const Json_value empty = Json::Object{};
  const Json_value* message = first_choice_member(doc, "message");
  const Json_value& msg = message ? *message : empty;
  out.content = j_get_str("content", msg).value_or("");
  if (!out.content.empty() && on_content) on_content(out.content);
  for (const Json_value& call : j_get_arr("tool_calls", msg)) {
    const Json_value* fn = j_field("function", call);
    if (!fn || !std::holds_alternative<Json::Object>(fn->v)) continue;
    const auto name = j_get_str("name", *fn);
    if (!name || name->empty()) continue;
    // Arguments given as a JSON string are taken as they are, other JSON values are serialized to
    // text, and a missing member leaves "{}".
    std::string args = "{}";
    if (const Json_value* a = j_field("arguments", *fn)) args = a->string() ? *a->string() : Json::to_string(*a);
    out.tool_calls.push_back({j_get_str("id", call).value_or("call_0"), *name, std::move(args)});
  }
  if (const Json_value* usage = j_field("usage", doc)) {
    out.prompt_tokens = j_get_int("prompt_tokens", *usage).value_or(0);
    out.completion_tokens = j_get_int("completion_tokens", *usage).value_or(0);
  }
  return out;
}

}  // namespace

std::vector<ToolCall> Chat_stream_state::finished_calls() const {
  std::vector<ToolCall> out;
  for (const auto& [index, call] : calls)
    if (!call.name.empty()) out.push_back(call);
  return out;
}

// Each data line is parsed as a complete JSON event. Other lines, empty payloads, the [DONE] mark
// and payloads that do not parse are passed over without an error, so one bad event does not end
// the answer.
void handle_event_line(std::string_view line, Chat_stream_state& state, const Text_sink& on_content,
                       const Text_sink& on_reasoning) {
  line = trim(line);
  if (!line.starts_with("data:")) return;
  const std::string_view payload = trim(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  const auto event = Json::parse(payload);
  if (!event) return;
  // Usage is read before the delta, because an event that carries usage with an empty choices
  // array returns at the delta check. Counts are assigned, not added, so the latest report stands.
  if (const Json_value* usage = j_field("usage", *event)) {
    if (auto v = j_get_int("prompt_tokens", *usage)) state.result.prompt_tokens = *v;
    if (auto v = j_get_int("completion_tokens", *usage)) state.result.completion_tokens = *v;
    if (const Json_value* details = j_field("prompt_tokens_details", *usage))
      if (auto v = j_get_int("cached_tokens", *details)) state.result.cached_tokens = *v;
  }
  const Json_value* delta = first_choice_member(*event, "delta");
  if (!delta) return;
  // Reasoning goes to its sink alone and is not kept in the result.
  auto reasoning = j_get_str("reasoning_content", *delta);
  if (!reasoning || reasoning->empty()) reasoning = j_get_str("reasoning", *delta);
  call_nonempty(on_reasoning, reasoning);
  if (auto content = j_get_str("content", *delta); content && !content->empty()) {
    state.result.content += *content;
    if (on_content) on_content(*content);
  }
  // Fragments of one call share an index. With index 0, the arguments {"pa and then th":"a"} join
  // into {"path":"a"}, since try_emplace returns the entry already there.
  for (const Json_value& piece : j_get_arr("tool_calls", *delta)) {
    const int64_t index = j_get_int("index", piece).value_or(0);
    auto [it, fresh] = state.calls.try_emplace(index);
    // A placeholder, "call_2" for index 2, until a fragment brings an id. An id replaces the old
    // one, whereas name and arguments are appended.
    if (fresh) it->second.id = std::format("call_{}", index);
    if (auto id = j_get_str("id", piece); id && !id->empty()) it->second.id = *id;
    if (const Json_value* fn = j_field("function", piece)) {
      if (auto name = j_get_str("name", *fn); name && !name->empty()) it->second.name += *name;
      if (auto args = j_get_str("arguments", *fn)) it->second.arguments += *args;
    }
  }
}

std::expected<ChatResult, std::string> post_chat_stream(int port, std::string_view path, std::string_view body,
                                                        const std::atomic<bool>& cancel, const Text_sink& on_content,
                                                        const Text_sink& on_reasoning, std::string_view api_key) {
  auto fd = connect_loopback(port, 180.0);
  if (!fd) return std::unexpected("failed connecting to local llama-server: " + fd.error());
  std::string req = std::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Accept: text/event-stream, application/json\r\nContent-Length: {}\r\n",
      path, port, body.size());
  if (!api_key.empty()) req += std::format("Authorization: Bearer {}\r\n", api_key);
  req += "Connection: close\r\n\r\n";
  req += body;
  if (auto w = write_all(fd->get(), req); !w) return std::unexpected("HTTP stream error: " + w.error());

  LineReader reader = make_reader(cancel, fd->get());
  const auto status_line = read_line(reader);
  // A cancel cuts the read wherever it is; what it cut is not the server's fault.
  if (!status_line && cancel.load()) return std::unexpected(std::string("cancelled"));
  if (!status_line) return std::unexpected(std::string("empty HTTP response from llama-server"));
  // Stays 0 when the status line cannot be read, and 0 is then refused as outside 200 to 299. From
  // "HTTP/1.1 200 OK" the field is "200"; the limit of nine digits keeps std::stoi from
  // overflowing.
  int status = 0;
  {
    const std::string_view s = *status_line;
    const auto sp = s.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view rest = s.substr(sp + 1);
      const std::string_view field = rest.substr(0, rest.find(' '));
      if (!field.empty() && field.find_first_not_of("0123456789") == std::string_view::npos && field.size() < 10)
        status = std::stoi(std::string(field));
    }
  }
  bool chunked = false, events = false;
  while (const auto header = read_line(reader)) {
    if (header->empty()) break;
    // Header names are case-insensitive, so the comparison is made in lower case.
    const std::string h = mox_workspace::ascii_lower(*header);
    if (h.starts_with("transfer-encoding:")) chunked = true;
    if (h.starts_with("content-type:") && trim(std::string_view(h).substr(13)).starts_with("text/event-stream"))
      events = true;
  }
  // A cancel can also end the header loop early, so it is tested before the status and flags are
  // acted on.
  if (cancel.load()) return std::unexpected(std::string("cancelled"));
  if (status < 200 || status >= 300) {
    const std::string text = read_all_body(reader, chunked);
    return std::unexpected(std::format("llama-server HTTP {}: {}", status, truncate_head_tail(400, trim(text))));
  }
  if (events) {
    Chat_stream_state state;
    feed_body_lines(reader, chunked,
                    [&](std::string_view line) { handle_event_line(line, state, on_content, on_reasoning); });
    // A cancelled stream returns no partial result, though the sinks have already had the pieces
    // that arrived.
    if (cancel.load()) return std::unexpected(std::string("cancelled"));
    state.result.tool_calls = state.finished_calls();
    // The move is explicit because a member of a local is not moved implicitly on return.
    return std::move(state.result);
  }
  const std::string text = read_all_body(reader, chunked);
  const auto doc = decode_json(text);
  if (!doc) return std::unexpected("invalid JSON from llama-server: " + doc.error());
  return whole_answer(*doc, on_content);
}

}  // namespace Local_acp
