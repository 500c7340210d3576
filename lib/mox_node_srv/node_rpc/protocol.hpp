#pragma once
// The node RPC protocol's framing messages: authentication, welcome, request envelope, error
// reply, the opcode table and the bearer token.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Node_rpc {

inline constexpr std::uint8_t byte_welcome = 0x01;
inline constexpr std::uint8_t byte_auth = 0x02;
inline constexpr std::uint8_t byte_error = 0xFF;
// Replies carry the request opcode plus one.
inline constexpr std::uint8_t reply_offset = 1;

enum class NodeOpcode : std::uint8_t {
  list_dir = 0x10,
  read_file = 0x20,
  put_file = 0x30,
  telemetry = 0x40,
  poll_sysmon = 0x42,
  signal_process = 0x44,
  exec = 0x50,
  list_agents = 0x60,
  janet_call = 0x62,
  vfs_rpc = 0x64,
  mux_exchange_ui_bridge = 0x66,
  sync_sys_janet = 0x68,
  quic_fast_lane = 0x6a,
  mux_get_session = 0x70,
  mux_sync_panels = 0x72,
  mux_close_panel = 0x74,
  mux_spawn = 0x76,
  mux_poll_events = 0x78,
  mux_job_ctl = 0x7a,
  mux_daemon_info = 0x7c,
  mux_hot_upgrade = 0x7e,
};

// Push payloads are built by the multiplexer; these are their leading bytes.
inline constexpr std::uint8_t push_mux_event = 0x79;
inline constexpr std::uint8_t push_ui_bridge = 0x67;

enum class MuxJobCtlOp : std::uint8_t {
  mux_write_stdin = 1,
  mux_signal_job = 2,
  mux_signal_panel_jobs = 3,
  mux_read_job_output = 4,
  mux_reset_session = 5,
  mux_shutdown = 6,
};

constexpr std::uint8_t op_byte(NodeOpcode op) { return static_cast<std::uint8_t>(op); }
constexpr std::uint8_t reply_byte(NodeOpcode op) { return static_cast<std::uint8_t>(op_byte(op) + reply_offset); }

std::optional<NodeOpcode> req_of_byte(int byte);
std::optional<MuxJobCtlOp> of_byte(int byte);
// The name clients use for the opcode in their error texts.
std::string_view opcode_name(NodeOpcode op);
// Requests a server started without --writable refuses (0x7a is gated per sub-operation).
bool is_write_opcode(NodeOpcode op);
bool is_write_sub_op(MuxJobCtlOp op);

std::string byte_str(std::uint8_t b);
std::string two_byte_str(std::uint8_t a, std::uint8_t b);

struct RpcEnvelope {
  std::uint32_t id = 0;  // 0 is a server push
  std::string payload;
  friend bool operator==(const RpcEnvelope&, const RpcEnvelope&) = default;
};
std::string pack_rpc(std::int64_t id, std::string_view payload);
// Ids keep the low 31 bits; the payload may be empty.
std::optional<RpcEnvelope> unpack_rpc(std::string_view frame);

struct NodeAuthFrame {
  std::string token;
};
std::string encode_auth_frame(std::string_view token);
// Exactly 0x02 and one str32 that ends the frame; anything else presents no token.
std::optional<std::string> decode_auth_frame(std::string_view frame);

struct NodeWelcome {
  bool legacy = false;
  bool supports_push = false;
  std::string hostname;
  std::string root_dir;
  friend bool operator==(const NodeWelcome&, const NodeWelcome&) = default;
};
std::string encode_welcome(int minor, std::string_view hostname, std::string_view root);
std::string encode_reject(std::string_view reason);
std::expected<NodeWelcome, std::string> decode_welcome_wire(std::string_view frame);

struct NodeErrorReply {
  std::string message;
};
inline constexpr std::string_view fallback_remote_error = "remote error";
std::string encode_err(std::string_view message);
// The message of an error reply; none when byte 0 is not 0xFF, "remote error" when its text is cut.
std::optional<std::string> decode_err(std::string_view payload);

// Equal only for the same length and the same digest; the time does not depend on where the
// texts differ.
bool constant_time_token_equal(std::string_view expected, std::string_view presented);

inline constexpr std::size_t auth_token_length = 32;
// 32 lower-case hex characters derived from 32 bytes of kernel randomness; an error text when
// the kernel cannot supply them (a guessable token is worse than none).
std::expected<std::string, std::string> generate_auth_token();
// Kernel randomness for every secret the node makes.
std::expected<std::string, std::string> random_bytes(std::size_t n);

}  // namespace Node_rpc
