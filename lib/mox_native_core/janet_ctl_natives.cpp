/*
 * Gives Janet code its control-channel functions, such as starting VMs, routing text, running
 * processes and converting JSON. A typical native reads its arguments, then inside run builds one
 * request, passes it to call and turns the single reply into a Janet value. Failures travel back
 * as text and are raised only when the request and frame objects are gone. The connection handle
 * is the shared state: requests on it go strictly one at a time, and a time-out closes it, so the
 * script must connect again.
 */
#include "mox_native_core/janet_ctl_natives.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <string>

#include "mox_native_core/janet_conn.hpp"
#include "mox_native_core/janet_discovery.hpp"
#include "mox_native_core/janet_mjval.hpp"
#include "mox_native_core/janet_natives_common.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"
#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_proto/janet_ctl/wire.hpp"
#include "mox_proto/wire.hpp"

namespace Janet_ctl_natives {

namespace {

using Janet_conn::Failure;
using Janet_conn::Handle;
using Janet_conn::kw;
using Janet_conn::str;
using Mox_janet_natives::word;

// Handed to send and recv_reply_frame, so that their failures name the control socket.
constexpr Janet_conn::Texts texts{
    .closed = "mox/ctl: control connection is closed",
    .send_failed = "mox/ctl: send failed on $MOX_CTL_SOCK",
    .timed_out = "mox/ctl: timed out waiting for reply on $MOX_CTL_SOCK",
    .peer_closed = "mox/ctl: $MOX_CTL_SOCK peer closed connection",
};

namespace W = Janet_ctl_wire;

// Tags are read from one unsigned byte, so the -1 of an empty frame cannot equal a real one.
enum Reply : int {
  No_tag = -1,  // an empty reply frame
  R_ok = W::Tag_ok,
  R_vm_info = W::Tag_vm_info,
  R_value = W::Tag_value,
  R_vm_list = W::Tag_vm_list,
  R_bool = W::Tag_bool,
  R_rules = W::Tag_rules,
  R_process = W::Tag_process,
  R_error = W::Tag_error,
};

// Reply budgets in milliseconds. The "extra" values are added to a wait that the request itself
// carries, so that the peer can run out its own wait and still answer before this side gives up
// and closes the handle.
constexpr int ms_spawn = 12000, ms_short = 3000, ms_default = 5000, ms_host_op = 30000;
constexpr int ms_recv_extra = 1500, ms_recv_forever = 3'600'000;
constexpr int ms_call_extra = 2000, ms_call_default = 32000;
constexpr int ms_poll_extra = 2000;
constexpr int ms_acp_min = 2000, ms_acp_default = 25000;
constexpr std::size_t max_error_bytes = 511;
constexpr int json_max_mode = 10;
constexpr int settings_max_mode = 10;
constexpr int settings_set = 1;
constexpr uint8_t keyword_marker = W::keyword_marker;
// Shared by cfun_vm_send, which writes images, and unmarshal_image, which reads them. Without
// cycle tracking, a value that contains itself cannot be marshalled.
constexpr int32_t marshal_flags = JANET_MARSHAL_NO_CYCLES;

struct Frame {
  int tag = No_tag;
  std::string payload;  // the bytes after the tag
};

// ---- Arguments, all read before any C++ object exists

// A byte argument; nil gives "".
std::string_view bytes_or_empty(const Janet* argv, int32_t n) {
  if (janet_checktype(argv[n], JANET_NIL)) return {};
  const JanetByteView b = janet_getbytes(argv, n);
  // The view borrows the argument's memory, which argv keeps reachable during the native; the
  // natives copy it into a std::string for the request.
  return std::string_view(reinterpret_cast<const char*>(b.bytes), std::size_t(b.len));
}

// A target: any value in its string form (a VM id or name).
std::string_view target_arg(const Janet* argv, int32_t n) {
  // The number 3 becomes "3" and the keyword :worker becomes "worker", so ids and names travel in
  // the same string field.
  const uint8_t* s = janet_to_string(argv[n]);
  return std::string_view(reinterpret_cast<const char*>(s), std::size_t(janet_string_length(s)));
}

// An out-of-range number becomes 0 and does not wrap: 300 would otherwise be sent as 44.
uint8_t byte_or_zero(int32_t v) { return v >= 0 && v <= 255 ? uint8_t(v) : 0; }

// Several spellings may share one kind byte, for example "claude" and "stream-json" both give 3.
struct Stream_word {
  std::string_view word;
  uint8_t kind;
};
constexpr Stream_word stream_words[] = {
    {"lines", 1},         {"line", 1},         {"ndjson", 2},  {"json-lines", 2}, {"claude-json", 3},
    {"claude", 3},        {"stream-json", 3},  {"codex-json", 4}, {"codex", 4},   {"opencode-json", 5},
    {"opencode", 5},      {"gemini-json", 6},  {"gemini", 6},  {"pi-json", 7},    {"pi", 7},
};

// Nil, an unknown word and a value that is no word all give 0 without raising, so a misspelt
// stream name is sent as kind 0.
uint8_t stream_kind_of(Janet v) {
  const auto w = word(v);
  if (!w) return 0;
  for (const auto& s : stream_words)
    if (s.word == *w) return s.kind;
  return 0;
}

// ---- Requests

// One request frame, encoded by the protocol's shared codec.
struct Request {
  // Left implicit on purpose of use: a native can pass a plain message such as W::Vm_list{}
  // straight to call, and it is encoded during that conversion.
  template <class R>
  Request(R r) : bytes_(W::encode_request(W::Request(std::move(r)))) {}
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The error reply's message (its first 511 bytes), as raised.
Failure error_of(std::string_view payload) {
  // A payload too short for its string gives the generic text. Otherwise the result is at most 5 +
  // 511 = 516 bytes, which fits the 1,024-byte buffer that run_native copies failures into. The
  // cut counts bytes, so it can fall inside a multi-byte character.
  auto msg = Mox_proto::rd_str32(payload, 0);
  if (!msg) return "mox: control RPC error";
  return "mox: " + msg->value.substr(0, max_error_bytes);
}

// One request and its one reply; an error reply is a failure and leaves the handle open.
std::expected<Frame, Failure> call(Handle* h, const Request& r, long long timeout_ms) {
  if (auto sent = Janet_conn::send(h, r.bytes(), texts); !sent) return std::unexpected(sent.error());
  // The deadline is computed after the send has finished, so time spent sending does not shorten
  // the wait for the reply.
  auto frame = Janet_conn::recv_reply_frame(h, Janet_conn::deadline_after(timeout_ms), texts);
  if (!frame) return std::unexpected(frame.error());
  Frame f;
  // The frame keeps No_tag here; natives that check the tag then report a bad reply or, through
  // bool_reply, give false.
  if (frame->empty()) return f;
  // The cast to unsigned matters: where char is signed, a byte of 0xff would become -1 and look
  // like No_tag.
  f.tag = uint8_t((*frame)[0]);
  f.payload = frame->substr(1);
  // Error replies stop here, so code after a successful call never has to test for R_error.
  if (f.tag == R_error) return std::unexpected(error_of(f.payload));
  return f;
}

// The bytes of a value reply (u32 length, then that many bytes).
std::optional<std::string_view> value_bytes(const Frame& f) {
  if (f.tag != R_value) return std::nullopt;
  auto n = Mox_proto::rd_u32(f.payload, 0);
  // Comparing with the bytes left, and not adding the length to the offset, avoids overflow on a
  // huge length. In a 10-byte payload, 6 bytes follow the length, so a claimed 7 gives nothing.
  // The returned view points into the frame and must not outlive it.
  if (!n || f.payload.size() - n->next < n->value) return std::nullopt;
  return std::string_view(f.payload).substr(n->next, n->value);
}

std::expected<Janet, Failure> bool_reply(const Frame& f) {
  // A reply with another tag or an empty payload reads as false and is not reported as a failure.
  return janet_wrap_boolean(f.tag == R_bool && !f.payload.empty() && f.payload[0] != 0);
}

std::expected<Janet, Failure> mjval_reply(const Frame& f, std::string_view name) {
  // A wrong tag, a short value and bytes that do not decode all end in the same "malformed" text,
  // which carries the caller's name.
  if (auto b = value_bytes(f))
    if (auto v = Janet_mjval::decode(*b)) return *v;
  return std::unexpected(std::format("{}: malformed MJVAL reply", name));
}

// Record readers: each gives the record's table and its end, or nothing when cut short.
struct Cursor {
  // Walks a payload field by field. After the first short read ok stays false, and the field
  // readers return 0 or "" without moving, so a caller can read several fields and test ok once at
  // the end.
  std::string_view b;
  std::size_t off = 0;
  bool ok = true;
  int32_t i32() {
    auto r = ok ? Mox_proto::rd_i32(b, off) : std::nullopt;
    // The comma expression marks the cursor as failed and returns 0 in one step.
    if (!r) return ok = false, 0;
    off = r->next;
    return r->value;
  }
  uint8_t u8() {
    auto r = ok ? Mox_proto::rd_u8(b, off) : std::nullopt;
    if (!r) return ok = false, 0;
    off = r->next;
    return r->value;
  }
  std::string text() {
    auto r = ok ? Mox_proto::rd_str32(b, off) : std::nullopt;
    if (!r) return ok = false, std::string();
    off = r->next;
    return std::move(r->value);
  }
  // Unlike the field readers, this reports a short read through its empty result and leaves ok as
  // it was.
  std::optional<uint32_t> count() {
    auto r = Mox_proto::rd_u32(b, off);
    if (!r) return std::nullopt;
    off = r->next;
    return r->value;
  }
};

// Serves both the single record of a spawn reply and, as the reader given to record_list, the
// entries of a VM list.
std::optional<Janet> vm_info(Cursor& c) {
  auto vm = c.ok ? W::read_vm_info(c.b, c.off) : std::nullopt;
  if (!vm) return c.ok = false, std::nullopt;
  JanetTable* t = janet_table(5);
  janet_table_put(t, kw("id"), janet_wrap_number(vm->id));
  janet_table_put(t, kw("name"), str(vm->name));
  janet_table_put(t, kw("domain-id"), janet_wrap_number(vm->domain_id));
  janet_table_put(t, kw("running"), janet_wrap_boolean(vm->running));
  janet_table_put(t, kw("inbox"), janet_wrap_number(vm->inbox_len));
  return janet_wrap_table(t);
}

// Has the same contract as vm_info, so record_list can call either one: a table on success, or
// nothing with the cursor marked as failed.
std::optional<Janet> plumb_rule(Cursor& c) {
  auto r = c.ok ? W::read_rule(c.b, c.off) : std::nullopt;
  if (!r) return c.ok = false, std::nullopt;
  JanetTable* t = janet_table(8);
  janet_table_put(t, kw("name"), str(r->name));
  janet_table_put(t, kw("prefix"), str(r->prefix));
  janet_table_put(t, kw("pattern"), str(r->pattern));
  janet_table_put(t, kw("priority"), janet_wrap_number(r->priority));
  janet_table_put(t, kw("app"), str(r->app));
  janet_table_put(t, kw("panel"), str(r->panel));
  janet_table_put(t, kw("action"), str(r->action));
  janet_table_put(t, kw("origin"), str(r->origin));
  return janet_wrap_table(t);
}

// Reads a u32 count and then that many records with the given reader. A wrong tag or missing count
// gives the malformed text, and a record cut short gives the truncated text; the records read
// before it are dropped, so the script never sees a partial list.
template <class Read>
std::expected<Janet, Failure> record_list(const Frame& f, int tag, Read read, std::string_view malformed,
                                          std::string_view truncated) {
  if (f.tag != tag) return std::unexpected(Failure(malformed));
  Cursor c{f.payload};
  const auto n = c.count();
  if (!n) return std::unexpected(Failure(malformed));
  // Each record takes more than one byte, so the bytes bound the room a count can claim.
  JanetArray* a = janet_array(int32_t(std::min<std::size_t>(*n, f.payload.size())));
  // The loop follows the claimed count, not the array's capacity, so a count larger than the data
  // ends at the first record that cannot be read.
  for (uint32_t i = 0; i < *n; ++i) {
    auto v = read(c);
    if (!v) return std::unexpected(Failure(truncated));
    janet_array_push(a, *v);
  }
  return janet_wrap_array(a);
}

// Work runs to its end before this returns, so the natives' lambdas may capture their locals by
// reference.
template <class Work>
Janet run(Work work) {
  return Janet_conn::run_native(work);
}

// ---- Natives

Janet cfun_default_ctl_sock(int32_t argc, Janet*) {
  return Janet_discovery::default_socket_native(argc, Janet_discovery::ctl_socket);
}

Janet cfun_connect(int32_t argc, Janet* argv) {
  return Janet_discovery::connect_native(argc, argv, Janet_discovery::ctl_socket, "mox/ctl", false);
}

// Name, code and file may each be nil and are then sent as empty strings.
Janet cfun_vm_spawn(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 5);
  Handle* h = Janet_conn::get(argv, 0);
  const auto name = bytes_or_empty(argv, 1), code = bytes_or_empty(argv, 2), file = bytes_or_empty(argv, 3);
  const bool sync = janet_truthy(argv[4]);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Vm_spawn{std::string(name), std::string(code), std::string(file), sync}, ms_spawn);
    if (!f) return std::unexpected(f.error());
    Cursor c{f->payload};
    // The record is parsed only under the right tag, so another kind of reply and a cut record
    // both reach the malformed failure below.
    auto info = f->tag == R_vm_info ? vm_info(c) : std::nullopt;
    if (!info) return std::unexpected(Failure("mox/vm-spawn: malformed VM info reply"));
    return *info;
  });
}

Janet cfun_vm_send(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 3);
  Handle* h = Janet_conn::get(argv, 0);
  const auto target = target_arg(argv, 1);
  JanetBuffer* image = janet_buffer(64);
  // Marshalling can raise, so it happens before run, while only memory owned by Janet is in play
  // and a longjmp skips no destructor.
  janet_marshal(image, argv[2], nullptr, marshal_flags);
  const std::string_view value(reinterpret_cast<const char*>(image->data), std::size_t(image->count));
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Vm_send{std::string(target), std::string(value)}, ms_default);
    if (!f) return std::unexpected(f.error());
    // The reply's contents are not looked at: whatever is not an error counts as sent.
    return janet_wrap_true();
  });
}

// A marshalled image arrives as a buffer for the caller to read back outside run_native,
// since reading a bad image raises.
Janet unmarshal_image(Janet v) {
  // Only a buffer is taken as an image. The nil and keyword results of the receiving natives are
  // already finished values and pass through.
  if (!janet_checktype(v, JANET_BUFFER)) return v;
  const JanetBuffer* b = janet_unwrap_buffer(v);
  return janet_unmarshal(b->data, std::size_t(b->count), marshal_flags, nullptr, nullptr);
}

// Copies the bytes into Janet's memory, because the frame they come from is destroyed before
// unmarshal_image reads them.
Janet image_buffer(std::string_view bytes) {
  JanetBuffer* b = janet_buffer(int32_t(bytes.size()));
  janet_buffer_push_bytes(b, reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()));
  return janet_wrap_buffer(b);
}

Janet cfun_vm_recv(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 3);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t vm_id = janet_getinteger(argv, 1), timeout = janet_getinteger(argv, 2);
  // A timeout of 5000 waits 6,500 ms here, and a negative one waits an hour. The sum is done in 64
  // bits, since adding to a timeout near the 32-bit limit would overflow.
  const long long wait = timeout < 0 ? ms_recv_forever : (long long)timeout + ms_recv_extra;
  return unmarshal_image(run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Vm_recv{vm_id, timeout}, wait);
    if (!f) return std::unexpected(f.error());
    // A plain ok reply carries no value and becomes nil, as an empty value does below.
    if (f->tag == R_ok) return janet_wrap_nil();
    auto b = value_bytes(*f);
    if (!b) return std::unexpected(Failure("mox/vm-recv: unexpected reply tag"));
    if (b->empty()) return janet_wrap_nil();
    // A leading marker byte means that the rest is a keyword's name and not a marshalled image, so
    // this must be tested before the bytes are wrapped for unmarshalling.
    if (uint8_t(b->front()) == keyword_marker) {
      const auto name = b->substr(1);
      return janet_keywordv(reinterpret_cast<const uint8_t*>(name.data()), int32_t(name.size()));
    }
    return image_buffer(*b);
  }));
}

Janet cfun_vm_call(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 4);
  Handle* h = Janet_conn::get(argv, 0);
  const auto target = target_arg(argv, 1);
  const auto code = bytes_or_empty(argv, 2);
  const int32_t timeout = janet_getinteger(argv, 3);
  // Zero takes the default here as negative numbers do, unlike in cfun_vm_recv. A timeout of 10000
  // waits 12,000 ms, and 0 waits 32,000 ms; the request still carries the caller's own number.
  const long long wait = timeout <= 0 ? ms_call_default : (long long)timeout + ms_call_extra;
  return unmarshal_image(run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Vm_call{std::string(target), std::string(code), timeout}, wait);
    if (!f) return std::unexpected(f.error());
    auto b = value_bytes(*f);
    if (!b) return std::unexpected(Failure("mox/vm-call: unexpected reply tag"));
    // The image is only wrapped here; unmarshal_image reads it after run has returned, when
    // raising is allowed.
    return b->empty() ? janet_wrap_nil() : image_buffer(*b);
  }));
}

Janet cfun_vm_list(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  Handle* h = Janet_conn::get(argv, 0);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Vm_list{}, ms_short);
    if (!f) return std::unexpected(f.error());
    // An empty list is a count of 0 and gives an empty array, not a failure.
    return record_list(*f, R_vm_list, vm_info, "mox/vm-list: malformed reply", "mox/vm-list: truncated entry");
  });
}

Janet cfun_vm_stop(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 2);
  Handle* h = Janet_conn::get(argv, 0);
  const auto target = target_arg(argv, 1);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Vm_stop{std::string(target)}, ms_short);
    if (!f) return std::unexpected(f.error());
    // Gives the peer's boolean, so a false answer is returned to the script and does not raise.
    return bool_reply(*f);
  });
}

Janet cfun_plumb_register(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 9);
  Handle* h = Janet_conn::get(argv, 0);
  const auto name = bytes_or_empty(argv, 1), prefix = bytes_or_empty(argv, 2), pattern = bytes_or_empty(argv, 3);
  // Nil means priority 0, while any other value that is not a 32-bit integer raises an argument
  // error.
  const int32_t priority = janet_checktype(argv[4], JANET_NIL) ? 0 : janet_getinteger(argv, 4);
  const auto app = bytes_or_empty(argv, 5), panel = bytes_or_empty(argv, 6), action = bytes_or_empty(argv, 7),
             origin = bytes_or_empty(argv, 8);
  return run([&]() -> std::expected<Janet, Failure> {
    // The fields are filled by position, and most are strings, so swapping two of them would still
    // compile and register a wrong rule.
    const W::Plumb_register r{{std::string(name), std::string(prefix), std::string(pattern), priority,
                                std::string(app), std::string(panel), std::string(action), std::string(origin)}};
    auto f = call(h, r, ms_short);
    if (!f) return std::unexpected(f.error());
    return janet_wrap_true();
  });
}

Janet cfun_plumb_unregister(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 2);
  Handle* h = Janet_conn::get(argv, 0);
  const auto name = bytes_or_empty(argv, 1);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Plumb_unregister{std::string(name)}, ms_short);
    if (!f) return std::unexpected(f.error());
    // The script gets true or false from the reply, whereas registering returns true for any reply
    // that is not an error.
    return bool_reply(*f);
  });
}

Janet cfun_plumb_list(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  Handle* h = Janet_conn::get(argv, 0);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Plumb_list{}, ms_short);
    if (!f) return std::unexpected(f.error());
    return record_list(*f, R_rules, plumb_rule, "mox/plumb-rules: malformed reply", "mox/plumb-rules: truncated rule");
  });
}

Janet cfun_plumb_send(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 4);
  Handle* h = Janet_conn::get(argv, 0);
  // Nil is sent as panel 0.
  const int32_t panel = janet_checktype(argv[1], JANET_NIL) ? 0 : janet_getinteger(argv, 1);
  const auto token = bytes_or_empty(argv, 2);
  const bool from_tag = janet_truthy(argv[3]);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Plumb_send{panel, std::string(token), from_tag}, ms_default);
    if (!f) return std::unexpected(f.error());
    return bool_reply(*f);
  });
}

Janet cfun_proc_spawn(int32_t argc, Janet* argv) {
  janet_arity(argc, 6, 7);
  Handle* h = Janet_conn::get(argv, 0);
  const auto cmd = bytes_or_empty(argv, 1);
  // Only nil becomes "."; an empty string is passed on as it is.
  const std::string_view cwd = janet_checktype(argv[2], JANET_NIL) ? "." : bytes_or_empty(argv, 2);
  const auto stdin_bytes = bytes_or_empty(argv, 3);
  const bool keep_stdin = janet_truthy(argv[4]);
  // Kept for the result table, which echoes the caller's own value. Passing "claude" sends kind 3
  // but returns "claude", and an unknown word is echoed too although its kind is 0.
  const Janet stream = janet_checktype(argv[5], JANET_NIL) ? kw("raw") : argv[5];
  const uint8_t kind = stream_kind_of(argv[5]);
  // The count is tested first, because argv[6] exists only when the optional seventh argument was
  // passed.
  const int32_t owner = argc > 6 && !janet_checktype(argv[6], JANET_NIL) ? janet_getinteger(argv, 6) : 0;
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Proc_spawn{std::string(cmd), std::string(cwd), std::string(stdin_bytes), keep_stdin, kind, owner},
                  ms_default);
    if (!f) return std::unexpected(f.error());
    Cursor c{f->payload};
    // The declarators run from left to right, so the job id is read before the process id; the
    // order must match the payload. A short payload leaves zeros, which the check of ok below
    // rejects.
    const int32_t job = c.i32(), pid = c.i32();
    if (f->tag != R_process || !c.ok) return std::unexpected(Failure("mox/proc-spawn: malformed reply"));
    JanetTable* t = janet_table(3);
    janet_table_put(t, kw("job-id"), janet_wrap_number(job));
    janet_table_put(t, kw("os-pid"), janet_wrap_number(pid));
    janet_table_put(t, kw("stream"), stream);
    return janet_wrap_table(t);
  });
}

Janet cfun_proc_poll(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 4);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t job = janet_getinteger(argv, 1), wait = janet_getinteger(argv, 2);
  const bool keywords = janet_truthy(argv[3]);
  // A wait of 10000 allows 12,000 ms for the reply; zero or less asks for no long wait and uses
  // the short budget.
  const long long timeout = wait <= 0 ? ms_short : (long long)wait + ms_poll_extra;
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Proc_poll{job, wait, keywords}, timeout);
    if (!f) return std::unexpected(f.error());
    return mjval_reply(*f, "mox/proc-poll");
  });
}

Janet cfun_proc_write(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 4);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t job = janet_getinteger(argv, 1);
  const auto data = bytes_or_empty(argv, 2);
  // Data and the end-of-input flag go in one request, so a script can send its last bytes and end
  // the input together, or pass nil to send the flag alone.
  const bool eof = janet_truthy(argv[3]);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Proc_write{job, std::string(data), eof}, ms_short);
    if (!f) return std::unexpected(f.error());
    return bool_reply(*f);
  });
}

Janet cfun_proc_stop(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 3);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t job = janet_getinteger(argv, 1);
  const bool kill = janet_truthy(argv[2]);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Proc_stop{job, kill}, ms_short);
    if (!f) return std::unexpected(f.error());
    return bool_reply(*f);
  });
}

Janet cfun_json_decode(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 4);
  Handle* h = Janet_conn::get(argv, 0);
  const auto text = bytes_or_empty(argv, 1);
  // Both flags are only forwarded; the text is parsed by the peer, and the result comes back as an
  // encoded value.
  const bool ndjson = janet_truthy(argv[2]), keywords = janet_truthy(argv[3]);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Json_decode{std::string(text), ndjson, keywords}, ms_default);
    if (!f) return std::unexpected(f.error());
    return mjval_reply(*f, "mox/json-decode");
  });
}

Janet cfun_json_encode(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 3);
  Handle* h = Janet_conn::get(argv, 0);
  const Janet payload = argv[1], mode_v = argv[2];
  // 0: the body is the payload's MJVAL; 1..10: the payload's own bytes under that mode.
  int32_t mode = 0;
  // For example, 4 stays 4 and 11 becomes 0, while a fraction such as 2.5 raises. Of the values
  // that are not numbers, nil and false give 0 and the rest give 1.
  if (janet_checktype(mode_v, JANET_NUMBER)) {
    const int32_t m = janet_getinteger(argv, 2);
    mode = m >= 1 && m <= json_max_mode ? m : 0;
  } else if (janet_truthy(mode_v)) {
    mode = 1;
  }
  // In mode 0 the payload may be any value, such as a table, and reading it as bytes would raise,
  // so it is read that way only in the other modes.
  const std::string_view raw = mode == 0 ? std::string_view() : bytes_or_empty(argv, 1);
  return run([&]() -> std::expected<Janet, Failure> {
    const std::string body = mode == 0 ? Janet_mjval::encode(payload) : std::string(raw);
    auto f = call(h, W::Json_encode{body, uint8_t(mode)}, ms_default);
    if (!f) return std::unexpected(f.error());
    auto b = value_bytes(*f);
    if (!b) return std::unexpected(Failure("mox/json-encode: malformed reply"));
    // The reply holds JSON text, so its bytes become a string directly and are not decoded as
    // MJVAL.
    return str(*b);
  });
}

Janet cfun_settings(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 5);
  Handle* h = Janet_conn::get(argv, 0);
  int32_t mode = janet_getinteger(argv, 1);
  // An out-of-range mode falls back to 0, which also keeps the later cast to one byte exact.
  if (mode < 0 || mode > settings_max_mode) mode = 0;
  const auto key = bytes_or_empty(argv, 2);
  const Janet value = argv[3];
  const bool keywords = janet_truthy(argv[4]);
  return run([&]() -> std::expected<Janet, Failure> {
    // Only the set mode encodes the value; in the other modes the argument is ignored and an empty
    // string is sent.
    const std::string encoded = mode == settings_set ? Janet_mjval::encode(value) : std::string();
    auto f = call(h, W::Settings_op{uint8_t(mode), std::string(key), encoded, keywords}, ms_default);
    if (!f) return std::unexpected(f.error());
    return mjval_reply(*f, "mox/setting");
  });
}

Janet cfun_host_op(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 5);
  Handle* h = Janet_conn::get(argv, 0);
  // A number outside one byte is sent as operation 0, not refused here.
  const uint8_t sub = byte_or_zero(janet_getinteger(argv, 1));
  const auto a = bytes_or_empty(argv, 2), b = bytes_or_empty(argv, 3), c = bytes_or_empty(argv, 4);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Host_op{sub, std::string(a), std::string(b), std::string(c)}, ms_host_op);
    if (!f) return std::unexpected(f.error());
    return mjval_reply(*f, "mox/host-op");
  });
}

Janet cfun_acp_op(int32_t argc, Janet* argv) {
  janet_arity(argc, 6, 7);
  Handle* h = Janet_conn::get(argv, 0);
  const uint8_t sub = byte_or_zero(janet_getinteger(argv, 1));
  const int32_t acp = janet_getinteger(argv, 2);
  const auto a = bytes_or_empty(argv, 3), b = bytes_or_empty(argv, 4), c = bytes_or_empty(argv, 5);
  const bool has_timeout = argc > 6 && !janet_checktype(argv[6], JANET_NIL);
  // A given timeout is raised to at least 2,000 ms: 500 becomes 2000 and 60000 stays. It is not
  // part of the request, so it limits only the wait on this side, and running out closes the
  // handle while the peer may still be working.
  const long long timeout = has_timeout ? std::max<long long>(janet_getinteger(argv, 6), ms_acp_min) : ms_acp_default;
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Acp_op{sub, acp, std::string(a), std::string(b), std::string(c)}, timeout);
    if (!f) return std::unexpected(f.error());
    return mjval_reply(*f, "mox/acp-op");
  });
}

Janet cfun_sys_source(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 2);
  Handle* h = Janet_conn::get(argv, 0);
  const auto name = bytes_or_empty(argv, 1);
  return run([&]() -> std::expected<Janet, Failure> {
    auto f = call(h, W::Sys_source{std::string(name)}, ms_default);
    if (!f) return std::unexpected(f.error());
    // The source arrives as an encoded value, so what the script gets has whatever type the peer
    // encoded.
    return mjval_reply(*f, "mox/ctl-sys-source");
  });
}

}  // namespace

// The row of nulls ends the table for Janet's registration and must stay last. Some failure texts
// leave out the "ctl-" of the names here: mox/ctl-proc-poll, for instance, reports as
// "mox/proc-poll".
const JanetReg natives[] = {
    {"mox/default-ctl-sock", cfun_default_ctl_sock, "Resolves the active $MOX_CTL_SOCK control address."},
    {"mox/ctl-connect", cfun_connect, "(mox/ctl-connect &opt sock) -> $MOX_CTL_SOCK handle."},
    {"mox/ctl-vm-spawn", cfun_vm_spawn, "Low-level Vm_spawn RPC."},
    {"mox/ctl-vm-send", cfun_vm_send, "Low-level Vm_send RPC."},
    {"mox/ctl-vm-recv", cfun_vm_recv, "Low-level Vm_recv RPC."},
    {"mox/ctl-vm-call", cfun_vm_call, "Low-level Vm_call RPC."},
    {"mox/ctl-vm-list", cfun_vm_list, "Low-level Vm_list RPC."},
    {"mox/ctl-vm-stop", cfun_vm_stop, "Low-level Vm_stop RPC."},
    {"mox/ctl-plumb-register", cfun_plumb_register, "Low-level Plumb_register RPC."},
    {"mox/ctl-plumb-unregister", cfun_plumb_unregister, "Low-level Plumb_unregister RPC."},
    {"mox/ctl-plumb-list", cfun_plumb_list, "Low-level Plumb_list RPC."},
    {"mox/ctl-plumb-send", cfun_plumb_send, "Low-level Plumb_send RPC."},
    {"mox/ctl-proc-spawn", cfun_proc_spawn, "Low-level Proc_spawn RPC."},
    {"mox/ctl-proc-poll", cfun_proc_poll, "Low-level Proc_poll RPC."},
    {"mox/ctl-proc-write", cfun_proc_write, "Low-level Proc_write RPC."},
    {"mox/ctl-proc-stop", cfun_proc_stop, "Low-level Proc_stop RPC."},
    {"mox/ctl-json-decode", cfun_json_decode, "Low-level Json_decode RPC: JSON or NDJSON text to Janet values."},
    {"mox/ctl-json-encode", cfun_json_encode, "Low-level Json_encode RPC: a Janet value or JSON text to JSON text."},
    {"mox/ctl-settings", cfun_settings, "Low-level Workspace_settings get/set/del/list RPC."},
    {"mox/ctl-host-op", cfun_host_op, "Low-level multihost FS/Mux/Sysmon/Profile control RPC."},
    {"mox/ctl-acp-op", cfun_acp_op, "Low-level ACP (Agent Client Protocol) JSON-RPC 2.0 session control RPC."},
    {"mox/ctl-sys-source", cfun_sys_source, "Fetch embedded/cached .mox/sys/<name>.janet source over $MOX_CTL_SOCK."},
    {nullptr, nullptr, nullptr},
};

}  // namespace Janet_ctl_natives
