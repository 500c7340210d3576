/*
 * Encodes and decodes the messages of a 9P-like file protocol: a type byte, a 16-bit tag, then the
 * fields, integers low byte first. The add_ functions append to a string; the rd_ functions check
 * the bounds, then return the value with the offset after it, or an error. Encoders compute a size
 * to reserve and append the fields, while decoders thread one offset through a Cursor and leave at
 * the first error. Nothing here writes a message length, so framing is up to the caller. Directory
 * listings and their optional trailer have their own pairs of functions at the end.
 */
#include "mox_proto/vfs9p.hpp"

#include <algorithm>
#include <array>
#include <format>
#include <limits>

namespace Vfs9p {

namespace {

using Kind = Decode_error::Kind;

std::unexpected<Decode_error> truncated() { return std::unexpected(Decode_error{Kind::truncated, 0}); }
std::unexpected<Decode_error> invalid(std::uint8_t b) { return std::unexpected(Decode_error{Kind::invalid_byte, b}); }

struct Errno_text {
  Known_errno e;
  std::string_view text;
};
// Serves both directions: errno_of_u16 searches it by number and errno_to_string by value. A
// Known_errno without a row here would be decoded as Other_errno and printed as a bare number.
constexpr std::array<Errno_text, 15> errno_table{{
    {Known_errno::eperm, "operation not permitted"},
    {Known_errno::enoent, "no such file or directory"},
    {Known_errno::eio, "input/output error"},
    {Known_errno::ebadf, "bad file descriptor"},
    {Known_errno::eacces, "permission denied"},
    {Known_errno::eexist, "file exists"},
    {Known_errno::enotdir, "not a directory"},
    {Known_errno::eisdir, "is a directory"},
    {Known_errno::einval, "invalid argument"},
    {Known_errno::efbig, "file too large"},
    {Known_errno::enospc, "no space left on device"},
    {Known_errno::enametoolong, "file name too long"},
    {Known_errno::enotempty, "directory not empty"},
    {Known_errno::eoverflow, "value too large"},
    {Known_errno::eopnotsupp, "operation not supported"},
}};

// Testing off first keeps the subtraction from wrapping, and subtracting avoids an off + n that
// could overflow. With 10 bytes, offset 8 and n 4, 2 bytes are left and the answer is false.
bool fits(std::string_view b, std::size_t off, std::size_t n) { return off <= b.size() && b.size() - off >= n; }

// Reads n bytes, lowest first, by going from the last byte down: 34 12 gives 0x12, then 0x1234.
// The caller must have checked the range with fits. The unsigned char cast keeps a byte of 0x80 or
// more from being sign-extended over the rest.
std::uint64_t le(std::string_view b, std::size_t off, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

// Kind byte 1, version 4, path 8, as add_qid writes them.
constexpr std::size_t qid_size = 13;
// The 35 fixed bytes are the name's length 2, the qid 13, the mode 4, the size 8 and the mtime 8.
// The name counts for at most 0xFFFF bytes because add_str16 cuts it there.
std::size_t stat_size(const Vfs9pStat& s) { return 35 + std::min<std::size_t>(s.name.size(), 0xFFFF); }

// A reader chain: each step takes the offset from the one before.
class Cursor {
 public:
  Cursor(std::string_view b, std::size_t off) : b_(b), off_(off) {}
  template <class T>
  std::expected<T, Decode_error> take(Rd<T> (*read)(std::string_view, std::size_t)) {
    // The offset moves only when the read succeeds; on failure the error goes back unchanged and
    // the cursor stays where it was.
    auto r = read(b_, off_);
    if (!r) return std::unexpected(r.error());
    off_ = r->next;
    return std::move(r->value);
  }
  // Like take, for n elements in a row: max and the element reader go to rd_list, and the cursor
  // continues after the last element.
  template <class T, class Reader>
  std::expected<std::vector<T>, Decode_error> list(std::size_t max, Reader reader, std::int64_t n) {
    auto r = rd_list<T>(max, reader, n, b_, off_);
    if (!r) return std::unexpected(r.error());
    off_ = r->next;
    return std::move(r->value);
  }
  std::size_t off() const { return off_; }

 private:
  std::string_view b_;
  std::size_t off_;
};

// Declares var, or returns the reader's error from the enclosing function. It needs a local Cursor
// named cur, and it expands to several statements with declarations, so it must stand in a braced
// block and not as the sole body of an if.
#define TAKE(var, reader)              \
  auto var##_r = cur.take(reader);     \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// The 3 bytes are the type and the tag. body is only a reservation: a wrong figure costs memory or
// a reallocation but does not change the bytes.
std::string header(Type t, std::uint16_t tag, std::size_t body) {
  std::string b;
  b.reserve(3 + body);
  add_u8(b, static_cast<std::uint8_t>(t));
  add_u16(b, tag);
  return b;
}

std::size_t str16_len(std::string_view s) { return 2 + std::min<std::size_t>(s.size(), 0xFFFF); }

// Joins the lambdas into one callable for std::visit. The using line brings all their call
// operators into one overload set, and an alternative without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::uint16_t errno_to_u16(const Vfs9pErrno& e) {
  if (auto* k = std::get_if<Known_errno>(&e)) return static_cast<std::uint16_t>(*k);
  // Only the low 16 bits fit on the wire: 70000 goes out as 4464.
  return static_cast<std::uint16_t>(std::get<Other_errno>(e).n & 0xFFFF);
}

Vfs9pErrno errno_of_u16(std::int64_t n) {
  for (const auto& t : errno_table)
    if (static_cast<std::int64_t>(t.e) == n) return t.e;
  // A number without a row is kept as it is, so it can still be sent on or printed.
  return Other_errno{n};
}

// Takes the number with or without its minus sign: -5 and 5 give the same result.
Vfs9pErrno errno_of_neg_int(std::int64_t n) { return errno_of_u16(n < 0 ? -n : n); }

std::string errno_to_string(const Vfs9pErrno& e) {
  if (auto* k = std::get_if<Known_errno>(&e))
    for (const auto& t : errno_table)
      if (t.e == *k) return std::string(t.text);
  // Reached by an Other_errno, which is not looked up in the table, or by a known value without a
  // row. Other_errno{1234} gives "vfs error 1234".
  const std::int64_t n = std::holds_alternative<Other_errno>(e) ? std::get<Other_errno>(e).n
                                                                 : static_cast<std::int64_t>(std::get<Known_errno>(e));
  return std::format("vfs error {}", n);
}

bool check_io_range(std::int64_t offset, std::int64_t count) {
  // Compares count with the room left above offset instead of adding the two, which could
  // overflow. The test for a negative offset must come first, or the subtraction itself could
  // overflow. At the largest offset a count of 0 passes and 1 fails.
  return offset >= 0 && count >= 0 && count <= std::numeric_limits<std::int64_t>::max() - offset;
}

void add_u8(std::string& b, std::int64_t v) { b.push_back(static_cast<char>(v & 0xFF)); }
// Low byte first, and bits above the 16th are dropped: 0x1234 becomes 34 12, and 0x12345 becomes
// 45 23.
void add_u16(std::string& b, std::int64_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
}
void add_u32(std::string& b, std::int64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
}
void add_i32(std::string& b, std::int32_t v) { add_u32(b, static_cast<std::uint32_t>(v)); }
void add_i64(std::string& b, std::int64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
}
// Text beyond 65535 bytes is cut so that the length prefix matches the bytes that follow. The cut
// counts bytes, so it may fall inside a multi-byte character. str16_len and stat_size apply the
// same limit.
void add_str16(std::string& b, std::string_view s) {
  const std::size_t n = std::min<std::size_t>(s.size(), 0xFFFF);
  add_u16(b, static_cast<std::int64_t>(n));
  b.append(s.substr(0, n));
}
// Nothing is cut here, and rd_str32 reads the length as 31 bits, so the caller must keep s below 2
// GiB.
void add_str32(std::string& b, std::string_view s) {
  add_u32(b, static_cast<std::int64_t>(s.size()));
  b.append(s);
}
void add_qid(std::string& b, const Qid& q) {
  add_u8(b, q.is_dir ? qid_dir : qid_file);
  add_i32(b, q.version);
  add_i64(b, q.path);
}
// The order here must match rd_stat. The name comes first and varies in length, so the other
// fields have no fixed offset.
void add_stat(std::string& b, const Vfs9pStat& s) {
  add_str16(b, s.name);
  add_qid(b, s.qid);
  add_u32(b, s.mode);
  add_i64(b, s.size);
  add_i64(b, s.mtime);
}

Rd<std::uint8_t> rd_u8(std::string_view b, std::size_t off) {
  if (!fits(b, off, 1)) return truncated();
  return Read<std::uint8_t>{static_cast<std::uint8_t>(b[off]), off + 1};
}
Rd<std::uint16_t> rd_u16(std::string_view b, std::size_t off) {
  if (!fits(b, off, 2)) return truncated();
  return Read<std::uint16_t>{static_cast<std::uint16_t>(le(b, off, 2)), off + 2};
}
Rd<std::uint32_t> rd_u32(std::string_view b, std::size_t off) {
  if (!fits(b, off, 4)) return truncated();
  // The top bit is cleared, so the result also fits a non-negative 32-bit signed integer:
  // 0x80000005 reads as 5.
  return Read<std::uint32_t>{static_cast<std::uint32_t>(le(b, off, 4) & 0x7FFFFFFF), off + 4};
}
// Unlike rd_u32 this keeps all 32 bits, so a negative qid version survives: FF FF FF FF reads as
// -1.
Rd<std::int32_t> rd_i32(std::string_view b, std::size_t off) {
  if (!fits(b, off, 4)) return truncated();
  return Read<std::int32_t>{static_cast<std::int32_t>(static_cast<std::uint32_t>(le(b, off, 4))), off + 4};
}
Rd<std::int64_t> rd_i64(std::string_view b, std::size_t off) {
  if (!fits(b, off, 8)) return truncated();
  return Read<std::int64_t>{static_cast<std::int64_t>(le(b, off, 8)), off + 8};
}
Rd<std::string> rd_str16(std::string_view b, std::size_t off) {
  auto n = rd_u16(b, off);
  if (!n) return std::unexpected(n.error());
  // The length comes from the input, so it is checked against the bytes that are left before
  // anything is copied. The result owns its bytes and does not depend on b afterwards.
  if (!fits(b, n->next, n->value)) return truncated();
  return Read<std::string>{std::string(b.substr(n->next, n->value)), n->next + n->value};
}
Rd<std::string> rd_str32(std::string_view b, std::size_t off) {
  auto n = rd_u32(b, off);
  if (!n) return std::unexpected(n.error());
  if (!fits(b, n->next, n->value)) return truncated();
  return Read<std::string>{std::string(b.substr(n->next, n->value)), n->next + n->value};
}
Rd<Qid> rd_qid(std::string_view b, std::size_t off) {
  auto t = rd_u8(b, off);
  if (!t) return std::unexpected(t.error());
  // The kind is checked before the rest is read, so a bad kind byte is reported as such even when
  // the input also ends early.
  if (t->value != qid_file && t->value != qid_dir) return invalid(t->value);
  auto v = rd_i32(b, t->next);
  if (!v) return std::unexpected(v.error());
  auto p = rd_i64(b, v->next);
  if (!p) return std::unexpected(p.error());
  return Read<Qid>{Qid{t->value == qid_dir, v->value, p->value}, p->next};
}
Rd<Vfs9pStat> rd_stat(std::string_view b, std::size_t off) {
  Cursor cur(b, off);
  TAKE(name, rd_str16);
  TAKE(qid, rd_qid);
  TAKE(mode, rd_u32);
  TAKE(size, rd_i64);
  TAKE(mtime, rd_i64);
  return Read<Vfs9pStat>{Vfs9pStat{std::move(name), qid, mode, size, mtime}, cur.off()};
}

Type type_of(const Vfs9pRequest& r) {
  // Indexed by the variant's position, so the rows must stay in the order of the request's
  // alternatives.
  static constexpr std::array<Type, 11> types{Type::Tattach, Type::Twalk,  Type::Topen,   Type::Tcreate,
                                              Type::Tread,   Type::Twrite, Type::Tclunk,  Type::Tstat,
                                              Type::Twstat,  Type::Tremove, Type::Trename};
  return types[r.index()];
}
Type type_of(const Vfs9pReply& r) {
  // The same rule holds for replies; Rerror, which has no request of its own, is the last row.
  static constexpr std::array<Type, 12> types{Type::Rattach, Type::Rwalk,  Type::Ropen,   Type::Rcreate,
                                              Type::Rread,   Type::Rwrite, Type::Rclunk,  Type::Rstat,
                                              Type::Rwstat,  Type::Rremove, Type::Rrename, Type::Rerror};
  return types[r.index()];
}

// Each lambda writes its fields in the order in which decode_req takes them, so the two must
// change together. The plain numbers in the size sums are the fixed fields: for Tattach, 12 is the
// fid's 4 bytes and the cap's 8.
std::string encode_req(std::uint16_t tag, const Vfs9pRequest& req) {
  return std::visit(
      Overload{
          [&](const Tattach& m) {
            auto b = header(Type::Tattach, tag, 12 + str16_len(m.subpath));
            add_u32(b, m.fid);
            add_i64(b, m.cap);
            add_str16(b, m.subpath);
            return b;
          },
          [&](const Twalk& m) {
            // Two fids of 4 bytes and the 2-byte name count.
            std::size_t n = 10;
            for (const auto& s : m.names) n += str16_len(s);
            auto b = header(Type::Twalk, tag, n);
            add_u32(b, m.fid);
            add_u32(b, m.newfid);
            add_u16(b, static_cast<std::int64_t>(m.names.size()));
            for (const auto& s : m.names) add_str16(b, s);
            return b;
          },
          [&](const Topen& m) {
            auto b = header(Type::Topen, tag, 5);
            add_u32(b, m.fid);
            add_u8(b, m.mode);
            return b;
          },
          [&](const Tcreate& m) {
            auto b = header(Type::Tcreate, tag, 10 + str16_len(m.name));
            add_u32(b, m.fid);
            add_str16(b, m.name);
            // Only the nine permission bits travel: 0100644 goes out as 0644. decode_req applies
            // the same mask to what it receives.
            add_u32(b, m.perm & 0777);
            add_u8(b, m.mode);
            add_u8(b, m.dir ? 1 : 0);
            return b;
          },
          [&](const Tread& m) {
            auto b = header(Type::Tread, tag, 16);
            add_u32(b, m.fid);
            add_i64(b, m.offset);
            add_u32(b, m.count);
            return b;
          },
          [&](const Twrite& m) {
            auto b = header(Type::Twrite, tag, 16 + m.data.size());
            add_u32(b, m.fid);
            add_i64(b, m.offset);
            add_str32(b, m.data);
            return b;
          },
          [&](const Tclunk& m) {
            auto b = header(Type::Tclunk, tag, 4);
            add_u32(b, m.fid);
            return b;
          },
          [&](const Tstat& m) {
            auto b = header(Type::Tstat, tag, 4);
            add_u32(b, m.fid);
            return b;
          },
          [&](const Twstat& m) {
            // The largest body: fid 4, mask 1, mode 4 and size 8. An absent field just leaves some
            // of the reservation unused.
            auto b = header(Type::Twstat, tag, 17);
            add_u32(b, m.fid);
            // Bit 1 announces a mode and bit 2 a size, so both together give 3. Presence is
            // tested, not the value, so a size of 0 is sent and differs from no size. With mask 0
            // the message ends here.
            add_u8(b, (m.mode ? 1 : 0) | (m.size ? 2 : 0));
            if (m.mode) add_u32(b, *m.mode & 0777);
            if (m.size) add_i64(b, *m.size);
            return b;
          },
          [&](const Tremove& m) {
            auto b = header(Type::Tremove, tag, 4);
            add_u32(b, m.fid);
            return b;
          },
          [&](const Trename& m) {
            auto b = header(Type::Trename, tag, 8 + str16_len(m.name));
            add_u32(b, m.fid);
            add_u32(b, m.dirfid);
            add_str16(b, m.name);
            return b;
          },
      },
      req);
}

std::string encode_resp(std::uint16_t tag, const Vfs9pReply& rep) { return encode_resp(tag, rep, {}); }

std::string encode_resp(std::uint16_t tag, const Vfs9pReply& rep, std::string_view prefix) {
  // Every reply starts with the prefix, so a carrier's own header costs no second copy of a read.
  auto header = [prefix](Type t, std::uint16_t tg, std::size_t body) {
    std::string b;
    b.reserve(prefix.size() + 3 + body);
    b.append(prefix);
    add_u8(b, static_cast<std::uint8_t>(t));
    add_u16(b, tg);
    return b;
  };
  return std::visit(
      Overload{
          [&](const Rattach& m) {
            auto b = header(Type::Rattach, tag, qid_size + 1);
            add_qid(b, m.qid);
            add_u8(b, m.rights);
            return b;
          },
          [&](const Rwalk& m) {
            auto b = header(Type::Rwalk, tag, 2 + qid_size * m.qids.size());
            add_u16(b, static_cast<std::int64_t>(m.qids.size()));
            for (const auto& q : m.qids) add_qid(b, q);
            return b;
          },
          [&](const Ropen& m) {
            auto b = header(Type::Ropen, tag, qid_size + 4);
            add_qid(b, m.qid);
            add_u32(b, m.iounit);
            return b;
          },
          [&](const Rcreate& m) {
            auto b = header(Type::Rcreate, tag, qid_size + 4);
            add_qid(b, m.qid);
            add_u32(b, m.iounit);
            return b;
          },
          [&](const Rread& m) {
            auto b = header(Type::Rread, tag, 4 + m.data.size());
            add_str32(b, m.data);
            return b;
          },
          [&](const Rwrite& m) {
            auto b = header(Type::Rwrite, tag, 4);
            add_u32(b, m.count);
            return b;
          },
          [&](const Rclunk&) { return header(Type::Rclunk, tag, 0); },
          [&](const Rstat& m) {
            auto b = header(Type::Rstat, tag, stat_size(m.stat));
            add_stat(b, m.stat);
            return b;
          },
          [&](const Rwstat&) { return header(Type::Rwstat, tag, 0); },
          [&](const Rremove&) { return header(Type::Rremove, tag, 0); },
          [&](const Rrename&) { return header(Type::Rrename, tag, 0); },
          [&](const Rerror& m) {
            // The number and the text are both sent. The text is whatever the caller put in the
            // reply, not looked up from the table.
            auto b = header(Type::Rerror, tag, 2 + str16_len(m.text));
            add_u16(b, errno_to_u16(m.err));
            add_str16(b, m.text);
            return b;
          },
      },
      rep);
}

std::expected<Decoded<Vfs9pRequest>, Decode_error> decode_req(std::string_view b, std::size_t off) {
  Cursor cur(b, off);
  TAKE(type, rd_u8);
  TAKE(tag, rd_u16);
  // Captures the cursor by reference, so the end offset is taken when done is called, after the
  // last field. Bytes beyond it are left for the caller.
  auto done = [&](Vfs9pRequest r) { return Decoded<Vfs9pRequest>{tag, std::move(r), cur.off()}; };
  switch (static_cast<Type>(type)) {
    case Type::Tattach: {
      TAKE(fid, rd_u32);
      TAKE(cap, rd_i64);
      TAKE(sub, rd_str16);
      return done(Tattach{fid, cap, std::move(sub)});
    }
    case Type::Twalk: {
      TAKE(fid, rd_u32);
      TAKE(newfid, rd_u32);
      TAKE(n, rd_u16);
      // The count comes from the input and can be as high as 65535, so max_walk is passed along as
      // the limit.
      auto names = cur.list<std::string>(max_walk, rd_str16, n);
      if (!names) return std::unexpected(names.error());
      return done(Twalk{fid, newfid, std::move(*names)});
    }
    case Type::Topen: {
      TAKE(fid, rd_u32);
      TAKE(mode, rd_u8);
      return done(Topen{fid, mode});
    }
    case Type::Tcreate: {
      TAKE(fid, rd_u32);
      TAKE(name, rd_str16);
      TAKE(perm, rd_u32);
      TAKE(mode, rd_u8);
      TAKE(dir, rd_u8);
      // Any non-zero byte means a directory, though encode_req writes only 0 or 1.
      return done(Tcreate{fid, std::move(name), perm & 0777, mode, dir != 0});
    }
    case Type::Tread: {
      TAKE(fid, rd_u32);
      TAKE(offset, rd_i64);
      TAKE(count, rd_u32);
      // Offset and count are passed on as read, negative offsets included; check_io_range is the
      // test for whether they form a valid range.
      return done(Tread{fid, offset, count});
    }
    case Type::Twrite: {
      TAKE(fid, rd_u32);
      TAKE(offset, rd_i64);
      TAKE(data, rd_str32);
      return done(Twrite{fid, offset, std::move(data)});
    }
    case Type::Tclunk: {
      TAKE(fid, rd_u32);
      return done(Tclunk{fid});
    }
    case Type::Tstat: {
      TAKE(fid, rd_u32);
      return done(Tstat{fid});
    }
    case Type::Twstat: {
      TAKE(fid, rd_u32);
      TAKE(mask, rd_u8);
      Twstat w{fid, std::nullopt, std::nullopt};
      // The optional fields have no marker besides the mask, so mode must be read before size, as
      // encode_req writes them. Bits other than these two are ignored.
      if (mask & 1) {
        TAKE(mode, rd_u32);
        w.mode = mode & 0777;
      }
      if (mask & 2) {
        TAKE(size, rd_i64);
        w.size = size;
      }
      return done(std::move(w));
    }
    case Type::Tremove: {
      TAKE(fid, rd_u32);
      return done(Tremove{fid});
    }
    case Type::Trename: {
      TAKE(fid, rd_u32);
      TAKE(dirfid, rd_u32);
      TAKE(name, rd_str16);
      return done(Trename{fid, dirfid, std::move(name)});
    }
    // A reply type lands here too, so a reply given to this function is refused with its own type
    // byte in the error.
    default: return invalid(type);
  }
}

// Mirrors decode_req for replies. The tag is returned with the message so that the caller can
// match it to the request it answers.
std::expected<Decoded<Vfs9pReply>, Decode_error> decode_resp(std::string_view b, std::size_t off) {
  Cursor cur(b, off);
  TAKE(type, rd_u8);
  TAKE(tag, rd_u16);
  auto done = [&](Vfs9pReply r) { return Decoded<Vfs9pReply>{tag, std::move(r), cur.off()}; };
  switch (static_cast<Type>(type)) {
    case Type::Rattach: {
      TAKE(qid, rd_qid);
      TAKE(rights, rd_u8);
      return done(Rattach{qid, rights});
    }
    case Type::Rwalk: {
      TAKE(n, rd_u16);
      auto qids = cur.list<Qid>(max_walk, rd_qid, n);
      if (!qids) return std::unexpected(qids.error());
      return done(Rwalk{std::move(*qids)});
    }
    case Type::Ropen: {
      TAKE(qid, rd_qid);
      TAKE(io, rd_u32);
      return done(Ropen{qid, io});
    }
    case Type::Rcreate: {
      TAKE(qid, rd_qid);
      TAKE(io, rd_u32);
      return done(Rcreate{qid, io});
    }
    case Type::Rread: {
      TAKE(data, rd_str32);
      return done(Rread{std::move(data)});
    }
    case Type::Rwrite: {
      TAKE(count, rd_u32);
      return done(Rwrite{count});
    }
    // Replies without fields end after the tag, 3 bytes in all.
    case Type::Rclunk: return done(Rclunk{});
    case Type::Rstat: {
      TAKE(st, rd_stat);
      return done(Rstat{std::move(st)});
    }
    case Type::Rwstat: return done(Rwstat{});
    case Type::Rremove: return done(Rremove{});
    case Type::Rrename: return done(Rrename{});
    case Type::Rerror: {
      TAKE(e, rd_u16);
      TAKE(text, rd_str16);
      // A number the table does not list comes back as Other_errno, so an unfamiliar error does
      // not make the reply undecodable.
      return done(Rerror{errno_of_u16(e), std::move(text)});
    }
    default: return invalid(type);
  }
}

// The 32-bit entry count comes first, then the stats back to back. An empty list is therefore four
// zero bytes, not an empty string.
std::string encode_dir_entries(const std::vector<Vfs9pStat>& entries) {
  std::string b;
  std::size_t n = 4;
  for (const auto& e : entries) n += stat_size(e);
  b.reserve(n);
  add_u32(b, static_cast<std::int64_t>(entries.size()));
  for (const auto& e : entries) add_stat(b, e);
  return b;
}

std::expected<Read<std::vector<Vfs9pStat>>, Decode_error> decode_dir_entries_at(std::string_view b) {
  // Empty input counts as an empty list, while 1 to 3 bytes are a truncated count and give an
  // error.
  if (b.empty()) return Read<std::vector<Vfs9pStat>>{{}, 0};
  auto n = rd_u32(b, 0);
  if (!n) return std::unexpected(n.error());
  return rd_list<Vfs9pStat>(max_dir_entries, rd_stat, n->value, b, n->next);
}

// Drops the end offset, so anything after the list, such as a trailer, goes unnoticed;
// decode_dir_entries_at keeps it.
std::expected<std::vector<Vfs9pStat>, Decode_error> decode_dir_entries(std::string_view b) {
  auto l = decode_dir_entries_at(b);
  if (!l) return std::unexpected(l.error());
  return std::move(l->value);
}

void add_unlisted_trailer(std::string& b, const Unlisted_trailer& t) {
  // With nothing unlisted no trailer is written, and the listing ends after its last entry.
  if (t.count == 0) return;
  b.append(unlisted_magic);
  add_u32(b, t.count);
  // The names may be cut short but count still gives the full total. It must be no smaller than
  // the number of names written, or decode_unlisted_trailer refuses the trailer.
  const std::size_t named = std::min(t.named.size(), max_unlisted_named);
  add_u32(b, static_cast<std::int64_t>(named));
  for (std::size_t i = 0; i < named; ++i) {
    add_u8(b, t.named[i].symlink ? 1 : 2);
    add_str16(b, t.named[i].name);
  }
}

std::optional<Unlisted_trailer> decode_unlisted_trailer(std::string_view b, std::size_t off) {
  // The offset test must come first because substr throws past the end. An offset equal to the
  // size gives empty text, which simply does not match.
  if (off > b.size() || b.substr(off, unlisted_magic.size()) != unlisted_magic) return std::nullopt;
  auto count = rd_u32(b, off + unlisted_magic.size());
  if (!count) return std::nullopt;
  auto named = rd_u32(b, count->next);
  // Both limits are applied before the loop, so the input cannot ask for more names than the
  // encoder would write or than it says are unlisted.
  if (!named || named->value > max_unlisted_named || named->value > count->value) return std::nullopt;
  Unlisted_trailer t;
  t.count = count->value;
  std::size_t at = named->next;
  for (std::uint32_t i = 0; i < named->value; ++i) {
    auto kind = rd_u8(b, at);
    // A trailer that breaks off inside an entry is dropped whole; the names already read are not
    // returned.
    if (!kind) return std::nullopt;
    auto name = rd_str16(b, kind->next);
    if (!name) return std::nullopt;
    // Kind 1 marks a symlink; any other byte, not just the 2 that is written, reads as something
    // else.
    t.named.push_back(Unlisted_entry{std::move(name->value), kind->value == 1});
    at = name->next;
  }
  return t;
}

}  // namespace Vfs9p
