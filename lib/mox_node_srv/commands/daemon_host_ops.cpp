/*
 * Carries out numbered operations on connected hosts, such as listing, reading, running commands
 * and monitoring, and encodes their answers. A request looks its host up by alias, then works on
 * the local files and processes or calls the remote host's node client on that host's bridge.
 * Lists shared with the daemon thread are copied under core.snapshot_lock, and work on the daemon
 * thread's own state is queued to it. register_ctl_and_hello ties the object to the control server
 * through callbacks that hold a shared gate, and the destructor shuts that gate and waits a
 * limited time for the callbacks still inside.
 */
#include "mox_node_srv/commands/daemon_host_ops.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <format>
#include <limits>
#include <system_error>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/host_copy_ops.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/commands/settings_actions.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/daemon_profiles.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/janet_ctl/json_mjval.hpp"
#include "mox_node_srv/janet_ctl/plumb_rules.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_node_srv/vfs/vfs_client.hpp"
#include "mox_node_srv/vfs/vfs_files.hpp"
#include "mox_node_srv/vfs/vfs_staged.hpp"
#include "mox_proto/janet_ctl/wire.hpp"
#include "mox_sysmon/report.hpp"
#include "mox_sysmon/signals.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Daemon_host_ops {

namespace {

namespace fs = std::filesystem;
namespace W = Janet_ctl_wire;
namespace req = Panel_ipc::req;
using Daemon_core::HostContext;
using Daemon_core::HostSnapshot;
using Daemon_mjval::mj_b;
using Daemon_mjval::mj_i;
using Daemon_mjval::mj_i64;
using Daemon_mjval::mj_s;
using Janet_ctl::Handler_result;
using mox_workspace::ascii_lower;
using mox_workspace::trim;

// The prose size in pixels at font delta 0.
constexpr int prose_px_at_zero = 17;

// A failure that the caller should read as an answer: the text travels as an encoded result. A
// request that makes no sense, such as an unknown sub-operation or verb, is returned as
// std::unexpected instead.
std::string fail(std::string_view text) {
  return Daemon_mjval::encode_ok_err_mjval(std::unexpected(std::string(text)));
}
std::string not_connected(std::string_view host) { return fail(std::string(msg_not_connected_prefix) + std::string(host)); }

std::string table(const std::vector<Daemon_mjval::Mjval>& fields) {
  std::string out;
  W::mj_put_tbl(out, fields);
  return out;
}

// Null for a local host, so the result has to be tested before its bridge or client is used.
const Daemon_types::Remote_transport* remote_of(const HostContext& ctx) {
  return std::get_if<Daemon_types::Remote_transport>(&ctx.transport);
}

// The node client of a remote host, or why it cannot be reached.
std::expected<Node_rpc::NodeClient*, std::string> client_of(const HostContext& ctx) {
  // The cast gives null both when the transport holds no client and when the client is of a kind
  // without a node link. Both cases answer "unavailable", while a link that exists but is down
  // answers "not connected".
  auto* rt = remote_of(ctx);
  auto* link = rt ? dynamic_cast<Daemon_types::Client_link*>(rt->client.get()) : nullptr;
  if (!link) return std::unexpected(std::string(Daemon_types::msg_remote_unavailable));
  if (!link->reachable()) return std::unexpected(std::string(Daemon_types::msg_not_connected));
  return &link->client();
}

// Cuts a node call's error down to its text. Node calls and the bridge then fail with the same
// type, std::string, which on_node needs to return one kind of answer.
template <class T>
std::expected<T, std::string> plain(Node_rpc::Call_result<T> r) {
  if (!r) return std::unexpected(r.error().text);
  return std::move(*r);
}
std::expected<void, std::string> plain(Node_rpc::Call_result<void> r) {
  if (!r) return std::unexpected(r.error().text);
  return {};
}

// A call of a remote host's node client, made where its link may be used (on the host's bridge)
// while this thread waits for it: a link that only the desktop's thread may use is never used by
// two threads at once. A host torn down meanwhile answers that its bridge is closed.
template <class F>
auto on_node(const HostContext& ctx, F&& call) {
  using Answer = decltype(plain(call(std::declval<Node_rpc::NodeClient&>())));
  // The link is tested here first, so an unreachable host is answered at once without putting work
  // on its bridge.
  auto c = client_of(ctx);
  if (!c) return Answer(std::unexpected(std::move(c.error())));
  // The callable is captured by reference, which holds because this thread waits for the answer;
  // the client pointer is copied into the closure.
  return Mux_calls::on_remote_event_loop<typename Answer::value_type>(
      remote_of(ctx)->bridge, [&call, client = *c]() -> Answer { return plain(call(*client)); });
}

// The session of a host's multiplexer, fetched without touching the context's cached counts
// (the daemon thread's to keep).
Mux_calls::Result<Mux::MuxSession> fetch_session(const HostContext& ctx) {
  // The local multiplexer is asked directly on the calling thread; that of a remote host is asked
  // on its bridge, as in on_node.
  if (auto* local = std::get_if<Daemon_types::Local_transport>(&ctx.transport)) {
    if (!local->mux) return std::unexpected(std::string("no local multiplexer"));
    return Mux::get_session(*local->mux);
  }
  // This looks for the multiplexer side of the client, not the node link that client_of wants, so
  // the two can fail separately for the same host.
  auto* rt = remote_of(ctx);
  auto* mux = rt ? dynamic_cast<Mux_calls::Node_mux*>(rt->client.get()) : nullptr;
  if (!mux) return std::unexpected(std::string(Mux_calls::msg_remote_unavailable));
  if (!rt->client->reachable()) return std::unexpected(std::string(Daemon_types::msg_not_connected));
  return Mux_calls::on_remote_event_loop<Mux::MuxSession>(rt->bridge, [mux] { return mux->mux_get_session(); });
}

// For local hosts only: std::get throws when the context holds a remote transport, so callers test
// is_local first.
std::string local_root_of(const HostContext& ctx) { return std::get<Daemon_types::Local_transport>(ctx.transport).root; }

// Every line of text trimmed, without the empty ones and ".".
std::vector<std::string> expanded_paths(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // With <= a text that ends in a newline gets one more round with an empty line, which is then
  // dropped. The text "a\n . \n\nb" gives "a" and "b".
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    auto line = trim(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!line.empty() && line != ".") out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// Empty pieces are kept, unlike in expanded_paths: an empty text gives one empty piece, and "a"
// followed by a NUL gives "a" and an empty piece. vfs_verb relies on the exact number of pieces.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    auto n = text.find('\0', at);
    out.emplace_back(text.substr(at, n == std::string_view::npos ? std::string_view::npos : n - at));
    if (n == std::string_view::npos) return out;
    at = n + 1;
  }
}

// The range is tested before the cast, as narrowing would turn a number that is too large into the
// pid of some other process: 4294967297 would become 1.
std::optional<int> pid_of(std::string_view text) {
  auto n = Daemon_apps::parse_int_literal(text);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}

// The mask keeps the twelve permission bits and drops the file type, which "dir" tells separately:
// mode 0100644 is reported as 0644.
std::string stat_table(const Vfs9p::Vfs9pStat& st, std::string_view path) {
  return table({mj_b("ok", true), mj_s("name", st.name), mj_s("path", std::string(path)), mj_b("dir", st.qid.is_dir),
                mj_i("mode", st.mode & 07777), mj_i64("size", st.size), mj_i64("mtime-ns", st.mtime),
                mj_i64("path-id", st.qid.path)});
}

}  // namespace

// Kept apart from its registration, which register_ctl_and_hello does once the control's handlers
// are set.
Janet_ctl::PlumbRule settings_actions_rule() {
  return Janet_ctl::PlumbRule{
      .name = std::string(settings_rule_name),
      .prefix = "@",
      .pattern = std::string(settings_rule_pattern),
      .priority = settings_rule_priority,
      .app = std::string(settings_rule_app),
      .panel = "",
      .action = std::string(settings_rule_action),
      .origin = std::string(settings_rule_origin),
  };
}

DaemonHostOps::DaemonHostOps(DaemonState& s, DaemonCore& c, Daemon_apps::DaemonApps& a,
                             Daemon_profiles::DaemonProfiles& p)
    : state(s), core(c), apps(a), profiles(p) {
  // The callbacks hold the gate, not this object. The gate therefore outlives the object, and its
  // pointer tells a late callback whether there is still something to call.
  gate_->ops = this;
}

// The order matters: running operations are told to stop, new callbacks are then turned away by
// the null pointer, and only after that does the wait begin. Clearing the pointer later would let
// callbacks keep entering during the wait.
DaemonHostOps::~DaemonHostOps() {
  // Requested before the lock is taken, because request_stop runs the registered stop callbacks on
  // this very thread.
  gate_->stop.request_stop();
  std::unique_lock lk(gate_->lock);
  gate_->ops = nullptr;
  // What is still running past the wait is a node call that cannot be stopped; nothing it does
  // after its answer touches the daemon.
  gate_->idle.wait_for(lk, std::chrono::milliseconds(teardown_wait_ms), [&] { return gate_->running == 0; });
}

Host_ptr DaemonHostOps::lookup_snap_host(std::string_view alias) { return Host_copy_ops::lookup_snap_host(core, alias); }

namespace {

// Hands out a copy, so the caller works on it without the lock. A host may leave the snapshot
// between its lookup and this call, so callers must cope with an empty result.
std::optional<HostSnapshot> snapshot_row(DaemonCore& core, std::string_view alias) {
  std::lock_guard lk(core.snapshot_lock);
  for (auto& r : core.snap_hosts)
    if (r.alias == alias) return r;
  return std::nullopt;
}

}  // namespace

// The meaning of a, b and c depends on sub_op. The stop token is handed on to exec, agents and
// introspect; the other operations run to their end once begun.
Handler_result DaemonHostOps::daemon_host_op_handler(std::uint8_t sub_op, const std::string& a, const std::string& b,
                                                     const std::string& c, std::stop_token stop) {
  // Gives an operation written inline the same answer for an unknown host as the methods give by
  // themselves.
  auto with_host = [&](const std::string& host, auto&& f) -> Handler_result {
    auto ctx = lookup_snap_host(host);
    if (!ctx) return not_connected(host);
    return f(*ctx);
  };
  switch (sub_op) {
    case 1: return hosts();
    case 2: return profile_list();
    case 3:
      return with_host(a, [&](const HostContext& ctx) -> Handler_result {
        // The listing a tree shows: named pipes are there too, with their kind.
        auto entries = core.list_dir_only_on(ctx, b, Srv_common::Dir_specials::fifos);
        if (!entries) return fail(entries.error());
        return Daemon_mjval::encode_dir_entries_mjval(*entries);
      });
    case 4: return mux_status(a);
    case 5: return sysmon(a, b, c);
    case 6: return signal(a, b, c);
    case 7: return dir_sync(a, b, c);
    case 8:
      // The true answer means that the action is queued, not that it worked. The word and the
      // argument are copied into the closure, as the caller's strings may be gone when the daemon
      // thread runs it.
      core.enqueue_int(
          Daemon_core::InternalEvent::Run{[this, word = a, arg = b] { Settings_actions::run_settings_action(*this, word, arg); }});
      return std::string(Daemon_mjval::mjval_true);
    case 9: return exec(a, b, c, stop);
    case 10: return read(a, b);
    case 11: return write(a, b, c);
    case 12: return agents(a, stop);
    case 13: return introspect(a, stop);
    case 14: return Host_copy_ops::host_copy_start(core, a);
    case 15: return Host_copy_ops::host_copy_jobs(core, a, b);
    case 16: return dir_panels();
    case 17: return vfs_verb(a, b, c);
    default: return std::unexpected(std::string(Daemon_mjval::msg_unknown_sub_op));
  }
}

Handler_result DaemonHostOps::hosts() {
  // The catalogue is the daemon thread's: asking for it there starts the first font scan, whose
  // result reaches the snapshot that this answer and the next ones read.
  core.enqueue_int(Daemon_core::InternalEvent::Run{[&core = core] { (void)core.get_font_catalog(); }});
  auto settings = core.load_settings();
  std::string primary;
  Srv_common::Theme theme{};
  std::vector<HostSnapshot> rows;
  std::vector<std::string> connecting, agents;
  std::vector<Workspace_cfg::FontFamily> fonts;
  {
    // All lists are copied under one lock, so they belong to the same state of the daemon;
    // comparing and encoding them happens after it is released.
    std::lock_guard lk(core.snapshot_lock);
    primary = core.snap_primary;
    theme = core.snap_theme;
    rows = core.snap_hosts;
    connecting = core.snap_connecting;
    agents = core.snap_local_agents;
    fonts = core.snap_fonts;
  }
  std::vector<Daemon_mjval::Host_entry> connected;
  for (auto& r : rows)
    connected.push_back({r.alias, r.root, r.abs_root, r.label, r.local, r.transport, r.mux_build_id, r.staged_bundle,
                         r.mux_running_jobs});
  // The snapshot knows a connecting host by its alias alone, so its endpoint is sent empty.
  std::vector<Daemon_mjval::Alias_endpoint> pending;
  for (auto& a : connecting) pending.emplace_back(a, "");

  std::string hint;
  auto marker = (fs::path(state.root) / remote_hint_file).string();
  std::error_code ec;
  // The marker file names a remote endpoint to suggest. The error_code form keeps an unreadable
  // directory from throwing; the hint then stays empty.
  if (fs::exists(marker, ec)) {
    hint = std::string(trim(Srv_common::read_file_capped(marker, remote_hint_cap)));
    // The hint is dropped once it has nothing new to say: when a connected host has it as its root
    // or a saved host has it as its endpoint.
    bool known = std::ranges::any_of(rows, [&](auto& r) { return r.root == hint; }) ||
                 std::ranges::any_of(settings.saved_hosts, [&](auto& h) { return h.endpoint == hint; });
    if (known) hint.clear();
  }
  std::vector<Daemon_mjval::Alias_endpoint> offline;
  // Saved hosts are matched by alias, not by endpoint. With a, b and c saved, a connected and b
  // connecting, only c is listed as offline.
  for (auto& h : settings.saved_hosts) {
    bool live = std::ranges::any_of(rows, [&](auto& r) { return r.alias == h.alias; }) ||
                std::ranges::find(connecting, h.alias) != connecting.end();
    if (!live) offline.emplace_back(h.alias, h.endpoint);
  }
  return Daemon_mjval::encode_hosts_mjval(primary, theme, connected, pending, offline, hint, agents, fonts);
}

// Joins the names held by the daemon with the profile files on disk, so a pending profile that has
// no file yet is listed too.
Handler_result DaemonHostOps::profile_list() {
  std::string active;
  std::vector<std::string> names;
  {
    std::lock_guard lk(core.snapshot_lock);
    active = core.snap_profile;
    names = core.pending_profile_names;
  }
  // Names are compared without regard to case, and the first one found stays: a pending "Work"
  // hides a file named "work". Inserted names take part in the next comparison, so two files that
  // differ in case alone give one entry.
  for (auto& [name, path] : Workspace_cfg::Profile_dump::list_profiles(state.settings_path)) {
    auto lower = ascii_lower(name);
    if (std::ranges::none_of(names, [&](auto& n) { return ascii_lower(n) == lower; })) names.insert(names.begin(), name);
  }
  // Sorted by the lowered name while the spelling is kept, so "alpha" comes before "Beta", where a
  // plain byte order would put "Beta" first.
  std::ranges::stable_sort(names, {}, [](const std::string& n) { return ascii_lower(n); });
  return Daemon_mjval::encode_profiles_mjval(active, Workspace_cfg::Profile_dump::profiles_dir(state.settings_path), names);
}

// A host that is not connected still gets a full table with its name, a badge made from the alias
// and the error, so that the caller can show the host instead of a bare failure.
Handler_result DaemonHostOps::mux_status(const std::string& host) {
  auto ctx = lookup_snap_host(host);
  if (!ctx) {
    std::string out;
    out.reserve(64);
    W::mj_put_tbl(out, std::vector<Daemon_mjval::Mjval>{mj_s("host", host), mj_s("badge", "@" + host),
                                                         mj_b("is-remote", true),
                                                         mj_s("error", std::string(msg_host_offline))});
    return out;
  }
  // The jobs are fetched live, while the build id and the staged bundle come from the snapshot. If
  // the host has left the snapshot meanwhile, those two are blank and the jobs are still shown.
  auto session = fetch_session(*ctx);
  if (!session) return table({mj_s("host", ctx->alias), mj_s("badge", ctx->label), mj_s("error", session.error())});
  auto row = snapshot_row(core, ctx->alias).value_or(HostSnapshot{});
  return Daemon_mjval::encode_mux_jobs_mjval(ctx->alias, ctx->label, !ctx->is_local(), row.mux_build_id,
                                             row.staged_bundle, session->jobs);
}

// The report is computed from this sample and the one kept from the last request for the same
// host, so the time between them depends on how often anybody asks. The first request has no
// earlier sample to go by.
Handler_result DaemonHostOps::sysmon(const std::string& host, const std::string& sort, const std::string& filter) {
  auto ctx = lookup_snap_host(host);
  if (!ctx) return not_connected(host);
  // An unknown sort word is not an error; the processes are then sorted by CPU.
  auto key = mox_sysmon::parse_sort_key(sort).value_or(mox_sysmon::SysmonSortKey::cpu);
  std::expected<mox_sysmon::SysmonSample, std::string> sample;
  if (ctx->is_local()) {
    auto s = mox_sysmon::capture_local();
    if (s) sample = std::move(*s);
    else sample = std::unexpected(std::string(msg_capture_failed));
  } else if (auto raw = on_node(*ctx, [](Node_rpc::NodeClient& c) { return Node_rpc::poll_sysmon_raw(c); }); !raw) {
    sample = std::unexpected(raw.error());
  } else if (auto decoded = mox_sysmon::decode_raw_sample(*raw)) {
    sample = std::move(*decoded);
  } else {
    sample = std::unexpected(std::string("malformed system-monitor sample"));
  }
  if (!sample) return fail(sample.error());
  mox_sysmon::SysmonReport report;
  {
    // The report is made before the sample is kept for the next one, so that the sample is moved
    // there rather than copied.
    std::lock_guard lk(sysmon_prev_lock_);
    // compute_report takes the old sample by move, which leaves the map entry hollow until
    // insert_or_assign fills it again. Both steps must stay under the same lock, or another
    // request for this host could use the hollow sample.
    auto it = sysmon_prev_.find(ctx->alias);
    report = mox_sysmon::compute_report(it != sysmon_prev_.end() ? std::optional(std::move(it->second)) : std::nullopt,
                                        *sample);
    sysmon_prev_.insert_or_assign(ctx->alias, std::move(*sample));
  }
  return Daemon_mjval::encode_sysmon_mjval(key, filter, report);
}

Handler_result DaemonHostOps::signal(const std::string& host, const std::string& pid_text, const std::string& word) {
  auto ctx = lookup_snap_host(host);
  if (!ctx) return not_connected(host);
  // The pid and the signal word are checked before local and remote part ways, so both kinds of
  // host refuse bad input with the same text and nothing is sent for it.
  auto pid = pid_of(pid_text);
  if (!pid) return fail(msg_invalid_pid);
  auto sig = mox_sysmon::parse_signal(word);
  if (!sig) return fail(std::string(msg_invalid_signal) + sig.error().word);
  if (ctx->is_local()) {
    auto r = mox_sysmon::send_signal_local(*pid, *sig);
    if (!r) return fail(mox_sysmon::signal_error_message(r.error()));
    return Daemon_mjval::encode_ok_err_mjval({});
  }
  // The node gets the signal as a one-byte code, not as the word that was typed.
  const auto code = std::uint8_t(mox_sysmon::signal_to_code(*sig));
  return Daemon_mjval::encode_ok_err_mjval(
      on_node(*ctx, [&](Node_rpc::NodeClient& c) { return Node_rpc::signal_process(c, *pid, code); }));
}

Handler_result DaemonHostOps::dir_sync(const std::string& panel, const std::string& host, const std::string& text) {
  auto id = Daemon_apps::parse_int_literal(panel);
  if (!id) return std::string(Daemon_mjval::mjval_true);
  // Hosts are stored in lower case, and an empty one stands for "local".
  auto h = ascii_lower(trim(host));
  if (h.empty()) h = "local";
  // The text holds up to three parts divided by tabs: the root, the filter and the expanded
  // directories, one per line. "src", tab, "foo", tab, "a\nb" gives root src, filter foo and the
  // paths a and b; a text without a tab is all root.
  std::string root = text, filter, expanded;
  if (auto cut = Daemon_mjval::split_tab2(text)) {
    root = cut->first;
    filter = cut->second;
    if (auto rest = Daemon_mjval::split_tab2(cut->second)) {
      filter = rest->first;
      expanded = rest->second;
    }
  }
  // The mirror is built before the lock is taken, so that the lock covers nothing but the map
  // change. A later sync of the same panel replaces the entry as a whole.
  Daemon_core::DirMirror m{h, Srv_common::normalize_host_path(root), filter, expanded_paths(expanded)};
  std::lock_guard lk(core.snapshot_lock);
  core.dir_mirrors.insert_or_assign(*id, std::move(m));
  return std::string(Daemon_mjval::mjval_true);
}

Handler_result DaemonHostOps::exec(const std::string& host, const std::string& cmd, const std::string& cwd_input,
                                   std::stop_token stop) {
  auto ctx = lookup_snap_host(host);
  if (!ctx) return not_connected(host);
  // The last argument carries two things divided by a NUL: the working directory and the input for
  // the command. A directory that is empty after trimming means ".".
  auto [dir_text, input] = Daemon_mjval::split_nul2(cwd_input);
  auto dir = std::string(trim(dir_text));
  if (dir.empty()) dir = ".";
  dir = core.normalize_rel_for_host(*ctx, dir);
  if (!ctx->is_local()) {
    // The stop token has no part in this branch: a remote command is waited for until its node
    // answers or the bridge closes.
    auto r = on_node(*ctx, [&](Node_rpc::NodeClient& c) { return Node_rpc::exec_command(c, dir, cmd, input); });
    if (!r) return fail(r.error());
    return Daemon_mjval::encode_exec_mjval(r->status, r->output);
  }
  auto resolved = Srv_common::resolve_host_fs_path(local_root_of(*ctx), true, dir);
  if (!resolved) return fail(resolved.error());
  // The command gets the workspace's extra variables for this host, with no value given for either
  // optional argument.
  auto env = core.workspace_extra_env_for(*ctx, std::nullopt, std::nullopt);
  auto [code, output] = Srv_common::exec_shell_stoppable(*resolved, cmd, input, env, stop);
  return Daemon_mjval::encode_exec_mjval(code, output);
}

// The path is normalized first, and the answer carries that form instead of the one that was asked
// for.
Handler_result DaemonHostOps::read(const std::string& host, const std::string& path) {
  auto ctx = lookup_snap_host(host);
  if (!ctx) return not_connected(host);
  auto p = core.normalize_rel_for_host(*ctx, path);
  if (!ctx->is_local()) {
    auto content = on_node(*ctx, [&p](Node_rpc::NodeClient& c) { return Node_rpc::read_file(c, p); });
    if (!content) return fail(content.error());
    return Daemon_mjval::encode_read_mjval(p, *content);
  }
  auto resolved = Srv_common::resolve_host_fs_path(local_root_of(*ctx), true, p);
  if (!resolved) return fail(resolved.error());
  std::error_code ec;
  // fs::status follows symbolic links, so a link to a file passes as a file and a link to a
  // directory is refused as a directory.
  auto st = fs::status(*resolved, ec);
  if (ec) return fail(ec.message());
  if (fs::is_directory(st)) return fail(msg_is_directory);
  // Opening a FIFO would hold this thread until some writer came.
  if (!fs::is_regular_file(st)) return fail(Daemon_core::msg_not_a_regular_file);
  // The cap bounds how much of a local file is loaded into the daemon's memory for one answer.
  auto content = Srv_common::read_file_capped_res(*resolved, host_read_cap);
  if (!content) return fail(content.error());
  return Daemon_mjval::encode_read_mjval(p, *content);
}

Handler_result DaemonHostOps::write(const std::string& host, const std::string& path, const std::string& data) {
  auto ctx = lookup_snap_host(host);
  if (!ctx) return not_connected(host);
  // save_file_on takes local and remote hosts alike, so there is no branch here. The answer is
  // built from the path and the number it returns, not from the path that was given.
  auto saved = core.save_file_on(*ctx, path, data);
  if (!saved) return fail(saved.error().message);
  return Daemon_mjval::encode_write_mjval(saved->first, saved->second);
}

Handler_result DaemonHostOps::agents(const std::string& host, std::stop_token) {
  auto ctx = lookup_snap_host(host);
  if (!ctx) return not_connected(host);
  // A list already in the snapshot is answered from there, without searching the local machine or
  // calling the node.
  if (auto row = snapshot_row(core, ctx->alias); row && row->agents)
    return Daemon_mjval::encode_agents_mjval(ctx->alias, *row->agents);
  std::vector<std::string> names;
  if (ctx->is_local()) {
    names = Srv_common::discover_node_agents();
  } else {
    auto listed = on_node(*ctx, [](Node_rpc::NodeClient& c) { return Node_rpc::list_agents(c); });
    if (!listed) return fail(listed.error());
    names = std::move(*listed);
  }
  // The context's cache is the daemon thread's: it is filled there, and the snapshot with it.
  core.enqueue_int(Daemon_core::InternalEvent::Run{[&core = core, ctx, names] {
    // Two requests may both have found the cache empty, so it is filled only if it still is.
    // Syncing the snapshot afterwards is what lets later requests take the short way above.
    if (!ctx->agents_cache) ctx->agents_cache = Daemon_types::Agent_list{names};
    core.sync_host_snapshot();
  }});
  return Daemon_mjval::encode_agents_mjval(ctx->alias, names);
}

// Reads back what dir_sync stored. The rows are copied out first, so a panel that syncs meanwhile
// does not wait for the encoding.
Handler_result DaemonHostOps::dir_panels() {
  std::vector<std::tuple<std::int64_t, std::string, std::string>> rows;
  {
    std::lock_guard lk(core.snapshot_lock);
    for (auto& [id, m] : core.dir_mirrors) rows.emplace_back(id, m.host, m.root);
  }
  std::string out;
  out.reserve(256);
  W::mj_put_arr(out, rows, [](std::string& buf, const auto& r) {
    W::mj_put_tbl(buf, std::vector<Daemon_mjval::Mjval>{mj_i64("panel-id", std::get<0>(r)), mj_s("host", std::get<1>(r)),
                                                         mj_s("root", std::get<2>(r))});
  });
  return out;
}

// The verb is settled before the host is looked up, so an unknown verb is reported as such even
// when the host is unknown too.
Handler_result DaemonHostOps::vfs_verb(const std::string& verb_text, const std::string& host, const std::string& path) {
  auto verb = ascii_lower(trim(verb_text));
  enum class Verb { Stat, Mkdir, Rm, Rename };
  Verb v{};
  if (verb == "stat") v = Verb::Stat;
  else if (verb == "mkdir") v = Verb::Mkdir;
  else if (verb == "rm" || verb == "remove") v = Verb::Rm;
  else if (verb == "rename" || verb == "mv") v = Verb::Rename;
  else return std::unexpected(std::string(msg_unknown_vfs_op));
  auto ctx = lookup_snap_host(host);
  if (!ctx) return not_connected(host);
  std::string src = core.normalize_rel_for_host(*ctx, path), dst;
  // A rename carries both paths in one argument, divided by a NUL. Exactly two pieces are
  // accepted: "a" alone, or three paths, are refused before anything is touched. The source set
  // above from the whole text is replaced here.
  if (v == Verb::Rename) {
    auto parts = split_nul(path);
    if (parts.size() != 2) return std::unexpected(std::string(msg_bad_rename));
    src = core.normalize_rel_for_host(*ctx, parts[0]);
    dst = core.normalize_rel_for_host(*ctx, parts[1]);
  }
  // Every verb returns inside this switch, so a remote request does not reach the local client
  // below.
  if (!ctx->is_local()) {
    switch (v) {
      case Verb::Stat: {
        auto st = on_node(*ctx, [&](Node_rpc::NodeClient& c) { return Node_rpc::stat(c, src); });
        return st ? stat_table(*st, src) : fail(st.error());
      }
      // mkdir, rm and rename answer in the form of a write with 0 bytes; for a rename the path in
      // the answer is the new one.
      case Verb::Mkdir: {
        auto r = on_node(*ctx, [&](Node_rpc::NodeClient& c) { return Node_rpc::mkdir_p(c, src); });
        return r ? Daemon_mjval::encode_write_mjval(src, 0) : fail(r.error());
      }
      case Verb::Rm: {
        auto r = on_node(*ctx, [&](Node_rpc::NodeClient& c) { return Node_rpc::remove_path(c, src); });
        return r ? Daemon_mjval::encode_write_mjval(src, 0) : fail(r.error());
      }
      case Verb::Rename: {
        auto r = on_node(*ctx, [&](Node_rpc::NodeClient& c) { return Node_rpc::rename_path(c, src, dst); });
        return r ? Daemon_mjval::encode_write_mjval(dst, 0) : fail(r.error());
      }
    }
  }
  // The client is made for this one request and closed on whichever return is taken. The closer is
  // declared after the client and is therefore destroyed first, while its reference still holds.
  auto client = Vfs_client::of_local(local_root_of(*ctx), ctx->alias, false, true);
  struct Close_on_exit {
    Vfs_client::VfsClient& c;
    ~Close_on_exit() { Vfs_client::close(c); }
  } closer{*client};
  switch (v) {
    case Verb::Stat: {
      auto st = Vfs_client::stat(*client, src);
      return st ? stat_table(*st, src) : fail(st.error());
    }
    case Verb::Mkdir: {
      auto r = Vfs_client::mkdir_p(*client, src);
      return r ? Daemon_mjval::encode_write_mjval(src, 0) : fail(r.error());
    }
    case Verb::Rm: {
      auto r = Vfs_client::remove(*client, src);
      return r ? Daemon_mjval::encode_write_mjval(src, 0) : fail(r.error());
    }
    case Verb::Rename: {
      auto r = Vfs_client::rename(*client, src, dst);
      return r ? Daemon_mjval::encode_write_mjval(dst, 0) : fail(r.error());
    }
  }
  // The four verbs have all returned above; this gives the function a value on the path that the
  // language cannot rule out.
  return std::unexpected(std::string(msg_unknown_vfs_op));
}

// Introspection

namespace {

// A copy of what introspect needs from an app, made on the daemon thread so that no other thread
// reads the app itself. For a "remote-app" the domain id stays 0.
struct Live_app_row {
  std::string key, alias, kind;
  int domain_id = 0;
  bool busy = false;
  Mox_native_core::ManagedPanels panels;
};

// A latency of -1 means that it was not measured or could not be; a local host keeps 0. The status
// turns from "online" to "degraded" when the node answers neither kind of probe.
struct Host_row {
  std::string alias, endpoint, transport;
  bool is_local = false;
  double latency_ms = 0.0;
  int running_jobs = 0;
  std::string build_id, status;
};

// Runs f on the daemon thread and hands back its value; nothing when the daemon thread does not
// get to it in time or the operation is asked to stop meanwhile.
template <class T>
std::optional<T> ask_daemon(DaemonCore& core, std::function<T()> f, const std::stop_token& stop) {
  // The daemon thread must run f itself: if it queued the work and waited, it would hold up the
  // very queue that it waits for.
  if (core.on_daemon_thread()) return f();
  // Shared between the waiting caller and the queued closure, because the caller may give up first
  // and the closure then still writes its value. For the same reason f should own what it uses and
  // not refer to the caller's locals.
  struct Cell {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<T> value;
  };
  auto cell = std::make_shared<Cell>();
  core.enqueue_int(Daemon_core::InternalEvent::Run{[cell, f] {
    // f runs before the lock is taken, so a slow f does not keep the waiting thread from noticing
    // its deadline or a stop request.
    auto v = f();
    std::lock_guard lk(cell->lock);
    cell->value = std::move(v);
    cell->ready.notify_all();
  }});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(daemon_answer_wait_ms);
  std::unique_lock lk(cell->lock);
  // A stop request does not wake the condition variable, so the wait is cut into slices of 50 ms
  // and the request is noticed at the next one.
  while (!cell->value && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
    cell->ready.wait_for(lk, std::chrono::milliseconds(50));
  return cell->value;
}

// A job counts as running as long as it has no exit code, so a job that ended with code 0 is not
// counted.
int running_of(const Mux::MuxSession& s) {
  return int(std::ranges::count_if(s.jobs, [](auto& j) { return !j.exit_code.has_value(); }));
}

// The kind is read from the name's prefix alone, and a name without one of these prefixes counts
// as a worker.
std::string vm_kind_of(std::string_view name) {
  if (name.starts_with("__sys_")) return "system";
  if (name.starts_with("__atop_") || name.starts_with("__game_")) return "actor";
  return "worker";
}

void put_panels(std::string& b, const Mox_native_core::ManagedPanels& panels) {
  W::mj_put_arr(b, panels, [](std::string& buf, const std::pair<int, std::string>& p) {
    W::mj_put_tbl(buf, std::vector<Daemon_mjval::Mjval>{mj_i("id", p.first), mj_s("title", p.second)});
  });
}

// Prefers a connection of its own with a time limit, and goes through the daemon's shared
// connection only when that cannot be opened. A call that fails after connecting is not tried
// again.
std::vector<Panel_ipc::PanelStats> panel_stats(DaemonState& state, DaemonCore& core) {
  Panel_ipc::Call_result r;
  if (auto conn = Mox_native_core::Ipc::connect(state.ui_sock)) {
    r = Panel_ipc::call_sync(*conn, req::Get_panel_stats{}, panel_stats_timeout_ms);
    Mox_native_core::Ipc::conn_close(*conn);
  } else {
    r = core.rpc(req::Get_panel_stats{});
  }
  // A failure or a reply of another type gives an empty list, so introspection is still answered,
  // without panels.
  if (!r) return {};
  auto* stats = std::get_if<Panel_ipc::msg::Panel_stats>(&*r);
  return stats ? stats->stats : std::vector<Panel_ipc::PanelStats>{};
}

// Live and total heap bytes of the allocator.
std::pair<std::int64_t, std::int64_t> heap_bytes() {
  // glibc counts directly mapped blocks apart from its arenas, so they are added to both sums.
  // With 3 MiB in use of an 8 MiB arena and 2 MiB mapped, the result is 5 MiB live of 10 MiB in
  // total.
  auto m = ::mallinfo2();
  return {std::int64_t(m.uordblks + m.hblkhd), std::int64_t(m.arena + m.hblkhd)};
}

}  // namespace

// Gathers its parts one after another, and a part that fails leaves blanks or a default instead of
// failing the whole answer. In the no-ping mode it skips the process sample and the calls to
// remote hosts, so rss-kb is 0 and remote latencies are -1.
Handler_result DaemonHostOps::introspect(const std::string& mode, std::stop_token stop) {
  const bool no_ping = ascii_lower(trim(mode)) == no_ping_mode;
  const int pid = int(::getpid());
  std::int64_t rss_kb = 0;
  if (!no_ping)
    if (auto sample = mox_sysmon::capture_local())
      for (auto& p : sample->procs)
        if (p.pid == pid) rss_kb = p.rss_bytes / 1024;
  auto [live_heap, heap] = heap_bytes();

  Janet_ctl::Introspection janet;
  if (state.ctl) janet = Janet_ctl::snapshot_introspect(*state.ctl);

  // Only the host pointers are copied under the lock; the steps that follow wait for the daemon
  // thread and for remote nodes, and must not hold it meanwhile.
  std::vector<Host_ptr> ctxs;
  {
    std::lock_guard lk(core.snapshot_lock);
    for (auto& [alias, ctx] : core.snap_host_table) ctxs.push_back(ctx);
  }
  std::ranges::stable_sort(ctxs, [](const Host_ptr& x, const Host_ptr& y) {
    // The local host comes first whatever its name sorts like, so "local" stands before "alpha";
    // the others follow by alias.
    if ((x->alias == "local") != (y->alias == "local")) return x->alias == "local";
    return x->alias < y->alias;
  });

  // The app tables are the daemon thread's: it hands out a copy of the rows.
  auto apps_rows = ask_daemon<std::vector<Live_app_row>>(
                       core,
                       [ctxs] {
                         // When the daemon thread does not answer in time, the list is empty and
                         // the apps are missing from both the rows and vm-count.
                         std::vector<Live_app_row> rows;
                         for (auto& ctx : ctxs)
                           for (auto& [key, app] : ctx->janet_apps) {
                             if (!app) continue;
                             if (auto* s = app->session())
                               rows.push_back({key, ctx->alias, "app", s->domain_id(), s->is_busy(),
                                               s->cached_managed_panels()});
                             else if (auto* r = app->remote()) {
                               Mox_native_core::ManagedPanels panels;
                               // A remote app knows its panels by title only, so they are listed
                               // with id 0.
                               for (auto& t : r->managed_titles) panels.emplace_back(0, t);
                               rows.push_back({key, ctx->alias, "remote-app", 0, r->tick_in_flight, std::move(panels)});
                             }
                           }
                         return rows;
                       },
                       stop)
                       .value_or(std::vector<Live_app_row>{});

  auto panels = panel_stats(state, core);

  std::vector<Host_row> hosts;
  for (auto& ctx : ctxs) {
    auto row = snapshot_row(core, ctx->alias).value_or(HostSnapshot{});
    // The job count starts from the snapshot and is replaced by a live one where the session can
    // be fetched. A remote host in the no-ping mode, or one whose fetch fails, keeps the
    // snapshot's number.
    Host_row h{ctx->alias, ctx->root, "local", ctx->is_local(), 0.0, row.mux_running_jobs, row.mux_build_id, "online"};
    if (ctx->is_local()) {
      if (auto s = fetch_session(*ctx)) h.running_jobs = running_of(*s);
      hosts.push_back(std::move(h));
      continue;
    }
    auto client = client_of(*ctx);
    auto* rt = remote_of(*ctx);
    // The endpoint is listed without its token, since the answer goes out to whoever asked. A host
    // without a client is listed by its root.
    h.endpoint = rt && rt->client ? Node_rpc::endpoint_without_token(rt->client->endpoint()) : ctx->root;
    h.transport = client ? (*client)->transport() : "node";
    if (no_ping) {
      h.latency_ms = -1.0;
    } else {
      if (auto s = fetch_session(*ctx)) h.running_jobs = running_of(*s);
      // The datagram ping is tried first. It may succeed as a call and still bring no time, so
      // both the call and the value inside are tested.
      auto ping = on_node(*ctx, [](Node_rpc::NodeClient& c) -> Node_rpc::Call_result<std::optional<double>> {
        return c.ping_datagram_ms();
      });
      if (ping && *ping) {
        h.latency_ms = **ping;
      } else {
        // Without a ping time, a whole telemetry call is timed instead, including the wait for the
        // bridge, so it tends to read higher than a ping. A call of 0.025 s is reported as 25 ms.
        const auto t0 = std::chrono::steady_clock::now();
        if (on_node(*ctx, [](Node_rpc::NodeClient& c) { return Node_rpc::poll_telemetry(c); })) {
          h.latency_ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1000.0;
        } else {
          // Both probes failed: the host stays in the list, marked as degraded, with no latency.
          h.latency_ms = -1.0;
          h.status = "degraded";
        }
      }
    }
    hosts.push_back(std::move(h));
  }

  std::int64_t total_panel_bytes = 0;
  // The same sum as each panel's total-bytes, so the total agrees with the rows: panels of 100 +
  // 50 and 30 + 20 bytes give 200.
  for (auto& p : panels) total_panel_bytes += p.body_bytes + p.output_bytes;
  const auto& vms = janet.vms;
  std::string out;
  out.reserve(1024);
  // Nested values are given as a key and a function that writes into the buffer, so the answer is
  // built in one string. These functions refer to the locals above, which therefore must not be
  // changed or moved from before the table is written.
  W::mj_put_tbl(
      out,
      std::vector<Daemon_mjval::Mjval>{
          {"gc",
           [&](std::string& b) {
             // The memory figures come from the allocator and the process sample; the collection
             // counters are fixed at 0.
             W::mj_put_tbl(b, std::vector<Daemon_mjval::Mjval>{
                                  mj_i("pid", pid), mj_i64("rss-kb", rss_kb), mj_i64("live-heap-kb", live_heap / 1024),
                                  mj_i64("heap-kb", heap / 1024), mj_i("minor-collections", 0),
                                  mj_i("major-collections", 0), mj_i("compactions", 0)});
           }},
          mj_i("vm-count", static_cast<long long>(vms.size() + apps_rows.size())),
          mj_i("acp-count", static_cast<long long>(janet.acps)),
          mj_i("proc-count", static_cast<long long>(janet.procs)),
          mj_i("plumb-rule-count", static_cast<long long>(janet.rules)),
          {"vms",
           [&](std::string& b) {
             // The header announces the number of rows before they are written, so it must match
             // the two loops below exactly: 3 VMs and 2 apps need a header of 5.
             W::mj_put_arr_header(b, static_cast<std::uint32_t>(vms.size() + apps_rows.size()));
             auto vm = [&b](long long id, std::string name, std::string host, std::string kind, long long domain,
                            bool busy, long long inbox, const Mox_native_core::ManagedPanels& ps) {
               W::mj_put_tbl(b, std::vector<Daemon_mjval::Mjval>{
                                    mj_i("id", id), mj_s("name", std::move(name)), mj_s("host", std::move(host)),
                                    mj_s("kind", std::move(kind)), mj_i("domain-id", domain), mj_b("busy", busy),
                                    mj_i("inbox-len", inbox), {"panels", [&ps](std::string& pb) { put_panels(pb, ps); }}});
             };
             for (auto& v : vms) vm(v.id, v.name, "local", vm_kind_of(v.name), v.domain_id, v.busy, v.inbox_len, v.panels);
             // Apps have no id of their own, so they are numbered from live_app_first_id in row
             // order. Such an id holds for this answer only, since an app that starts or ends
             // shifts the ones after it.
             long long id = live_app_first_id;
             for (auto& a : apps_rows) vm(id++, a.key, a.alias, a.kind, a.domain_id, a.busy, 0, a.panels);
           }},
          mj_i("panel-count", static_cast<long long>(panels.size())),
          mj_i64("total-panel-bytes", total_panel_bytes),
          {"panels",
           [&](std::string& b) {
             W::mj_put_arr(b, panels, [](std::string& pb, const Panel_ipc::PanelStats& p) {
               W::mj_put_tbl(pb, std::vector<Daemon_mjval::Mjval>{
                                     mj_i64("id", p.panel_id), mj_s("title", p.title), mj_s("badge", p.badge),
                                     mj_s("host", p.host), mj_s("endpoint", p.endpoint), mj_b("is-remote", p.is_remote),
                                     mj_i64("body-bytes", p.body_bytes), mj_i64("output-bytes", p.output_bytes),
                                     mj_i64("total-bytes", p.body_bytes + p.output_bytes),
                                     mj_i64("outputs-count", p.outputs_count), mj_i64("canvas-count", p.canvas_count),
                                     mj_b("shm-active", p.shm_active)});
             });
           }},
          {"hosts",
           [&](std::string& b) {
             W::mj_put_arr(b, hosts, [](std::string& hb, const Host_row& h) {
               W::mj_put_tbl(hb, std::vector<Daemon_mjval::Mjval>{
                                     mj_s("alias", h.alias), mj_s("endpoint", h.endpoint), mj_s("transport", h.transport),
                                     mj_b("is-local", h.is_local), Daemon_mjval::mj_f("latency-ms", h.latency_ms),
                                     mj_i("running-jobs", h.running_jobs), mj_s("build-id", h.build_id),
                                     mj_s("status", h.status)});
             });
           }},
          Daemon_mjval::mj_f("timestamp", Srv_common::wall_now()),
      });
  return out;
}

// Brings a changed setting into effect. It is queued by the settings handler below and so runs on
// the daemon thread, where the apps and the desktop connection may be used.
void DaemonHostOps::on_settings_change(const Workspace_cfg::SettingsChange_t& change) {
  namespace Sc = Workspace_cfg::SettingsChange;
  // Fonts are changed by sending the desktop a command as text; its reply is dropped, so a desktop
  // that is away does not stop the panel refresh.
  auto desktop = [this](std::string cmd) { (void)core.rpc(req::Trigger_exec{0, std::move(cmd)}); };
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // The settings handler has written the file already: the apply operations do not save.
        if constexpr (std::is_same_v<T, Sc::Font_family>) {
          desktop(std::format("Font family {} {}", c.role, c.id));
          Daemon_apps::refresh_settings_panel_if_open(apps);
        } else if constexpr (std::is_same_v<T, Sc::Font_delta>) {
          // The setting is a difference while the command takes a size: a delta of 3 sends "Font
          // 20" and a delta of -2 sends "Font 15".
          desktop(std::format("Font {}", prose_px_at_zero + c.value));
          Daemon_apps::refresh_settings_panel_if_open(apps);
        } else if constexpr (std::is_same_v<T, Sc::Theme>) {
          Daemon_apps::apply_theme_change(apps, Srv_common::parse_hollin_theme(c.name), false);
        } else if constexpr (std::is_same_v<T, Sc::Default_agent>) {
          Daemon_apps::apply_default_agent(apps, c.agent, false);
        } else {
          // Any other change needs no step of its own here, apart from showing the new value in an
          // open settings panel.
          Daemon_apps::refresh_settings_panel_if_open(apps);
        }
      },
      change);
}

// Must run once the object is complete, as callbacks can arrive from other threads as soon as they
// are set. Without a control none are registered, and only the subscription to the desktop is
// sent.
void DaemonHostOps::register_ctl_and_hello() {
  if (auto ctl = state.ctl) {
    auto gate = gate_;
    // Each callback counts itself in for its whole run, so teardown waits for it.
    auto on_ops = [gate](auto&& f, auto otherwise) {
      // The pointer is read and the count raised under one lock. Teardown thus either sees this
      // callback counted and waits for it, or has cleared the pointer already and the callback
      // takes its fallback.
      DaemonHostOps* ops = nullptr;
      {
        std::lock_guard lk(gate->lock);
        ops = gate->ops;
        if (ops) ++gate->running;
      }
      if (!ops) return otherwise();
      // A destructor lowers the count, so it is lowered when f throws as well; a count left too
      // high would make teardown wait out its full time.
      struct Count_out {
        Gate& g;
        ~Count_out() {
          std::lock_guard lk(g.lock);
          --g.running;
          g.idle.notify_all();
        }
      } out{*gate};
      return f(*ops);
    };
    // The token is only queued as an event for the daemon thread, so there is no completion to
    // hand back. The zeros are there because on_ops returns what its functions return.
    ctl->set_plumb_sender([on_ops](std::optional<int> panel, const std::string& token,
                                   bool from_tag) -> std::optional<Janet_ctl::Completion> {
      on_ops(
          [&](DaemonHostOps& ops) {
            ops.core.enqueue_ev(Panel_ipc::msg::Plumb_event{
                panel ? std::optional<std::int64_t>(*panel) : std::nullopt, token, from_tag});
            return 0;
          },
          [] { return 0; });
      return std::nullopt;
    });
    // The empty alias asks for the primary host. With no such host, or after the daemon object is
    // gone, the extra environment is empty.
    ctl->set_extra_env_fn([on_ops]() -> Janet_ctl::Env_pairs {
      return on_ops(
          [](DaemonHostOps& ops) -> Janet_ctl::Env_pairs {
            auto primary = ops.lookup_snap_host("");
            if (!primary) return {};
            return ops.core.workspace_extra_env_for(*primary, std::nullopt, std::nullopt);
          },
          [] { return Janet_ctl::Env_pairs{}; });
    });
    ctl->set_host_op_handler([on_ops, gate](std::uint8_t sub_op, const std::string& a, const std::string& b,
                                            const std::string& c) -> Handler_result {
      return on_ops(
          [&](DaemonHostOps& ops) -> Handler_result {
            // An operation takes one stop token but can be ended from two sides, by the control
            // server or by teardown, so both are joined in a source of its own. A side that has
            // stopped already fires as its callback is constructed. The callbacks are declared
            // after the source because they refer to it and must be destroyed first.
            std::stop_source stop;
            std::stop_callback by_server(Janet_ctl::host_op_stop_token(), [&] { stop.request_stop(); });
            std::stop_callback by_daemon(gate->stop.get_token(), [&] { stop.request_stop(); });
            return ops.daemon_host_op_handler(sub_op, a, b, c, stop.get_token());
          },
          [] { return Handler_result(std::unexpected(std::string(msg_daemon_stopped))); });
    });
    Workspace_cfg::Mjval_json_codec codec{Janet_ctl::write_json_mjval, Janet_ctl::rd_mjval_to_json};
    // The path and the codec are held by value and the call does not pass the gate, so settings
    // can still be handled after the daemon object is gone; only the notice of a change is then
    // dropped.
    ctl->set_settings_handler([on_ops, codec, path = state.settings_path](std::uint8_t mode, const std::string& key,
                                                                          const std::string& value, bool keyword_keys) {
      // The change is acted on later, on the daemon thread: this thread only queues it.
      auto on_change = [on_ops](const Workspace_cfg::SettingsChange_t& change) {
        on_ops(
            [&](DaemonHostOps& ops) {
              ops.core.enqueue_int(Daemon_core::InternalEvent::Run{[&ops, change] { ops.on_settings_change(change); }});
              return 0;
            },
            [] { return 0; });
      };
      return Workspace_cfg::handle_ctl_settings(path, on_change, codec, {mode, key, value, keyword_keys});
    });
    Janet_ctl::register_rule(*ctl, settings_actions_rule());
  }
  (void)core.rpc(req::Subscribe{std::string(hello_client_name), true});
}

}  // namespace Daemon_host_ops
