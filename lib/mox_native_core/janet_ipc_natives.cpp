/*
 * Lets Janet code drive the desktop over its UI socket. A request native checks its arguments,
 * builds a request and hands it to call, which sends one frame and reads until the reply comes.
 * Events that arrive in between are turned into tables and kept in the handle's queue, where the
 * polling native takes them before it reads the socket. reply_value converts replies to Janet
 * values, and failures travel to Janet_conn::run_native as the error of a std::expected. Arguments
 * are checked first because a Janet panic jumps out without running C++ destructors.
 */
#include "mox_native_core/janet_ipc_natives.hpp"

#include <cmath>
#include <cstdio>
#include <format>
#include <string>
#include <variant>

#include "mox_native_core/janet_conn.hpp"
#include "mox_native_core/janet_discovery.hpp"
#include "mox_native_core/janet_natives_common.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"
#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_native_core/panel_file_text.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"
#include "mox_proto/wire.hpp"

namespace Janet_ipc {

namespace {

using Janet_conn::Failure;
using Janet_conn::Handle;
using Janet_conn::kw;
using Janet_conn::str;
using Mox_janet_natives::word;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace lay = Panel_ipc::layout_op;
namespace Layout = mox_workspace::Layout;

// Limits one whole call, not one frame: events read on the way use up the same time.
constexpr int reply_timeout_ms = 3000;
constexpr int audio_timeout_ms = 2500;
constexpr int default_poll_ms = 50;
constexpr int max_events_per_call = 64;  // the 64th event before a reply is an error
// Bounds the memory taken by a script that makes requests but does not poll.
constexpr int32_t max_queued_events = 1024;
// Counts the bytes of the desktop's message alone; the mox/ipc prefix comes on top.
constexpr std::size_t max_error_bytes = 255;
constexpr double custom_width_min = 80.0;
constexpr const char* default_client_name = "mox-janet";

// Wording for the failures of the connection layer, which call passes in with its send and its
// receives.
constexpr Janet_conn::Texts texts{
    .closed = "mox/ipc: connection is closed",
    .send_failed = "mox/ipc: send failed on $MOX_SOCK",
    .timed_out = "mox/ipc: timed out waiting for reply on $MOX_SOCK",
    .peer_closed = "mox/ipc: $MOX_SOCK peer closed connection",
};

// ---- Arguments

std::string_view text_arg(const Janet* argv, int32_t n) {
  // Strings, symbols and keywords are taken alike; another type raises an error that names
  // argument n.
  if (auto w = word(argv[n])) return *w;
  janet_panic_type(argv[n], n, JANET_TFLAG_STRING | JANET_TFLAG_SYMBOL | JANET_TFLAG_KEYWORD);
}

std::string_view bytes_arg(const Janet* argv, int32_t n) {
  // janet_getbytes takes buffers as well as strings, and the length comes with the bytes, so data
  // with zero bytes in it passes whole.
  const JanetByteView b = janet_getbytes(argv, n);
  return std::string_view(reinterpret_cast<const char*>(b.bytes), std::size_t(b.len));
}

// A value that is no word matches nothing and does not raise, which lets the mappings below fall
// back to a default.
bool word_is(Janet v, std::initializer_list<std::string_view> words) {
  const auto w = word(v);
  if (!w) return false;
  for (std::string_view x : words)
    if (*w == x) return true;
  return false;
}

// An unknown word, nil or another type gives Right. The four mappings that follow end in a default
// too, so a misspelt option takes the default without an error.
Panel_ipc::PanelPlace place_of(Janet v) {
  if (word_is(v, {"stack", "below", "split"})) return Panel_ipc::PanelPlace::Stack;
  if (word_is(v, {"pinned"})) return Panel_ipc::PanelPlace::Pinned;
  return Panel_ipc::PanelPlace::Right;
}

Panel_ipc::PanelAccent accent_of(Janet v) {
  if (word_is(v, {"cyan", "blue"})) return Panel_ipc::PanelAccent::Cyan;
  if (word_is(v, {"orange"})) return Panel_ipc::PanelAccent::Orange;
  if (word_is(v, {"green"})) return Panel_ipc::PanelAccent::Green;
  return Panel_ipc::PanelAccent::Neutral;
}

Panel_ipc::PanelMode mode_of(Janet v) {
  if (word_is(v, {"mono", "code"})) return Panel_ipc::PanelMode::Mono;
  if (word_is(v, {"dir", "tree"})) return Panel_ipc::PanelMode::Dir;
  return Panel_ipc::PanelMode::Prose;
}

// Numbers are tried first: 120 gives Custom{120}, while 79 is under the limit, matches no word and
// ends as Half.
Panel_ipc::TrackWidth width_of(Janet v) {
  if (janet_checktype(v, JANET_NUMBER) && janet_unwrap_number(v) >= custom_width_min)
    return Layout::Custom{janet_unwrap_number(v)};
  if (word_is(v, {"third", "1/3"})) return Layout::Third{};
  if (word_is(v, {"two-thirds", "2/3", "wide"})) return Layout::TwoThirds{};
  if (word_is(v, {"full"})) return Layout::Full{};
  return Layout::Half{};
}

// Left is the default and so is not tested for: :left, nil and an unknown word all reach the last
// line.
Panel_ipc::Direction direction_of(Janet v) {
  if (word_is(v, {"right"})) return Layout::Direction::Right;
  if (word_is(v, {"up"})) return Layout::Direction::Up;
  if (word_is(v, {"down"})) return Layout::Direction::Down;
  return Layout::Direction::Left;
}

// The short words and the col- and row- forms mean the same; whatever matches none of them is a
// Swap.
Panel_ipc::DropZone zone_of(Janet v) {
  if (word_is(v, {"before", "col-before"})) return Layout::DropZone::Before;
  if (word_is(v, {"after", "col-after"})) return Layout::DropZone::After;
  if (word_is(v, {"above", "row-above"})) return Layout::DropZone::Above;
  if (word_is(v, {"below", "row-below"})) return Layout::DropZone::Below;
  return Layout::DropZone::Swap;
}

// nil counts as absent, so a caller can pass it to get the default; an explicit false stays false
// even when the default is true.
bool opt_flag(const Janet* argv, int32_t argc, int32_t n, bool absent) {
  if (argc <= n || janet_checktype(argv[n], JANET_NIL)) return absent;
  return janet_truthy(argv[n]);
}

// ---- Replies and events as Janet data

Janet number(std::int64_t v) { return janet_wrap_number(double(v)); }

Janet theme_kw(Panel_ipc::Theme t) { return kw(t == Panel_ipc::Theme::Light ? "light" : "dark"); }

// The switch has no default label, so a compiler can warn when an accent is added without a case
// here. A value outside the enum still gives :neutral.
Janet accent_kw(Panel_ipc::PanelAccent a) {
  switch (a) {
    case Panel_ipc::PanelAccent::Cyan: return kw("cyan");
    case Panel_ipc::PanelAccent::Orange: return kw("orange");
    case Panel_ipc::PanelAccent::Green: return kw("green");
    case Panel_ipc::PanelAccent::Neutral: break;
  }
  return kw("neutral");
}

Janet mode_kw(Panel_ipc::PanelMode m) {
  switch (m) {
    case Panel_ipc::PanelMode::Mono: return kw("mono");
    case Panel_ipc::PanelMode::Dir: return kw("dir");
    case Panel_ipc::PanelMode::Prose: break;
  }
  return kw("prose");
}

// An absent id becomes nil, which keeps it apart from the number 0.
Janet opt_id(const std::optional<std::int64_t>& id) { return id ? number(*id) : janet_wrap_nil(); }

// The panel's number goes under both :id and :panel-id, so scripts may read either; the slots of
// desktop_value do the same. Scripts depend on these key names.
Janet snapshot_value(const Panel_ipc::PanelSnapshot& s) {
  JanetTable* t = janet_table(12);
  janet_table_put(t, kw("id"), number(s.panel_id));
  janet_table_put(t, kw("panel-id"), number(s.panel_id));
  janet_table_put(t, kw("title"), str(s.title));
  janet_table_put(t, kw("badge"), str(s.badge));
  janet_table_put(t, kw("accent"), accent_kw(s.accent));
  janet_table_put(t, kw("mode"), mode_kw(s.mode));
  janet_table_put(t, kw("tag"), str(s.tag));
  janet_table_put(t, kw("body"), str(s.body));
  janet_table_put(t, kw("dirty"), janet_wrap_boolean(s.dirty));
  janet_table_put(t, kw("caret"), number(s.caret));
  janet_table_put(t, kw("sel-lo"), number(s.sel_lo));
  janet_table_put(t, kw("sel-hi"), number(s.sel_hi));
  return janet_wrap_table(t);
}

// Ids, columns and rows pass through number, which turns a 64-bit integer into a double and is
// exact up to 2 to the power 53. The slots keep the order they have in the reply.
Janet desktop_value(const Panel_ipc::DesktopState& d) {
  JanetTable* t = janet_table(5);
  janet_table_put(t, kw("theme"), theme_kw(d.theme));
  janet_table_put(t, kw("font-delta"), number(d.font_delta));
  janet_table_put(t, kw("sys-tag"), str(d.sys_tag));
  janet_table_put(t, kw("camera-x"), janet_wrap_number(d.camera_x));
  JanetArray* slots = janet_array(int32_t(d.slots.size()));
  for (const auto& s : d.slots) {
    JanetTable* st = janet_table(8);
    janet_table_put(st, kw("id"), number(s.panel_id));
    janet_table_put(st, kw("panel-id"), number(s.panel_id));
    janet_table_put(st, kw("col"), number(s.col));
    janet_table_put(st, kw("row"), number(s.row));
    janet_table_put(st, kw("width"), janet_wrap_number(s.width));
    janet_table_put(st, kw("height"), janet_wrap_number(s.height));
    janet_table_put(st, kw("live"), janet_wrap_boolean(s.live));
    janet_table_put(st, kw("focused"), janet_wrap_boolean(s.focused));
    janet_array_push(slots, janet_wrap_table(st));
  }
  janet_table_put(t, kw("slots"), janet_wrap_array(slots));
  return janet_wrap_table(t);
}

Janet keyword_of(std::string_view s) {
  return janet_keywordv(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}

// Font roles and palette names become keywords, while font ids and names stay strings. A palette
// key that occurs twice keeps its last colour, since the entries go into one table.
Janet appearance_value(const Panel_ipc::Appearance& a) {
  JanetTable* t = janet_table(10);
  janet_table_put(t, kw("theme"), theme_kw(a.theme));
  janet_table_put(t, kw("font-delta"), number(a.font_delta));
  janet_table_put(t, kw("prose-px"), number(a.prose_px));
  janet_table_put(t, kw("mono-px"), number(a.mono_px));
  janet_table_put(t, kw("mono-family"), str(a.mono_family));
  janet_table_put(t, kw("prose-family"), str(a.prose_family));
  janet_table_put(t, kw("sans-family"), str(a.sans_family));
  janet_table_put(t, kw("sys-tag"), str(a.sys_tag));
  JanetArray* fonts = janet_array(int32_t(a.fonts.size()));
  for (const auto& f : a.fonts) {
    JanetTable* ft = janet_table(4);
    janet_table_put(ft, kw("id"), str(f.id));
    janet_table_put(ft, kw("name"), str(f.name));
    janet_table_put(ft, kw("role"), keyword_of(f.role));
    janet_table_put(ft, kw("builtin"), janet_wrap_boolean(f.builtin));
    janet_array_push(fonts, janet_wrap_table(ft));
  }
  janet_table_put(t, kw("fonts"), janet_wrap_array(fonts));
  JanetTable* palette = janet_table(int32_t(a.palette.size()));
  for (const auto& e : a.palette) {
    // Holds the hash sign, eight hex digits and the closing zero: 1 + 8 + 1 = 10.
    char hex[10];
    // The cast to uint32_t comes first so that a negative colour prints as its 32 bits: -1 gives
    // #FFFFFFFF.
    snprintf(hex, sizeof hex, "#%08X", unsigned(uint32_t(e.colour)));
    janet_table_put(palette, keyword_of(e.key), janet_cstringv(hex));
  }
  janet_table_put(t, kw("palette"), janet_wrap_table(palette));
  return janet_wrap_table(t);
}

// The :type keyword tells scripts which other keys to expect. Callers check is_event first, since
// a message of another kind would give an empty table.
Janet event_value(const Panel_ipc::PanelIpcMessage& m) {
  JanetTable* t = janet_table(7);
  if (const auto* e = std::get_if<msg::Exec_event>(&m)) {
    janet_table_put(t, kw("type"), kw("exec"));
    janet_table_put(t, kw("panel-id"), opt_id(e->panel_id));
    janet_table_put(t, kw("cmd"), str(e->cmd));
    janet_table_put(t, kw("arg"), str(e->arg));
    janet_table_put(t, kw("sel-text"), str(e->sel_text));
    janet_table_put(t, kw("sel-lo"), number(e->sel_lo));
    janet_table_put(t, kw("sel-hi"), number(e->sel_hi));
  } else if (const auto* p = std::get_if<msg::Plumb_event>(&m)) {
    janet_table_put(t, kw("type"), kw("plumb"));
    janet_table_put(t, kw("panel-id"), opt_id(p->panel_id));
    janet_table_put(t, kw("token"), str(p->token));
    janet_table_put(t, kw("from-tag"), janet_wrap_boolean(p->from_tag));
  } else if (const auto* c = std::get_if<msg::Closed_event>(&m)) {
    janet_table_put(t, kw("type"), kw("closed"));
    janet_table_put(t, kw("panel-id"), number(c->panel_id));
  }
  return janet_wrap_table(t);
}

// substr stops at the end of a shorter message: 10 bytes stay 10, and 300 become 255.
std::string error_text(std::string_view message) {
  return std::string("mox/ipc: ").append(message.substr(0, max_error_bytes));
}

// The branch is picked at compile time for each message type, because the types have different
// fields. An Error reply goes to the error side, so a request the desktop turns down is a failure
// and not a value the script could mistake for a result.
std::expected<Janet, Failure> reply_value(const Panel_ipc::PanelIpcMessage& m) {
  return std::visit(
      [](const auto& r) -> std::expected<Janet, Failure> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, msg::Ok>) {
          return janet_wrap_true();
        } else if constexpr (std::is_same_v<T, msg::Error>) {
          return std::unexpected(error_text(r.message));
        } else if constexpr (std::is_same_v<T, msg::Opened>) {
          return number(r.panel_id);
        } else if constexpr (std::is_same_v<T, msg::Audio_result>) {
          return number(r.result);
        } else if constexpr (std::is_same_v<T, msg::Panel>) {
          return snapshot_value(r.panel);
        } else if constexpr (std::is_same_v<T, msg::Panels>) {
          // A reply without panels gives an empty array, not nil.
          JanetArray* a = janet_array(int32_t(r.panels.size()));
          for (const auto& s : r.panels) janet_array_push(a, snapshot_value(s));
          return janet_wrap_array(a);
        } else if constexpr (std::is_same_v<T, msg::Shm_attached>) {
          JanetTable* t = janet_table(2);
          janet_table_put(t, kw("panel-id"), number(r.panel_id));
          janet_table_put(t, kw("shm-name"), str(r.shm_name));
          return janet_wrap_table(t);
        } else if constexpr (std::is_same_v<T, msg::Desktop_state>) {
          return desktop_value(r.state);
        } else if constexpr (std::is_same_v<T, msg::Appearance>) {
          return appearance_value(r.appearance);
        } else if constexpr (std::is_same_v<T, msg::Clipboard>) {
          JanetTable* t = janet_table(3);
          janet_table_put(t, kw("mime"), str(r.mime));
          janet_table_put(t, kw("data"), str(r.data));
          // An empty type counts as text. For image/png, :text is the empty string while :data
          // still has the bytes.
          const bool text = r.mime.empty() || r.mime.starts_with("text/");
          janet_table_put(t, kw("text"), str(text ? std::string_view(r.data) : std::string_view()));
          return janet_wrap_table(t);
        } else {
          // Panel statistics are never asked for by this client.
          return std::unexpected(std::format("mox/ipc: unknown IPC opcode 0x{:02x}", Panel_ipc::message_tag(r)));
        }
      },
      m);
}

// One range is for replies and one for events. Their upper ends are written out here, so a new
// message tag needs them raised; otherwise its malformed frames would be reported as an unknown
// opcode.
bool known_tag(uint8_t t) {
  return (t >= Panel_ipc::first_reply_tag && t <= 0x8a) || (t >= Panel_ipc::first_event_tag && t <= 0x92);
}

// The full decode comes first. The tag is looked at just when that fails, to choose the message: a
// tag outside the known ranges, an Error whose text could not be read, or a known tag with a body
// that does not fit it.
std::expected<Panel_ipc::PanelIpcMessage, Failure> decode(std::string_view frame) {
  if (frame.empty()) return std::unexpected(Failure("mox/ipc: empty IPC frame"));
  if (auto m = Panel_ipc::decode_msg(frame)) return std::move(*m);
  const auto tag = uint8_t(frame[0]);
  if (!known_tag(tag)) return std::unexpected(std::format("mox/ipc: unknown IPC opcode 0x{:02x}", tag));
  if (tag == Panel_ipc::message_tag(msg::Error{})) return std::unexpected(Failure("mox/ipc: MOX panel IPC error"));
  return std::unexpected(Failure("mox/ipc: malformed reply"));
}

// A handle without a queue drops the event. When 1024 events are waiting, the new one is dropped
// and the older ones stay.
void queue_event(Handle* h, Janet ev) {
  if (h->ev_queue && h->ev_queue->count < max_queued_events) janet_array_push(h->ev_queue, ev);
}

// One request and its reply; events read before the reply are queued on the handle.
std::expected<Janet, Failure> call(Handle* h, std::string_view request, int timeout_ms) {
  // A failed send ends the call at once, as no reply can be expected.
  if (auto sent = Janet_conn::send(h, request, texts); !sent) return std::unexpected(sent.error());
  // Set once before the loop, so a stream of events cannot stretch the wait: a later receive gets
  // just what is left of the time.
  const auto deadline = Janet_conn::deadline_after(timeout_ms);
  for (int events = 0;;) {
    auto frame = Janet_conn::recv_reply_frame(h, deadline, texts);
    if (!frame) return std::unexpected(frame.error());
    auto m = decode(*frame);
    if (!m) return std::unexpected(m.error());
    // The first message that is not an event is taken as the reply. No request id is compared, so
    // a handle carries one request at a time.
    if (!Panel_ipc::is_event(*m)) return reply_value(*m);
    queue_event(h, event_value(*m));
    // Counted after queueing: 63 events and then the reply succeed, while a 64th event ends the
    // call.
    if (++events >= max_events_per_call) {
      // The reply is still to come; left open, the next call would take it for its own.
      Janet_conn::close(h);
      return std::unexpected(Failure("mox/ipc: too many interleaved events before reply"));
    }
  }
}

// build is called inside the lambda given to run_native, after the native has checked its
// arguments, so the strings of a request do not exist yet when such a check raises. Capturing by
// reference works because the whole exchange ends before this function returns.
template <class Build>
Janet request(Handle* h, Build build, int timeout_ms = reply_timeout_ms) {
  return Janet_conn::run_native([&]() -> std::expected<Janet, Failure> {
    return call(h, Panel_ipc::encode_req(build()), timeout_ms);
  });
}

// For requests that count as rendering. The active VM is marked before the request goes out, so
// the mark stands whether or not the desktop accepts it.
template <class Build>
Janet drawing_request(Handle* h, Build build) {
  mox_janet_note_rendered(mox_janet_active_vm());
  return request(h, build);
}

// ---- Natives outside the request table

Janet cfun_default_sock(int32_t argc, Janet*) {
  return Janet_discovery::default_socket_native(argc, Janet_discovery::ui_socket);
}

// The last argument asks for an event queue, which call fills and mox/ipc-poll-event empties.
Janet cfun_connect(int32_t argc, Janet* argv) {
  return Janet_discovery::connect_native(argc, argv, Janet_discovery::ui_socket, "mox/ipc", true);
}

Janet cfun_open_p(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  return janet_wrap_boolean(Janet_conn::is_open(Janet_conn::as_handle(argv[0])));
}

Janet cfun_close(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  Janet_conn::close(Janet_conn::get(argv, 0));
  return janet_wrap_nil();
}

Janet cfun_subscribe(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 3);
  Handle* h = Janet_conn::get(argv, 0);
  // A name left out and a nil name both give the default.
  const std::string_view name =
      argc > 1 && !janet_checktype(argv[1], JANET_NIL) ? text_arg(argv, 1) : default_client_name;
  // Unlike the name, an explicit nil here is not the same as leaving it out: two arguments give
  // true, while a third of nil or false gives false.
  const bool sub = argc > 2 ? janet_truthy(argv[2]) : true;
  // The value of the reply is not used; the native answers true once request has returned.
  const Janet r = request(h, [&] { return req::Subscribe{std::string(name), sub}; });
  (void)r;
  return janet_wrap_true();
}

// Hands out the oldest queued event at once, without reading the socket or using the time-out.
// With an empty queue it waits for a single frame, 50 ms unless the script says otherwise.
Janet cfun_poll_event(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 2);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t timeout = argc > 1 && !janet_checktype(argv[1], JANET_NIL) ? janet_getinteger(argv, 1) : default_poll_ms;
  if (h->ev_queue && h->ev_queue->count > 0) {
    JanetArray* q = h->ev_queue;
    const Janet ev = q->data[0];
    // Moves the rest down one place to keep the order of arrival. With a single event, count - 1
    // is 0 and nothing moves.
    std::memmove(q->data, q->data + 1, sizeof(Janet) * size_t(q->count - 1));
    --q->count;
    return ev;
  }
  return Janet_conn::run_native([&]() -> std::expected<Janet, Failure> {
    std::string frame;
    // Whatever is not a whole frame, a time-out included, gives nil and not an error.
    if (Janet_conn::recv_frame(h, timeout, frame) != Janet_conn::Got::Frame) return janet_wrap_nil();
    // An empty frame is kept away from decode_msg. A frame that cannot be decoded or is no event
    // has been read from the socket by now; it is dropped, and the script gets nil.
    auto m = frame.empty() ? std::nullopt : Panel_ipc::decode_msg(frame);
    if (!m || !Panel_ipc::is_event(*m)) return janet_wrap_nil();
    return event_value(*m);
  });
}

// ---- Request natives

Janet cfun_panels(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  return request(Janet_conn::get(argv, 0), [] { return req::List_panels{}; });
}

Janet cfun_panel_get(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 2);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  return request(h, [&] { return req::Get_panel{id}; });
}

// Takes nine arguments by position: connection, place, width, badge, accent, mode, tag, body and a
// last flag. One call can send two requests: the open, and then a Mark_saved for the new panel
// when file_text_digest gives a digest for the tag and body.
Janet cfun_panel_open(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 9);
  Handle* h = Janet_conn::get(argv, 0);
  const std::string_view badge = text_arg(argv, 3), tag = text_arg(argv, 6), body = text_arg(argv, 7);
  const req::Open_panel open{place_of(argv[1]), width_of(argv[2]), std::string(badge), accent_of(argv[4]),
                             mode_of(argv[5]),  std::string(tag),  std::string(body),  bool(janet_truthy(argv[8]))};
  mox_janet_note_rendered(mox_janet_active_vm());
  return Janet_conn::run_native([&]() -> std::expected<Janet, Failure> {
    auto opened = call(h, Panel_ipc::encode_req(open), reply_timeout_ms);
    // A failure, or a reply that is no number, goes back as it is, since Mark_saved needs the new
    // panel's id.
    if (!opened || !janet_checktype(*opened, JANET_NUMBER)) return opened;
    // Opened with its file's text, the panel is that file's, as `mox panel open --file` makes it.
    if (auto digest = Mox_native_core::file_text_digest(tag, body))
      if (auto marked = call(h, Panel_ipc::encode_req(req::Mark_saved{janet_unwrap_integer(*opened), *digest}),
                             reply_timeout_ms);
          !marked)
        return std::unexpected(marked.error());
    return opened;
  });
}

Janet cfun_set_meta(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 5);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  const std::string_view badge = text_arg(argv, 2);
  return request(h, [&] { return req::Set_meta{id, std::string(badge), accent_of(argv[3]), mode_of(argv[4])}; });
}

// Uses drawing_request, as the edits of the body do, where cfun_set_meta uses the plain request
// and leaves the VM unmarked.
Janet cfun_set_tag(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 3);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  const std::string_view text = text_arg(argv, 2);
  return drawing_request(h, [&] { return req::Set_tag{id, std::string(text)}; });
}

Janet cfun_set_body(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 5);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  const std::string_view body = text_arg(argv, 2);
  // Read by Janet's rule of truth: just nil and false are false, so the number 0 marks the body
  // dirty.
  const bool dirty = janet_truthy(argv[3]);
  const int32_t caret = janet_getinteger(argv, 4);
  return drawing_request(h, [&] { return req::Set_body{id, std::string(body), dirty, caret}; });
}

Janet cfun_put_canvas(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 4);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  const int32_t anchor = janet_getinteger(argv, 2);
  Janet canvas = argv[3];
  if (!janet_checktype(canvas, JANET_BUFFER)) {
    // A table or struct is accepted when it holds the buffer under :mcv1. Without that key the
    // lookup gives nil, and the check that follows raises.
    canvas = janet_checktypes(canvas, JANET_TFLAG_DICTIONARY) ? janet_get(canvas, kw("mcv1")) : janet_wrap_nil();
    if (!janet_checktype(canvas, JANET_BUFFER))
      janet_panic("mox/ipc-put-canvas: expected canvas from (mox/canvas ...)");
  }
  const JanetBuffer* mcv1 = janet_unwrap_buffer(canvas);
  mox_janet_note_rendered(mox_janet_active_vm());
  return Janet_conn::run_native([&]() -> std::expected<Janet, Failure> {
    // The canvas goes as compiled, byte for byte, after the request's two ids.
    std::string bytes;
    // The tag is taken from an empty Put_canvas, so it follows the protocol's definition even
    // though encode_req is not used here.
    Mox_proto::add_u8(bytes, Panel_ipc::request_tag(req::Put_canvas{}));
    Mox_proto::add_i32(bytes, id);
    Mox_proto::add_i32(bytes, anchor);
    bytes.append(reinterpret_cast<const char*>(mcv1->data), std::size_t(mcv1->count));
    return call(h, bytes, reply_timeout_ms);
  });
}

// Shared by the requests that are built from a panel id alone; the template argument chooses which
// one is sent.
template <class Req>
Janet id_request(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 2);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  return request(h, [&] { return Req{id}; });
}

Janet cfun_clear_outputs(int32_t argc, Janet* argv) { return id_request<req::Clear_outputs>(argc, argv); }
Janet cfun_focus(int32_t argc, Janet* argv) { return id_request<req::Focus_panel>(argc, argv); }
Janet cfun_close_panel(int32_t argc, Janet* argv) { return id_request<req::Close_panel>(argc, argv); }
Janet cfun_attach_shm(int32_t argc, Janet* argv) { return id_request<req::Attach_shm>(argc, argv); }

Janet cfun_set_status(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 2);
  Handle* h = Janet_conn::get(argv, 0);
  const std::string_view text = text_arg(argv, 1);
  return request(h, [&] { return req::Set_status{std::string(text)}; });
}

Janet cfun_trigger_exec(int32_t argc, Janet* argv) {
  janet_arity(argc, 2, 3);
  Handle* h = Janet_conn::get(argv, 0);
  const std::string_view cmd = text_arg(argv, 1);
  // An id that is left out or nil is sent as no id. The 0 on the next line is a filler that does
  // not reach the wire, because the same flag then selects nullopt.
  const bool has_id = argc > 2 && !janet_checktype(argv[2], JANET_NIL);
  const int32_t id = has_id ? janet_getinteger(argv, 2) : 0;
  return request(h, [&] {
    return req::Trigger_exec{has_id ? std::optional<std::int64_t>(id) : std::nullopt, std::string(cmd),
                             Panel_ipc::WordOrigin::Program};
  });
}

Janet cfun_replace_span(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 5);
  Handle* h = Janet_conn::get(argv, 0);
  // lo and hi go out as given; this side does not compare them with each other or with the length
  // of the body.
  const int32_t id = janet_getinteger(argv, 1), lo = janet_getinteger(argv, 2), hi = janet_getinteger(argv, 3);
  const std::string_view text = text_arg(argv, 4);
  return drawing_request(h, [&] { return req::Replace_span{id, lo, hi, std::string(text)}; });
}

Janet cfun_set_busy(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 3);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  const bool busy = janet_truthy(argv[2]);
  return request(h, [&] { return req::Set_busy{id, busy}; });
}

Janet cfun_set_dirty(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 3);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  const bool dirty = janet_truthy(argv[2]);
  return request(h, [&] { return req::Set_dirty{id, dirty}; });
}

Janet cfun_get_desktop(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  return request(Janet_conn::get(argv, 0), [] { return req::Get_desktop_state{}; });
}

Janet cfun_select_span(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 4);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1), lo = janet_getinteger(argv, 2), hi = janet_getinteger(argv, 3);
  return request(h, [&] { return req::Select_span{id, lo, hi}; });
}

Janet cfun_append_body(int32_t argc, Janet* argv) {
  janet_arity(argc, 3, 4);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  const std::string_view text = text_arg(argv, 2);
  // May be left out and is then false, unlike in cfun_set_body, where the argument is required.
  const bool dirty = opt_flag(argv, argc, 3, false);
  return drawing_request(h, [&] { return req::Append_body{id, std::string(text), dirty}; });
}

Janet cfun_set_busy_note(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 3);
  Handle* h = Janet_conn::get(argv, 0);
  const int32_t id = janet_getinteger(argv, 1);
  const std::string_view note = text_arg(argv, 2);
  return request(h, [&] { return req::Set_busy_note{id, std::string(note)}; });
}

[[noreturn]] void unsupported_layout(std::string_view op) {
  // A static buffer is used because janet_panic jumps away, and a std::string living here would
  // not be destroyed.
  thread_local char text[256];
  // The fixed text takes 40 characters, the word at most 200 and the closing zero 1, so at most
  // 241 of the 256 bytes are used. The precision is needed because a string_view need not end in a
  // zero.
  snprintf(text, sizeof text, "mox/ipc-layout: unsupported layout op '%.*s'", int(std::min<std::size_t>(op.size(), 200)),
           op.data());
  janet_panic(text);
}

// Turns an op word and the arguments after it into a layout operation. An op with too few
// arguments raises the same error as an unknown word: drop with just a panel and a target has n =
// 2 but needs 3.
Panel_ipc::LayoutOp layout_of(int32_t argc, Janet* argv, std::string_view op) {
  // Arguments after the handle and the op word.
  const int32_t n = argc - 2;
  // Called before the comma in a branch, so the count is checked before argv is read at that
  // place; reading first could go past the end of the arguments.
  auto need = [&](int32_t k) {
    if (n < k) unsupported_layout(op);
  };
  // A lambda and not a value, because pan and set-camera have a plain number in this place and
  // toggle-overview may have nothing there.
  auto id = [&] { return janet_getinteger(argv, 2); };
  if (op == "move-dir") return need(2), lay::Move_dir{id(), direction_of(argv[3])};
  if (op == "drop") return need(3), lay::Drop{id(), janet_getinteger(argv, 3), zone_of(argv[4])};
  if (op == "set-width") return need(2), lay::Set_width{id(), width_of(argv[3])};
  if (op == "cycle-width") return need(1), lay::Cycle_width{id()};
  if (op == "resize-split") return need(2), lay::Resize_split{id(), janet_getnumber(argv, 3)};
  if (op == "consume") return need(1), lay::Consume{id()};
  if (op == "expel") return need(1), lay::Expel{id()};
  if (op == "pan") return need(1), lay::Pan{janet_getnumber(argv, 2)};
  if (op == "set-camera") return need(1), lay::Set_camera{janet_getnumber(argv, 2)};
  // Needs no arguments; extra ones within the arity limit are ignored.
  if (op == "toggle-overview") return lay::Toggle_overview{};
  unsupported_layout(op);
}

Janet cfun_layout(int32_t argc, Janet* argv) {
  // Two for the handle and the op, and up to three for the op itself, as drop needs.
  janet_arity(argc, 2, 5);
  Handle* h = Janet_conn::get(argv, 0);
  const auto op = word(argv[1]);
  if (!op) janet_panic("mox/ipc-layout: expected keyword op");
  const Panel_ipc::LayoutOp layout = layout_of(argc, argv, *op);  // trivially destructible alternatives
  return request(h, [&] { return req::Layout_panel{layout}; });
}

Janet cfun_get_appearance(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  return request(Janet_conn::get(argv, 0), [] { return req::Get_appearance{}; });
}

// Unlike the mappings above, an unknown word gives nullopt, so a misspelt theme is left out of the
// update and does not become a default.
std::optional<Panel_ipc::Theme> update_theme_of(Janet v) {
  if (word_is(v, {"dark", "g100"})) return Panel_ipc::Theme::Dark;
  if (word_is(v, {"light", "g10"})) return Panel_ipc::Theme::Light;
  return std::nullopt;
}

// An empty name counts as absent, as does a value that is no word.
std::optional<std::string> family_of(Janet v) {
  const auto w = word(v);
  if (!w || w->empty()) return std::nullopt;
  return std::string(*w);
}

// Builds a partial update: a key that is absent or has a value of the wrong type adds nothing, and
// the other keys still take effect.
Panel_ipc::AppearanceUpdate appearance_update_of(Janet dict) {
  Panel_ipc::AppearanceUpdate u;
  u.theme = update_theme_of(janet_get(dict, kw("theme")));
  if (const Janet d = janet_get(dict, kw("font-delta")); janet_checktype(d, JANET_NUMBER)) {
    const double t = std::trunc(janet_unwrap_number(d));
    // Rounded toward zero: 2.9 gives 2 and -1.7 gives -1. The range is tested before the cast,
    // since converting an infinite or too large double to an integer is undefined in C++; such a
    // value, NaN included, gives 0.
    u.font_delta = std::isfinite(t) && std::fabs(t) < 2147483648.0 ? std::int64_t(t) : 0;
  }
  u.mono_family = family_of(janet_get(dict, kw("mono-family")));
  u.prose_family = family_of(janet_get(dict, kw("prose-family")));
  u.sans_family = family_of(janet_get(dict, kw("sans-family")));
  // Just a real string counts, not a keyword or symbol. An empty string is kept, where an empty
  // family name is left out.
  if (const Janet t = janet_get(dict, kw("sys-tag")); janet_checktype(t, JANET_STRING))
    u.sys_tag = std::string(*word(t));
  u.reset_colors = janet_truthy(janet_get(dict, kw("reset-colors")));
  const Janet colors = janet_get(dict, kw("colors"));
  const JanetKV* kvs = nullptr;
  int32_t len = 0, cap = 0;
  // False for a value that is neither table nor struct, nil included, so the update then carries
  // no colours.
  if (janet_dictionary_view(colors, &kvs, &len, &cap)) {
    // nullptr starts the walk, and passing an entry back gives the next used slot. The colours
    // therefore come in hash order, not in the order the script wrote them.
    for (const JanetKV* kv = janet_dictionary_next(kvs, cap, nullptr); kv; kv = janet_dictionary_next(kvs, cap, kv)) {
      const auto key = word(kv->key);
      if (!key || key->empty() || janet_checktype(kv->value, JANET_NIL)) continue;
      // A colour that parse_rgba cannot read is left out without an error, and the remaining ones
      // still go.
      if (const auto rgba = Mox_janet_natives::parse_rgba(kv->value))
        u.colors.push_back({std::string(*key), std::int32_t(*rgba)});
    }
  }
  return u;
}

Janet cfun_set_appearance(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 2);
  Handle* h = Janet_conn::get(argv, 0);
  // Checked before request, so that appearance_update_of has a dictionary for its lookups.
  if (!janet_checktypes(argv[1], JANET_TFLAG_DICTIONARY)) janet_panic_type(argv[1], 1, JANET_TFLAG_DICTIONARY);
  const Janet dict = argv[1];
  return request(h, [&] { return req::Set_appearance{appearance_update_of(dict)}; });
}

Janet cfun_audio_ctl(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 7);
  Handle* h = Janet_conn::get(argv, 0);
  const Janet op_v = argv[1];
  const int32_t slot = janet_getinteger(argv, 2), rate = janet_getinteger(argv, 3);
  // Just the number 2 means stereo; 1, nil or another value sends a channel count of 1.
  const bool stereo = janet_checktype(argv[4], JANET_NUMBER) && janet_unwrap_number(argv[4]) == 2.0;
  const bool replace = janet_truthy(argv[5]);
  const std::string_view pcm = janet_checktype(argv[6], JANET_NIL) ? std::string_view() : bytes_arg(argv, 6);
  // Push is the default: 1 selects Clear and 2 selects Queued, while 0, other numbers and values
  // that are no numbers stay Push.
  Panel_ipc::AudioOp op = Panel_ipc::AudioOp::Push;
  if (janet_checktype(op_v, JANET_NUMBER)) {
    const double d = janet_unwrap_number(op_v);
    if (d == 1.0) op = Panel_ipc::AudioOp::Clear;
    if (d == 2.0) op = Panel_ipc::AudioOp::Queued;
  }
  // The exchange gets the audio limit of 2500 ms in place of the usual 3000.
  return request(
      h, [&] { return req::Audio_ctl{op, slot, rate, std::uint8_t(stereo ? 2 : 1), replace, std::string(pcm)}; },
      audio_timeout_ms);
}

Janet cfun_get_clipboard(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  return request(Janet_conn::get(argv, 0), [] { return req::Get_clipboard{}; });
}

Janet cfun_set_clipboard(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 3);
  Handle* h = Janet_conn::get(argv, 0);
  // A nil type means plain text and nil data means empty content. The data may be a buffer, but
  // the type must be a word.
  const std::string_view mime = janet_checktype(argv[1], JANET_NIL) ? "text/plain" : text_arg(argv, 1);
  const std::string_view data = janet_checktype(argv[2], JANET_NIL) ? std::string_view() : bytes_arg(argv, 2);
  return request(h, [&] { return req::Set_clipboard{std::string(mime), std::string(data)}; });
}

}  // namespace

// The names scripts call, with their functions and doc strings. The row of nulls must stay last,
// because Janet's registration walks the table until it meets a null name.
const JanetReg natives[] = {
    {"mox/default-sock", cfun_default_sock, "Resolves the active $MOX_SOCK address."},
    {"mox/ipc-connect", cfun_connect, "(mox/ipc-connect &opt sock) -> $MOX_SOCK handle."},
    {"mox/ipc-open?", cfun_open_p, "(mox/ipc-open? conn) -> boolean."},
    {"mox/ipc-close", cfun_close, "(mox/ipc-close conn) -> closes $MOX_SOCK handle."},
    {"mox/ipc-subscribe", cfun_subscribe, "(mox/ipc-subscribe conn &opt name sub?) -> subscribes to workspace events."},
    {"mox/ipc-poll-event", cfun_poll_event, "(mox/ipc-poll-event conn &opt timeout-ms) -> event table or nil."},
    {"mox/ipc-panels", cfun_panels, "(mox/ipc-panels conn) -> array of panel snapshots."},
    {"mox/ipc-panel-get", cfun_panel_get, "(mox/ipc-panel-get conn id) -> panel snapshot."},
    {"mox/ipc-panel-open", cfun_panel_open, "Low-level Open_panel RPC."},
    {"mox/ipc-set-meta", cfun_set_meta, "Low-level Set_meta RPC."},
    {"mox/ipc-set-tag", cfun_set_tag, "Low-level Set_tag RPC."},
    {"mox/ipc-set-body", cfun_set_body, "Low-level Set_body RPC."},
    {"mox/ipc-put-canvas", cfun_put_canvas, "Low-level Put_canvas RPC."},
    {"mox/ipc-clear-outputs", cfun_clear_outputs, "Low-level Clear_outputs RPC."},
    {"mox/ipc-focus", cfun_focus, "Low-level Focus_panel RPC."},
    {"mox/ipc-close-panel", cfun_close_panel, "Low-level Close_panel RPC."},
    {"mox/ipc-attach-shm", cfun_attach_shm, "Low-level Attach_shm RPC."},
    {"mox/ipc-set-status", cfun_set_status, "Low-level Set_status RPC."},
    {"mox/ipc-trigger-exec", cfun_trigger_exec, "Low-level Trigger_exec RPC."},
    {"mox/ipc-replace-span", cfun_replace_span, "Low-level Replace_span RPC."},
    {"mox/ipc-set-busy", cfun_set_busy, "Low-level Set_busy RPC."},
    {"mox/ipc-set-dirty", cfun_set_dirty, "Low-level Set_dirty RPC."},
    {"mox/ipc-get-desktop", cfun_get_desktop, "Low-level Get_desktop_state RPC."},
    {"mox/ipc-select-span", cfun_select_span, "Low-level Select_span RPC."},
    {"mox/ipc-append-body", cfun_append_body, "Low-level Append_body O(|delta|) RPC."},
    {"mox/ipc-set-busy-note", cfun_set_busy_note, "Low-level Set_busy_note RPC."},
    {"mox/ipc-layout", cfun_layout, "Low-level Layout_panel RPC."},
    {"mox/ipc-get-appearance", cfun_get_appearance, "Low-level Get_appearance RPC."},
    {"mox/ipc-set-appearance", cfun_set_appearance, "Low-level Set_appearance RPC."},
    {"mox/ipc-audio-ctl", cfun_audio_ctl, "Low-level 8-slot PCM Audio_ctl RPC."},
    {"mox/ipc-get-clipboard", cfun_get_clipboard, "Low-level Get_clipboard RPC."},
    {"mox/ipc-set-clipboard", cfun_set_clipboard, "Low-level Set_clipboard RPC."},
    {nullptr, nullptr, nullptr},
};

}  // namespace Janet_ipc
