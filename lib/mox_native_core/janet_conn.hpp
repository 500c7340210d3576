#pragma once
// The "mox/ipc-conn" Janet value that panel and control connections share, and the request
// exchange both families make over it: one frame out, frames in until the reply.
//
// Natives must not raise a Janet error while a C++ object is alive: a Janet error unwinds by
// longjmp and skips destructors. run_native does the C++ work first and raises its failure
// text only once that work's objects are gone.

#include <janet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct mox_ipc_conn;

namespace Janet_conn {

struct Handle {
  mox_ipc_conn* conn;    // null once closed
  JanetArray* ev_queue;  // events read while waiting for a reply; panel connections only
};

// A new handle over an open connection; panel connections get an event queue.
Janet wrap(mox_ipc_conn* conn, bool with_queue);
// The handle argument n, or Janet's argument error.
Handle* get(const Janet* argv, int32_t n);
// The handle v holds, or null when v is no connection value.
Handle* as_handle(Janet v);
bool is_open(const Handle* h);
// Closes once; a closed handle stays a valid, closed value.
void close(Handle* h);
// Closes v when it is an open connection value (a VM's cached connections on destroy).
void close_if_open(Janet v);

// The texts of one family of natives ("mox/ipc: ..." or "mox/ctl: ...").
struct Texts {
  std::string_view closed;
  std::string_view send_failed;
  std::string_view timed_out;
  std::string_view peer_closed;
};

using Failure = std::string;

// Sends one frame within 1,500 ms; a failed send closes the handle.
std::expected<void, Failure> send(Handle* h, std::string_view payload, const Texts& t);

enum class Got { Frame, Timeout, Closed };
// One frame within timeout_ms (0 only checks, negative waits without limit). An error or
// end of stream closes the handle; a time-out leaves it open.
Got recv_frame(Handle* h, int32_t timeout_ms, std::string& frame);

using Clock = std::chrono::steady_clock;
// One frame before the deadline (none: wait without limit). An error or end of stream
// closes the handle. So does a time-out: the peer may still answer, and its late reply must
// not be read as the answer to the next request.
std::expected<std::string, Failure> recv_reply_frame(Handle* h, std::optional<Clock::time_point> deadline,
                                                     const Texts& t);

// The deadline of a wait of timeout_ms from now; none for a negative time-out.
std::optional<Clock::time_point> deadline_after(long long timeout_ms);

// Runs work() and returns its value; its failure text is raised as a Janet error after
// work's objects are destroyed.
template <class F>
Janet run_native(F&& work) {
  thread_local char text[1024];
  std::size_t len = 0;
  bool failed = false;
  Janet out = janet_wrap_nil();
  {
    std::expected<Janet, Failure> r = work();
    if (r) {
      out = *r;
    } else {
      len = std::min(r.error().size(), sizeof text);
      std::memcpy(text, r.error().data(), len);
      failed = true;
    }
  }
  if (failed) janet_panicv(janet_stringv(reinterpret_cast<const uint8_t*>(text), int32_t(len)));
  return out;
}

// Small conversions the natives share.
inline Janet str(std::string_view s) {
  return janet_stringv(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}
inline Janet kw(const char* name) { return janet_ckeywordv(name); }
inline std::string bytes_of(JanetByteView b) {
  return std::string(reinterpret_cast<const char*>(b.bytes), std::size_t(b.len));
}
// The text of a string, symbol or keyword argument; anything else gives nothing.
std::optional<std::string_view> word_of(Janet v);

}  // namespace Janet_conn
