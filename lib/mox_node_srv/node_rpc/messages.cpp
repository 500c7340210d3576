/*
 * Turns node requests and replies into flat byte strings and back. Each message starts with an
 * opcode or reply byte, job-control requests add a sub-operation byte, and the fields follow with
 * no names or padding, so an encoder and its decoder must list them in the same order and widths.
 * Request decoders skip the opcode without looking at it, which leaves choosing the right decoder
 * to the caller, while reply decoders check the first byte themselves. A field that cannot be read
 * makes the decoder return nothing, except in the optional tail of the job output request. Bytes
 * after the last field are ignored.
 */
#include "mox_node_srv/node_rpc/messages.hpp"

#include <algorithm>
#include <array>

#include "mox_proto/wire.hpp"

namespace Node_rpc {

using namespace Mox_proto;

namespace {

std::string head(NodeOpcode op) { return byte_str(op_byte(op)); }

// The emptiness test comes first because payload[0] may only be read when there is a byte.
bool opcode_is(std::string_view payload, std::uint8_t b) {
  return !payload.empty() && static_cast<std::uint8_t>(payload[0]) == b;
}

// A str32 per string, read one after another from off.
template <std::size_t N>
std::optional<std::pair<std::array<std::string, N>, std::size_t>> rd_strs(std::string_view b, std::size_t off) {
  // Gives back the strings together with the offset just past the last one, where the caller goes
  // on reading. One unreadable string fails the whole group, so callers never see a partly filled
  // array.
  std::array<std::string, N> out;
  for (auto& s : out) {
    auto r = rd_str32(b, off);
    if (!r) return std::nullopt;
    s = std::move(r->value);
    off = r->next;
  }
  return std::pair{std::move(out), off};
}

}  // namespace

std::string List_dir_req::encode() const {
  auto out = head(NodeOpcode::list_dir);
  add_str32(out, path);
  return out;
}
std::optional<List_dir_req> List_dir_req::decode(std::string_view p) {
  auto s = rd_strs<1>(p, 1);
  if (!s) return std::nullopt;
  return List_dir_req{std::move(s->first[0])};
}

std::string Read_file_req::encode() const {
  auto out = head(NodeOpcode::read_file);
  add_str32(out, path);
  return out;
}
std::optional<Read_file_req> Read_file_req::decode(std::string_view p) {
  auto s = rd_strs<1>(p, 1);
  if (!s) return std::nullopt;
  return Read_file_req{std::move(s->first[0])};
}

std::string Put_file_req::encode() const {
  auto out = head(NodeOpcode::put_file);
  add_str32(out, path);
  add_str32(out, data);
  return out;
}
std::optional<Put_file_req> Put_file_req::decode(std::string_view p) {
  auto s = rd_strs<2>(p, 1);
  if (!s) return std::nullopt;
  return Put_file_req{std::move(s->first[0]), std::move(s->first[1])};
}

std::string Signal_process_req::encode() const {
  auto out = head(NodeOpcode::signal_process);
  add_i32(out, pid);
  add_u8(out, code);
  return out;
}
std::optional<Signal_process_req> Signal_process_req::decode(std::string_view p) {
  auto pid = rd_i32(p, 1);
  // Each read starts where the previous one ended and is skipped once one has failed, so testing
  // the last result covers them all.
  auto code = pid ? rd_u8(p, pid->next) : std::nullopt;
  if (!code) return std::nullopt;
  return Signal_process_req{pid->value, code->value};
}

// A str32 is a four-byte length and then the bytes. With cwd "/", command "ls" and no input the
// message is 1 + 5 + 6 + 4 = 16 bytes: an empty string still takes its length field.
std::string Exec_req::encode() const {
  auto out = head(NodeOpcode::exec);
  add_str32(out, cwd);
  add_str32(out, command);
  add_str32(out, input);
  return out;
}
std::optional<Exec_req> Exec_req::decode(std::string_view p) {
  auto s = rd_strs<3>(p, 1);
  if (!s) return std::nullopt;
  return Exec_req{std::move(s->first[0]), std::move(s->first[1]), std::move(s->first[2])};
}

std::string Janet_call_req::encode() const {
  auto out = head(NodeOpcode::janet_call);
  add_u8(out, inline_call ? 1 : 0);
  add_str32(out, vm_key);
  add_str32(out, script);
  add_str32(out, hook);
  // The count goes ahead of the arguments because nothing marks their end; the decoder reads
  // exactly that many.
  add_u16(out, static_cast<std::int64_t>(args.size()));
  for (const auto& a : args) add_str32(out, a);
  return out;
}
std::optional<Janet_call_req> Janet_call_req::decode(std::string_view p) {
  auto inl = rd_u8(p, 1);
  if (!inl) return std::nullopt;
  auto s = rd_strs<3>(p, inl->next);
  if (!s) return std::nullopt;
  auto n = rd_u16(p, s->second);
  if (!n) return std::nullopt;
  Janet_call_req r{inl->value != 0, std::move(s->first[0]), std::move(s->first[1]), std::move(s->first[2]), {}};
  std::size_t off = n->next;
  // The list grows only as arguments are really read: a count of 65535 with two strings behind it
  // stops at the third read and yields nothing.
  for (unsigned i = 0; i < n->value; ++i) {
    auto a = rd_str32(p, off);
    if (!a) return std::nullopt;
    r.args.push_back(std::move(a->value));
    off = a->next;
  }
  return r;
}

std::string Sync_sys_janet_req::encode() const {
  auto out = head(NodeOpcode::sync_sys_janet);
  add_str32(out, manifest);
  add_u8(out, mode);
  // Mode 0 ends the message at the mode byte, with neither a count nor entries, even when entries
  // is not empty. The decoder makes the same test, so both must change together.
  if (mode == 0) return out;
  add_u16(out, static_cast<std::int64_t>(entries.size()));
  for (const auto& e : entries) {
    add_str32(out, e.rel_path);
    add_str32(out, e.text);
  }
  return out;
}
std::optional<Sync_sys_janet_req> Sync_sys_janet_req::decode(std::string_view p) {
  auto m = rd_str32(p, 1);
  auto mode = m ? rd_u8(p, m->next) : std::nullopt;
  if (!mode) return std::nullopt;
  Sync_sys_janet_req r{std::move(m->value), mode->value, {}};
  if (r.mode == 0) return r;
  auto n = rd_u16(p, mode->next);
  if (!n) return std::nullopt;
  std::size_t off = n->next;
  for (unsigned i = 0; i < n->value; ++i) {
    auto s = rd_strs<2>(p, off);
    if (!s) return std::nullopt;
    // Each entry is a path and its text, read as a pair; a path without its text rejects the whole
    // request.
    r.entries.push_back(Sys_file{std::move(s->first[0]), std::move(s->first[1])});
    off = s->second;
  }
  return r;
}

std::string Mux_close_panel_req::encode() const {
  auto out = head(NodeOpcode::mux_close_panel);
  add_u32(out, panel_id);
  return out;
}
std::optional<Mux_close_panel_req> Mux_close_panel_req::decode(std::string_view p) {
  auto id = rd_u32(p, 1);
  if (!id) return std::nullopt;
  return Mux_close_panel_req{id->value};
}

std::string Mux_poll_events_req::encode() const {
  auto out = head(NodeOpcode::mux_poll_events);
  add_u32(out, cursor);
  return out;
}
std::optional<Mux_poll_events_req> Mux_poll_events_req::decode(std::string_view p) {
  auto c = rd_u32(p, 1);
  if (!c) return std::nullopt;
  return Mux_poll_events_req{c->value};
}

std::string Mux_hot_upgrade_req::encode() const {
  auto out = head(NodeOpcode::mux_hot_upgrade);
  add_str32(out, target_exe);
  return out;
}
std::optional<Mux_hot_upgrade_req> Mux_hot_upgrade_req::decode(std::string_view p) {
  auto s = rd_strs<1>(p, 1);
  if (!s) return std::nullopt;
  return Mux_hot_upgrade_req{std::move(s->first[0])};
}

std::string Mux_write_stdin_req::encode() const {
  // Job-control requests share one opcode and are told apart by the second byte, so their fields
  // start at offset 2.
  auto out = two_byte_str(op_byte(NodeOpcode::mux_job_ctl), static_cast<std::uint8_t>(MuxJobCtlOp::mux_write_stdin));
  add_u32(out, job_id);
  add_str32(out, data);
  add_u8(out, end_of_input ? 1 : 0);
  return out;
}
std::optional<Mux_write_stdin_req> Mux_write_stdin_req::decode(std::string_view p) {
  auto job = rd_u32(p, 2);
  auto data = job ? rd_str32(p, job->next) : std::nullopt;
  auto eof = data ? rd_u8(p, data->next) : std::nullopt;
  if (!eof) return std::nullopt;
  return Mux_write_stdin_req{job->value, std::move(data->value), eof->value != 0};
}

std::string Mux_signal_req::encode() const {
  // The sub-operation comes from op because signalling one job and signalling a panel's jobs have
  // the same layout; target is read according to it.
  auto out = two_byte_str(op_byte(NodeOpcode::mux_job_ctl), static_cast<std::uint8_t>(op));
  add_u32(out, target);
  add_u8(out, code);
  return out;
}
std::optional<Mux_signal_req> Mux_signal_req::decode(std::string_view p) {
  auto sub = rd_u8(p, 1);
  // The byte is checked before the cast, so op can only be one of the two signal operations after
  // decoding.
  if (!sub || (sub->value != static_cast<std::uint8_t>(MuxJobCtlOp::mux_signal_job) &&
               sub->value != static_cast<std::uint8_t>(MuxJobCtlOp::mux_signal_panel_jobs)))
    return std::nullopt;
  auto target = rd_u32(p, 2);
  auto code = target ? rd_u8(p, target->next) : std::nullopt;
  if (!code) return std::nullopt;
  return Mux_signal_req{static_cast<MuxJobCtlOp>(sub->value), target->value, code->value};
}

std::string Mux_read_job_output_req::encode() const {
  auto out =
      two_byte_str(op_byte(NodeOpcode::mux_job_ctl), static_cast<std::uint8_t>(MuxJobCtlOp::mux_read_job_output));
  add_u32(out, job_id);
  add_u32(out, max_bytes);
  // Without from the message ends after 2 + 4 + 4 = 10 bytes; with it come 8 + 4 + 8 more, 30 in
  // all. The decoder tells the two forms apart by whether from can be read.
  if (from) {
    add_i64(out, *from);
    add_u32(out, wait_ms);
    add_i64(out, static_cast<std::int64_t>(follower));
  }
  return out;
}
std::optional<Mux_read_job_output_req> Mux_read_job_output_req::decode(std::string_view p) {
  auto job = rd_u32(p, 2);
  auto max = job ? rd_u32(p, job->next) : std::nullopt;
  if (!max) return std::nullopt;
  Mux_read_job_output_req r{job->value, max->value, std::nullopt};
  auto from = rd_i64(p, max->next);
  if (!from) return r;
  // A negative start is raised to 0, so -5 reads from the beginning.
  r.from = std::max<std::int64_t>(0, from->value);
  auto wait = rd_u32(p, from->next);
  auto follower = wait ? rd_i64(p, wait->next) : std::nullopt;
  // wait_ms and follower are taken together or not at all: if the message ends between them, both
  // keep their defaults while from still counts. The follower travels as a signed number and the
  // cast restores its 64 bits.
  if (follower) {
    r.wait_ms = wait->value;
    r.follower = static_cast<std::uint64_t>(follower->value);
  }
  return r;
}

std::string encode_list_dir_reply(const std::vector<Legacy_dir_entry>& entries) {
  // The same capped n is used for the count and the loop, so the count always matches the records
  // written; entries past the cap are left out without a sign in the reply.
  const std::size_t n = std::min(entries.size(), max_legacy_dir_entries);
  auto out = byte_str(reply_byte(NodeOpcode::list_dir));
  add_u16(out, static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    add_str32(out, entries[i].name);
    add_u8(out, entries[i].is_dir ? 1 : 0);
    add_i64(out, entries[i].size);
  }
  return out;
}

std::string encode_read_file_reply(std::string_view data) {
  std::string out;
  // One reply byte and four length bytes precede the data. Reserving the full size first spares
  // copying a large file again as the string grows.
  out.reserve(5 + data.size());
  add_u8(out, reply_byte(NodeOpcode::read_file));
  add_str32(out, data);
  return out;
}

std::string encode_put_file_reply(std::uint32_t written) {
  auto out = byte_str(reply_byte(NodeOpcode::put_file));
  add_u32(out, written);
  return out;
}

std::string encode_telemetry_reply(const NodeTelemetry& t) {
  auto out = byte_str(reply_byte(NodeOpcode::telemetry));
  add_str32(out, t.hostname);
  add_str32(out, t.root);
  add_u32(out, t.requests);
  add_u32(out, t.heap_kib);
  // Eight zero bytes close the reply; the decoder requires them to be present but does not read
  // their value.
  add_i64(out, 0);
  return out;
}

std::string encode_sysmon_reply(std::string_view sample) {
  auto out = byte_str(reply_byte(NodeOpcode::poll_sysmon));
  add_str32(out, sample);
  return out;
}

// The reply byte follows from op, so the decoder must be given the same op. A negative status
// survives the unsigned field: -1 travels as 0xFFFFFFFF and is cast back to -1.
std::string encode_exec_reply(NodeOpcode op, const ExecResult& r) {
  auto out = byte_str(reply_byte(op));
  add_u32(out, static_cast<std::uint32_t>(r.status));
  add_str32(out, r.output);
  return out;
}

std::string encode_agents_reply(const std::vector<std::string>& names) {
  // 0xFFFF is the most a two-byte count can hold: of 70000 names the first 65535 are sent.
  const std::size_t n = std::min<std::size_t>(names.size(), 0xFFFF);
  auto out = byte_str(reply_byte(NodeOpcode::list_agents));
  add_u16(out, static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) add_str32(out, names[i]);
  return out;
}

std::string encode_sync_reply(bool flag, std::uint16_t count) {
  auto out = byte_str(reply_byte(NodeOpcode::sync_sys_janet));
  add_u8(out, flag ? 1 : 0);
  add_u16(out, count);
  return out;
}

std::string encode_fast_lane_reply(const QuicFastLaneOffer& offer) {
  auto out = byte_str(reply_byte(NodeOpcode::quic_fast_lane));
  add_u16(out, offer.port);
  add_str32(out, offer.token);
  add_str32(out, offer.cert_pem);
  return out;
}

std::string encode_hot_upgrade_reply(std::string_view target, std::uint32_t pid) {
  auto out = byte_str(reply_byte(NodeOpcode::mux_hot_upgrade));
  add_str32(out, target);
  add_u32(out, pid);
  return out;
}

std::optional<std::vector<Legacy_dir_entry>> decode_list_dir_reply(std::string_view p) {
  if (!opcode_is(p, reply_byte(NodeOpcode::list_dir))) return std::nullopt;
  auto n = rd_u16(p, 1);
  if (!n) return std::nullopt;
  std::vector<Legacy_dir_entry> out;
  std::size_t off = n->next;
  for (unsigned i = 0; i < n->value; ++i) {
    auto name = rd_str32(p, off);
    auto kind = name ? rd_u8(p, name->next) : std::nullopt;
    auto size = kind ? rd_i64(p, kind->next) : std::nullopt;
    if (!size) return std::nullopt;
    // Only 1 means a directory here, while the flags in requests take anything but 0 as true.
    out.push_back(Legacy_dir_entry{std::move(name->value), kind->value == 1, size->value});
    off = size->next;
  }
  return out;
}

std::optional<NodeTelemetry> decode_telemetry_reply(std::string_view p) {
  if (!opcode_is(p, reply_byte(NodeOpcode::telemetry))) return std::nullopt;
  auto s = rd_strs<2>(p, 1);
  if (!s) return std::nullopt;
  // The two numbers are read without an optional to test, so the length is checked beforehand: 4 +
  // 4 bytes for them and 8 for the closing field.
  if (s->second + 16 > p.size()) return std::nullopt;
  return NodeTelemetry{std::move(s->first[0]), std::move(s->first[1]), get_u32_int(p, s->second),
                       get_u32_int(p, s->second + 4)};
}

std::optional<ExecResult> decode_exec_reply(NodeOpcode op, std::string_view p) {
  // Five bytes cover the reply byte and the status, which is read without a check of its own; the
  // output string starts right after them.
  if (!opcode_is(p, reply_byte(op)) || p.size() < 5) return std::nullopt;
  const auto status = static_cast<std::int32_t>(get_u32_int(p, 1));
  auto out = rd_str32(p, 5);
  if (!out) return std::nullopt;
  return ExecResult{status, std::move(out->value)};
}

}  // namespace Node_rpc
