/*
 * Answers each request payload with one encoded reply. dispatch_request reads the opcode from the
 * first byte and passes the whole payload to a handler, which takes the link's state and
 * permissions from Dispatch_context and encodes either a result or an error text. The old
 * whole-file requests run through a short-lived VFS session, VFS frames go to the link's own
 * session, and multiplexer requests go to dispatch_mux. Apart from that, the code builds the
 * environment for started programs and tests a staged node binary by running it.
 */
#include "mox_node_srv/node_rpc/dispatch.hpp"
#include "mox_node_srv/node_rpc/mux_ops.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_native_core/sysmon.hpp"
#include "mox_node_srv/janet_ctl/node_janet.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_node_srv/srv_common/work_dir.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_node_srv/vfs/vfs_files.hpp"
#include "mox_sysmon/signals.hpp"
#include "mox_workspace/text_helpers.hpp"

extern char** environ;

namespace Node_rpc {

namespace {

using Reply = std::string;

// Adds the bytes in use in the malloc arenas to those in separately mapped blocks, since large
// allocations are counted only in the latter. For example, 3 MiB and 1 MiB give 4096.
std::uint32_t live_heap_kib() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<std::uint32_t>((mi.uordblks + mi.hblkhd) / 1024);
}

// The legacy whole-file opcodes share the 9P-lite code path: a short-lived session with the
// link's settings, driven by an in-process client and closed again whatever the outcome.
template <class Op>
auto with_legacy_vfs(const Dispatch_context& c, Op op) {
  auto server = Vfs_server::create(c.confined, c.root, c.writable);
  auto client = Vfs_client::create(
      "legacy-vfs",
      [server](std::string_view frame) -> std::expected<std::string, std::string> {
        return Vfs_server::handle_frame(*server, frame);
      },
      [] { return std::int64_t{0}; });
  // The destructor runs after op's result has been built, and also when op throws. The client is
  // closed first, while the server session it talks to is still open.
  struct Close {
    Vfs_client::VfsClient& c;
    Vfs_server::VfsServer& s;
    ~Close() {
      Vfs_client::close(c);
      Vfs_server::close_all(s);
    }
  } closer{*client, *server};
  return op(*client);
}

Reply list_dir(const Dispatch_context& c, std::string_view p) {
  auto req = List_dir_req::decode(p);
  if (!req) return encode_err("malformed list_dir");
  auto entries = with_legacy_vfs(c, [&](Vfs_client::VfsClient& v) { return Vfs_client::list_dir(v, req->path); });
  if (!entries) return encode_err(entries.error());
  std::vector<Legacy_dir_entry> out;
  // A directory with more than max_legacy_dir_entries entries is cut to the first ones rather than
  // refused.
  out.reserve(std::min(entries->size(), max_legacy_dir_entries));
  for (auto& e : *entries) {
    if (out.size() == max_legacy_dir_entries) break;
    out.push_back(Legacy_dir_entry{std::move(e.name), e.is_dir, e.size});
  }
  return encode_list_dir_reply(out);
}

Reply read_file(const Dispatch_context& c, std::string_view p) {
  auto req = Read_file_req::decode(p);
  if (!req) return encode_err("malformed read_file");
  auto data = with_legacy_vfs(
      c, [&](Vfs_client::VfsClient& v) { return Vfs_client::read_file(v, req->path, legacy_read_limit); });
  if (!data) return encode_err(data.error());
  return encode_read_file_reply(*data);
}

Reply put_file(const Dispatch_context& c, std::string_view p) {
  // Permission is checked before decoding, so a read-only node gives the same refusal whether or
  // not the payload is well formed. The signal, exec and Janet handlers keep this order too.
  if (!c.writable) return encode_err(msg_read_only);
  auto req = Put_file_req::decode(p);
  if (!req) return encode_err("malformed put_file");
  auto w = with_legacy_vfs(c, [&](Vfs_client::VfsClient& v) { return Vfs_client::write_file(v, req->path, req->data); });
  if (!w) return encode_err(w.error());
  return encode_put_file_reply(static_cast<std::uint32_t>(req->data.size()));
}

Reply telemetry(const Dispatch_context& c) {
  return encode_telemetry_reply(
      NodeTelemetry{c.hostname, c.root, static_cast<std::uint32_t>(c.requests), live_heap_kib()});
}

Reply poll_sysmon() {
  auto sample = Mox_native_core::Sysmon::capture_wire();
  // An empty sample is the only sign of a failed capture here, so it must not be sent on as a
  // result.
  if (sample.empty()) return encode_err("sysmon capture failed");
  return encode_sysmon_reply(sample);
}

Reply signal_process(const Dispatch_context& c, std::string_view p) {
  if (!c.writable) return encode_err(msg_read_only_signal);
  auto req = Signal_process_req::decode(p);
  if (!req) return encode_err("malformed signal_process");
  // The request carries a code rather than a signal number. It is mapped first, and an unknown
  // code is refused before any process is touched. Success is answered by the reply byte alone.
  auto sig = mox_sysmon::signal_of_code(req->code);
  if (!sig) return encode_err("unknown signal code");
  auto sent = mox_sysmon::send_signal_local(req->pid, *sig);
  if (!sent) return encode_err(mox_sysmon::signal_error_message(sent.error()));
  return byte_str(reply_byte(NodeOpcode::signal_process));
}

Reply exec(const Dispatch_context& c, std::string_view p) {
  if (!c.writable) return encode_err(msg_read_only_exec);
  auto req = Exec_req::decode(p);
  if (!req) return encode_err("malformed exec_command");
  auto cwd = Srv_common::resolve_host_fs_path(c.root, true, req->cwd, c.confined);
  if (!cwd) return encode_err(cwd.error());
  // The shell gets the opened directory and not the path text, so dir has to stay alive until the
  // command has ended. The confinement setting applies both to resolving the path and to opening
  // it.
  auto dir = Srv_common::open_work_dir(c.root, *cwd, c.confined);
  if (!dir) return encode_err(dir.error());
  Srv_common::ensure_mox_cli_shim();
  auto env = child_environment(c.sys_dir);
  // With a multiplexer present, the command also learns its socket. If the bridge cannot be set
  // up, the command still runs, just without MOX_SOCK.
  if (c.mux)
    if (auto sock = Mux::ensure_ui_bridge(*c.mux)) env.insert(env.begin(), {"MOX_SOCK", *sock});
  // A command that ends with a non-zero status is still a normal exec reply; error replies are for
  // requests that could not be started.
  auto [status, output] = Srv_common::exec_shell_stoppable(dir->get(), req->command, req->input, env, c.stop);
  return encode_exec_reply(NodeOpcode::exec, ExecResult{status, std::move(output)});
}

Reply list_agents() { return encode_agents_reply(Srv_common::discover_node_agents()); }

Reply janet_call(const Dispatch_context& c, std::string_view p) {
  if (!c.writable) return encode_err(msg_read_only_janet);
  auto req = Janet_call_req::decode(p);
  if (!req) return encode_err("malformed janet_call");
  // Scripts run in VMs kept by the multiplexer, so a link without one cannot serve this request
  // even when it is writable.
  if (!c.mux) return encode_err("multiplexer not available on this link");
  Srv_common::ensure_mox_cli_shim();
  (void)Node_janet::ensure_hooks(*c.mux);
  auto answer = Node_janet::call(*c.mux, c.sys_dir, child_environment(c.sys_dir), req->vm_key, req->script,
                                 req->hook, req->args, req->inline_call, c.stop);
  if (!answer) return encode_err(answer.error());
  return encode_exec_reply(NodeOpcode::janet_call, ExecResult{answer->status, std::move(answer->text)});
}

Reply sync_sys_janet(const Dispatch_context& c, std::string_view p) {
  auto req = Sync_sys_janet_req::decode(p);
  if (!req) return encode_err("malformed sync_sys_janet payload");
  // Mode 0 only asks whether the node already has this manifest. It changes nothing, which is why
  // it is answered before the read-only check.
  if (req->mode == 0) {
    // The manifest comes from the script directory if there is one, otherwise from the
    // multiplexer's memory. If neither knows one, the answer is "not current", whatever the
    // request holds.
    const std::string current = c.sys_dir ? Sys_scripts::read_cached_manifest(c.sys_dir)
                                : c.mux   ? Mux::sys_manifest(*c.mux)
                                          : std::string();
    return encode_sync_reply(!current.empty() && current == req->manifest, 0);
  }
  // An upload replaces the scripts the node's panels run: a read-only node refuses it.
  if (!c.writable) return encode_err(msg_read_only);
  std::vector<Sys_scripts::Entry> entries;
  for (auto& f : req->entries) entries.emplace_back(f.rel_path, f.text);
  // The desktop's texts are the ones its user chose (its own edits included): they replace the
  // node's copies, which are then recorded as untouched.
  const int count = Sys_scripts::write_cached_files(false, c.sys_dir, req->manifest, entries);
  // With the files written, the multiplexer records the new manifest, which answers later mode 0
  // requests when there is no script directory. Then each uploaded script is reloaded under the
  // key "__" plus its name; a failed reload does not fail the upload.
  if (c.mux) {
    Mux::set_sys_manifest(*c.mux, req->manifest);
    for (auto& f : req->entries) {
      if (f.rel_path.starts_with('@')) continue;  // the skill texts run in no VM
      auto name = Sys_scripts::name_of_rel_path(Sys_scripts::rel_path(f.rel_path));
      if (!name) continue;
      (void)Node_janet::call(*c.mux, c.sys_dir, {}, "__" + *name, *name, "@reload_prefix", {}, false);
    }
  }
  // The reply has 16 bits for the count. Without the limit, 70000 files would be reported as 4464;
  // with it, the reply says 65535.
  return encode_sync_reply(true, static_cast<std::uint16_t>(std::min(count, 0xFFFF)));
}

Reply vfs_rpc(const Dispatch_context& c, std::string_view p) {
  if (!c.vfs) return encode_err(msg_vfs_unavailable);
  // The request's opcode byte is cut off before the frame is handled, and the opcode byte for the
  // reply is passed along. The cut relies on dispatch_request having refused empty payloads.
  return Vfs_server::handle_frame(*c.vfs, p.substr(1), byte_str(reply_byte(NodeOpcode::vfs_rpc)));
}

Reply fast_lane(const Dispatch_context& c) {
  // Calling an empty std::function would throw, so a listener without an offer is answered here
  // with its own message.
  if (!c.fast_lane) return encode_err(msg_fast_lane_unavailable);
  auto offer = c.fast_lane();
  if (!offer) return encode_err(offer.error());
  return encode_fast_lane_reply(*offer);
}

}  // namespace

// The script directory comes from the argument, then from MOX_SYS_DIR; a blank value counts as
// unset. For "/srv/mox/sys" the result is that path as MOX_SYS_DIR and "/srv/mox" as MOX_HOME. If
// neither source gives a directory, only MOX_HOME is set, and nothing at all if no home is found.
std::vector<std::pair<std::string, std::string>> child_environment(const std::optional<std::string>& sys_dir) {
  std::optional<std::string> dir;
  if (sys_dir && !mox_workspace::trim(*sys_dir).empty()) dir = std::string(mox_workspace::trim(*sys_dir));
  if (!dir) {
    if (const char* env = std::getenv("MOX_SYS_DIR")) {
      auto t = mox_workspace::trim(env);
      if (!t.empty()) dir = std::string(t);
    }
  }
  if (dir) {
    // The system-script directory sits in the mox home as "<home>/sys".
    const auto home = std::filesystem::path(*dir).parent_path().string();
    return {{"MOX_SYS_DIR", *dir}, {"MOX_HOME", home}};
  }
  if (auto home = Srv_common::mox_home_dir()) return {{"MOX_HOME", *home}};
  return {};
}

std::string dispatch_request(const Dispatch_context& c, std::string_view p) {
  if (p.empty()) return encode_err(msg_unknown_opcode);
  // char may be signed, so the byte is cast before the lookup: 0x90 has to arrive as 144 and not
  // as -112.
  auto op = req_of_byte(static_cast<std::uint8_t>(p[0]));
  if (!op) return encode_err(msg_unknown_opcode);
  try {
    // There is no default case. An opcode that req_of_byte accepts but that has no case here
    // leaves the switch and gets the unknown-opcode reply at the end.
    switch (*op) {
      case NodeOpcode::list_dir: return list_dir(c, p);
      case NodeOpcode::read_file: return read_file(c, p);
      case NodeOpcode::put_file: return put_file(c, p);
      case NodeOpcode::telemetry: return telemetry(c);
      case NodeOpcode::poll_sysmon: return poll_sysmon();
      case NodeOpcode::signal_process: return signal_process(c, p);
      case NodeOpcode::exec: return exec(c, p);
      case NodeOpcode::list_agents: return list_agents();
      case NodeOpcode::janet_call: return janet_call(c, p);
      case NodeOpcode::vfs_rpc: return vfs_rpc(c, p);
      case NodeOpcode::sync_sys_janet: return sync_sys_janet(c, p);
      case NodeOpcode::quic_fast_lane: return fast_lane(c);
      case NodeOpcode::mux_exchange_ui_bridge:
      case NodeOpcode::mux_get_session:
      case NodeOpcode::mux_sync_panels:
      case NodeOpcode::mux_close_panel:
      case NodeOpcode::mux_spawn:
      case NodeOpcode::mux_poll_events:
      case NodeOpcode::mux_job_ctl:
      case NodeOpcode::mux_daemon_info:
      case NodeOpcode::mux_hot_upgrade:
        return dispatch_mux(c, *op, p);
    }
  } catch (const std::exception& e) {
    // A failing operation answers this request only; the link carries on.
    return encode_err(e.what());
  }
  return encode_err(msg_unknown_opcode);
}

namespace {

// Removes the log on every way out of the self-check. An empty path means that no file has been
// created yet.
struct Temp_log {
  std::string path;
  ~Temp_log() {
    if (!path.empty()) Srv_common::remove_noerr(path);
  }
};

}  // namespace

// Starts the binary with its output going to a temporary log, waits for it to end and then judges
// exit status and log together. The call blocks for as long as the child runs.
std::expected<void, std::string> verify_node_binary_self_check(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected("staged mox-node binary not found: " + path);
  Temp_log log;
  {
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "mox_selfchk_XXXXXX.log").string();
    // The 4 is the length of ".log", which follows the six X characters. mkstemps writes the
    // chosen name into tmpl, so the path can be taken from it only afterwards.
    const int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) return std::unexpected(std::format("staged binary {} cannot execute: {}", path, std::strerror(errno)));
    ::close(fd);
    log.path = tmpl;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added. Standard error has to be duplicated after
  // standard output was pointed at the log, or it would go to the parent's output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string arg0 = path;
  std::string arg1 = "--self-check";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno, so the message is made from rc.
  if (rc != 0) return std::unexpected(std::format("staged binary {} cannot execute: {}", path, std::strerror(rc)));
  auto waited = Srv_common::waitpid_nointr(pid);
  if (!waited) return std::unexpected(std::format("staged binary {} cannot execute: {}", path, std::strerror(waited.error().code)));
  const int status = waited->second;
  auto text = Srv_common::read_file_capped_res(log.path, 2048);
  // A log beyond the cap still says what went wrong: keep its first part.
  std::string output = text ? *text : Srv_common::read_file_capped(log.path, 2048);
  output = std::string(mox_workspace::trim(output));
  const std::string suffix = output.empty() ? "" : ": " + output;
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    // Exit status 0 alone is not enough, since a program that ignores the argument could also end
    // that way. With status 0, "mox-node 3" passes, while "ok" is refused with "(exit 0): ok".
    if (code == 0 && output.starts_with("mox-node ")) return {};
    return std::unexpected(std::format("staged binary {} failed --self-check (exit {}){}", path, code, suffix));
  }
  return std::unexpected(std::format("staged binary {} terminated abnormally during --self-check{}", path, suffix));
}

std::string host_name() {
  // The buffer is zeroed and its last byte held back, because a name cut to fit need not be
  // terminated by gethostname.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace Node_rpc
