/*
 * Runs an agent as a child job and speaks JSON-RPC with it, one message a line, over its standard
 * input and output. start spawns the job and sends initialize; the reply leads to session/load or
 * session/new, whose reply makes the session Ready. No thread reads in the background: step,
 * poll_snapshot, start_state and wait_ready drain new output, cut it into lines and dispatch them.
 * All state sits in one AcpSession, and functions ending in _locked expect its lock to be held.
 * Replies the agent cannot take yet wait in an outbox; stop ends the job.
 */
#include "mox_node_srv/agent/acp_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <format>
#include <thread>

#include "mox_node_srv/agent/acp_json.hpp"
#include "mox_node_srv/agent/acp_session.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/fd.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Acp_client {

using mox_workspace::trim;

namespace {

// Counts the ellipsis: start keeps 29 bytes of a longer command and adds three dots, 32 in all.
constexpr std::size_t label_command_max = 32;
constexpr std::size_t diagnostic_line_max = 240;
// A shorter timeout, zero or negative included, is raised to this, so wait_ready always has some
// time to poll.
constexpr int wait_ready_min_ms = 50;
constexpr auto wait_ready_pause = std::chrono::milliseconds(5);
// Replies waiting for room in the agent's input beyond this are answered by short error replies
// instead, so that the backlog stays bounded while every request still gets its answer.
constexpr std::size_t outbox_bytes_max = 4'194'304;
// A reply larger than the input queue can ever take goes out as this error instead.
constexpr std::size_t reply_bytes_max = 4'194'304 - 4'096;

// An empty TMPDIR counts as unset; otherwise the log would be created in the root directory.
std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

std::expected<std::string, std::string> create_stderr_log() {
  std::string tmpl = temp_dir() + "/mox_acp_err_XXXXXX.log";
  // mkstemps fills in the X characters in place and must be told the length of the fixed suffix, 4
  // for ".log". Only the name is returned, so removing the file is the caller's duty.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return std::unexpected("cannot create ACP stderr log: " + std::string(std::strerror(errno)));
  ::fchmod(fd, 0600);
  ::close(fd);
  return tmpl;
}

// The agent writes its standard error into the log through an appending descriptor, so the log
// can be cut back to its tail under it without leaving a hole. Bytes written between the read of
// the tail and the cut are lost; the log is a diagnostic, not a record.
void bound_stderr_log(const std::string& path) {
  if (path.empty()) return;
  struct stat st {};
  // Called on each drain, so the usual case, a log within the limit, costs a single stat.
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= stderr_log_kept) return;
  Mux::Unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return;
  std::string tail(stderr_log_kept, '\0');
  const off_t from = st.st_size - static_cast<off_t>(stderr_log_kept);
  ssize_t n = ::pread(fd.get(), tail.data(), tail.size(), from);
  if (n < 0) return;
  tail.resize(static_cast<std::size_t>(n));
  // The tail is in memory by now, so the file can be emptied and the tail written back from offset
  // 0. A write may take only part of it, hence the loop; an error leaves a shorter log.
  if (::ftruncate(fd.get(), 0) != 0) return;
  std::size_t off = 0;
  while (off < tail.size()) {
    ssize_t w = ::pwrite(fd.get(), tail.data() + off, tail.size() - off, static_cast<off_t>(off));
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

// Used when an agent ends during the handshake: the start of the log becomes one line of at most
// 240 bytes. An empty path or a blank log gives an empty string, and drain_locked then leaves the
// detail out of its message.
std::string exit_diagnostic(const std::string& log) {
  if (log.empty()) return {};
  std::string head = Srv_common::read_file_capped(log, diagnostic_read);
  std::string_view t = trim(head);
  return t.empty() ? std::string() : collapse_one_line(t, diagnostic_line_max);
}

// What an agent that died mid-turn wrote last: its final lines say why far more often than its
// first ones, which a crash leaves far behind.
std::string exit_tail_diagnostic(const std::string& log) {
  if (log.empty()) return {};
  Mux::Unique_fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  // A log smaller than diagnostic_read is read whole, since want is then its size and the offset
  // 0. An empty log makes pread return 0 and gives no text.
  const std::size_t want = std::min(size, diagnostic_read);
  std::string tail(want, '\0');
  const ssize_t n = ::pread(fd.get(), tail.data(), want, static_cast<off_t>(size - want));
  if (n <= 0) return {};
  tail.resize(static_cast<std::size_t>(n));
  std::string_view t = trim(tail);
  // With 1000 bytes of text the cut falls at 760; a newline at 800 moves the start to 801, so the
  // message opens with a whole line. Without a later newline the cut stays where it is, moved on
  // past UTF-8 continuation bytes.
  if (t.size() > diagnostic_line_max) {
    // Whole lines where they fit, and never half a character.
    std::size_t from = t.size() - diagnostic_line_max;
    if (auto nl = t.find('\n', from); nl != std::string_view::npos && nl + 1 < t.size()) from = nl + 1;
    while (from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) ++from;
    t = trim(t.substr(from));
  }
  return t.empty() ? std::string() : collapse_one_line(t, diagnostic_line_max);
}

// A string id stays a string even when it holds digits, so "7" and 7 each go back as they came and
// the agent can match the reply. The whole text must parse for an id to be sent as a number.
Json::Value id_value(const Raw_id& id) {
  if (id.is_string) return Json::Value(id.text);
  std::int64_t v = 0;
  const char* b = id.text.data();
  const char* e = b + id.text.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc() && p == e && !id.text.empty()) return Json::Value(v);
  return Json::Value(id.text);
}

// Invalid UTF-8 sequences replaced by U+FFFD. In serialised JSON they can only stand inside
// strings, so the text stays JSON.
std::string utf8_clean(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length of the sequence, 0 if it cannot start one, and validate_utf8
    // then checks the sequence as a whole. On failure only one byte is skipped: C3 28 becomes
    // U+FFFD and "(", so a good character after a broken lead byte survives.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n > 0 && i + n <= in.size() && simdjson::validate_utf8(in.data() + i, n)) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// An agent that reads its input as JSON gets well-formed UTF-8 even when a text the client was
// handed (an id read from a broken line, a user's prompt) was not.
std::string message_line(Json::Object members) {
  // The closing newline separates messages on the agent's input. The cleaned copy is made only
  // when validation fails, so a well-formed message costs one check.
  std::string text = Json::to_string(Json::Value(std::move(members)));
  if (!simdjson::validate_utf8(text.data(), text.size())) text = utf8_clean(text);
  text += '\n';
  return text;
}


// What could be read of a message too long or too broken to parse: its top-level "id" and
// whether it names a method. Reading stops at the end of what is there.
struct Head_scan {
  std::optional<Raw_id> id;
  bool has_method = false;
};

// A cursor over text that may stop anywhere. string and skip_value leave i just past what they
// read and report failure when the text ends first, which tells scan_head to stop with what it
// has.
struct Head_reader {
  std::string_view t;
  std::size_t i = 0;
  bool more() const { return i < t.size(); }
  void ws() {
    while (more() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  }
  std::optional<std::string> string() {
    if (!more() || t[i] != '"') return std::nullopt;
    std::string out;
    for (++i; more(); ++i) {
      char c = t[i];
      if (c == '"') {
        ++i;
        return out;
      }
      if (c == '\\') {
        if (++i >= t.size()) return std::nullopt;
        c = t[i];
        if (c == 'u') {  // only the id is kept, and an id with escapes is rare: keep it as written
          out += "\\u";
          continue;
        }
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 'b' ? '\b' : c == 'f' ? '\f' : c;
        continue;
      }
      out += c;
    }
    return std::nullopt;
  }
  bool skip_value() {
    ws();
    if (!more()) return false;
    if (t[i] == '"') return string().has_value();
    if (t[i] == '{' || t[i] == '[') {
      // Braces and brackets share one counter, and strings are skipped whole so that a brace
      // inside one does not count. For {"a":[1]} the depth goes 1, 2, 1, 0 and the cursor ends
      // past the last brace.
      int depth = 0;
      while (more()) {
        char c = t[i];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) {
            ++i;
            return true;
          }
        }
        ++i;
      }
      return false;
    }
    while (more() && t[i] != ',' && t[i] != '}') ++i;
    return more();
  }
};

// Walks the top-level members only, so an "id" inside params is not taken for the message's own.
// From {"id":7,"method":"x","params":{"a it returns id 7 and has_method true: the cut inside
// params ends the walk, but what was found is kept.
Head_scan scan_head(std::string_view text) {
  Head_scan out;
  Head_reader r{text};
  r.ws();
  if (!r.more() || text[r.i] != '{') return out;
  ++r.i;
  while (true) {
    r.ws();
    auto key = r.string();
    if (!key) return out;
    r.ws();
    if (!r.more() || text[r.i] != ':') return out;
    ++r.i;
    r.ws();
    if (*key == "id" && r.more()) {
      if (text[r.i] == '"') {
        auto v = r.string();
        if (!v) return out;
        out.id = Raw_id{*v, true};
      } else {
        std::size_t b = r.i;
        while (r.more() && text[r.i] != ',' && text[r.i] != '}') ++r.i;
        std::string v(trim(text.substr(b, r.i - b)));
        // A null id is left unset, as if there were none, so no answer is sent for it.
        if (!v.empty() && v != "null") out.id = Raw_id{v, false};
      }
    } else {
      if (*key == "method") out.has_method = true;
      if (!r.skip_value()) return out;
    }
    r.ws();
    if (!r.more() || text[r.i] != ',') return out;
    ++r.i;
  }
}

// The whole text must be a number: "12" gives 12, while "12x" and an empty text give nothing.
std::optional<std::int64_t> int_of_text(std::string_view t) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

// The entry is removed as it is found, so a request ends once; a second response with the same id
// finds nothing.
std::optional<std::pair<std::int64_t, AcpRequestKind>> take_pending_locked(AcpSession& s, std::int64_t id) {
  auto it = std::ranges::find_if(s.pending_requests, [&](const auto& p) { return p.first == id; });
  if (it == s.pending_requests.end()) return std::nullopt;
  auto out = std::move(*it);
  s.pending_requests.erase(it);
  return out;
}

void handle_response_locked(AcpSession& s, std::int64_t id, const std::optional<std::string>& error,
                            std::optional<Elt> result);

// An over-long or unparseable line: a request in it still gets its answer, a response to one of
// ours still ends what waits for it.
void handle_unreadable_locked(AcpSession& s, std::string_view head, std::string_view why) {
  Head_scan h = scan_head(head);
  if (!h.id) return;
  // An id without a method that matches a pending request is taken for its response and ends it
  // with an error, so an over-long reply to session/new fails the handshake instead of leaving it
  // waiting. Otherwise the line is treated as a request from the agent and gets an error reply.
  if (!h.has_method) {
    std::optional<std::int64_t> n = int_of_text(h.id->text);
    if (n && std::ranges::any_of(s.pending_requests, [&](const auto& p) { return p.first == *n; })) {
      handle_response_locked(s, *n, std::string(why), std::nullopt);
      return;
    }
  }
  send_error_reply_locked(s, *h.id, rpc_server_error, why);
}

const std::string& overlong_text() {
  static const std::string t = std::format("message exceeds the {}-byte line limit", line_limit);
  return t;
}

void complete_line_locked(AcpSession& s) {
  // Set when the line was too long or lost bytes. The flag and the head are reset before the
  // answer goes out, so the next line starts afresh.
  if (s.discarding_line) {
    s.discarding_line = false;
    std::string head = std::move(s.discarded_head);
    s.discarded_head.clear();
    s.line_buffer.clear();
    handle_unreadable_locked(s, head, s.discard_reason.empty() ? overlong_text() : s.discard_reason);
    // Cleared only now, because the call above reads the reason through a view of this string.
    s.discard_reason.clear();
    return;
  }
  std::string line = std::move(s.line_buffer);
  s.line_buffer.clear();
  std::string_view v = line;
  if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  if (!blank(v)) handle_line_locked(s, v);
}

void append_piece_locked(AcpSession& s, std::string_view piece) {
  if (s.discarding_line) return;
  // Checked before the piece is stored, so the buffer does not grow past line_limit. The first
  // line_head_kept bytes are taken from the buffer and, if it is shorter, from the piece, so that
  // scan_head can look for an id. The rest of the line is ignored until its newline.
  if (s.line_buffer.size() + piece.size() > line_limit) {
    s.discarded_head = s.line_buffer.substr(0, line_head_kept);
    if (s.discarded_head.size() < line_head_kept)
      s.discarded_head.append(piece.substr(0, line_head_kept - s.discarded_head.size()));
    s.line_buffer.clear();
    s.line_buffer.shrink_to_fit();
    s.line_buffer.reserve(512);
    s.discarding_line = true;
    return;
  }
  s.line_buffer.append(piece);
}

// A missing or zero code is left out; message "bad" with code -32601 becomes "bad (code -32601)".
std::string error_text_of(Elt msg) {
  auto err = obj_sub(msg, "error");
  std::string m = "JSON-RPC error";
  if (err) {
    if (auto t = obj_str(*err, "message")) m = *t;
    if (auto c = elt_int(*err, "/code"); c && *c != 0) return std::format("{} (code {})", m, *c);
  }
  return m;
}

void handle_response_locked(AcpSession& s, std::int64_t id, const std::optional<std::string>& error,
                            std::optional<Elt> result) {
  // The entry is taken out of the list before it is acted on, because the cases below may send a
  // new request, which adds to that list. A response nobody waits for ends here.
  auto entry = take_pending_locked(s, id);
  if (!entry) return;
  AcpRequestKind& kind = entry->second;
  switch (kind.kind) {
    case Req_kind::Initialize:
      if (error) {
        fail_locked(s, "ACP initialize error: " + *error);
        break;
      }
      if (result) {
        if (auto n = elt_str(*result, "/agentInfo/name"); n && !n->empty()) s.agent_name = *n;
        if (auto v = elt_str(*result, "/agentInfo/version")) s.agent_version = *v;
        s.can_load_session = elt_bool(*result, "/agentCapabilities/loadSession").value_or(false);
        s.can_image = elt_bool(*result, "/agentCapabilities/promptCapabilities/image").value_or(false);
      }
      // Resuming needs both an id to resume and an agent that said it can load sessions. In either
      // branch the session is not Ready until the reply to this second request arrives.
      if (!s.resume_session_id.empty() && s.can_load_session)
        send_session_load_locked(s, s.resume_session_id);
      else
        send_session_new_locked(s);
      s.changed = true;
      break;
    case Req_kind::New_session: {
      s.changed = true;
      if (error) {
        fail_locked(s, "ACP session/new error: " + *error);
        break;
      }
      std::optional<std::string> sid = result ? elt_str(*result, "/sessionId") : std::nullopt;
      // Later messages such as session/cancel name the session by this id, so a missing or blank
      // one fails the handshake.
      if (!sid || blank(*sid)) {
        fail_locked(s, "ACP session/new reply missing sessionId");
        break;
      }
      s.session_id = std::string(trim(*sid));
      apply_session_meta_locked(s, *result);
      if (s.lifecycle != AcpLifecycle::Failed) s.lifecycle = AcpLifecycle::Ready;
      break;
    }
    case Req_kind::Load_session: {
      // A session that cannot be loaded is not a failure: the id is dropped and a new session
      // opened in its place.
      if (error) {
        s.resume_session_id.clear();
        send_session_new_locked(s);
        break;
      }
      std::optional<std::string> sid = result ? elt_str(*result, "/sessionId") : std::nullopt;
      // The reply may leave the id out; the one asked for, which send_session_load_locked stored
      // in the pending entry, is used then.
      s.session_id = sid && !blank(*sid) ? std::string(trim(*sid)) : kind.a;
      if (result && result->is_object()) apply_session_meta_locked(s, *result);
      if (s.lifecycle != AcpLifecycle::Failed) s.lifecycle = AcpLifecycle::Ready;
      s.changed = true;
      break;
    }
    case Req_kind::Prompt:
      handle_prompt_response_locked(s, error, result);
      break;
    case Req_kind::Set_mode:
    case Req_kind::Set_config_option:
    case Req_kind::Set_model:
      handle_meta_response_locked(s, kind, error, result);
      break;
  }
}

// The agent waits for an answer to each request, so an unknown method gets an error reply rather
// than silence.
void dispatch_request_locked(AcpSession& s, const Raw_id& id, std::string_view method, Elt params) {
  if (method == "session/request_permission") return handle_permission_request_locked(s, id, params);
  if (method == "fs/read_text_file") return handle_fs_read_locked(s, id, params);
  if (method == "fs/write_text_file") return handle_fs_write_locked(s, id, params);
  send_error_reply_locked(s, id, rpc_method_not_found, "unsupported client method: " + std::string(method));
}

}  // namespace

AcpSession::AcpSession() : pad_buffer(std::make_unique<char[]>(pad_min + simdjson::SIMDJSON_PADDING)) {
  line_buffer.reserve(512);
  text_buffer.reserve(256);
}

AcpSession::~AcpSession() = default;

// Sets no mux, so without one drain_locked reads no job and stop ends none. Input goes to the
// given writer, and the agent's output has to be fed in, for example through handle_output_locked.
Session_ptr make_detached_session(Input_writer writer, std::string root, bool writable, bool confine_fs) {
  auto s = std::make_shared<AcpSession>();
  s->write_input = std::move(writer);
  s->root_dir = std::move(root);
  s->writable = writable;
  s->confine_fs = confine_fs;
  s->cwd = canonical_abs_dir(s->root_dir);
  return s;
}

// A run of blanks becomes one space, written only when another character follows, so blanks at
// either end vanish. With max 240 a longer result keeps 237 bytes and gets three dots; a very
// small max still keeps up to four bytes before them.
std::string collapse_one_line(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max + 8));
  bool in_run = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      in_run = true;
      continue;
    }
    if (in_run && !out.empty()) out += ' ';
    in_run = false;
    out += c;
  }
  if (out.size() > max) {
    std::size_t keep = std::max<std::size_t>(max >= 3 ? max - 3 : 0, 4);
    out.resize(std::min(keep, out.size()));
    out += "...";
  }
  return out;
}

void fail_locked(AcpSession& s, std::string message) {
  // Failure belongs to the handshake: a Ready session keeps its state, and the first failure
  // stays, so a later and less telling message does not replace it.
  if (s.lifecycle == AcpLifecycle::Ready || s.lifecycle == AcpLifecycle::Failed) return;
  s.lifecycle = AcpLifecycle::Failed;
  s.failure = std::move(message);
  s.changed = true;
}

bool flush_outbox_locked(AcpSession& s) {
  while (!s.outbox.empty()) {
    // A reply leaves the queue only once the writer has taken it, so a refused one keeps its place
    // for the next flush. The byte count is lowered while the front string still exists.
    if (!s.write_input || !s.write_input(s.outbox.front(), false)) return false;
    s.outbox_bytes -= s.outbox.front().size();
    s.outbox.pop_front();
  }
  return true;
}

namespace {

// A reply must reach the agent, which waits for it: what the input cannot take now waits in the
// outbox, and a reply that could never fit is replaced by an error reply that says so.
void send_reply_line_locked(AcpSession& s, const Raw_id& id, std::string line) {
  if (line.size() > reply_bytes_max)
    line = message_line({{"jsonrpc", "2.0"},
                         {"id", id_value(id)},
                         {"error", Json::Object{{"code", rpc_server_error},
                                                {"message", "reply too large for the agent's input queue"}}}});
  // Written directly only when nothing is waiting, so replies keep their order. The line is not
  // moved from, because it is still needed when the writer refuses it.
  if (s.outbox.empty() && s.write_input && s.write_input(line, false)) return;
  if (s.stopped || !s.running) return;
  // With 4,190,000 bytes waiting, a reply of 10,000 would make 4,200,000, above the limit of
  // 4,194,304, so a short error takes its place. It carries the same id, by which the agent
  // matches it.
  if (s.outbox_bytes + line.size() > outbox_bytes_max)
    line = message_line(
        {{"jsonrpc", "2.0"},
         {"id", id_value(id)},
         {"error", Json::Object{{"code", rpc_server_error}, {"message", "agent input queue full; reply dropped"}}}});
  s.outbox_bytes += line.size();
  s.outbox.push_back(std::move(line));
}

}  // namespace

std::expected<std::int64_t, std::string> send_request_locked(AcpSession& s, AcpRequestKind kind,
                                                             std::string_view method, Json::Value params) {
  const std::int64_t id = s.next_request_id++;
  // Recorded with the kind that tells handle_response_locked what the reply is for, and withdrawn
  // below if the write fails, so that no entry waits for a request that was not sent.
  s.pending_requests.emplace_front(id, std::move(kind));
  std::string line =
      message_line({{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", std::move(params)}});
  // Waiting replies go first. A request is not parked like a reply: with a full input the caller
  // gets an error at once.
  auto w = flush_outbox_locked(s) ? (s.write_input ? s.write_input(std::move(line), false)
                                                   : std::expected<void, std::string>(std::unexpected("no agent input")))
                                  : std::expected<void, std::string>(
                                        std::unexpected(std::string("agent input queue full")));
  if (!w) {
    take_pending_locked(s, id);
    return std::unexpected(w.error());
  }
  return id;
}

std::expected<void, std::string> send_notification_locked(AcpSession& s, std::string_view method,
                                                          Json::Value params) {
  if (!s.write_input) return std::unexpected(std::string("no agent input"));
  // The same rule as for requests: waiting replies first, and an error rather than a place in the
  // outbox.
  if (!flush_outbox_locked(s)) return std::unexpected(std::string("agent input queue full"));
  return s.write_input(message_line({{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}}),
                       false);
}

void send_result_reply_locked(AcpSession& s, const Raw_id& id, Json::Value result) {
  send_reply_line_locked(s, id, message_line({{"jsonrpc", "2.0"}, {"id", id_value(id)}, {"result", std::move(result)}}));
}

void send_error_reply_locked(AcpSession& s, const Raw_id& id, int code, std::string_view message) {
  send_reply_line_locked(
      s, id,
      message_line({{"jsonrpc", "2.0"},
                    {"id", id_value(id)},
                    {"error", Json::Object{{"code", code}, {"message", std::string(message)}}}}));
}

void send_session_new_locked(AcpSession& s) {
  s.lifecycle = AcpLifecycle::Opening_session;
  auto r = send_request_locked(s, {Req_kind::New_session, {}, {}}, "session/new",
                               Json::Object{{"cwd", s.cwd}, {"mcpServers", Json::Array{}}});
  if (!r) fail_locked(s, "session/new failed: " + r.error());
}

void send_session_load_locked(AcpSession& s, const std::string& id) {
  s.lifecycle = AcpLifecycle::Opening_session;
  auto r = send_request_locked(s, {Req_kind::Load_session, id, {}}, "session/load",
                               Json::Object{{"sessionId", id}, {"cwd", s.cwd}, {"mcpServers", Json::Array{}}});
  // Falls back to a new session; only when that request cannot be sent either does the handshake
  // fail.
  if (!r) send_session_new_locked(s);
}

void handle_output_locked(AcpSession& s, std::string_view text, bool ended) {
  std::size_t pos = 0;
  // The bound includes text.size(): after a closing newline pos equals it, the search finds
  // nothing and an empty piece ends the loop. Text after the last newline waits in line_buffer for
  // the next call.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      append_piece_locked(s, text.substr(pos));
      break;
    }
    // A whole line inside the text needs no copy into the line buffer.
    if (s.line_buffer.empty() && !s.discarding_line && nl - pos <= line_limit) {
      std::string_view v = text.substr(pos, nl - pos);
      if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
      if (!blank(v)) handle_line_locked(s, v);
    } else {
      append_piece_locked(s, text.substr(pos, nl - pos));
      complete_line_locked(s);
    }
    pos = nl + 1;
  }
  // Once the output has ended no newline will come, so an unfinished last line is handled as it
  // stands.
  if (ended && (!s.line_buffer.empty() || s.discarding_line)) complete_line_locked(s);
}

void handle_line_locked(AcpSession& s, std::string_view raw) {
  std::string_view line = trim(raw);
  // Lines that do not begin with a brace, such as plain text an agent prints, are skipped without
  // an answer.
  if (line.empty() || line.front() != '{') return;
  // Grows to at least twice the line, so slightly longer messages do not allocate each time.
  // pad_capacity counts the room for text alone; simdjson's padding comes on top.
  if (line.size() > s.pad_capacity) {
    s.pad_capacity = std::max(line.size() * 2, pad_min);
    s.pad_buffer = std::make_unique<char[]>(s.pad_capacity + simdjson::SIMDJSON_PADDING);
  }
  // simdjson may read past the end of its input, so the padding must be there; the false argument
  // below tells the parser not to make a padded copy of its own. msg and the elements taken from
  // it are valid only until the next parse, so a message is dealt with before the next line is
  // parsed.
  std::memcpy(s.pad_buffer.get(), line.data(), line.size());
  std::memset(s.pad_buffer.get() + line.size(), 0, simdjson::SIMDJSON_PADDING);
  Elt msg;
  if (s.parser.parse(s.pad_buffer.get(), line.size(), false).get(msg) != simdjson::SUCCESS || !msg.is_object()) {
    handle_unreadable_locked(s, line.substr(0, line_head_kept), "invalid JSON-RPC message");
    return;
  }
  std::optional<std::string> method = obj_str(msg, "method");
  std::optional<Elt> id = obj_sub(msg, "id");
  // No method means a response. Our ids are integers, but an agent may send one back as text, so
  // "7" is matched to request 7 as well.
  if (!method) {
    if (!id) return;
    std::optional<std::int64_t> n;
    std::int64_t i = 0;
    std::string_view sv;
    if (id->get_int64().get(i) == simdjson::SUCCESS) n = i;
    else if (id->get_string().get(sv) == simdjson::SUCCESS) n = int_of_text(trim(sv));
    if (!n) return;
    std::optional<std::string> error;
    if (obj_sub(msg, "error")) error = error_text_of(msg);
    handle_response_locked(s, *n, error, obj_sub(msg, "result"));
    return;
  }
  // A method without an id is a notification and gets no answer; only session/update is acted on.
  if (!id || id->is_null()) {
    if (*method == "session/update") {
      if (auto u = elt_sub(msg, "/params/update")) handle_session_update_locked(s, *u);
    }
    return;
  }
  Raw_id rid;
  std::string_view sv;
  std::int64_t i = 0;
  if (id->get_string().get(sv) == simdjson::SUCCESS) {
    rid = {std::string(sv), true};
  } else if (id->get_int64().get(i) == simdjson::SUCCESS) {
    rid = {std::to_string(i), false};
  } else {
    rid = {std::string(trim(elt_json(*id))), false};
  }
  // Without params the whole message stands in, so the handlers still receive an element to
  // search.
  Elt params = obj_sub(msg, "params").value_or(msg);
  dispatch_request_locked(s, rid, *method, params);
}

// Takes in what the agent wrote since the last call and returns whether a snapshot would show
// something new. It starts with the outbox, so each poll gives refused replies another try.
bool drain_locked(AcpSession& s) {
  flush_outbox_locked(s);
  bool first_exit = false;
  if (s.mux && !s.stopped) {
    auto d = Mux::read_job_delta(*s.mux, s.job_id, s.read_offset);
    if (!d) {
      // A job that can no longer be read counts as ended; during the handshake the read error
      // becomes the session's failure.
      s.running = false;
      if (s.lifecycle == AcpLifecycle::Initializing || s.lifecycle == AcpLifecycle::Opening_session)
        fail_locked(s, d.error());
      s.changed = true;
      return true;
    }
    const bool was_running = s.running;
    s.running = !d->summary.exit_code;
    s.exit_code = d->summary.exit_code;
    if (!d->text.empty()) {
      // Bytes that fell out of the job's output ring leave the line they cut into unreadable;
      // what was read of its start still names a request to answer.
      if (d->start > s.read_offset && !s.discarding_line) {
        s.discarded_head = s.line_buffer.substr(0, line_head_kept);
        s.line_buffer.clear();
        s.discarding_line = true;
        s.discard_reason = "message lost in part before it could be read";
      }
      // Moves on even when the text ends inside a line, since line_buffer keeps the unfinished
      // part.
      s.read_offset = d->next;
    }
    const bool exited = !s.running;
    // Comes before the exit is dealt with, so a response in the agent's last output still counts.
    // On exit it runs even without new text if an unfinished line is waiting.
    if (!d->text.empty() || (exited && (!s.line_buffer.empty() || s.discarding_line)))
      handle_output_locked(s, d->text, exited);
    bound_stderr_log(s.stderr_log);
    // True only on the drain that sees the job go from running to ended, so the failure and the
    // end of the turn are recorded once.
    if (exited && was_running) {
      first_exit = true;
      const std::int64_t code = s.exit_code.value_or(1);
      const std::string diag = exit_diagnostic(s.stderr_log);
      if (s.lifecycle == AcpLifecycle::Initializing || s.lifecycle == AcpLifecycle::Opening_session)
        fail_locked(s, diag.empty() ? std::format("ACP agent exited ({}) during handshake", code)
                                    : std::format("ACP agent exited ({}): {}", code, diag));
      if (s.busy) end_turn_on_exit_locked(s, code, exit_tail_diagnostic(s.stderr_log));
      // Nobody is left to take an answer, so parked permission requests and queued replies are
      // dropped, and the byte count goes back to zero with them.
      s.pending_permissions.clear();
      s.outbox.clear();
      s.outbox_bytes = 0;
      s.changed = true;
    }
  }
  return !s.text_buffer.empty() || s.turn_done || s.changed || first_exit;
}

// Not a plain read: text, activity and turn_done are handed over and cleared, and changed is
// reset, so each piece of news appears in one snapshot. Two callers polling one session would
// share the text between them. Only the front permission request is shown; others wait behind it.
AcpSnapshot snapshot_locked(AcpSession& s) {
  AcpSnapshot o;
  o.acp_id = s.acp_id;
  o.job_id = s.job_id;
  o.os_pid = s.os_pid;
  o.running = s.running;
  o.ready = s.lifecycle == AcpLifecycle::Ready;
  o.busy = s.busy;
  o.exit_code = s.exit_code;
  o.session_id = s.session_id;
  o.session_title = s.session_title;
  o.agent_name = s.agent_name;
  o.agent_version = s.agent_version;
  o.model = s.model;
  o.current_mode = s.current_mode;
  o.modes = s.modes;
  o.config_options = s.config_options;
  o.commands = s.commands;
  o.plan = s.plan;
  if (!s.pending_permissions.empty()) {
    const AcpPermissionRequest& p = s.pending_permissions.front();
    o.pending_permission = Acp_permission{p.request_id, p.tool_call_id, p.title, p.kind, p.raw_input,
                                                     p.options};
  }
  o.auto_approve = s.auto_approve;
  o.can_load_session = s.can_load_session;
  o.can_image = s.can_image;
  o.text_delta = std::move(s.text_buffer);
  s.text_buffer.clear();
  o.activity = std::move(s.activity);
  s.activity.reset();
  o.tool_count = s.tool_count;
  o.subagents = s.subagents;
  o.usage = s.usage;
  o.turn_done = std::move(s.turn_done);
  s.turn_done.reset();
  if (s.lifecycle == AcpLifecycle::Failed) o.error = s.failure;
  s.changed = false;
  return o;
}

std::expected<Session_ptr, std::string> start(const Start_options& opts, Mux::MuxState& mux,
                                              const std::string& command) {
  const std::string& root = Mux::root_dir(mux);
  // Resolved before the log is created and the job spawned, so a bad directory leaves nothing to
  // undo.
  auto resolved = Srv_common::resolve_host_fs_path(root, true, opts.cwd, false);
  if (!resolved) return std::unexpected(resolved.error());
  std::string cwd = canonical_abs_dir(*resolved);
  auto log = create_stderr_log();
  if (!log) return std::unexpected(log.error());
  std::string_view cmd = trim(command);
  std::string label = cmd.size() > label_command_max ? std::string(cmd.substr(0, 29)) + "..." : std::string(cmd);
  Mux::Spawn_options so;
  so.confined = false;
  for (const auto& [k, v] : opts.env) so.env.push_back({k, v});
  so.title = "acp:" + label;
  // Requests are written after the spawn, so standard input has to stay open. The appending log is
  // what lets bound_stderr_log cut the file while the agent runs.
  so.keep_stdin = true;
  so.stderr_path = *log;
  so.stderr_append = true;
  // Room for two messages at the line limit between two drains: a message the ring dropped
  // part of could be neither read nor answered.
  so.stream_ring_cap = 2 * line_limit + line_head_kept;
  auto spawned = Mux::spawn(mux, so, Mux::Background{}, opts.cwd, command, "");
  if (!spawned) {
    // The log's name still exists at this point, so it has to be removed on this path too.
    Srv_common::remove_noerr(*log);
    return std::unexpected(spawned.error());
  }
  auto s = std::make_shared<AcpSession>();
  s->acp_id = opts.acp_id;
  s->mux = &mux;
  s->job_id = spawned->summary.id;
  s->os_pid = spawned->summary.pid;
  s->root_dir = root;
  s->writable = Mux::is_writable(mux);
  s->cwd = std::move(cwd);
  s->confine_fs = opts.confine_fs;
  // The log is opened once more and its name removed; the file lives on through its open
  // descriptors. With descriptor 17 the path becomes /proc/self/fd/17, good only while that
  // descriptor is open. If the open fails the path stays empty and the log helpers do nothing.
  s->stderr_log_fd = Mux::Unique_fd(::open(log->c_str(), O_RDWR | O_CLOEXEC));
  Srv_common::remove_noerr(*log);
  if (s->stderr_log_fd) s->stderr_log = "/proc/self/fd/" + std::to_string(s->stderr_log_fd.get());
  s->resume_session_id = std::string(trim(opts.session_id));
  s->auto_approve = opts.auto_approve;
  // The session and its writer hold plain pointers, so the MuxState must outlive the session. The
  // writer captures the job number rather than the session, which would otherwise keep itself
  // alive.
  Mux::MuxState* m = &mux;
  const std::int64_t job = s->job_id;
  s->write_input = [m, job](std::string data, bool eof) { return Mux::write_stdin(*m, job, std::move(data), eof); };
  std::expected<std::int64_t, std::string> sent;
  {
    std::lock_guard g(s->lock);
    // Writing files is offered only when the mux is writable, so an agent in a read-only workspace
    // is told so at the start.
    sent = send_request_locked(
        *s, {Req_kind::Initialize, {}, {}}, "initialize",
        Json::Object{{"protocolVersion", 1},
                     {"clientCapabilities",
                      Json::Object{{"fs", Json::Object{{"readTextFile", true}, {"writeTextFile", s->writable}}},
                                   {"terminal", false}}},
                     {"clientInfo", Json::Object{{"name", "mox"}, {"title", "MOX Workspace"}, {"version", "0.1.0"}}}});
  }
  if (!sent) {
    // An agent that ended at once (a flag it does not know, say) refuses its input before it is
    // asked anything: its exit and what it wrote are the session's failure, not the refused write.
    bool ended = false;
    {
      std::lock_guard g(s->lock);
      (void)drain_locked(*s);
      ended = !s->running;
    }
    if (ended) return s;
    (void)Mux::end_job(mux, s->job_id);
    s->stderr_log.clear();
    s->stderr_log_fd.reset();
    return std::unexpected("failed sending ACP initialize: " + sent.error());
  }
  return s;
}

std::optional<AcpSnapshot> step(AcpSession& s, bool force) {
  std::lock_guard g(s.lock);
  const bool news = drain_locked(s);
  // Nothing is returned only while the agent runs, there is no news and force is off. After its
  // end each call gives a snapshot, so a caller cannot miss the exit.
  if (!news && !force && s.running) return std::nullopt;
  return snapshot_locked(s);
}

AcpSnapshot poll_snapshot(AcpSession& s) {
  std::lock_guard g(s.lock);
  drain_locked(s);
  return snapshot_locked(s);
}

// Drains like a poll but takes no snapshot, so text that arrives while wait_ready loops is kept
// for the first poll_snapshot.
Start_state start_state(AcpSession& s) {
  std::lock_guard g(s.lock);
  drain_locked(s);
  Start_state o;
  o.ready = s.lifecycle == AcpLifecycle::Ready;
  o.running = s.running;
  if (s.lifecycle == AcpLifecycle::Failed) o.error = s.failure;
  return o;
}

std::expected<AcpSnapshot, std::string> wait_ready(AcpSession& s, int timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, wait_ready_min_ms));
  // The state is looked at before the deadline, so a session found ready on the last round still
  // succeeds. The lock is free during the pause, which lets stop or another poll in.
  while (true) {
    const Start_state st = start_state(s);
    if (st.ready) return poll_snapshot(s);
    if (st.error) return std::unexpected(*st.error);
    if (!st.running) return std::unexpected(std::string("ACP agent exited before ready"));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::string("ACP initialize/session handshake timed out"));
    std::this_thread::sleep_for(wait_ready_pause);
  }
}

void stop(AcpSession& s) {
  {
    std::lock_guard g(s.lock);
    if (s.stopped) return;
    // Set before anything is sent, so a reply that cannot be written at once is dropped instead of
    // parked in the outbox. A second call to stop returns above.
    s.stopped = true;
    s.running = false;
    s.busy = false;
    cancel_parked_permissions_locked(s);
    if (s.session_id) (void)send_notification_locked(s, "session/cancel", Json::Object{{"sessionId", *s.session_id}});
    // Ends the agent's input, after the cancel message so that the agent can still read it.
    if (s.write_input) (void)s.write_input("", true);
    s.outbox.clear();
    s.outbox_bytes = 0;
    // The path names the descriptor by number, so the two are given up together; a later file
    // could otherwise get the same number.
    s.stderr_log.clear();
    s.stderr_log_fd.reset();
  }
  // Called with the lock released, so a poll from another thread is not held up meanwhile. Such a
  // poll sees stopped and no longer reads the job.
  if (s.mux) (void)Mux::end_job(*s.mux, s.job_id);
}

}  // namespace Acp_client
