/*
 * Encodes host, process, job, file and profile data as tables in the Janet control wire format,
 * and carries out host operations directly on the local machine. Small builders pair a key with a
 * writer that owns its value, and an encoder is a list of such pairs written out in one go. The
 * standalone handler picks an operation by its number, runs it and passes the outcome to one of
 * the encoders. Between calls it keeps the previous sysmon sample, shared under a lock. A canvas
 * takes a separate path: to the panel named by the environment, or else to stdout.
 */
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <mutex>
#include <system_error>

#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"
#include "mox_node_srv/daemon/settings_json.hpp"
#include "mox_node_srv/janet_ctl/json_mjval.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/image_canvas.hpp"
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_proto/janet_ctl/wire.hpp"
#include "mox_sysmon/query.hpp"
#include "mox_workspace/canvas_text.hpp"

namespace Daemon_mjval {

namespace {

namespace W = Janet_ctl_wire;
namespace fs = std::filesystem;
using Srv_common::detail::trim;
using Fields = std::vector<Mjval>;

std::string table(const Fields& f) {
  std::string out;
  W::mj_put_tbl(out, f);
  return out;
}

// A value that is itself an array, written through item writers.
template <class Items, class Item_fn>
Mjval mj_arr(std::string key, Items items, Item_fn item) {
  // The items move into the closure because the writer runs only when the enclosing table is
  // encoded, after the caller's own list may be gone. The item writer is copied in too, so
  // whatever it captures must live as long, which is why the callers below capture by value or not
  // at all.
  return {std::move(key), [items = std::move(items), item](std::string& b) { W::mj_put_arr(b, items, item); }};
}

void put_table(std::string& b, const Fields& f) { W::mj_put_tbl(b, f); }

Mjval mj_strs(std::string key, std::vector<std::string> items) {
  return mj_arr(std::move(key), std::move(items), [](std::string& b, const std::string& s) { W::mj_put_str(b, s); });
}

Mjval mj_alias_endpoints(std::string key, std::vector<Alias_endpoint> items) {
  return mj_arr(std::move(key), std::move(items), [](std::string& b, const Alias_endpoint& e) {
    // The endpoint passes through endpoint_without_token before it enters the table, as it does
    // for the connected rows of encode_hosts_mjval. A new row that carries an endpoint has to do
    // the same, or the token would reach whatever program reads the answer.
    put_table(b, {mj_s("alias", e.first), mj_s("endpoint", Node_rpc::endpoint_without_token(e.second))});
  });
}

// Makes the root absolute for display: with a working directory of /home/u, a root of "proj"
// becomes /home/u/proj before it is normalized. An absolute root is only normalized.
std::string abs_root(const std::string& root) {
  fs::path p(root);
  if (p.is_relative()) p = fs::path(Srv_common::detail::cwd_or_dot()) / p;
  return Srv_common::normalize_host_path(p.string());
}

// A failed operation is still an ordinary reply for the handler: a table with ok false and the
// message under error. Only an operation number the handler doesn't know comes back as
// std::unexpected.
std::string fail(std::string_view message) { return encode_ok_err_mjval(std::unexpected(std::string(message))); }

}  // namespace

Mjval mj_s(std::string key, std::string value) {
  // The string is moved into the writer, so the pair stays usable after its source is gone.
  // Callers holding a string_view must therefore make a std::string of it first.
  return {std::move(key), [v = std::move(value)](std::string& b) { W::mj_put_str(b, v); }};
}
Mjval mj_b(std::string key, bool value) {
  return {std::move(key), [value](std::string& b) { W::mj_put_bool(b, value); }};
}
Mjval mj_i(std::string key, long long value) {
  return {std::move(key), [value](std::string& b) { W::mj_put_int(b, value); }};
}
Mjval mj_i64(std::string key, std::int64_t value) {
  return {std::move(key), [value](std::string& b) { W::mj_put_i64(b, value); }};
}
Mjval mj_f(std::string key, double value) {
  return {std::move(key), [value](std::string& b) { W::mj_put_f64(b, value); }};
}

std::string encode_sysmon_mjval(mox_sysmon::SysmonSortKey sort, std::string_view filter,
                                const mox_sysmon::SysmonReport& r) {
  // A filter of nothing but blanks counts as no filter; passed on as it is, it would be taken for
  // text to search for.
  auto f = trim(filter);
  auto rows = mox_sysmon::query_procs(f.empty() ? std::nullopt : std::optional<std::string_view>(f), std::nullopt,
                                      sort, sysmon_max_procs, r);
  // proc-total is the report's own count, not the number of rows, so it can be larger than procs
  // when the filter or sysmon_max_procs has cut the list.
  return table({
      mj_b("ok", true),
      mj_s("hostname", r.hostname),
      mj_s("os-arch", r.os_arch),
      mj_f("uptime", r.uptime_sec),
      mj_i("ncpu", r.ncpu),
      mj_f("load1", r.load1),
      mj_f("load5", r.load5),
      mj_f("load15", r.load15),
      mj_f("cpu-busy", r.cpu.busy_pct),
      mj_f("mem-pct", r.mem.used_pct),
      mj_f("dsk-read-bps", r.disk_read_bps),
      mj_f("dsk-write-bps", r.disk_write_bps),
      mj_f("net-rx-bps", r.net_rx_bps),
      mj_f("net-tx-bps", r.net_tx_bps),
      mj_i("proc-total", r.counts.total),
      mj_arr("procs", std::move(rows),
             [](std::string& b, const mox_sysmon::ProcRow& p) {
               put_table(b, {mj_i("pid", p.pid), mj_i("ppid", p.ppid), mj_f("cpu", p.cpu_pct),
                             mj_f("mem-pct", p.mem_pct), mj_i64("rss", p.rss_bytes), mj_f("io-read", p.disk_read_bps),
                             mj_f("io-write", p.disk_write_bps), mj_f("net-rx", p.net_rx_bps),
                             mj_f("net-tx", p.net_tx_bps), mj_s("user", p.user), mj_s("name", p.name),
                             mj_s("cmd", p.cmdline)});
             }),
  });
}

std::string job_status_text(const Mux::MuxJobSummary& j) {
  // Tests whether an exit code is present, not its value: a job that ended with 0 reads EXIT(0),
  // and one without a code is still RUNNING.
  return j.exit_code ? std::format("EXIT({})", *j.exit_code) : std::string("RUNNING");
}

// Panel 7 with anchor 3 gives "p7#3", and panel 7 with anchor 0 gives "panel:7". Without a
// positive panel id the job counts as background work, whatever its anchor, so the panel has to be
// tested in both conditions.
std::string job_target_text(const Mux::MuxJobSummary& j) {
  if (j.panel_id > 0 && j.anchor_id > 0) return std::format("p{}#{}", j.panel_id, j.anchor_id);
  if (j.panel_id > 0) return std::format("panel:{}", j.panel_id);
  return "mux/bg";
}

std::string encode_mux_jobs_mjval(std::string_view host, std::string_view badge, bool is_remote,
                                  std::string_view daemon_build, std::string_view staged_build,
                                  const std::vector<Mux::MuxJobSummary>& jobs) {
  // This table has no ok field, and neither have those for hosts and profiles. A reader must look
  // for ok being false to see a failure, not for ok being absent.
  return table({
      mj_s("host", std::string(host)),
      mj_s("badge", std::string(badge)),
      mj_b("is-remote", is_remote),
      mj_s("daemon-build", std::string(daemon_build)),
      mj_s("staged-build", std::string(staged_build)),
      mj_arr("jobs", jobs,
             [](std::string& b, const Mux::MuxJobSummary& j) {
               put_table(b, {mj_i("id", j.id), mj_s("status", job_status_text(j)), mj_i("os-pid", j.pid),
                             mj_f("elapsed", j.elapsed), mj_i64("bytes-out", j.out_bytes),
                             mj_s("target", job_target_text(j)), mj_s("cmd", j.command)});
             }),
  });
}

std::string encode_dir_entries_mjval(const std::vector<Srv_common::Dir_entry>& entries) {
  return table({mj_b("ok", true), mj_arr("entries", entries, [](std::string& b, const Srv_common::Dir_entry& e) {
                  // The kind field is left out when it is empty, so a reader has to treat it as
                  // optional.
                  if (e.kind.empty())
                    put_table(b, {mj_s("name", e.name), mj_b("dir", e.is_dir), mj_i64("size", e.size)});
                  else
                    put_table(b, {mj_s("name", e.name), mj_b("dir", e.is_dir), mj_i64("size", e.size),
                                  mj_s("kind", e.kind)});
                })});
}

std::string encode_exec_mjval(int exit_code, std::string_view output) {
  // Here ok means that the command exited with 0. A command that ran and failed gives ok false
  // with its exit code and output but no error field, which sets it apart from a command that
  // could not be started because its directory was refused.
  return table({mj_b("ok", exit_code == 0), mj_i("exit-code", exit_code), mj_s("output", std::string(output))});
}

std::string encode_read_mjval(std::string_view path, std::string_view content) {
  return table({mj_b("ok", true), mj_s("path", std::string(path)), mj_s("content", std::string(content))});
}

std::string encode_write_mjval(std::string_view path, std::int64_t bytes) {
  return table({mj_b("ok", true), mj_s("path", std::string(path)), mj_i("bytes", bytes)});
}

std::string encode_agents_mjval(std::string_view host, const std::vector<std::string>& agents) {
  return table({mj_b("ok", true), mj_s("host", std::string(host)), mj_strs("agents", agents)});
}

std::string encode_ok_err_mjval(const std::expected<void, std::string>& outcome) {
  if (outcome) return table({mj_b("ok", true)});
  return table({mj_b("ok", false), mj_s("error", outcome.error())});
}

std::string_view font_role_word(Workspace_cfg::FontRole r) {
  switch (r) {
    case Workspace_cfg::FontRole::Mono: return "mono";
    case Workspace_cfg::FontRole::Prose: return "prose";
    case Workspace_cfg::FontRole::Sans: return "sans";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point here when a role is added.
  return "sans";
}

std::string encode_hosts_mjval(std::string_view primary, Srv_common::Theme theme, const std::vector<Host_entry>& connected,
                               const std::vector<Alias_endpoint>& connecting,
                               const std::vector<Alias_endpoint>& saved_offline, std::string_view remote_hint,
                               const std::vector<std::string>& local_agents,
                               const std::vector<Workspace_cfg::FontFamily>& fonts) {
  // An owned copy, because the row writer below captures it to work out is-primary by comparing
  // aliases when the table is encoded.
  std::string p(primary);
  return table({
      mj_s("primary", p),
      mj_s("active-theme", std::string(Srv_common::theme_name(theme))),
      mj_arr("connected", connected,
             [p](std::string& b, const Host_entry& h) {
               put_table(b, {mj_s("alias", h.alias), mj_s("endpoint", Node_rpc::endpoint_without_token(h.endpoint)),
                             mj_s("root", h.root), mj_s("badge", h.badge), mj_b("is-local", h.is_local),
                             mj_b("is-primary", h.alias == p), mj_s("transport", h.transport),
                             mj_s("build-id", h.build_id), mj_s("staged-id", h.staged_id),
                             mj_i("running-jobs", h.running_jobs)});
             }),
      mj_alias_endpoints("connecting", connecting),
      mj_alias_endpoints("saved-offline", saved_offline),
      mj_s("dot-remote-hint", std::string(remote_hint)),
      mj_strs("local-agents", local_agents),
      mj_arr("fonts", fonts,
             [](std::string& b, const Workspace_cfg::FontFamily& f) {
               put_table(b, {mj_s("id", f.id), mj_s("name", f.name), mj_s("role", std::string(font_role_word(f.role)))});
             }),
  });
}

std::string encode_profiles_mjval(std::string_view active, std::string_view dir, const std::vector<std::string>& saved) {
  return table({mj_s("active", std::string(active)), mj_s("dir", std::string(dir)), mj_strs("saved", saved)});
}

// Splits at the first tab only, so later tabs stay in the second part: "a", tab, "b", tab, "c"
// gives "a" and "b", tab, "c". Text without a tab gives nothing, unlike split_nul2, which always
// gives a pair.
std::optional<std::pair<std::string, std::string>> split_tab2(std::string_view text) {
  auto t = text.find('\t');
  if (t == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, t)), std::string(text.substr(t + 1))};
}

// Splits at the first NUL, and later NULs stay in the second part. Text without one is all first
// part with an empty second, so an exec request may leave out the input altogether.
std::pair<std::string, std::string> split_nul2(std::string_view text) {
  auto n = text.find('\0');
  if (n == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, n)), std::string(text.substr(n + 1))};
}

// Fills in the defaults for the id and the size limits. The theme is handed on even when unset,
// and the core takes the caption and bytes first, the reverse of the order here.
std::optional<mox_workspace::Canvas> build_image_canvas(std::optional<Srv_common::Theme> theme, std::optional<int> id,
                                                        std::optional<int> max_w, std::optional<int> max_h,
                                                        std::string_view caption, std::string_view bytes) {
  return Srv_common::build_image_canvas_core(caption, bytes, theme, id.value_or(Srv_common::image_canvas_default_id),
                                             max_w.value_or(Srv_common::image_canvas_default_max_w),
                                             max_h.value_or(Srv_common::image_canvas_default_max_h));
}

namespace {

std::optional<std::int64_t> env_int(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  auto t = trim(v);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole trimmed text must be a number that fits: " 42 " gives 42, while "42x", an empty
  // value and one too large for 64 bits give nothing, the same as an unset variable.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// Gives false when the socket or panel variable is missing or unusable, when the connection fails,
// or when the call brings no reply; the caller then prints the canvas instead. A missing or
// malformed anchor doesn't stop it, since 0 is sent in its place.
bool put_canvas_to_panel(const mox_workspace::Canvas& canvas) {
  const char* sock = std::getenv("MOX_SOCK");
  auto panel = env_int("MOX_PANEL_ID");
  if (!sock || !*sock || !panel) return false;
  auto conn = Mox_native_core::Ipc::connect(sock);
  if (!conn) return false;
  auto r = Panel_ipc::call_sync(*conn, Panel_ipc::req::Put_canvas{*panel, env_int("MOX_ANCHOR_ID").value_or(0), canvas},
                                emit_canvas_timeout_ms);
  // The connection is opened for this one call, so it is closed before the result is looked at,
  // whatever that result is.
  Mox_native_core::Ipc::conn_close(*conn);
  return r.has_value();  // an error reply is still an answer: the desktop saw the canvas
}

}  // namespace

void emit_canvas_to_env_or_stdout(const mox_workspace::Canvas& canvas) {
  if (put_canvas_to_panel(canvas)) return;
  auto text = mox_workspace::canvas::encode_canvas(canvas);
  // Written by length rather than as a C string, so a zero byte in the encoded text would not cut
  // it short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Janet_ctl::Settings_handler make_settings_handler(std::optional<std::string> path) {
  Workspace_cfg::Mjval_json_codec codec{Janet_ctl::write_json_mjval, Janet_ctl::rd_mjval_to_json};
  // The handler outlives this call, so it owns the path and the codec. The codec lets the settings
  // code convert between JSON and the wire form without depending on the control server itself.
  return [path = std::move(path), codec](std::uint8_t mode, const std::string& key, const std::string& value,
                                         bool keyword_keys) {
    return Workspace_cfg::handle_ctl_settings(path, {}, codec, {mode, key, value, keyword_keys});
  };
}

// Capture, signalling and the profile list can each be replaced by the caller; one left out falls
// back to the local machine. Of the three string arguments, a is only a host name echoed back by
// operations 4 and 12. It never selects another machine: the rest work from b and c.
Janet_ctl::Host_op_handler make_standalone_host_op_handler(std::optional<Capture_fn> capture,
                                                           std::optional<Signal_fn> signal, std::string root,
                                                           std::optional<Profiles_fn> profiles) {
  Capture_fn cap = capture ? std::move(*capture) : Capture_fn([]() -> std::expected<mox_sysmon::SysmonSample, std::string> {
    auto s = mox_sysmon::capture_local();
    if (!s) return std::unexpected(std::string("local sysmon capture failed"));
    return std::move(*s);
  });
  Signal_fn sig = signal ? std::move(*signal) : Signal_fn([](int pid, mox_sysmon::SysmonSignal s) -> std::expected<void, std::string> {
    auto r = mox_sysmon::send_signal_local(pid, s);
    if (!r) return std::unexpected(std::string(mox_sysmon::signal_error_message(r.error())));
    return {};
  });
  Profiles_fn list = profiles ? std::move(*profiles)
                              : Profiles_fn([]() -> std::expected<std::pair<std::string, std::vector<std::string>>, std::string> {
                                  std::vector<std::string> names;
                                  for (auto& [name, path] : Workspace_cfg::Profile_dump::list_profiles()) names.push_back(name);
                                  return std::pair{Workspace_cfg::Profile_dump::profiles_dir(), std::move(names)};
                                });
  struct Prev {
    std::mutex lock;
    std::optional<mox_sysmon::SysmonSample> sample;
  };
  // Held through a shared pointer because std::function needs a copyable closure and a mutex can't
  // be copied. It also means that copies of the handler compare against the same previous sample.
  auto prev = std::make_shared<Prev>();
  return [cap, sig, list, root, prev](std::uint8_t sub_op, const std::string& a, const std::string& b,
                                      const std::string& c) -> Janet_ctl::Handler_result {
    auto resolve = [&root](std::string_view path, bool must_exist) {
      return Srv_common::resolve_host_fs_path(root, must_exist, path);
    };
    switch (sub_op) {
      case 1: {
        auto s = Workspace_cfg::load(std::nullopt);
        auto r = abs_root(root);
        std::vector<Alias_endpoint> saved;
        for (auto& h : s.saved_hosts) saved.emplace_back(h.alias, h.endpoint);
        // The local machine is the one connected host, and its alias equals the primary passed
        // here, so is-primary comes out true. This handler opens no connections, so the saved
        // hosts are all listed as offline and none as connecting.
        return encode_hosts_mjval("local", s.theme, {Host_entry{"local", r, r, "local", true, "local", "", "", 0}}, {},
                                  saved, "", Srv_common::discover_node_agents(), {});
      }
      case 2: {
        auto l = list();
        if (!l) return fail(l.error());
        return encode_profiles_mjval("default", l->first, l->second);
      }
      case 3: {
        auto p = resolve(b, true);
        if (!p) return fail(p.error());
        std::error_code ec;
        auto st = fs::status(*p, ec);
        if (ec) return fail(ec.message());
        if (!fs::is_directory(st)) return fail("not a directory");
        // Asks for FIFOs as well, which a listing otherwise leaves out.
        auto entries = Srv_common::read_local_dir_entries(*p, false, Srv_common::Dir_specials::fifos);
        if (!entries) return fail(entries.error().message);
        return encode_dir_entries_mjval(*entries);
      }
      // There is no multiplexer behind this handler, so the job list is empty and both build ids
      // are blank.
      case 4: return encode_mux_jobs_mjval(a, "local", false, "", "", {});
      case 5: {
        // An unknown sort word falls back to cpu instead of failing the request.
        auto key = mox_sysmon::parse_sort_key(b).value_or(mox_sysmon::SysmonSortKey::cpu);
        auto sample = cap();
        if (!sample) return fail(sample.error());
        mox_sysmon::SysmonReport report;
        {
          // The report is made before the sample is kept for the next one, so that the sample is
          // moved there rather than copied.
          std::lock_guard lk(prev->lock);
          // On the first call there is no previous sample, and compute_report gets an empty one.
          // The lock makes comparing and replacing a single step; the capture itself runs before
          // it is taken, so a slow capture doesn't hold up other calls here.
          report = mox_sysmon::compute_report(prev->sample, *sample);
          prev->sample = std::move(*sample);
        }
        return encode_sysmon_mjval(key, c, report);
      }
      case 6: {
        int pid = 0;
        auto t = trim(b);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
        // The number must take up the whole text: "12a" is refused rather than sent on as 12.
        if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fail("invalid PID");
        auto s = mox_sysmon::parse_signal(c);
        if (!s) return fail("invalid signal: " + s.error().word);
        return encode_ok_err_mjval(sig(pid, *s));
      }
      case 7:
      // Both operations are accepted and answered with true, but nothing is done for them here.
      case 8: return std::string(mjval_true);
      case 9: {
        // The c argument is the directory, a NUL, then the command's input: "src", NUL, "hello"
        // runs b in src with hello as input. A blank directory becomes ".", which is resolved
        // against the root like any other path.
        auto [dir, input] = split_nul2(c);
        auto d = std::string(trim(dir));
        if (d.empty()) d = ".";
        auto p = resolve(d, true);
        if (!p) return fail(p.error());
        auto [code, output] = Srv_common::exec_shell_blocking(*p, b, input);
        return encode_exec_mjval(code, output);
      }
      case 10: {
        auto p = resolve(b, true);
        if (!p) return fail(p.error());
        std::error_code ec;
        auto st = fs::status(*p, ec);
        if (fs::is_directory(st)) return fail("is a directory");
        // A FIFO would hold the control server's thread until some writer came.
        if (!ec && !fs::is_regular_file(st)) return fail("not a regular file");
        // An error from the status call above is let through to this read, which then reports its
        // own failure.
        auto content = Srv_common::read_file_capped_res(*p, host_read_cap);
        if (!content) return fail(content.error());
        // The reply names the path as it was asked for, not the resolved one, and a write does the
        // same.
        return encode_read_mjval(b, *content);
      }
      case 11: {
        // The target need not exist yet, so a write can create a file; the other path operations
        // insist that it does.
        auto p = resolve(b, false);
        if (!p) return fail(p.error());
        if (auto w = Srv_common::write_file_atomic(*p, c, host_write_mode); !w) return fail(w.error().message);
        return encode_write_mjval(b, static_cast<std::int64_t>(c.size()));
      }
      case 12: return encode_agents_mjval(a.empty() ? "local" : a, Srv_common::discover_node_agents());
      default: return std::unexpected(std::string(msg_unknown_sub_op));
    }
  };
}

}  // namespace Daemon_mjval
