#pragma once
// The Janet control protocol's records: one request frame (opcode 48 to 67 and its fields),
// one reply frame (tag 0xB0 to 0xB7), the VM description, the plumb rule, the inbox message
// and the MJVAL writers the server side uses. The Janet natives and the control server both
// encode and decode through these functions, so the two ends cannot drift apart.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Janet_ctl_wire {

enum class Op : std::uint8_t {
  Vm_spawn = 48, Vm_send, Vm_recv, Vm_call, Vm_list, Vm_stop,
  Plumb_register, Plumb_unregister, Plumb_list, Plumb_send,
  Proc_spawn, Proc_poll, Proc_write, Proc_stop,
  Json_decode, Json_encode, Settings_op, Host_op, Acp_op, Sys_source,
};

enum Tag : std::uint8_t {
  Tag_ok = 0xB0, Tag_vm_info = 0xB1, Tag_value = 0xB2, Tag_vm_list = 0xB3,
  Tag_bool = 0xB4, Tag_rules = 0xB5, Tag_process = 0xB6, Tag_error = 0xB7,
};

inline constexpr std::string_view unknown_opcode_text = "unknown Janet_ctl opcode";
inline constexpr std::uint8_t keyword_marker = 0xFF;

// The request's name as the protocol spells it ("Vm_spawn", …).
std::string_view op_name(Op op);

struct VmInfo {
  std::int32_t id = 0;
  std::string name;
  std::int32_t domain_id = -1;  // -1 while the worker has not started
  bool running = true;
  std::uint32_t inbox_len = 0;
  bool operator==(const VmInfo&) const = default;
};

struct PlumbRule {
  std::string name, prefix, pattern;
  std::int32_t priority = 0;
  std::string app, panel, action, origin;
  bool operator==(const PlumbRule&) const = default;
};

struct Vm_spawn { std::string name, source, path; bool wait_init = false; };
struct Vm_send { std::string target, value; };
struct Vm_recv { std::int32_t vm_id = 0, timeout_ms = 0; };
struct Vm_call { std::string target, code; std::int32_t timeout_ms = 0; };
struct Vm_list {};
struct Vm_stop { std::string target; };
struct Plumb_register { PlumbRule rule; };
struct Plumb_unregister { std::string name; };
struct Plumb_list {};
struct Plumb_send { std::int32_t panel_id = 0; std::string token; bool from_tag = false; };
// `owner_vm` is the domain VM the job belongs to (0: none), which ends the job when it is stopped.
// It follows the other fields only when set, so a frame without it is still a request.
struct Proc_spawn {
  std::string command, cwd, stdin_bytes;
  bool keep_stdin_open = false;
  std::uint8_t kind = 0;
  std::int32_t owner_vm = 0;
};
struct Proc_poll { std::int32_t job_id = 0, wait_ms = 0; bool keyword_keys = false; };
struct Proc_write { std::int32_t job_id = 0; std::string bytes; bool close_stdin = false; };
struct Proc_stop { std::int32_t job_id = 0; bool kill = false; };
struct Json_decode { std::string text; bool ndjson = false, keyword_keys = false; };
struct Json_encode { std::string payload; std::uint8_t mode = 0; };
struct Settings_op { std::uint8_t mode = 0; std::string key, value; bool keyword_keys = false; };
struct Host_op { std::uint8_t sub_op = 0; std::string a, b, c; };
struct Acp_op { std::uint8_t sub_op = 0; std::int32_t acp_id = 0; std::string a, b, c; };
struct Sys_source { std::string name; };

// In opcode order: the index of an alternative is its opcode minus 48.
using Request = std::variant<Vm_spawn, Vm_send, Vm_recv, Vm_call, Vm_list, Vm_stop, Plumb_register,
                             Plumb_unregister, Plumb_list, Plumb_send, Proc_spawn, Proc_poll, Proc_write,
                             Proc_stop, Json_decode, Json_encode, Settings_op, Host_op, Acp_op, Sys_source>;

std::string encode_request(const Request& r);
// The request, or the error reply's text: "unknown Janet_ctl opcode" or "malformed <name>".
// Bytes after the last field are ignored.
std::expected<Request, std::string> decode_request(std::string_view frame);

// ---- Records inside replies
void write_vm_info(std::string& buf, const VmInfo& vm);
std::optional<VmInfo> read_vm_info(std::string_view b, std::size_t& pos);
void write_rule(std::string& buf, const PlumbRule& r);
std::optional<PlumbRule> read_rule(std::string_view b, std::size_t& pos);

// ---- Reply builders
std::string reply_ok();
std::string reply_bool(bool v);
std::string reply_err(std::string_view message);
std::string reply_bytes(std::string_view bytes);
std::string reply_vm_info(const VmInfo& vm);
std::string reply_vm_list(const std::vector<VmInfo>& vms);
std::string reply_rules(const std::vector<PlumbRule>& rules);
std::string reply_process(std::uint32_t job_id, std::uint32_t os_pid);

// ---- Inbox messages in a Vm_recv reply
struct Inbox_stop { bool operator==(const Inbox_stop&) const = default; };
struct Inbox_value { std::string bytes; bool operator==(const Inbox_value&) const = default; };
struct Inbox_keyword { std::string name; bool operator==(const Inbox_keyword&) const = default; };
using InboxMsg = std::variant<Inbox_stop, Inbox_value, Inbox_keyword>;
std::string encode_inbox_msg(const InboxMsg& m);

// ---- MJVAL writers (tags: 0 nil, 1 false, 2 true, 3 i64, 4 f64, 5 string, 6 keyword,
// 7 array, 8 table)
enum Mj_tag : std::uint8_t {
  Mj_nil = 0, Mj_false = 1, Mj_true = 2, Mj_i64 = 3, Mj_f64 = 4, Mj_str = 5, Mj_kw = 6, Mj_arr = 7, Mj_tbl = 8,
};
void mj_put_nil(std::string& buf);
void mj_put_bool(std::string& buf, bool v);
void mj_put_i64(std::string& buf, std::int64_t v);
inline void mj_put_int(std::string& buf, long long v) { mj_put_i64(buf, v); }
void mj_put_f64(std::string& buf, double v);
void mj_put_str(std::string& buf, std::string_view s);
void mj_put_kw(std::string& buf, std::string_view name);
// A container header: the tag and its count; the caller writes the items.
void mj_put_arr_header(std::string& buf, std::uint32_t count);
void mj_put_tbl_header(std::string& buf, std::uint32_t count);

template <class Items, class Writer>
void mj_put_arr(std::string& buf, const Items& items, Writer&& write) {
  mj_put_arr_header(buf, std::uint32_t(std::size(items)));
  for (const auto& item : items) write(buf, item);
}

// Pairs of (key name, writer); keys go out as keywords.
template <class Pairs>
void mj_put_tbl(std::string& buf, const Pairs& pairs) {
  mj_put_tbl_header(buf, std::uint32_t(std::size(pairs)));
  for (const auto& [key, write] : pairs) {
    mj_put_kw(buf, key);
    write(buf);
  }
}

}  // namespace Janet_ctl_wire
