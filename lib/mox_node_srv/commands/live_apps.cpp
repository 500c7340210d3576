/*
 * Keeps each host's table of live Janet apps and drives the programs in it. A reload makes sure
 * the app has an entry, records the digest of the new source, then hands the source to a local
 * session or to a VM on the remote host. Both answer later, so each completion first checks that
 * the app was not stopped meanwhile before it reports. Stopping takes the entry out of the table
 * before the program itself is told, and the local completions rely on that order. Both kinds of
 * reload end in the same report function, which picks one message for the user.
 */
#include "mox_node_srv/commands/live_apps.hpp"

#include <format>

#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_node_srv/daemon/remote_janet.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Daemon_apps {

namespace {
namespace Janet = Mox_native_core::Janet;
using Srv_common::first_nonempty_line;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

// Anything but a readable file gives an empty string, which callers take as "no digest known". The
// probe runs on the calling thread, so for a remote host this is called from inside a host job.
std::string digest_of_probe(const DaemonCore& core, const HostContext& ctx, std::string_view key) {
  auto probed = core.probe_kind_on(ctx, key);
  auto* file = std::get_if<Daemon_core::Probe::File>(&probed);
  return file ? digest_of_str(file->content) : std::string();
}

// Copies the titles out so they can outlive the session's callback, whose managed panels come by
// reference; panels without a title are left out.
std::vector<std::string> titles_of(const Mox_native_core::ManagedPanels& managed) {
  std::vector<std::string> out;
  for (auto& [id, title] : managed)
    if (!title.empty()) out.push_back(title);
  return out;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

using mox_workspace::contains_ci;
}  // namespace

std::string digest_of_str(std::string_view text) { return Srv_common::blake3_hex(std::nullopt, text); }

// Every lookup and insert in the app table has to use this form, or one file could get two
// entries.
std::string app_key_of(std::string_view path) { return Srv_common::normalize_rel_clamped(path); }

std::string remote_vm_name(std::string_view key) { return std::string(remote_vm_prefix) + std::string(key); }

// Example: "@META\t5\tTasks\tLog\nhello" sets the hook mask to 5 (render 1 + on-plumb 4), the
// titles to Tasks and Log, and returns "hello". A reply without the prefix or without a newline
// comes back whole and leaves the app's mask and titles as they were.
std::string parse_remote_vm_meta(RemoteJanetApp& app, std::string_view reply) {
  auto nl = reply.find('\n');
  if (nl == std::string_view::npos || !reply.starts_with(meta_prefix)) return std::string(reply);
  auto line = reply.substr(meta_prefix.size(), nl - meta_prefix.size());
  std::vector<std::string_view> fields;
  // Splits at tabs and pushes a field before it tests for the end, so even an empty line yields
  // one field and front() below is valid.
  for (std::size_t at = 0;;) {
    auto tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  auto mask = parse_int_literal(fields.front());
  app.hook_mask = mask ? static_cast<int>(*mask) : 0;
  // The titles replace the earlier ones, since each meta line carries the full list.
  app.managed_titles.clear();
  for (std::size_t i = 1; i < fields.size(); ++i)
    if (!fields[i].empty()) app.managed_titles.emplace_back(fields[i]);
  return std::string(reply.substr(nl + 1));
}

// Returns the entry of the key or makes one. A remote app gets only its record here and its VM is
// first called by a reload or hook; a local app has its session started before it enters the
// table.
App_ptr ensure_janet_app(DaemonApps& apps, const Host_ptr& ctx, std::string_view path) {
  auto key = app_key_of(path);
  if (auto it = ctx->janet_apps.find(key); it != ctx->janet_apps.end()) return it->second;
  auto app = std::make_shared<Janet_app>();
  app->key = key;
  app->path = std::string(path);
  if (!ctx->is_local()) {
    app->kind = RemoteJanetApp{};
    ctx->janet_apps[key] = app;
    // The digest of a remote file needs a trip to the host, so it is fetched at low priority while
    // the caller already goes on with the app.
    apps.core.run_host_lo<std::string>(
        {}, ctx, [&core = apps.core, ctx, key] { return digest_of_probe(core, *ctx, key); },
        [app](std::string digest) {
          // A reload may have set the digest of newer source while the probe was under way; the
          // late answer must not overwrite it.
          if (app->digest.empty() && !digest.empty()) app->digest = std::move(digest);
        });
    return app;
  }
  app->digest = digest_of_probe(apps.core, *ctx, key);
  Janet::Session_options o;
  o.sock = apps.state.ui_sock;
  o.ctl_sock = apps.state.ctl ? apps.state.ctl->addr() : std::string();
  o.root = apps.state.root;
  app->kind = Janet::Session::start(std::move(o));
  ctx->janet_apps[key] = app;
  return app;
}

// The flag is set even when silent, because a reload reply still on its way checks it and is then
// dropped. Silent only leaves out the "@stop" call to the host.
void stop_remote_janet(DaemonApps& apps, const Host_ptr& ctx, bool silent, std::string_view key, RemoteJanetApp& app) {
  app.stopped = true;
  if (!silent) call_remote_app_vm(apps, ctx, key, "@stop", {}, true, [](Remote_reply) {});
}

namespace {
void stop_app(DaemonApps& apps, const Host_ptr& ctx, bool silent, const App_ptr& app) {
  if (auto* s = app->session()) {
    // Never wait for the VM: a hook that runs long must not stall the daemon thread.
    s->close(false);
    return;
  }
  stop_remote_janet(apps, ctx, silent, app->key, *app->remote());
}
}  // namespace

bool stop_janet_app(DaemonApps& apps, const Host_ptr& ctx, std::string_view path, bool silent) {
  auto it = ctx->janet_apps.find(app_key_of(path));
  if (it == ctx->janet_apps.end()) return false;
  // This copy keeps the app alive once its table entry is erased.
  auto app = it->second;
  ctx->janet_apps.erase(it);
  stop_app(apps, ctx, silent, app);
  return true;
}

void stop_host_janet_apps(DaemonApps& apps, const Host_ptr& ctx, bool silent) {
  // The table is emptied before any app is stopped, so a local reload that completes later finds
  // no entry, and the loop walks a map that nobody else can change.
  auto taken = std::move(ctx->janet_apps);
  ctx->janet_apps.clear();
  for (auto& [key, app] : taken) stop_app(apps, ctx, silent, app);
}

void call_remote_app_vm(DaemonApps& apps, const Host_ptr& ctx, std::string_view key, std::string_view hook,
                        std::vector<std::string> args, bool inline_call, std::function<void(Remote_reply)> done,
                        bool low_priority) {
  if (ctx->is_local()) return;
  // The job runs after this function has returned, so it owns copies of the strings behind the
  // views and holds the host by shared pointer.
  auto job = [ctx, name = remote_vm_name(key), script = std::string(key), hook = std::string(hook), args = std::move(args),
              inline_call]() -> Remote_reply {
    auto r = Remote_janet::janet_call(*ctx, name, script, hook, args, inline_call);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::pair{int(r->status), std::move(r->output)};
  };
  if (low_priority) apps.core.run_host_lo<Remote_reply>({}, ctx, job, std::move(done));
  else apps.core.run_host_hi<Remote_reply>({}, ctx, job, std::move(done));
}

// Opens a window of 2.5 seconds from now, so a call at 100.0 sets the limit to 102.5. Zeroing the
// last pump time makes that pump look long past.
void boost_remote_ui(HostContext& ctx) {
  if (ctx.is_local()) return;
  ctx.ui_fast_until = Srv_common::wall_now() + remote_ui_boost_s;
  ctx.last_ui_pump = 0.0;
}

void reload_janet_app(DaemonApps& apps, const Host_ptr& ctx, std::string_view path, std::string source,
                      Reload_options opts) {
  auto key = app_key_of(path);
  // The key drops a leading "/" (it only tells apps apart); what the user is shown is the file's own path.
  auto display = apps.core.format_host_path(ctx->alias, Srv_common::normalize_host_path(path));
  auto name = opts.source_name ? *opts.source_name : key;
  // The key is passed instead of the path, so an app first made by a reload has the key as its
  // path too.
  auto app = ensure_janet_app(apps, ctx, key);
  // Recorded before the outcome is known, and it must stay above the remote call, which moves the
  // source away.
  app->digest = digest_of_str(source);
  bool tx = opts.transactional, quiet = opts.quiet;
  if (app->remote()) {
    boost_remote_ui(*ctx);
    call_remote_app_vm(
        apps, ctx, key, tx ? "@reload_tx" : "@reload_raw", {std::move(source)}, false,
        [&apps, ctx, app, display, tx, quiet, on_ok = opts.on_ok](Remote_reply r) {
          if (!r) {
            apps.core.report_error(ctx->alias, "janet " + display, std::nullopt, "janet session error: " + r.error());
            return;
          }
          // The answer may take longer than the first window lasted, so the window is opened anew
          // for the panels the reload has just changed.
          boost_remote_ui(*ctx);
          auto& remote = *app->remote();
          if (remote.stopped) return;
          auto rest = parse_remote_vm_meta(remote, r->second);
          // A reply that starts with the stdout prefix is printed text, else it is the value:
          // "@STDOUT\nhi" gives printed "hi" and an empty value. On failure the whole rest serves
          // as the error text.
          std::string printed, value;
          if (std::string_view(rest).starts_with(stdout_prefix)) printed = rest.substr(stdout_prefix.size());
          else value = rest;
          bool ok = r->first == 0;
          report_janet_reload(apps, *ctx, display, tx, quiet, ok, printed, value, rest, remote.managed_titles);
          if (ok && on_ok) on_ok(app);
        });
    return;
  }
  // The session belongs to the app, so a strong pointer in its own callback would keep a stopped
  // app alive for as long as the reload is pending.
  std::weak_ptr<Janet_app> weak = app;
  app->session()->reload_async(
      source,
      [&apps, gate = apps.core.int_gate, ctx, weak, display, tx, quiet, on_ok = opts.on_ok](
          const Mox_native_core::JanetEvalResult& r, const Mox_native_core::ManagedPanels& managed, int) {
        // The session's callback touches no daemon state itself; it posts an event with copies of
        // the result and the titles, and the table is read when that event runs.
        gate->post(Daemon_core::InternalEvent::Run{[&apps, ctx, weak, display, tx, quiet, on_ok, r,
                                                   titles = titles_of(managed)] {
          // An app stopped meanwhile has nothing left to report: its session answered "closed".
          auto app = weak.lock();
          if (!app) return;
          auto it = ctx->janet_apps.find(app->key);
          // A stopped app may have been started again under the same key; the result of the old
          // one must not be reported for the new one.
          if (it == ctx->janet_apps.end() || it->second != app) return;
          report_janet_reload(apps, *ctx, display, tx, quiet, r.ok, r.stdout, r.value, r.stderr, titles);
          if (r.ok && on_ok) on_ok(app);
        }});
      },
      tx, name);
}

// The order of the tests decides: failure first, then printed text when no panel is managed, then
// the value of a raw reload, then the general message. Quiet turns a failure into a status line
// and drops the general message, but a raw reload's value is still shown.
void report_janet_reload(DaemonApps& apps, const HostContext& ctx, std::string_view display_path, bool transactional,
                         bool quiet, bool ok, std::string_view printed, std::string_view value, std::string_view error,
                         const std::vector<std::string>& titles) {
  auto& core = apps.core;
  if (!ok) {
    auto message = "janet reload error (live state preserved): " + first_nonempty_line(error);
    if (quiet) core.set_status(message);
    else core.report_error(ctx.alias, "janet " + std::string(display_path), std::string(error), message);
    return;
  }
  if (titles.empty() && !is_blank(printed)) {
    apps.emit_janet_stdout_on(ctx, display_path, printed);
    if (!quiet) core.set_status(std::format("janet {} → output on {}", display_path, ctx.label));
    return;
  }
  if (!transactional && !value.empty()) {
    core.set_status(std::format("janet {} => {}", display_path, first_nonempty_line(value)));
    return;
  }
  if (quiet) return;
  auto text = "janet live app reloaded: " + std::string(display_path);
  if (!titles.empty()) {
    text += " → managing ";
    for (std::size_t i = 0; i < titles.size(); ++i) text += (i ? ", " : "") + titles[i];
  }
  core.set_status(text);
}

// A source that defines render is a live app even if it also attaches shared memory; only one
// without render that has either game marker is played as a game.
void run_janet_source_smart_on(DaemonApps& apps, const Host_ptr& ctx, std::string_view name, std::string source) {
  if (!contains_ci(source, "(defn render") &&
      (contains_ci(source, "(defn run-shm-game") || contains_ci(source, "mox/shm-attach"))) {
    play_custom_janet_on(apps, ctx, name, std::move(source));
    return;
  }
  reload_janet_app(apps, ctx, name, std::move(source), {.source_name = std::string(name)});
}

}  // namespace Daemon_apps
