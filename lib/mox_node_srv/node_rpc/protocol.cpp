/*
 * Encodes and decodes the messages that open and frame a node connection, and answers questions
 * about opcodes from one table. A client's auth frame is met by a welcome or a reject, which
 * decode_welcome_wire tells apart by byte 0; later payloads travel in envelopes that carry an id.
 * Decoders report a cut field by an empty result, an error or a fallback text. The token helpers
 * are here too: generate_auth_token relies on random_bytes and passes its failure on.
 */
#include "mox_node_srv/node_rpc/protocol.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "mox_proto/digest.hpp"
#include "mox_proto/wire.hpp"

namespace Node_rpc {

using Mox_proto::add_str32;
using Mox_proto::add_u32;
using Mox_proto::add_u8;
using Mox_proto::rd_str32;

namespace {

// The write flag is what is_write_opcode returns. It is false for mux_job_ctl because
// is_write_sub_op judges that opcode's sub-operations one by one.
struct Opcode_row {
  NodeOpcode op;
  std::string_view name;
  bool write;
};

// The one table of the 21 requests: name used in client errors and the read-only gate.
constexpr std::array<Opcode_row, 21> opcode_table{{
    {NodeOpcode::list_dir, "list_dir", false},
    {NodeOpcode::read_file, "read_file", false},
    {NodeOpcode::put_file, "put_file", true},
    {NodeOpcode::telemetry, "telemetry", false},
    {NodeOpcode::poll_sysmon, "poll_sysmon", false},
    {NodeOpcode::signal_process, "signal_process", true},
    {NodeOpcode::exec, "exec", true},
    {NodeOpcode::list_agents, "list_agents", false},
    {NodeOpcode::janet_call, "janet_call", true},
    {NodeOpcode::vfs_rpc, "vfs_rpc", false},
    {NodeOpcode::mux_exchange_ui_bridge, "mux_exchange_ui_bridge", false},
    // A system-script upload rewrites files the node runs, so the opcode as a whole counts as a
    // write; the dispatcher still lets a probe through on a read-only node.
    {NodeOpcode::sync_sys_janet, "sync_sys_janet", true},
    {NodeOpcode::quic_fast_lane, "quic_fast_lane", false},
    {NodeOpcode::mux_get_session, "mux_get_session", false},
    {NodeOpcode::mux_sync_panels, "mux_sync_panels", false},
    {NodeOpcode::mux_close_panel, "mux_close_panel", false},
    {NodeOpcode::mux_spawn, "mux_spawn", false},
    {NodeOpcode::mux_poll_events, "mux_poll_events", false},
    {NodeOpcode::mux_job_ctl, "mux_job_ctl", false},
    {NodeOpcode::mux_daemon_info, "mux_daemon_info", false},
    {NodeOpcode::mux_hot_upgrade, "mux_hot_upgrade", true},
}};

const Opcode_row* row_of(NodeOpcode op) {
  for (const auto& r : opcode_table)
    if (r.op == op) return &r;
  return nullptr;
}

}  // namespace

// Only request bytes match: 0x10 gives list_dir, while 0x11, the reply to it, gives nothing.
std::optional<NodeOpcode> req_of_byte(int byte) {
  for (const auto& r : opcode_table)
    if (op_byte(r.op) == byte) return r.op;
  return std::nullopt;
}

std::optional<MuxJobCtlOp> of_byte(int byte) {
  // The bounds must follow the enum, whose values run from 1 to 6 without a gap; the cast below
  // would accept any byte.
  if (byte < 1 || byte > 6) return std::nullopt;
  return static_cast<MuxJobCtlOp>(byte);
}

std::string_view opcode_name(NodeOpcode op) {
  const auto* r = row_of(op);
  return r ? r->name : std::string_view("unknown");
}

// An opcode outside the table yields false, so this does not tell whether an opcode exists.
bool is_write_opcode(NodeOpcode op) {
  const auto* r = row_of(op);
  return r && r->write;
}

// Everything except reading output counts as a write, so a newly added sub-operation is gated
// until it is exempted here.
bool is_write_sub_op(MuxJobCtlOp op) { return op != MuxJobCtlOp::mux_read_job_output; }

std::string byte_str(std::uint8_t b) { return std::string(1, static_cast<char>(b)); }

std::string two_byte_str(std::uint8_t a, std::uint8_t b) {
  std::string s;
  s += static_cast<char>(a);
  s += static_cast<char>(b);
  return s;
}

// The id is cut to 32 bits, but unpack_rpc hands back only 31, so an id comes back unchanged only
// if it is below 2^31.
std::string pack_rpc(std::int64_t id, std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  add_u32(out, id & 0xFFFFFFFFLL);
  out.append(payload);
  return out;
}

std::optional<RpcEnvelope> unpack_rpc(std::string_view frame) {
  auto id = Mox_proto::rd_u32(frame, 0);  // keeps the low 31 bits
  if (!id) return std::nullopt;
  // A frame of exactly four bytes is valid and gives an empty payload.
  return RpcEnvelope{id->value, std::string(frame.substr(4))};
}

std::string encode_auth_frame(std::string_view token) {
  std::string out;
  add_u8(out, byte_auth);
  add_str32(out, token);
  return out;
}

std::optional<std::string> decode_auth_frame(std::string_view frame) {
  if (frame.empty() || static_cast<std::uint8_t>(frame[0]) != byte_auth) return std::nullopt;
  auto tok = rd_str32(frame, 1);
  if (!tok || tok->next != frame.size()) return std::nullopt;
  return std::move(tok->value);
}

// The minor version takes one byte; the decoder reports push support for any value but 0.
std::string encode_welcome(int minor, std::string_view hostname, std::string_view root) {
  std::string out;
  add_u8(out, byte_welcome);
  add_u8(out, minor);
  add_str32(out, hostname);
  add_str32(out, root);
  return out;
}

// A reject has the same bytes as an error reply, which is why decode_welcome_wire looks for
// byte_error first.
std::string encode_reject(std::string_view reason) { return encode_err(reason); }

// Accepts two layouts that share byte 0: one with a minor version before the two strings, and a
// legacy one without it. The versioned reading is tried first, and the legacy one only if that
// does not fit.
std::expected<NodeWelcome, std::string> decode_welcome_wire(std::string_view frame) {
  // An empty frame becomes -1, which equals no byte value and so ends at the last error.
  const auto b0 = frame.empty() ? -1 : static_cast<int>(static_cast<std::uint8_t>(frame[0]));
  if (b0 == byte_error) {
    auto reason = rd_str32(frame, 1);
    if (reason) return std::unexpected(std::move(reason->value));
    return std::unexpected(std::string("server rejected connection"));
  }
  if (frame.size() >= 2 && b0 == byte_welcome) {
    const int minor = static_cast<std::uint8_t>(frame[1]);
    // Minor versions above 1 keep the 1.1 layout; fields a newer node appends after root_dir are
    // not ours to judge, so only the two strings must be whole.
    auto host = rd_str32(frame, 2);
    auto root = host ? rd_str32(frame, host->next) : std::nullopt;
    // For minor 0 and 1 the strings must fill the frame exactly. That also lets a legacy frame
    // misread as versioned fall through to the reading below.
    if (root && (minor > 1 || root->next == frame.size()))
      return NodeWelcome{false, minor != 0, std::move(host->value), std::move(root->value)};
    // In the legacy layout the byte taken for the minor version already belongs to the hostname
    // field, so reading starts again at offset 1.
    auto legacy_host = rd_str32(frame, 1);
    if (!legacy_host) {
      // The versioned hostname was readable, so the error names the root as the cut field.
      if ((minor == 0 || minor == 1) && host) return std::unexpected(std::string("truncated root_dir"));
      return std::unexpected(std::string("truncated hostname"));
    }
    auto legacy_root = rd_str32(frame, legacy_host->next);
    if (!legacy_root || legacy_root->next != frame.size()) return std::unexpected(std::string("truncated root_dir"));
    return NodeWelcome{true, false, std::move(legacy_host->value), std::move(legacy_root->value)};
  }
  return std::unexpected(std::string("unexpected server greeting"));
}

std::string encode_err(std::string_view message) {
  std::string out;
  add_u8(out, byte_error);
  add_str32(out, message);
  return out;
}

std::optional<std::string> decode_err(std::string_view payload) {
  if (payload.empty() || static_cast<std::uint8_t>(payload[0]) != byte_error) return std::nullopt;
  auto msg = rd_str32(payload, 1);
  // Byte 0 already marks this as an error, so a cut text must not turn it into a non-error.
  if (!msg) return std::string(fallback_remote_error);
  return std::move(msg->value);
}

// Digests have a fixed size, so the loop runs the same number of rounds for any input. Each
// differing bit is kept in acc: 0x5a ^ 0x5a adds nothing, 0x5a ^ 0x5b leaves 1 for good.
bool constant_time_token_equal(std::string_view expected, std::string_view presented) {
  const auto a = Mox_proto::digest_string(expected).bytes();
  const auto b = Mox_proto::digest_string(presented).bytes();
  unsigned acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned>(a[i] ^ b[i]);
  const bool same_length = expected.size() == presented.size();
  // A plain & evaluates both sides, where && would skip the second after a mismatch.
  return (acc == 0) & same_length;
}

std::expected<std::string, std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // The call may return fewer bytes than asked: if 20 of 32 arrive, the next round asks for 12
    // at offset 20.
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // An interrupted call is repeated; any other failure leaves the loop for the device below.
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got == n) return out;
  // Kernels without the system call still have the device.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("no kernel randomness: ") + std::strerror(errno));
  // The device fills the buffer from the start, overwriting what the first loop got.
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  // A partly filled buffer still has zero bytes at its end, so it is reported as a failure and not
  // returned.
  if (got != n) return std::unexpected(std::string("no kernel randomness: /dev/urandom gave too few bytes"));
  return out;
}

std::expected<std::string, std::string> generate_auth_token() {
  auto material = random_bytes(32);
  if (!material) return std::unexpected(material.error());
  // Each hex character carries 4 bits, so the 32 kept characters hold 128 bits of the digest.
  return Mox_proto::to_hex(Mox_proto::digest_string(*material)).substr(0, auth_token_length);
}

}  // namespace Node_rpc
