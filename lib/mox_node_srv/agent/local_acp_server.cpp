/*
 * Serves newline-delimited JSON-RPC with two threads: a reader that sorts incoming lines and a
 * dispatch loop that runs requests one at a time in arrival order. Requests go through a queue,
 * but replies and cancels bypass it, because the dispatch thread may itself be blocked in
 * request_permission waiting for one of them. In this code the reader touches only the responses,
 * the cancel flag and their lock and condition in the shared state; session settings belong to the
 * dispatch thread. End of input raises cancel, lets the queue drain and then stops the model
 * server.
 */
#include "mox_node_srv/agent/local_acp_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <format>
#include <span>
#include <thread>

#include "mox_node_srv/agent/local_acp_turn.hpp"
#include "mox_node_srv/agent/local_models.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Local_acp {

namespace {

using mox_workspace::trim;

constexpr int rpc_method_not_found = -32601;
constexpr int rpc_invalid_params = -32602;
// These ids and the thought levels below are what invalid_params accepts. The choices offered to
// the client are spelled out again in session_new_result and config_options_json, so a new one
// must be added in both places.
constexpr std::array<std::string_view, 2> mode_ids = {"code", "ask"};
constexpr std::array<std::string_view, 3> thought_levels = {"off", "low", "medium"};
// A line longer than this is dropped whole: no message of the protocol comes near it.
constexpr std::size_t max_line = 64u << 20;
constexpr std::string_view no_model_option = "(no .gguf installed \xe2\x80\x94 add URL in Local Models)";


// The error_code overload keeps a working directory that cannot be read, for instance a deleted
// one, from throwing; the root is then ".".
std::string initial_root() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string(".") : p.string();
}

// A configured model that is blank after trimming counts as unset, and the active model of the
// registry is taken. The result is empty when there is neither.
std::string initial_model_id(const LocalAcpConfig& c) {
  if (c.model && !trim(*c.model).empty()) return std::string(trim(*c.model));
  return Local_model::list_models(c.models_dir).active.value_or("");
}

const Json_value& params_of(const Json_value& message) {
  // Static, because the function returns a reference that must outlive the call. Missing params
  // and params that are not an object both read as an empty object.
  static const Json_value empty = Json::Object{};
  const Json_value* p = j_field("params", message);
  return p && std::holds_alternative<Json::Object>(p->v) ? *p : empty;
}

// The request queue between the reader thread and the dispatch loop.
struct Request_queue {
  // Guards items and ended together, so that the dispatch loop sees the end only along with
  // everything queued before it.
  std::mutex lock;
  std::condition_variable cond;
  std::deque<Json_value> items;
  bool ended = false;
};

void write_fd_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data, so the loop goes on with the rest; stopping after
    // one call could leave half a line on the stream.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; nothing is left to tell it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void set_model(LocalAcpState& st, const std::string& id) {
  if (id.empty()) return;
  // Set before the registry is written, so the choice takes effect in this process even when that
  // write fails. An empty id leaves the current model in place.
  st.model_id = id;
  try {
    (void)Local_model::set_active(st.config.models_dir, id);
  } catch (const Local_model::Registry_write_error&) {
    // The selection holds for this process; only the registry kept its old active model.
  }
}

void handle_line(LocalAcpState& st, Request_queue& q, std::string_view raw) {
  const std::string_view line = trim(raw);
  // Anything that is not a JSON object, a batch array included, is dropped without an error reply.
  if (line.empty() || line.front() != '{') return;
  auto msg = decode_json(line);
  if (!msg || !std::holds_alternative<Json::Object>(msg->v)) return;
  const auto method = j_get_str("method", *msg);
  if (!method) {
    // A message without a method is the client's answer to a request of ours. It is filed under
    // its id for request_permission to collect; a second answer with the same id replaces the
    // first.
    const auto id = reply_id_of(*msg);
    if (!id) return;
    {
      std::lock_guard g(st.pending_lock);
      st.responses.insert_or_assign(*id, std::move(*msg));
    }
    st.pending_cond.notify_all();
    return;
  }
  if (*method == "session/cancel") {
    {
      // The flag is atomic, yet it is set under the lock: otherwise it could change between a
      // waiter's check and its wait, and the wake-up would be lost.
      std::lock_guard g(st.pending_lock);
      st.cancel.store(true);
    }
    st.pending_cond.notify_all();
    return;
  }
  {
    std::lock_guard g(q.lock);
    q.items.push_back(std::move(*msg));
  }
  // One wake-up is enough, as the dispatch loop is the only waiter on this condition.
  q.cond.notify_one();
}

void reader_loop(LocalAcpState& st, Request_queue& q, int in_fd) {
  std::string pending;
  bool dropping = false;  // inside a line that outgrew max_line
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, or a read error that no retry would mend
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // The start of an unfinished line is kept for the next read. A chunk "a\nb" hands over "a"
        // and leaves "b" pending.
        if (!dropping) pending.append(chunk);
        if (pending.size() > max_line) {
          pending.clear();
          dropping = true;
        }
        break;
      }
      // This newline ends the overlong line too: its tail is discarded here and normal reading
      // resumes with the next line.
      if (!dropping) {
        pending.append(chunk.substr(0, lf));
        handle_line(st, q, pending);
      }
      pending.clear();
      dropping = false;
      chunk.remove_prefix(lf + 1);
    }
  }
  // A last line that lacks its newline still counts, unless it is the rest of a dropped one.
  if (!dropping && !pending.empty()) handle_line(st, q, pending);
  {
    std::lock_guard g(st.pending_lock);
    // Wakes a request_permission that would otherwise wait forever for an answer that can no
    // longer come, and keep the dispatch loop from ever seeing ended.
    st.cancel.store(true);
  }
  st.pending_cond.notify_all();
  {
    std::lock_guard g(q.lock);
    q.ended = true;
  }
  q.cond.notify_all();
}

Json_value session_new_result(const LocalAcpState& st) {
  return obj({{"sessionId", st.session_id},
              {"modes", obj({{"currentModeId", st.mode},
                             {"availableModes",
                              j_arr({obj({{"id", "code"}, {"name", "code (Read + Write)"}}),
                                     obj({{"id", "ask"}, {"name", "ask (Read-only)"}})})}})},
              {"configOptions", config_options_json(st)}});
}

}  // namespace

// Keeps the id's type, so that the reply echoes 7 as a number and "7" as a string. An id that is
// null, fractional or of another type gives nullopt, and dispatch_message then treats the message
// as a notification.
std::optional<RpcId> rpc_id_of(const Json_value& message) {
  const Json_value* id = j_field("id", message);
  if (!id) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&id->v)) return RpcId{*i};
  if (const auto* s = id->string()) return RpcId{*s};
  return std::nullopt;
}

Json_value rpc_id_json(const RpcId& id) {
  if (const auto* i = std::get_if<int64_t>(&id.v)) return j_int(*i);
  return j_str(std::get<std::string>(id.v));
}

// Our own requests carry integer ids, but a client may send them back as strings. "7" is read as
// 7, while "7a" and the empty string are refused because the whole string must be a number.
std::optional<int64_t> reply_id_of(const Json_value& message) {
  const Json_value* id = j_field("id", message);
  if (!id) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&id->v)) return *i;
  if (const auto* s = id->string()) {
    int64_t v = 0;
    const char* end = s->data() + s->size();
    const auto r = std::from_chars(s->data(), end, v);
    if (r.ec == std::errc() && r.ptr == end && !s->empty()) return v;
  }
  return std::nullopt;
}

LocalAcpState::LocalAcpState(LocalAcpConfig c, int out)
    : config(c), server(c), out_fd(out), root(initial_root()),
      session_id(std::format("local-{}", ::getpid())), model_id(initial_model_id(c)) {
  responses.reserve(8);
}

void send_raw(LocalAcpState& st, const Json_value& message) {
  std::string line = Json::to_string(message);
  line += '\n';
  // Held for the whole line, so messages sent from different threads cannot mix on the stream.
  // Serializing happens before it, to keep the lock short.
  std::lock_guard g(st.out_lock);
  write_fd_all(st.out_fd, line);
}

void send_result(LocalAcpState& st, const RpcId& id, Json_value result) {
  send_raw(st, obj({{"jsonrpc", "2.0"}, {"id", rpc_id_json(id)}, {"result", std::move(result)}}));
}

void send_error(LocalAcpState& st, const RpcId& id, int code, std::string_view message) {
  send_raw(st, obj({{"jsonrpc", "2.0"},
                    {"id", rpc_id_json(id)},
                    {"error", obj({{"code", j_int(code)}, {"message", std::string(message)}})}}));
}

void emit_update(LocalAcpState& st, Json_value update) {
  send_raw(st, obj({{"jsonrpc", "2.0"},
                    {"method", "session/update"},
                    {"params", obj({{"sessionId", st.session_id}, {"update", std::move(update)}})}}));
}

namespace {
void emit_chunk(LocalAcpState& st, std::string_view kind, std::string_view text) {
  // An empty piece of text sends no update at all.
  if (text.empty()) return;
  emit_update(st, obj({{"sessionUpdate", std::string(kind)},
                       {"content", obj({{"type", "text"}, {"text", std::string(text)}})}}));
}
}  // namespace

void emit_text_chunk(LocalAcpState& st, std::string_view text) { emit_chunk(st, "agent_message_chunk", text); }
void emit_thought_chunk(LocalAcpState& st, std::string_view text) { emit_chunk(st, "agent_thought_chunk", text); }

void emit_tool_call(LocalAcpState& st, std::string_view tool_call_id, std::string_view title, std::string_view kind,
                    std::string_view status) {
  emit_update(st, obj({{"sessionUpdate", "tool_call"},
                       {"toolCallId", std::string(tool_call_id)},
                       {"title", std::string(title)},
                       {"kind", std::string(kind)},
                       {"status", std::string(status)}}));
}

void emit_tool_update(LocalAcpState& st, std::string_view tool_call_id, std::string_view status, std::string_view text) {
  emit_update(st, obj({{"sessionUpdate", "tool_call_update"},
                       {"toolCallId", std::string(tool_call_id)},
                       {"status", std::string(status)},
                       {"content", j_arr({obj({{"type", "content"},
                                               {"content", obj({{"type", "text"}, {"text", std::string(text)}})}})})}}));
}

void emit_usage(LocalAcpState& st, int64_t context_used) {
  if (context_used <= 0) return;
  // The reported size is never below the use: with a context of 4096 and 5000 tokens used, both
  // values are 5000.
  emit_update(st, obj({{"sessionUpdate", "usage_update"},
                       {"used", j_int(context_used)},
                       {"size", j_int(std::max<int64_t>(st.config.ctx, context_used))}}));
}

// Asks the client and blocks the calling thread until the answer, a cancel or the end of input. It
// must not run on the reader thread, which is the one that delivers the answer. An earlier "Allow
// Session" returns true without asking.
bool request_permission(LocalAcpState& st, std::string_view tool_call_id, std::string_view title,
                        std::string_view kind, const Json_value& raw_input) {
  if (st.allow_always) return true;
  const int64_t id = st.next_request_id++;
  auto option = [](const char* id, const char* name, const char* kind) {
    return obj({{"optionId", id}, {"name", name}, {"kind", kind}});
  };
  send_raw(st, obj({{"jsonrpc", "2.0"},
                    {"id", j_int(id)},
                    {"method", "session/request_permission"},
                    {"params", obj({{"sessionId", st.session_id},
                                    {"toolCall", obj({{"toolCallId", std::string(tool_call_id)},
                                                      {"title", std::string(title)},
                                                      {"kind", std::string(kind)},
                                                      {"rawInput", raw_input}})},
                                    {"options", j_arr({option("allow_once", "Allow Once", "allow_once"),
                                                       option("allow_always", "Allow Session", "allow_always"),
                                                       option("reject", "Reject", "reject_once")})}})}}));
  Json_value reply;
  {
    std::unique_lock g(st.pending_lock);
    for (;;) {
      // Checked before the answers, so a cancel wins even over an approval that has already
      // arrived.
      if (st.cancel.load()) return false;
      if (auto it = st.responses.find(id); it != st.responses.end()) {
        reply = std::move(it->second);
        st.responses.erase(it);
        break;
      }
      // Releases the lock while asleep. The loop checks again after each wake-up, since the
      // wake-up may be spurious or belong to an answer with another id.
      st.pending_cond.wait(g);
    }
  }
  static const Json_value empty = Json::Object{};
  const Json_value* result = j_field("result", reply);
  const Json_value* outcome = result ? j_field("outcome", *result) : nullptr;
  // An error reply, or a result without an outcome, falls through to an empty object and so ends
  // as a refusal.
  const Json_value& o = outcome ? *outcome : empty;
  const std::string kind_of = j_get_str("outcome", o).value_or("");
  const std::string option_id = j_get_str("optionId", o).value_or("");
  if (kind_of != "selected") return false;
  if (option_id == "allow_once") return true;
  if (option_id == "allow_always") {
    st.allow_always = true;
    return true;
  }
  // Whatever is not clearly an approval is a refusal, unknown option ids included.
  return false;
}

// Builds the list afresh from the installed models on each call, so the answers to session/new and
// to setting changes show the models present at that moment.
Json_value config_options_json(const LocalAcpState& st) {
  const auto listing = Local_model::list_models(st.config.models_dir);
  auto label = [](const std::string& id, int64_t bytes) {
    return std::format("{} ({:.2f} GiB)", id, double(bytes) / 1073741824.0);
  };
  Json::Array models;
  for (const auto& m : listing.models) models.push_back(obj({{"value", m.id}, {"name", label(m.id, m.bytes)}}));
  // The current value is always one of the values offered: a model named by its file is the
  // listed model of that file, or, outside the listing, an option of its own whose value is the
  // path (its id alone would not find it again).
  std::string current = !st.model_id.empty() ? st.model_id : listing.active.value_or("");
  if (!current.empty()) {
    // A slash marks a file path rather than an id. Canonical forms are compared so that two
    // spellings of one file match the same listed model.
    const bool path = current.find('/') != std::string::npos;
    const std::string canon = path ? Local_model::canonical_path(current) : std::string();
    const auto same = std::ranges::find_if(listing.models, [&](const Local_model::LocalModelEntry& e) {
      return e.id == current || (path && Local_model::canonical_path(e.path) == canon);
    });
    if (same != listing.models.end()) {
      // Switches to the listed id, since the client can only show a current value that equals one
      // of the options.
      current = same->id;
    } else {
      const auto entry = Local_model::resolve_model(st.config.models_dir, current);
      // A model that cannot be resolved is still offered, under its bare name without a size, so
      // that the selection stays visible.
      models.push_back(obj({{"value", current}, {"name", entry ? label(entry->id, entry->bytes) : current}}));
    }
  }
  // Reached with an empty list only when there is no current model either, so the placeholder's
  // empty value matches currentValue.
  if (models.empty()) models.push_back(obj({{"value", ""}, {"name", std::string(no_model_option)}}));
  auto choice = [](const char* v, const char* n) { return obj({{"value", v}, {"name", n}}); };
  return j_arr({obj({{"id", "model"},
                     {"name", "Local Model"},
                     {"category", "model"},
                     {"type", "select"},
                     {"currentValue", current},
                     {"options", j_arr(std::move(models))}}),
                obj({{"id", "reasoning"},
                     {"name", "Reasoning"},
                     {"category", "thought_level"},
                     {"type", "select"},
                     {"currentValue", st.thought_level},
                     {"options", j_arr({choice("off", "Off (Fast CPU)"), choice("low", "Low (Short)"),
                                        choice("medium", "Medium")})}})});
}

namespace {
bool one_of(std::span<const std::string_view> set, std::string_view v) { return std::ranges::find(set, v) != set.end(); }

// Why the params of a request on the session are refused, or nothing. This process has one
// session, and a request that names another one, or asks for a mode, option or value it does not
// offer, is answered with an error rather than taken as something it is not.
std::optional<std::string> invalid_params(const LocalAcpState& st, std::string_view method, const Json_value& params) {
  // These two are exempt because the client learns the session id only from the answer to
  // session/new.
  if (method == "initialize" || method == "session/new") return std::nullopt;
  // Only a wrong session id is refused; a request that leaves it out is taken to mean the one
  // session there is.
  if (const auto sid = j_get_str("sessionId", params); sid && *sid != st.session_id)
    return std::format("unknown sessionId: {}", *sid);
  if (method == "session/set_mode") {
    const auto mode = j_get_str("modeId", params);
    if (!mode || !one_of(mode_ids, *mode)) return std::format("unknown modeId: {}", mode.value_or(""));
  } else if (method == "session/set_config_option") {
    const std::string config_id = j_get_str("configId", params).value_or("");
    const std::string value = j_get_str("value", params).value_or("");
    if (config_id == "reasoning" && !one_of(thought_levels, value))
      return std::format("unknown value for reasoning: {}", value);
    if (config_id != "model" && config_id != "__model__" && config_id != "reasoning")
      return std::format("unknown configId: {}", config_id);
  }
  return std::nullopt;
}
}  // namespace

// Runs on the dispatch thread. The params are checked before any branch runs, so a refused request
// changes no state, and the branches may rely on a known mode, option or reasoning level.
void dispatch_message(LocalAcpState& st, const Json_value& message) {
  const std::string method = j_get_str("method", message).value_or("");
  const Json_value& params = params_of(message);
  const auto id = rpc_id_of(message);
  if (!id) return;  // every method this agent serves needs an id; notifications are ignored
  if (auto why = invalid_params(st, method, params)) {
    send_error(st, *id, rpc_invalid_params, "Invalid params: " + *why);
    return;
  }
  if (method == "initialize") {
    send_result(st, *id,
                obj({{"protocolVersion", j_int(1)},
                     {"agentInfo", obj({{"name", "mox-local"}, {"title", "MOX Local Offline Agent"}, {"version", "0.1.0"}})},
                     {"agentCapabilities",
                      obj({{"loadSession", false}, {"promptCapabilities", obj({{"image", false}})}})}}));
  } else if (method == "session/new") {
    // Without a usable cwd the previous root stays. Mode, model and reasoning level also carry
    // over into the new session; only the history and the standing permission are reset.
    if (const auto cwd = j_get_str("cwd", params); cwd && !trim(*cwd).empty()) st.root = std::string(trim(*cwd));
    st.history.clear();
    // A choice of "Allow Session" belongs to the session it was made in.
    st.allow_always = false;
    send_result(st, *id, session_new_result(st));
  } else if (method == "session/prompt") {
    // Takes the id along instead of getting a result back. Later requests wait in the queue until
    // it returns, while cancels and permission answers still arrive through the reader.
    handle_prompt(st, *id, params);
  } else if (method == "session/set_mode") {
    // The answer of the protocol is empty; the mode taken, which need not be the one asked for,
    // follows as an update.
    st.mode = j_get_str("modeId", params).value_or("code");
    send_result(st, *id, obj({}));
    emit_update(st, obj({{"sessionUpdate", "current_mode_update"}, {"currentModeId", st.mode}}));
  } else if (method == "session/set_model") {
    // An empty or missing model id changes nothing and is still answered with the current options.
    set_model(st, j_get_str("modelId", params).value_or(""));
    send_result(st, *id, obj({{"configOptions", config_options_json(st)}}));
  } else if (method == "session/set_config_option") {
    const std::string config_id = j_get_str("configId", params).value_or("");
    const std::string value = j_get_str("value", params).value_or("");
    if (config_id == "model" || config_id == "__model__") set_model(st, value);
    else if (config_id == "reasoning") st.thought_level = value;
    send_result(st, *id, obj({{"configOptions", config_options_json(st)}}));
  } else {
    send_error(st, *id, rpc_method_not_found, "unsupported method: " + method);
  }
}

void serve_fds(LocalAcpState& st, int in_fd) {
  // Declared before the reader, so it is destroyed after the jthread has joined; in the other
  // order the reader could use a dead queue.
  Request_queue q;
  std::jthread reader([&] { reader_loop(st, q, in_fd); });
  for (;;) {
    Json_value message;
    {
      std::unique_lock g(q.lock);
      q.cond.wait(g, [&] { return !q.items.empty() || q.ended; });
      // The wait has ended with nothing queued, so the input is over. Requests that arrived before
      // the end are still dispatched first.
      if (q.items.empty()) break;
      message = std::move(q.items.front());
      q.items.pop_front();
    }
    // Runs with the queue unlocked, so the reader can go on queueing and delivering answers during
    // a long prompt.
    dispatch_message(st, message);
  }
  st.server.stop();
}

namespace {
void on_sigterm(int) {
  // _exit skips destructors and atexit hooks, so the child must be ended here, and only with calls
  // a signal handler may make.
  stop_live_child_async_safe();
  ::_exit(0);
}
// Covers a call of std::exit, which does not destroy the local state in run_stdio and so never
// reaches the server's destructor.
void on_exit_hook() { stop_live_child_async_safe(); }
}  // namespace

int run_stdio(const LocalAcpConfig& config) {
  // The hook and the handlers are in place before the state exists, so a model server cannot be
  // started without them.
  std::atexit(on_exit_hook);
  struct sigaction sa{};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGTERM, &sa, nullptr);
  // A client that closed its end must not kill the agent in the middle of a write: the write
  // fails and the agent finishes as at the end of input.
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  (void)::sigaction(SIGPIPE, &ign, nullptr);
  LocalAcpState st(config, STDOUT_FILENO);
  serve_fds(st, STDIN_FILENO);
  return 0;
}

}  // namespace Local_acp
