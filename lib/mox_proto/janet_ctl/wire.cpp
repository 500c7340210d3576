/*
 * Encodes and decodes request frames and builds the replies, inbox messages and tagged values that
 * go with them. A request is one opcode byte followed by its fields; fields() lists those once per
 * record type, and passing it a Put writes them while passing a Get reads them. Replies start with
 * a tag byte instead, and those that carry VM or rule records write them through the same walkers.
 * The opcode is tied to the position of a type in the Request variant, so that order is part of
 * the wire format.
 */
#include "mox_proto/janet_ctl/wire.hpp"

#include <array>
#include <cstring>

#include "mox_proto/wire.hpp"

namespace Janet_ctl_wire {

namespace {

// Indexed by opcode minus first_op, which is also the index into Request, so both must keep the
// same order. Opcode 50, for example, gives entry 2, "Vm_recv".
constexpr std::array<std::string_view, 20> op_names = {
    "Vm_spawn",    "Vm_send",        "Vm_recv",    "Vm_call",    "Vm_list",      "Vm_stop",    "Plumb_register",
    "Plumb_unregister", "Plumb_list", "Plumb_send", "Proc_spawn", "Proc_poll",   "Proc_write", "Proc_stop",
    "Json_decode", "Json_encode",    "Settings_op", "Host_op",   "Acp_op",       "Sys_source",
};
constexpr int first_op = 48;

// A last field that older peers do not send: written only when it is not 0, read only when bytes
// are left, so frames of either form mean the same.
struct Optional_tail {
  // A reference into the record itself, so that Get can store what it reads there.
  std::int32_t& v;
};

// Field walkers: one description of a record's layout serves both directions.
struct Put {
  std::string& b;
  void operator()(const std::string& s) { Mox_proto::add_str32(b, s); }
  void operator()(std::int32_t v) { Mox_proto::add_i32(b, v); }
  void operator()(std::uint32_t v) { Mox_proto::add_u32(b, v); }
  void operator()(std::uint8_t v) { Mox_proto::add_u8(b, v); }
  void operator()(bool v) { Mox_proto::add_u8(b, v ? 1 : 0); }
  void operator()(Optional_tail t) {
    if (t.v != 0) Mox_proto::add_i32(b, t.v);
  }
};

// Once a read fails, ok stays false and later calls read nothing, so a caller can walk the whole
// record and test ok once at the end.
struct Get {
  std::string_view b;
  std::size_t pos = 0;
  bool ok = true;
  template <class T, class R>
  void take(T& out, std::optional<Mox_proto::Read<R>> r) {
    if (!r) {
      ok = false;
      return;
    }
    // The codec's reader may return another type than the field has, so the value is converted
    // here; pos moves only after a successful read.
    out = T(r->value);
    pos = r->next;
  }
  void operator()(std::string& s) {
    if (ok) take(s, Mox_proto::rd_str32(b, pos));
  }
  void operator()(std::int32_t& v) {
    if (ok) take(v, Mox_proto::rd_i32(b, pos));
  }
  void operator()(std::uint32_t& v) {
    if (ok) take(v, Mox_proto::rd_u32(b, pos));
  }
  void operator()(std::uint8_t& v) {
    if (ok) take(v, Mox_proto::rd_u8(b, pos));
  }
  void operator()(bool& v) {
    std::uint8_t x = 0;
    if (ok) take(x, Mox_proto::rd_u8(b, pos));
    // Any nonzero byte counts as true, and after a failed read the field becomes false.
    v = x != 0;
  }
  void operator()(Optional_tail t) {
    // With no bytes left the field keeps the value it was constructed with and ok stays true. One
    // to three leftover bytes are too few for an i32 and fail the read.
    if (ok && pos < b.size()) take(t.v, Mox_proto::rd_i32(b, pos));
  }
};

// The comma operator runs its operands from left to right, so the order of the io calls is the
// order of the fields on the wire. Reordering them changes the format for both directions at once.
template <class IO, class R> void fields(IO& io, R& r) {
  using T = std::remove_const_t<R>;
  // Put is handed const records, yet Optional_tail needs a mutable reference, so const is dropped
  // here. Put only reads through it, which keeps the encoded record unchanged.
  auto& x = const_cast<T&>(r);
  if constexpr (std::is_same_v<T, PlumbRule>) {
    io(x.name), io(x.prefix), io(x.pattern), io(x.priority), io(x.app), io(x.panel), io(x.action), io(x.origin);
  } else if constexpr (std::is_same_v<T, VmInfo>) {
    io(x.id), io(x.name), io(x.domain_id), io(x.running), io(x.inbox_len);
  } else if constexpr (std::is_same_v<T, Vm_spawn>) {
    io(x.name), io(x.source), io(x.path), io(x.wait_init);
  } else if constexpr (std::is_same_v<T, Vm_send>) {
    io(x.target), io(x.value);
  } else if constexpr (std::is_same_v<T, Vm_recv>) {
    io(x.vm_id), io(x.timeout_ms);
  } else if constexpr (std::is_same_v<T, Vm_call>) {
    io(x.target), io(x.code), io(x.timeout_ms);
  } else if constexpr (std::is_same_v<T, Vm_list> || std::is_same_v<T, Plumb_list>) {
  } else if constexpr (std::is_same_v<T, Vm_stop>) {
    io(x.target);
  } else if constexpr (std::is_same_v<T, Plumb_register>) {
    // The rule is nested without a length or tag, laid out just as write_rule does it.
    fields(io, x.rule);
  } else if constexpr (std::is_same_v<T, Plumb_unregister>) {
    io(x.name);
  } else if constexpr (std::is_same_v<T, Plumb_send>) {
    io(x.panel_id), io(x.token), io(x.from_tag);
  } else if constexpr (std::is_same_v<T, Proc_spawn>) {
    // The optional tail has to stay last, because Get detects it only by bytes remaining in the
    // frame.
    io(x.command), io(x.cwd), io(x.stdin_bytes), io(x.keep_stdin_open), io(x.kind), io(Optional_tail{x.owner_vm});
  } else if constexpr (std::is_same_v<T, Proc_poll>) {
    io(x.job_id), io(x.wait_ms), io(x.keyword_keys);
  } else if constexpr (std::is_same_v<T, Proc_write>) {
    io(x.job_id), io(x.bytes), io(x.close_stdin);
  } else if constexpr (std::is_same_v<T, Proc_stop>) {
    io(x.job_id), io(x.kill);
  } else if constexpr (std::is_same_v<T, Json_decode>) {
    io(x.text), io(x.ndjson), io(x.keyword_keys);
  } else if constexpr (std::is_same_v<T, Json_encode>) {
    io(x.payload), io(x.mode);
  } else if constexpr (std::is_same_v<T, Settings_op>) {
    io(x.mode), io(x.key), io(x.value), io(x.keyword_keys);
  } else if constexpr (std::is_same_v<T, Host_op>) {
    io(x.sub_op), io(x.a), io(x.b), io(x.c);
  } else if constexpr (std::is_same_v<T, Acp_op>) {
    io(x.sub_op), io(x.acp_id), io(x.a), io(x.b), io(x.c);
  } else {
    // Makes a new request type without its own branch a compile error instead of letting it be
    // treated as Sys_source.
    static_assert(std::is_same_v<T, Sys_source>);
    io(x.name);
  }
}

// Turns a runtime index into a compile-time one by trying I = 0, 1, 2 and so on: index 2 recurses
// twice, then builds the third alternative with default fields. An index past the last alternative
// gives a default Request.
template <std::size_t I = 0>
Request default_of(std::size_t index) {
  if constexpr (I < std::variant_size_v<Request>) {
    if (index == I) return Request(std::in_place_index<I>);
    return default_of<I + 1>(index);
  } else {
    return Request{};
  }
}

template <class R>
std::optional<R> read_record(std::string_view b, std::size_t& pos) {
  Get g{b, pos};
  R r;
  fields(g, r);
  if (!g.ok) return std::nullopt;
  // The caller's position advances only on success, so after a failure it still points at the
  // start of the record.
  pos = g.pos;
  return r;
}

}  // namespace

std::string_view op_name(Op op) {
  const int i = int(op) - first_op;
  // An opcode outside the table gives an empty view.
  return i >= 0 && i < int(op_names.size()) ? op_names[std::size_t(i)] : std::string_view();
}

std::string encode_request(const Request& r) {
  std::string b;
  Mox_proto::add_u8(b, first_op + int(r.index()));
  Put p{b};
  std::visit([&](const auto& x) { fields(p, x); }, r);
  return b;
}

std::expected<Request, std::string> decode_request(std::string_view frame) {
  if (frame.empty()) return std::unexpected(std::string(unknown_opcode_text));
  // The cast keeps bytes of 128 and above from turning negative where char is signed.
  const int op = std::uint8_t(frame[0]);
  if (op < first_op || op >= first_op + int(op_names.size())) return std::unexpected(std::string(unknown_opcode_text));
  // The alternative must exist before its fields can be read, since std::visit picks the field
  // list by the type currently held.
  Request r = default_of(std::size_t(op - first_op));
  // Starts at 1 to skip the opcode byte.
  Get g{frame, 1};
  std::visit([&](auto& x) { fields(g, x); }, r);
  if (!g.ok) return std::unexpected("malformed " + std::string(op_names[std::size_t(op - first_op)]));
  return r;
}

void write_vm_info(std::string& buf, const VmInfo& vm) {
  Put p{buf};
  fields(p, vm);
}
std::optional<VmInfo> read_vm_info(std::string_view b, std::size_t& pos) { return read_record<VmInfo>(b, pos); }
void write_rule(std::string& buf, const PlumbRule& r) {
  Put p{buf};
  fields(p, r);
}
std::optional<PlumbRule> read_rule(std::string_view b, std::size_t& pos) { return read_record<PlumbRule>(b, pos); }

std::string reply_ok() { return std::string(1, char(Tag_ok)); }
// The braces list two characters, the tag and then 0 or 1.
std::string reply_bool(bool v) { return {char(Tag_bool), char(v ? 1 : 0)}; }
std::string reply_err(std::string_view message) {
  std::string b(1, char(Tag_error));
  Mox_proto::add_str32(b, message);
  return b;
}
std::string reply_bytes(std::string_view bytes) {
  std::string b(1, char(Tag_value));
  Mox_proto::add_str32(b, bytes);
  return b;
}
std::string reply_vm_info(const VmInfo& vm) {
  std::string b(1, char(Tag_vm_info));
  write_vm_info(b, vm);
  return b;
}
std::string reply_vm_list(const std::vector<VmInfo>& vms) {
  std::string b(1, char(Tag_vm_list));
  // The count is the only framing: records follow back to back, so a reader calls read_vm_info
  // that many times with the same pos.
  Mox_proto::add_u32(b, std::int64_t(vms.size()));
  for (const auto& v : vms) write_vm_info(b, v);
  return b;
}
std::string reply_rules(const std::vector<PlumbRule>& rules) {
  std::string b(1, char(Tag_rules));
  Mox_proto::add_u32(b, std::int64_t(rules.size()));
  for (const auto& r : rules) write_rule(b, r);
  return b;
}
std::string reply_process(std::uint32_t job_id, std::uint32_t os_pid) {
  std::string b(1, char(Tag_process));
  Mox_proto::add_u32(b, job_id);
  Mox_proto::add_u32(b, os_pid);
  return b;
}

std::string encode_inbox_msg(const InboxMsg& m) {
  // A value goes out as its bare bytes, without a marker or length.
  if (const auto* v = std::get_if<Inbox_value>(&m)) return v->bytes;
  // The other messages are the marker followed by a name that runs to the end of the message.
  // Whatever is neither value nor keyword is sent as "stop", the same bytes as a keyword of that
  // name.
  std::string b(1, char(keyword_marker));
  if (const auto* k = std::get_if<Inbox_keyword>(&m)) b += k->name;
  else b += "stop";
  return b;
}

void mj_put_nil(std::string& buf) { buf.push_back(char(Mj_nil)); }
// The value lies in the choice of tag, so no payload follows.
void mj_put_bool(std::string& buf, bool v) { buf.push_back(char(v ? Mj_true : Mj_false)); }
void mj_put_i64(std::string& buf, std::int64_t v) {
  buf.push_back(char(Mj_i64));
  Mox_proto::add_i64(buf, v);
}
void mj_put_f64(std::string& buf, double v) {
  buf.push_back(char(Mj_f64));
  Mox_proto::add_f64(buf, v);
}
void mj_put_str(std::string& buf, std::string_view s) {
  buf.push_back(char(Mj_str));
  Mox_proto::add_str32(buf, s);
}
void mj_put_kw(std::string& buf, std::string_view name) {
  buf.push_back(char(Mj_kw));
  Mox_proto::add_str32(buf, name);
}
// Writes just the tag and the count; the caller has to append the elements right after it, as no
// end marker closes the array.
void mj_put_arr_header(std::string& buf, std::uint32_t count) {
  buf.push_back(char(Mj_arr));
  Mox_proto::add_u32(buf, count);
}
void mj_put_tbl_header(std::string& buf, std::uint32_t count) {
  buf.push_back(char(Mj_tbl));
  Mox_proto::add_u32(buf, count);
}

}  // namespace Janet_ctl_wire
