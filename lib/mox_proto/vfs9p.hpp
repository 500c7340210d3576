#pragma once
// 9P-lite: the remote file protocol's messages, the errno table and the protocol constants.
// No state, no I/O; the transport delimits every message, so the codec has no framing.
//
// Encoders reduce values to their field width and never fail. Decoders never throw and never
// read past their bytes; every failure is one of the three Decode_error kinds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Vfs9p {

inline constexpr std::size_t max_fids = 1024;
inline constexpr std::size_t max_walk = 128;
inline constexpr std::uint32_t iounit = 524'288;
inline constexpr std::uint32_t max_io = 2'097'152;
inline constexpr std::size_t max_dir_entries = 262'144;

// Rights byte.
inline constexpr int right_read = 1;
inline constexpr int right_write = 2;
inline constexpr int right_create = 4;
inline constexpr int right_spare = 8;  // carried, tested by nothing

// Open-mode byte.
inline constexpr int mode_read = 1;
inline constexpr int mode_write = 2;
inline constexpr int mode_trunc = 16;
inline constexpr int mode_dir = 32;
inline constexpr int mode_excl = 64;

inline constexpr std::uint8_t qid_file = 0x00;
inline constexpr std::uint8_t qid_dir = 0x80;

enum class Type : std::uint8_t {
  Tattach = 100, Rattach, Twalk, Rwalk, Topen, Ropen, Tcreate, Rcreate, Tread, Rread, Twrite, Rwrite,
  Tclunk, Rclunk, Tstat = 116, Rstat, Twstat, Rwstat, Tremove, Rremove, Trename, Rrename, Rerror = 127,
};

struct Qid {
  bool is_dir = false;
  std::int32_t version = 0;
  std::int64_t path = 0;
  friend bool operator==(const Qid&, const Qid&) = default;
};

struct Vfs9pStat {
  std::string name;
  Qid qid;
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds
  friend bool operator==(const Vfs9pStat&, const Vfs9pStat&) = default;
};

enum class Known_errno : std::uint16_t {
  eperm = 1, enoent = 2, eio = 5, ebadf = 9, eacces = 13, eexist = 17, enotdir = 20, eisdir = 21,
  einval = 22, efbig = 27, enospc = 28, enametoolong = 36, enotempty = 39, eoverflow = 75, eopnotsupp = 95,
};
struct Other_errno {
  std::int64_t n = 0;
  friend bool operator==(const Other_errno&, const Other_errno&) = default;
};
using Vfs9pErrno = std::variant<Known_errno, Other_errno>;

std::uint16_t errno_to_u16(const Vfs9pErrno& e);
Vfs9pErrno errno_of_u16(std::int64_t n);
Vfs9pErrno errno_of_neg_int(std::int64_t n);
std::string errno_to_string(const Vfs9pErrno& e);

// Requests.
struct Tattach { std::uint32_t fid = 0; std::int64_t cap = 0; std::string subpath; friend bool operator==(const Tattach&, const Tattach&) = default; };
struct Twalk { std::uint32_t fid = 0; std::uint32_t newfid = 0; std::vector<std::string> names; friend bool operator==(const Twalk&, const Twalk&) = default; };
struct Topen { std::uint32_t fid = 0; int mode = 0; friend bool operator==(const Topen&, const Topen&) = default; };
struct Tcreate { std::uint32_t fid = 0; std::string name; std::uint32_t perm = 0; int mode = 0; bool dir = false; friend bool operator==(const Tcreate&, const Tcreate&) = default; };
struct Tread { std::uint32_t fid = 0; std::int64_t offset = 0; std::uint32_t count = 0; friend bool operator==(const Tread&, const Tread&) = default; };
struct Twrite { std::uint32_t fid = 0; std::int64_t offset = 0; std::string data; friend bool operator==(const Twrite&, const Twrite&) = default; };
struct Tclunk { std::uint32_t fid = 0; friend bool operator==(const Tclunk&, const Tclunk&) = default; };
struct Tstat { std::uint32_t fid = 0; friend bool operator==(const Tstat&, const Tstat&) = default; };
struct Twstat { std::uint32_t fid = 0; std::optional<std::uint32_t> mode; std::optional<std::int64_t> size; friend bool operator==(const Twstat&, const Twstat&) = default; };
struct Tremove { std::uint32_t fid = 0; friend bool operator==(const Tremove&, const Tremove&) = default; };
struct Trename { std::uint32_t fid = 0; std::uint32_t dirfid = 0; std::string name; friend bool operator==(const Trename&, const Trename&) = default; };
using Vfs9pRequest = std::variant<Tattach, Twalk, Topen, Tcreate, Tread, Twrite, Tclunk, Tstat, Twstat, Tremove, Trename>;

// Replies.
struct Rattach { Qid qid; int rights = 0; friend bool operator==(const Rattach&, const Rattach&) = default; };
struct Rwalk { std::vector<Qid> qids; friend bool operator==(const Rwalk&, const Rwalk&) = default; };
struct Ropen { Qid qid; std::uint32_t iounit = 0; friend bool operator==(const Ropen&, const Ropen&) = default; };
struct Rcreate { Qid qid; std::uint32_t iounit = 0; friend bool operator==(const Rcreate&, const Rcreate&) = default; };
struct Rread { std::string data; friend bool operator==(const Rread&, const Rread&) = default; };
struct Rwrite { std::uint32_t count = 0; friend bool operator==(const Rwrite&, const Rwrite&) = default; };
struct Rclunk { friend bool operator==(const Rclunk&, const Rclunk&) = default; };
struct Rstat { Vfs9pStat stat; friend bool operator==(const Rstat&, const Rstat&) = default; };
struct Rwstat { friend bool operator==(const Rwstat&, const Rwstat&) = default; };
struct Rremove { friend bool operator==(const Rremove&, const Rremove&) = default; };
struct Rrename { friend bool operator==(const Rrename&, const Rrename&) = default; };
struct Rerror { Vfs9pErrno err; std::string text; friend bool operator==(const Rerror&, const Rerror&) = default; };
using Vfs9pReply =
    std::variant<Rattach, Rwalk, Ropen, Rcreate, Rread, Rwrite, Rclunk, Rstat, Rwstat, Rremove, Rrename, Rerror>;

struct Decode_error {
  enum class Kind { truncated, count_too_large, invalid_byte };
  Kind kind = Kind::truncated;
  std::uint8_t byte = 0;  // the offending byte of invalid_byte
  friend bool operator==(const Decode_error&, const Decode_error&) = default;
};

template <class T>
struct Read {
  T value;
  std::size_t next;
};
template <class T>
using Rd = std::expected<Read<T>, Decode_error>;

template <class M>
struct Decoded {
  std::uint16_t tag = 0;
  M msg;
  std::size_t next = 0;
};

std::string encode_req(std::uint16_t tag, const Vfs9pRequest& r);
std::expected<Decoded<Vfs9pRequest>, Decode_error> decode_req(std::string_view b, std::size_t off = 0);
std::string encode_resp(std::uint16_t tag, const Vfs9pReply& r);
// The same bytes after prefix.
std::string encode_resp(std::uint16_t tag, const Vfs9pReply& r, std::string_view prefix);
std::expected<Decoded<Vfs9pReply>, Decode_error> decode_resp(std::string_view b, std::size_t off = 0);

std::string encode_dir_entries(const std::vector<Vfs9pStat>& entries);
std::expected<std::vector<Vfs9pStat>, Decode_error> decode_dir_entries(std::string_view b);
// The entries and the offset just after the last of them.
std::expected<Read<std::vector<Vfs9pStat>>, Decode_error> decode_dir_entries_at(std::string_view b);

// After a listing's last entry a server may name the entries it does not serve (symbolic links,
// devices, pipes, sockets), so that a client can say what it left out: the four bytes "MOXU",
// a u32 count of such entries, a u32 count of those named, then each named one as a u8 kind
// (1 a symbolic link, 2 any other) and a str16 name. A decoder of the listing alone ignores it
// like any bytes after the last entry, and a listing without it reads as naming none.
inline constexpr std::string_view unlisted_magic = "MOXU";
inline constexpr std::size_t max_unlisted_named = 4096;
struct Unlisted_entry {
  std::string name;
  bool symlink = false;
  friend bool operator==(const Unlisted_entry&, const Unlisted_entry&) = default;
};
struct Unlisted_trailer {
  std::uint32_t count = 0;  // all of them; only the first max_unlisted_named are named
  std::vector<Unlisted_entry> named;
  friend bool operator==(const Unlisted_trailer&, const Unlisted_trailer&) = default;
};
// Nothing is added for a count of 0.
void add_unlisted_trailer(std::string& b, const Unlisted_trailer& t);
// The trailer at off; none when the bytes there are not one (or are cut short).
std::optional<Unlisted_trailer> decode_unlisted_trailer(std::string_view b, std::size_t off);

// offset >= 0, count >= 0 and offset + count <= 2^63 - 1, without forming the sum.
bool check_io_range(std::int64_t offset, std::int64_t count);

void add_u8(std::string& b, std::int64_t v);
void add_u16(std::string& b, std::int64_t v);
void add_u32(std::string& b, std::int64_t v);
void add_i32(std::string& b, std::int32_t v);
void add_i64(std::string& b, std::int64_t v);
// Longer than 65,535 bytes: the first 65,535 are sent.
void add_str16(std::string& b, std::string_view s);
void add_str32(std::string& b, std::string_view s);
void add_qid(std::string& b, const Qid& q);
void add_stat(std::string& b, const Vfs9pStat& s);

Rd<std::uint8_t> rd_u8(std::string_view b, std::size_t off);
Rd<std::uint16_t> rd_u16(std::string_view b, std::size_t off);
// Keeps the low 31 bits.
Rd<std::uint32_t> rd_u32(std::string_view b, std::size_t off);
Rd<std::int32_t> rd_i32(std::string_view b, std::size_t off);
Rd<std::int64_t> rd_i64(std::string_view b, std::size_t off);
Rd<std::string> rd_str16(std::string_view b, std::size_t off);
Rd<std::string> rd_str32(std::string_view b, std::size_t off);
Rd<Qid> rd_qid(std::string_view b, std::size_t off);
Rd<Vfs9pStat> rd_stat(std::string_view b, std::size_t off);

template <class T, class Reader>
Rd<std::vector<T>> rd_list(std::size_t max, Reader reader, std::int64_t count, std::string_view b, std::size_t off) {
  if (count < 0 || static_cast<std::uint64_t>(count) > max)
    return std::unexpected(Decode_error{Decode_error::Kind::count_too_large, 0});
  std::vector<T> out;
  // Reserve only what the bytes can hold: a large count over a short buffer must not allocate.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), b.size() > off ? b.size() - off : 0));
  for (std::int64_t i = 0; i < count; ++i) {
    auto r = reader(b, off);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(r->value));
    off = r->next;
  }
  return Read<std::vector<T>>{std::move(out), off};
}

Type type_of(const Vfs9pRequest& r);
Type type_of(const Vfs9pReply& r);

}  // namespace Vfs9p
