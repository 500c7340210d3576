/*
 * Turns a child's output, which arrives in arbitrary chunks, into whole lines or encoded JSON
 * documents, and writes the table that reports a job's state. A spawn byte picks the stream kind,
 * and the StreamingProc constructor makes only the parser that kind needs. Text after the last
 * newline is carried as pending into the next chunk until a flush takes it as complete. In the
 * tables, the entry count in a header must equal the number of key and value pairs written after
 * it.
 */
#include "mox_node_srv/janet_ctl/proc_stream.hpp"

#include <algorithm>
#include <cstring>

#include "mox_node_srv/agent/agent_stream.hpp"
#include "mox_node_srv/janet_ctl/json_elt.hpp"
#include "mox_proto/janet_ctl/wire.hpp"

namespace Janet_ctl {

namespace W = Janet_ctl_wire;

// Lives as long as the stream, so parser memory and buffer are reused between chunks. cap counts
// the usable bytes, without the padding allocated behind them.
struct Ndjson_parser {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
};

namespace {
constexpr std::size_t min_json_buf = 8192;
constexpr std::size_t poll_table_slack = 192;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Takes off one CR at most, so a CRLF line loses its ending while "a\r\r" keeps a CR.
std::string strip_one_cr(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

// Byte 5, for example, gives agent mode 3. Zero and values above 7 fall back to Raw.
std::pair<Stream_kind, int> stream_kind_of_byte(uint8_t b) {
  if (b == 1) return {Stream_kind::Lines, 0};
  if (b == 2) return {Stream_kind::Ndjson, 0};
  if (b >= 3 && b <= 7) return {Stream_kind::Agent, b - 2};
  return {Stream_kind::Raw, 0};
}

// The special members are defined here because destroying the unique_ptr members needs the
// complete Ndjson_parser and AgentStream types, which the header only declares.
StreamingProc::StreamingProc() = default;
StreamingProc::StreamingProc(uint8_t kind_byte) {
  std::tie(kind, agent_mode) = stream_kind_of_byte(kind_byte);
  if (kind == Stream_kind::Ndjson) json_parser = std::make_unique<Ndjson_parser>();
  if (kind == Stream_kind::Agent) agent = std::make_unique<Agent_stream::AgentStream>(Agent_stream::create(agent_mode));
}
StreamingProc::StreamingProc(StreamingProc&&) noexcept = default;
StreamingProc& StreamingProc::operator=(StreamingProc&&) noexcept = default;
StreamingProc::~StreamingProc() = default;
std::size_t StreamingProc::json_buf_cap() const { return json_parser ? json_parser->cap : 0; }

// With pending "ab" and chunk "c\r\n\nde", a normal call gives the lines "abc" and "" and leaves
// "de" pending. With flush the lines are "abc" and "de", nothing is pending, and empty lines are
// dropped.
Split_lines split_complete_lines(bool flush, std::string_view pending, std::string_view chunk) {
  std::string s;
  s.reserve(pending.size() + chunk.size());
  s.append(pending).append(chunk);
  Split_lines out;
  if (s.empty()) return out;
  auto split_into = [&](std::string_view text, bool keep_empty) {
    std::size_t start = 0;
    while (true) {
      const std::size_t lf = text.find('\n', start);
      const std::string_view piece = text.substr(start, lf == std::string_view::npos ? text.npos : lf - start);
      std::string line = strip_one_cr(piece);
      if (keep_empty || !line.empty()) out.lines.push_back(std::move(line));
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  };
  if (flush) {
    split_into(s, false);
    return out;
  }
  const std::size_t last = s.rfind('\n');
  if (last == std::string::npos) {
    out.pending = std::move(s);
    return out;
  }
  // The final newline is cut off before splitting; left in, it would yield an extra empty line at
  // the end.
  split_into(std::string_view(s).substr(0, last), true);
  out.pending = s.substr(last + 1);
  return out;
}

std::vector<std::string> decode_ndjson_chunk(StreamingProc& p, bool flush, bool keyword_keys, std::string_view chunk) {
  std::string s = p.pending;
  s.append(chunk);
  std::vector<std::string> values;
  if (s.empty()) return values;
  std::string complete;
  if (flush) {
    complete = std::move(s);
    p.pending.clear();
  } else {
    const std::size_t last = s.rfind('\n');
    if (last == std::string::npos) {
      p.pending = std::move(s);
      return values;
    }
    // Parsing only up to the last newline keeps a one-line document that is split between two
    // chunks from being parsed in halves.
    complete = s.substr(0, last + 1);
    p.pending = s.substr(last + 1);
  }
  if (blank(complete) || !p.json_parser) return values;
  Ndjson_parser& jp = *p.json_parser;
  // Allocates twice the need, so slightly larger chunks later do not reallocate: 5000 bytes give a
  // capacity of 10000, while small chunks get min_json_buf.
  if (!jp.buf || jp.cap < complete.size()) {
    jp.cap = std::max(min_json_buf, 2 * complete.size());
    jp.buf = std::make_unique<char[]>(jp.cap + simdjson::SIMDJSON_PADDING);
  }
  std::memcpy(jp.buf.get(), complete.data(), complete.size());
  // simdjson may read up to SIMDJSON_PADDING bytes past the input. The tail is cleared each time
  // because a reused buffer still holds bytes of an earlier, longer chunk.
  std::memset(jp.buf.get() + complete.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::document_stream docs;
  if (jp.parser.parse_many(reinterpret_cast<const uint8_t*>(jp.buf.get()), complete.size(),
                           detail::batch_bytes_for(complete.size())).get(docs))
    return values;
  for (auto doc : docs) {
    simdjson::dom::element e;
    // Documents decoded before the bad one are still returned; the rest of this chunk is not
    // retried, as pending already holds only the text after it.
    if (doc.get(e)) break;
    std::string one;
    one.reserve(128);
    detail::write_raw_elt_mjval(keyword_keys, one, e);
    values.push_back(std::move(one));
  }
  return values;
}

// Nil stands for an absent value, which keeps it distinct from an empty string.
void put_opt_str(std::string& buf, const std::optional<std::string>& s) {
  s ? W::mj_put_str(buf, *s) : W::mj_put_nil(buf);
}

void put_subagent(std::string& buf, const SubagentEntry& s) {
  W::mj_put_tbl_header(buf, 8);
  W::mj_put_kw(buf, "id"), W::mj_put_str(buf, s.id);
  W::mj_put_kw(buf, "kind"), W::mj_put_str(buf, s.kind);
  W::mj_put_kw(buf, "description"), W::mj_put_str(buf, s.description);
  W::mj_put_kw(buf, "status"), W::mj_put_str(buf, s.status);
  W::mj_put_kw(buf, "last-tool"), W::mj_put_str(buf, s.last_tool);
  W::mj_put_kw(buf, "tool-count"), W::mj_put_i64(buf, s.tool_count);
  W::mj_put_kw(buf, "transcript"), W::mj_put_str(buf, s.transcript);
  W::mj_put_kw(buf, "can-prompt"), W::mj_put_bool(buf, s.can_prompt);
}

void put_usage(std::string& buf, const AgentUsage& u) {
  const bool context = u.context_size > 0;
  // The two context entries are written only for a positive context_size, so the count has to be
  // chosen before any entry goes out.
  W::mj_put_tbl_header(buf, context ? 7 : 5);
  W::mj_put_kw(buf, "input-tokens"), W::mj_put_i64(buf, u.input_tokens);
  W::mj_put_kw(buf, "output-tokens"), W::mj_put_i64(buf, u.output_tokens);
  W::mj_put_kw(buf, "cache-read-tokens"), W::mj_put_i64(buf, u.cache_read_tokens);
  W::mj_put_kw(buf, "cost-usd"), W::mj_put_f64(buf, u.cost_usd);
  W::mj_put_kw(buf, "num-turns"), W::mj_put_i64(buf, u.num_turns);
  if (!context) return;
  W::mj_put_kw(buf, "context-used"), W::mj_put_i64(buf, u.context_used);
  W::mj_put_kw(buf, "context-size"), W::mj_put_i64(buf, u.context_size);
}

// Adding or removing an entry means changing the 15 in the header too, or a reader would take the
// wrong number of pairs. The reserve is an estimate led by the two deltas; the string still grows
// when lists are long.
std::string build_proc_poll_mjval(const Proc_poll_fields& f) {
  std::string b;
  b.reserve(f.raw_delta.size() + f.text_delta.size() + poll_table_slack);
  W::mj_put_tbl_header(b, 15);
  W::mj_put_kw(b, "job-id"), W::mj_put_i64(b, f.job_id);
  W::mj_put_kw(b, "os-pid"), W::mj_put_i64(b, f.os_pid);
  W::mj_put_kw(b, "running"), W::mj_put_bool(b, f.running);
  W::mj_put_kw(b, "exit-code");
  // Nil means no exit code is known, as opposed to an exit with 0.
  f.exit_code ? W::mj_put_i64(b, *f.exit_code) : W::mj_put_nil(b);
  W::mj_put_kw(b, "raw-delta"), W::mj_put_str(b, f.raw_delta);
  W::mj_put_kw(b, "text-delta"), W::mj_put_str(b, f.text_delta);
  W::mj_put_kw(b, "activity"), put_opt_str(b, f.activity);
  W::mj_put_kw(b, "session-id"), put_opt_str(b, f.session_id);
  W::mj_put_kw(b, "model"), put_opt_str(b, f.model);
  W::mj_put_kw(b, "tool-count"), W::mj_put_i64(b, f.tool_count);
  W::mj_put_kw(b, "subagents");
  W::mj_put_arr(b, f.subagents, put_subagent);
  W::mj_put_kw(b, "usage");
  f.usage ? put_usage(b, *f.usage) : W::mj_put_nil(b);
  W::mj_put_kw(b, "turn-done");
  if (f.turn_done) {
    W::mj_put_tbl_header(b, 2);
    W::mj_put_kw(b, "is-error"), W::mj_put_bool(b, f.turn_done->is_error);
    W::mj_put_kw(b, "exit-code"), W::mj_put_i64(b, f.turn_done->code);
  } else {
    W::mj_put_nil(b);
  }
  W::mj_put_kw(b, "lines");
  W::mj_put_arr(b, f.lines, [](std::string& o, const std::string& l) { W::mj_put_str(o, l); });
  W::mj_put_kw(b, "events");
  // Events are MJVAL encodings already, so they are appended as they are; mj_put_str would turn
  // each into a string.
  W::mj_put_arr(b, f.events, [](std::string& o, const std::string& e) { o += e; });
  return b;
}

}  // namespace Janet_ctl
