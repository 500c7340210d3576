#include "mox_node_srv/agent/agent_stream.hpp"

#include <algorithm>
#include <cstring>
#include <format>

#include "mox_node_srv/agent/agent_cli_rules.hpp"
#include "mox_node_srv/agent/agent_json.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Agent_stream {

namespace {

constexpr std::size_t initial_pad_capacity = 8192;
constexpr std::size_t initial_line_capacity = 512;
// A whole line of the longest length the framing keeps fits in one batch, so an event of
// 1 to 2 MiB is decoded rather than refused as larger than the window.
constexpr std::size_t json_batch_window = std::max<std::size_t>(1'000'000, line_cap + 1 + simdjson::SIMDJSON_PADDING);
// After the document stream stumbles, this many lines are parsed one by one before the stream
// is tried again, so that a run of bad lines costs linear time.
constexpr int careful_lines_after_fault = 32;
constexpr std::size_t min_batch = 4096;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t line_end(std::string_view t, std::size_t p) {
  const std::size_t lf = t.find('\n', p);
  return lf == std::string_view::npos ? t.size() : lf;
}

void json_escape_into(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string_view tail_bytes(std::string_view s, std::size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

}  // namespace

// A byte buffer that always has SIMDJSON_PADDING readable bytes after its end, so that the
// parser can run over any range of it in place.
class Padded_bytes {
 public:
  explicit Padded_bytes(std::size_t initial) { grow(initial); }
  std::size_t capacity() const { return cap_; }
  void clear() { len_ = 0; }
  void append(std::string_view s) {
    if (len_ + s.size() > cap_) grow(std::max(2 * cap_, len_ + s.size()));
    std::memcpy(buf_.get() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void append(char c) { append(std::string_view(&c, 1)); }
  // The bytes so far, zeros after them.
  std::string_view view() {
    std::memset(buf_.get() + len_, 0, simdjson::SIMDJSON_PADDING);
    return {buf_.get(), len_};
  }

 private:
  void grow(std::size_t need) {
    auto fresh = std::make_unique<char[]>(need + simdjson::SIMDJSON_PADDING);
    if (len_) std::memcpy(fresh.get(), buf_.get(), len_);
    buf_ = std::move(fresh);
    cap_ = need;
  }
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
};

struct Json_state {
  simdjson::dom::parser parser;
  // The complete lines of the current chunk; the document stream parses runs of them in place.
  Padded_bytes framed{initial_pad_capacity};
  // One line on its own, zero padded, for the line-by-line path.
  Padded_bytes single{initial_line_capacity};

  const char* load(std::string_view text) {
    single.clear();
    single.append(text);
    return single.view().data();
  }
};

AgentStream::AgentStream(int m) : mode(m), json(std::make_unique<Json_state>()) {
  line_buffer.reserve(initial_line_capacity);
}
AgentStream::AgentStream(AgentStream&&) noexcept = default;
AgentStream& AgentStream::operator=(AgentStream&&) noexcept = default;
AgentStream::~AgentStream() = default;
std::size_t AgentStream::pad_capacity() const { return json ? json->framed.capacity() : 0; }

const std::vector<SubagentEntry>& AgentStreamUpdate::subagents() const {
  static const std::vector<SubagentEntry> none;
  return subagents_shared ? *subagents_shared : none;
}

AgentStream create(int mode) { return AgentStream(std::clamp(mode, int(Plain), int(Pi))); }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// --- text emission ---

void emit_text_piece(AgentStream& s, std::string& out, std::string_view t) {
  if (t.empty()) return;
  if (s.break_pending && !s.at_line_start) out += '\n';
  s.break_pending = false;
  out += t;
  s.text_emitted = true;
  s.at_line_start = t.back() == '\n';
}

void emit_tool_line(AgentStream& s, std::string& out, std::string_view summary, std::string_view prefix) {
  if (!s.at_line_start) out += '\n';
  s.break_pending = false;
  out += prefix;
  out += summary;
  out += '\n';
  s.at_line_start = true;
}

void emit_error_note(AgentStream& s, std::string& out, std::string_view message) {
  emit_text_piece(s, out, std::format("[error: {}]\n", message));
}

std::string collapse_one_line(std::string_view text, std::size_t limit) {
  std::string r;
  r.reserve(std::min(text.size(), limit + 8));
  // Word by word: each run of white space between words becomes one space, and collecting stops
  // with the first byte past limit + 1, enough to know the text is cut.
  const std::size_t enough = limit + 2;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t word = i;
    while (word < n && is_ws(text[word])) ++word;
    if (word == n) break;
    if (word > i && !r.empty()) r += ' ';
    std::size_t stop = word;
    while (stop < n && !is_ws(text[stop])) ++stop;
    const std::size_t room = r.size() >= enough ? 1 : enough - r.size();
    if (stop - word >= room) {
      r.append(text.substr(word, room));
      break;
    }
    r.append(text.substr(word, stop - word));
    i = stop;
  }
  if (r.size() > limit) {
    r.resize(std::max<std::size_t>(limit >= 3 ? limit - 3 : 0, 4));
    r += "...";
  }
  return r;
}

std::string relativize_to_root(std::string_view root, std::string_view path) {
  root = trim_ws(root);
  path = trim_ws(path);
  if (root.empty() || path.empty()) return std::string(path);
  std::string prefix(root);
  if (prefix.back() != '/' && prefix.back() != '\\') prefix += '/';
  if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  return std::string(path);
}

std::string summarize_tool_call(std::string_view root, std::string_view name, const Tool_args* args) {
  const std::string lower = mox_workspace::ascii_lower(name);
  auto pick = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string_view> {
    if (!args) return std::nullopt;
    for (const auto key : keys)
      for (const auto& [k, v] : *args)
        if (k == key) {
          if (!v.empty()) return v;
          break;  // the first member of that name decides
        }
    return std::nullopt;
  };
  auto one_of = [&](std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, std::string_view(lower)) != names.end();
  };
  std::string r(name);
  if (one_of({"read", "write", "edit", "read_file", "write_file", "edit_file", "multiedit"})) {
    if (auto v = pick({"file_path", "path", "Path"})) r += " " + relativize_to_root(root, *v);
  } else if (one_of({"bash", "shell", "run_command"})) {
    if (auto v = pick({"command", "cmd", "CommandLine"})) r += ": " + collapse_one_line(*v, 60);
  } else if (one_of({"grep", "glob", "search"})) {
    if (auto v = pick({"pattern", "query"})) {
      r += " " + mox_workspace::quoted_literal(collapse_one_line(*v, 36));
      if (auto p = pick({"path"})) r += " in " + relativize_to_root(root, *p);
    }
  } else if (one_of({"task", "agent"})) {
    if (auto v = pick({"description", "subagent_type", "prompt"})) r += ": " + collapse_one_line(*v, 52);
  } else if (auto v = pick({"file_path", "path", "command", "query", "pattern"})) {
    r += " " + collapse_one_line(*v, 48);
  }
  return r;
}

std::string update_thinking_preview(AgentStream& s, std::string_view thinking) {
  thinking = tail_bytes(thinking, thought_tail_cap);
  s.thought_tail += thinking;
  if (s.thought_tail.size() > thought_tail_cap) s.thought_tail.erase(0, s.thought_tail.size() - thought_tail_cap);
  std::string c = collapse_one_line(s.thought_tail, 52);
  if (c.empty()) return std::string("thinking...");
  c.insert(0, "thinking: ");
  return c;
}

// --- sub-agents, usage, calls ---

bool is_subagent_tool_name(std::string_view name) {
  const std::string n = mox_workspace::ascii_lower(trim_ws(name));
  return n == "agent" || n == "task" || n == "subagent" || n == "dispatch_agent" || n == "invoke_subagent" ||
         n == "delegate";
}

SubagentEntry& upsert_subagent(AgentStream& s, std::string_view id_in, std::string_view kind,
                               std::string_view description, std::string_view status) {
  s.subagents_changed = true;
  std::string id(trim_ws(id_in));
  if (id.empty()) id = std::format("sub-{}", s.subagents.size() + 1);
  for (auto& e : s.subagents)
    if (e.id == id) {
      if (!status.empty()) e.status = std::string(status);
      return e;
    }
  SubagentEntry e;
  e.id = std::move(id);
  e.kind = std::string(trim_ws(kind));
  if (e.kind.empty()) e.kind = "subagent";
  e.description = collapse_one_line(description, 64);
  e.status = status.empty() ? std::string("running") : std::string(status);
  e.transcript = std::format("[{}] {}\n", e.kind, e.description);
  s.subagents.push_back(std::move(e));
  return s.subagents.back();
}

SubagentEntry* find_subagent_opt(AgentStream& s, std::optional<std::string_view> id) {
  if (!id) return nullptr;
  const std::string_view t = trim_ws(*id);
  if (t.empty()) return nullptr;
  for (auto& e : s.subagents)
    if (e.id == t) {
      // The caller may change what it found.
      s.subagents_changed = true;
      return &e;
    }
  return nullptr;
}

void finish_subagent_by_id(AgentStream& s, std::string_view id, bool failed) {
  const std::string_view t = trim_ws(id);
  for (auto& e : s.subagents)
    if (e.id == t) {
      e.status = failed ? "error" : "done";
      s.subagents_changed = true;
    }
}

void finish_all_running_subagents(AgentStream& s, bool failed) {
  for (auto& e : s.subagents)
    if (e.status == "running") {
      e.status = failed ? "error" : "done";
      s.subagents_changed = true;
    }
}

void append_subagent_text(SubagentEntry& e, std::string_view text) {
  if (text.empty()) return;
  if (e.transcript.size() + text.size() <= transcript_cap) {
    e.transcript += text;
    return;
  }
  std::string joined = std::move(e.transcript);
  joined += text;
  e.transcript = std::string(tail_bytes(joined, transcript_cap));
}

void append_subagent_log(SubagentEntry& e, std::string_view text) {
  if (text.empty()) return;
  if (text.back() == '\n') return append_subagent_text(e, text);
  std::string line(text);
  line += '\n';
  append_subagent_text(e, line);
}

void merge_usage(AgentStream& s, std::optional<int64_t> input, std::optional<int64_t> output,
                 std::optional<int64_t> cache_read, std::optional<double> cost, std::optional<int64_t> turns) {
  if (!input && !output && !cache_read && !cost && !turns) return;
  AgentUsage u = s.usage.value_or(AgentUsage{});
  auto keep_max = [](auto& field, auto v) {
    if (v && *v > 0 && *v > field) field = *v;
  };
  keep_max(u.input_tokens, input);
  keep_max(u.output_tokens, output);
  keep_max(u.cache_read_tokens, cache_read);
  keep_max(u.cost_usd, cost);
  keep_max(u.num_turns, turns);
  s.usage = u;
}

void record_model(AgentStream& s, std::optional<std::string_view> m) {
  if (!m) return;
  const std::string_view t = trim_ws(*m);
  if (!t.empty()) s.model = std::string(t);
}

bool register_call_id(AgentStream& s, std::string_view id) {
  if (!id.empty() && !s.seen_tool_ids.insert(std::string(id)).second) return false;
  ++s.tool_count;
  return true;
}

void reset_for_next_turn(AgentStream& s) {
  s.message_streamed = false;
  s.text_emitted = false;
  s.break_pending = false;
  s.at_line_start = true;
  s.thought_tail.clear();
  s.seen_tool_ids.clear();
  s.item_text_lengths.clear();
  if (!s.subagents.empty()) s.subagents_changed = true;
  s.subagents.clear();
  s.tool_count = 0;
}

std::string encode_claude_user_ndjson(std::string_view text) {
  std::string out = R"({"type":"user","message":{"role":"user","content":)";
  json_escape_into(out, text);
  out += "}}\n";
  return out;
}

std::string encode_pi_prompt_ndjson(std::string_view text) {
  std::string out = R"({"type":"prompt","message":)";
  json_escape_into(out, text);
  out += "}\n";
  return out;
}

// --- framing and scanning ---

namespace {

void fill_shared(AgentStream& s, AgentStreamUpdate& u) {
  // No sub-agents is no snapshot at all: most updates then copy a null pointer, without the
  // shared count's atomic traffic.
  if (s.subagents_changed) {
    s.subagents_shared =
        s.subagents.empty() ? nullptr : std::make_shared<const std::vector<SubagentEntry>>(s.subagents);
    s.subagents_changed = false;
  }
  u.model = s.model;
  u.tool_count = s.tool_count;
  u.subagents_shared = s.subagents_shared;
  u.usage = s.usage;
}

// The complete lines of the chunk (and with flush the pending tail), with their line feeds, into
// the framed buffer.
void frame_line(AgentStream& s, Padded_bytes& out, std::string_view seg) {
  if (s.discarding_line) {
    s.line_buffer.clear();
    s.discarding_line = false;
  } else if (s.line_buffer.size() + seg.size() > line_cap) {
    s.line_buffer.clear();
  } else {
    out.append(s.line_buffer);
    out.append(seg);
    out.append('\n');
    s.line_buffer.clear();
  }
}

std::string_view frame_lines(AgentStream& s, std::string_view chunk, bool flush) {
  Padded_bytes& out = s.json->framed;
  out.clear();
  std::size_t pos = 0;
  const std::size_t last_lf = chunk.rfind('\n');
  if (last_lf != std::string_view::npos) {
    // The first line completes whatever an earlier chunk left pending.
    const std::size_t first_lf = chunk.find('\n');
    frame_line(s, out, chunk.substr(0, first_lf));
    pos = first_lf + 1;
    if (last_lf + 1 - pos <= line_cap) {
      // No line of a stretch this short can exceed the cap: it is taken whole.
      out.append(chunk.substr(pos, last_lf + 1 - pos));
      pos = last_lf + 1;
    }
    while (pos <= last_lf) {
      const std::size_t lf = chunk.find('\n', pos);
      frame_line(s, out, chunk.substr(pos, lf - pos));
      pos = lf + 1;
    }
  }
  const std::string_view rest = chunk.substr(pos);
  if (!rest.empty() && !s.discarding_line) {
    if (s.line_buffer.size() + rest.size() > line_cap) {
      s.line_buffer.clear();
      s.discarding_line = true;
    } else {
      s.line_buffer += rest;
    }
  }
  if (flush) {
    if (!s.discarding_line && !s.line_buffer.empty()) out.append(s.line_buffer);
    s.line_buffer.clear();
    s.discarding_line = false;
  }
  return out.view();
}

std::size_t count_line_feeds(std::string_view t) {
  std::size_t n = 0;
  for (const char* p = t.data(), *end = t.data() + t.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)))) != nullptr; ++p)
    ++n;
  return n;
}

// Only blanks between the end of a document and the end of its line.
bool ends_its_line(const char* buf, std::size_t len, std::size_t end) {
  for (std::size_t i = end; i < len; ++i) {
    if (buf[i] == '\n') return true;
    if (!is_ws(buf[i])) return false;
  }
  return true;
}

struct Scanner {
  AgentStream& s;
  std::string_view root;
  std::string_view t;
  std::size_t e;  // end of the text without its trailing white space
  std::vector<AgentStreamUpdate> out;
  int careful = 0;

  void plain_line(std::size_t p, std::size_t end) {
    std::string_view line = t.substr(p, end - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    AgentStreamUpdate& u = out.emplace_back();
    if (!trim_ws(line).empty()) {
      std::string piece(line);
      piece += '\n';
      emit_text_piece(s, u.text, piece);
    }
    fill_shared(s, u);
  }

  void element(detail::Elt el) {
    AgentStreamUpdate& u = out.emplace_back();
    // One pass over the members finds the first non-blank of the four names, in their order.
    static constexpr std::string_view id_keys[] = {"session_id", "thread_id", "sessionID", "sessionId"};
    std::size_t best = std::size(id_keys);
    std::string_view best_id;
    // pi names its session in a "session" event's "id"; the same pass finds the event's type.
    const bool want_type = s.mode == Pi;
    bool type_seen = false;
    std::optional<std::string_view> type;
    for (auto field : simdjson::dom::object(el)) {
      if (want_type && !type_seen && detail::same_key(field.key, "type")) {
        type_seen = true;
        type = detail::str_of(field.value);
      }
      for (std::size_t k = 0; k < best; ++k)
        if (detail::same_key(field.key, id_keys[k])) {
          if (auto v = detail::str_of(field.value); v && !trim_ws(*v).empty()) {
            best = k;
            best_id = trim_ws(*v);
          }
          break;
        }
    }
    if (best < std::size(id_keys)) u.session_id = std::string(best_id);
    if (!u.session_id && want_type && type == "session") {
      if (auto v = detail::str_at(el, "/id"); v && !trim_ws(*v).empty()) u.session_id = std::string(trim_ws(*v));
    }
    Element_out eo;
    apply_cli_rules(s, root, el, eo);
    u.activity = std::move(eo.activity);
    u.text = std::move(eo.text);
    u.turn_done = eo.turn_done;
    fill_shared(s, u);
    // The next turn's events may follow in the same chunk; they must not see this turn's
    // text, tool ids and sub-agents.
    if (u.turn_done) reset_for_next_turn(s);
  }

  // One line on its own: its JSON object when it is one, else plain text. Returns where
  // scanning goes on.
  std::size_t careful_line(std::size_t p) {
    const std::size_t end = line_end(t, p);
    std::size_t stop = end;
    while (stop > p && is_ws(t[stop - 1])) --stop;
    const char* buf = s.json->load(t.substr(p, stop - p));
    simdjson::dom::element el;
    if (!s.json->parser.parse(buf, stop - p, false).get(el) && el.is_object()) {
      element(el);
    } else {
      plain_line(p, end);
    }
    return end + 1;
  }

  // Where the lines from p on stop beginning with '{': a line that does not is text, so the
  // document stream need not run into it and start again after it.
  std::size_t object_run_end(std::size_t p) const {
    while (p < e) {
      std::size_t q = p;
      while (q < e && is_ws(t[q])) ++q;
      if (q >= e) return e;
      if (t[q] != '{') return p;
      const std::size_t lf = t.find('\n', q);
      if (lf == std::string_view::npos || lf >= e) return e;
      p = lf + 1;
    }
    return e;
  }

  // The document stream over the lines from p up to stop; returns where scanning goes on.
  std::size_t stream(std::size_t p, std::size_t stop) {
    while (stop > p && is_ws(t[stop - 1])) --stop;
    const std::size_t len = stop - p;
    // In place: the framed buffer keeps padding readable after its last byte.
    const char* buf = t.data() + p;
    simdjson::dom::document_stream docs;
    // Short texts go in one batch; the parser's buffers grow only as far as the texts need.
    const std::size_t batch = std::min(json_batch_window, std::max<std::size_t>(len, min_batch));
    if (s.json->parser.parse_many(reinterpret_cast<const uint8_t*>(buf), len, batch).get(docs)) {
      careful = careful_lines_after_fault;
      return careful_line(p);
    }
    std::size_t next = 0;  // offset in the parsed text up to which documents were taken
    for (auto it = docs.begin(); it != docs.end(); ++it) {
      while (next < len && is_ws(buf[next])) ++next;
      const std::size_t at = it.current_index();
      simdjson::dom::element el;
      // The stream can lose its place on a broken line (an unclosed string swallows the
      // rest of a batch; a missing value joins two lines), so every document must begin
      // where the previous one ended and be an object; otherwise the lines from there on
      // are taken one by one.
      // A line is one event or text as a whole, whatever else the chunk holds: a document
      // that runs over its line feed, or is followed by anything but white space on its
      // line, sends that line to the careful path too.
      const std::string_view src = it.source();
      if ((*it).get(el) || at != next || !el.is_object() || src.find('\n') != std::string_view::npos ||
          !ends_its_line(buf, len, at + src.size())) {
        careful = careful_lines_after_fault;
        return p + next;
      }
      element(el);
      next = at + src.size();
    }
    while (next < len && is_ws(buf[next])) ++next;
    if (next < len) careful = careful_lines_after_fault;
    return p + next;
  }

  void run() {
    std::size_t p = 0;
    while (true) {
      while (p < e && is_ws(t[p])) ++p;
      if (p >= e) return;
      if (s.mode == Plain || t[p] != '{') {
        const std::size_t end = line_end(t, p);
        plain_line(p, end);
        p = end + 1;
      } else if (careful > 0) {
        --careful;
        p = careful_line(p);
      } else {
        p = stream(p, object_run_end(p));
      }
    }
  }
};

}  // namespace

std::vector<AgentStreamUpdate> feed_chunk(AgentStream& s, std::string_view root, std::string_view bytes,
                                          bool flush) {
  const std::string_view text = frame_lines(s, bytes, flush);
  if (text.empty()) return {};
  std::size_t e = text.size();
  while (e > 0 && is_ws(text[e - 1])) --e;
  Scanner sc{s, root, text, e, {}, 0};
  sc.out.reserve(count_line_feeds(text.substr(0, e)) + 1);
  sc.run();
  return std::move(sc.out);
}

AgentStreamUpdate skip_gap(AgentStream& s, int64_t lost_bytes) {
  s.line_buffer.clear();
  s.discarding_line = true;
  AgentStreamUpdate u;
  if (!s.at_line_start) u.text += '\n';
  u.text += std::format("[output skipped: {} bytes were lost before they could be read]\n", lost_bytes);
  u.turn_done = true;
  fill_shared(s, u);
  reset_for_next_turn(s);
  return u;
}

}  // namespace Agent_stream
