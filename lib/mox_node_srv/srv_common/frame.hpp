#pragma once
// The wire operations beside the codec, the length-prefixed StreamFrame on fiber flows and on
// blocking descriptors with deadlines, and the process-status helpers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "mox_native_core/native_core.hpp"
#include "mox_platform/fiber.hpp"
#include "mox_proto/wire.hpp"

namespace Srv_common {

using Mox_proto::add_f32;
using Mox_proto::add_f64;
using Mox_proto::add_i32;
using Mox_proto::add_i64;
using Mox_proto::add_str16;
using Mox_proto::add_str32;
using Mox_proto::add_u16;
using Mox_proto::add_u32;
using Mox_proto::add_u8;
using Mox_proto::rd_f64;
using Mox_proto::rd_i64;
using Mox_proto::rd_str16;
using Mox_proto::rd_str32;
using Mox_proto::rd_u16;
using Mox_proto::rd_u32;
using Mox_proto::rd_u8;
using Mox_proto::Read;

// A little-endian signed 32-bit value widened to a native integer.
std::optional<Read<std::int64_t>> rd_i32(std::string_view b, std::size_t off);

namespace detail {
template <class R>
struct Read_value;
template <class T>
struct Read_value<std::optional<Read<T>>> {
  using type = T;
};
template <class F>
using read_value_t = typename Read_value<std::invoke_result_t<F&, std::string_view, std::size_t>>::type;
}  // namespace detail

// `count` elements read one after the other; the first failure fails the whole list. Nothing is
// reserved by count: the list grows only with elements actually read.
template <class F>
std::optional<Read<std::vector<detail::read_value_t<F>>>> rd_list(F reader, std::int64_t count, std::string_view b,
                                                                    std::size_t off) {
  std::vector<detail::read_value_t<F>> out;
  for (std::int64_t i = 0; i < count; ++i) {
    auto r = reader(b, off);
    if (!r) return std::nullopt;
    out.push_back(std::move(r->value));
    off = r->next;
  }
  return Read<std::vector<detail::read_value_t<F>>>{std::move(out), off};
}

// None appends 0; a value appends 1 and then the value.
template <class W, class T>
void add_opt(W writer, std::string& buf, const std::optional<T>& v) {
  if (!v) {
    add_u8(buf, 0);
    return;
  }
  add_u8(buf, 1);
  writer(buf, *v);
}

// Tag 0 is none, tag 1 a value; any other tag, or missing bytes, fail.
template <class F>
std::optional<Read<std::optional<detail::read_value_t<F>>>> rd_opt(F reader, std::string_view b, std::size_t off) {
  auto tag = rd_u8(b, off);
  if (!tag) return std::nullopt;
  if (tag->value == 0) return Read<std::optional<detail::read_value_t<F>>>{std::nullopt, tag->next};
  if (tag->value != 1) return std::nullopt;
  auto r = reader(b, tag->next);
  if (!r) return std::nullopt;
  return Read<std::optional<detail::read_value_t<F>>>{std::move(r->value), r->next};
}

// Errors of the stream and descriptor operations. End of stream also stands for an oversized
// frame and for a deadline that passed.
struct End_of_stream {
  friend bool operator==(End_of_stream, End_of_stream) = default;
};
struct Sys_error {
  int code = 0;
  std::string call;
  friend bool operator==(const Sys_error&, const Sys_error&) = default;
};
using Io_error = std::variant<End_of_stream, Sys_error>;

// StreamFrame: u32 little-endian length, then the payload. Readers keep the low 31 bits of the
// length and refuse anything above this bound (the bound itself is allowed).
inline constexpr std::uint32_t max_frame_payload = 16'777'216;

// The payload length a frame header gives: the low 31 bits of the little-endian word at the start
// of header (which holds at least 4 bytes). Every reader of StreamFrames takes it from here.
std::uint32_t frame_length(std::string_view header);

// The header and payload in one byte string, so one write carries the whole frame.
std::string frame_bytes(std::string_view payload);

Fiber::Task<std::expected<void, Io_error>> write_frame(Fiber::Stream& sink, std::string payload);
Fiber::Task<std::expected<std::string, Io_error>> read_frame(Fiber::Buf_reader& reader);

void ignore_sigpipe_once();

// Wall-clock seconds now plus max(timeout, 1) ms; none without a time-out.
std::optional<double> deadline_of_timeout(std::optional<int> timeout_ms);
// Waits for fd until the deadline (wall_now() seconds). A signal that cuts the wait short waits
// again for what is left of it: Timeout means the deadline has passed.
Mox_native_core::Poll_result poll_fd_deadline(bool want_write, double deadline, int fd);
std::expected<void, Io_error> wait_fd_deadline(bool want_write, double deadline, int fd);
std::expected<std::string, Io_error> read_exact_fd(std::optional<int> timeout_ms, int fd, std::size_t n);
std::expected<void, Io_error> write_all_fd(std::optional<int> timeout_ms, int fd, std::string_view bytes);
std::expected<void, Io_error> write_frame_fd(std::optional<int> timeout_ms, int fd, std::string_view payload);
// One frame whose payload is head then body, written from where they lie (a large reply is not
// copied to be framed).
std::expected<void, Io_error> write_frame_parts_fd(std::optional<int> timeout_ms, int fd, std::string_view head,
                                                   std::string_view body);
// Each of the header and the payload gets its own deadline from the time-out.
std::expected<std::string, Io_error> read_frame_fd(std::optional<int> timeout_ms, int fd);
void close_fd_noerr(int fd);

std::expected<std::pair<pid_t, int>, Sys_error> waitpid_nointr(pid_t pid);
// The exit code, or 128 plus the signal for a process ended or stopped by one.
int exit_code_of_status(int status);

}  // namespace Srv_common
