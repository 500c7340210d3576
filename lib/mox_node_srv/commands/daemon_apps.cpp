/*
 * Wires the action library into the daemon core and settles which host a command is meant for.
 * parse_host_and_target splits a command text into host and target, and with_resolved_host turns a
 * host name into a connected host and hands it to a callback that does the rest of the command, at
 * once or after a background connect. Hosts, settings and the per-panel run counters live in the
 * core, which this object refers to but does not own.
 */
#include "mox_node_srv/commands/daemon_apps.hpp"

#include <format>

#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/commands/host_words.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_apps {

namespace {
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

// A text with a blank is never a bare host: "@box prog.janet" names the host box and a target.
std::optional<std::string> extract_bare_at(std::string_view s) {
  // Takes `@` and at least one more character, with no colon, slash, blank or tab: `@box` gives a
  // host, while `@box:/src` is refused and left to split_host_spec. A name that sanitizing empties
  // is no host either.
  if (s.size() <= 1 || !s.starts_with('@') || s.find_first_of(":/ \t") != std::string_view::npos) return std::nullopt;
  auto h = Workspace_cfg::sanitize_host_alias(s.substr(1));
  if (h.empty()) return std::nullopt;
  return h;
}
}  // namespace

// The size in the type has to follow the number of rows. One row too many does not compile, but
// one too few does, and leaves a last entry with an empty name and `built` false.
const std::array<Member, 85> member_names = {{
    {"digest_of_str", true},
    {"parse_remote_vm_meta", true},
    {"call_remote_app_vm", true},
    {"ensure_janet_app", true},
    {"stop_remote_janet", true},
    {"stop_janet_app", true},
    {"stop_host_janet_apps", true},
    {"boost_remote_ui", true},
    {"append_or_open_output_panel", true},
    {"open_errors_panel", true},
    {"emit_janet_stdout_on", true},
    {"report_janet_reload", true},
    {"reload_janet_app", true},
    {"find_managing_janet_app", true},
    {"dispatch_janet_hook", true},
    {"poll_janet_apps_tick", true},
    {"apply_watched_janet_change", true},
    {"poll_janet_disk_watch", true},
    {"build_persisted_panels_for", true},
    {"commit_synced_panels_ui", true},
    {"sync_host_panels", true},
    {"sync_panels_now", true},
    {"find_mux_panel_for", true},
    {"refresh_mux_panel_if_open", true},
    {"ensure_mux_panel_on", true},
    {"open_job_logs_panel_on", true},
    {"parse_job_id_hint", true},
    {"run_cell_on", true},
    {"start_agent_turn_on", true},
    {"start_shell_job_on", true},
    {"attach_atop_on", true},
    {"start_atop_on", true},
    {"attach_game_panel", true},
    {"start_game_panel", true},
    {"find_settings_panel", true},
    {"extract_settings_prompt_draft", true},
    {"find_settings_agent_prompt", true},
    {"extract_settings_agent_draft", true},
    {"refresh_settings_panel_impl", true},
    {"refresh_settings_panel_if_open", true},
    {"broadcast_theme_to_shm_vms", true},
    {"apply_theme_change", true},
    {"apply_default_agent", true},
    {"start_font_catalog_scan", true},
    {"ensure_settings_panel", true},
    {"parse_alias_and_endpoint", true},
    {"normalize_connect_endpoint", true},
    {"start_connect_host_async", true},
    {"close_host_ui_peers", true},
    {"teardown_host", true},
    {"apps_panel_refresh_hook", true},
    {"disconnect_host", true},
    {"refresh_open_trees_for_host", true},
    {"replace_tag_leading_token", true},
    {"with_resolved_host", true},
    {"upgrade_host_node", true},
    {"keys_help_text", true},
    {"open_keys_panel", true},
    {"locate_bundled_asset", true},
    {"course_lessons", true},
    {"open_bundled_doc", true},
    {"find_course_lesson", true},
    {"open_lesson_panel", true},
    {"open_learn_hub", true},
    {"parse_host_and_target", true},
    {"open_game_code", true},
    {"play_shm_code_on", true},
    {"user_program_counter", true},
    {"play_custom_janet_on", true},
    {"play_bundled_game", true},
    {"catalog_scan_cache", true},
    {"is_catalog_user_prog", true},
    {"shipped_asset_paths", true},
    {"scan_host_progs_blocking", true},
    {"build_apps_catalog_body", true},
    {"find_apps_panel", true},
    {"refresh_remote_apps_async", true},
    {"open_apps_panel", true},
    {"run_janet_source_smart_on", true},
    {"open_tutorial_panel", true},
    {"run_named_program_on", true},
    {"dispatch_registered_plumb_rules", true},
    {"open_sys_source_panel", true},
    {"sync_sys_janet_to_remotes", true},
    {"reload_sys_janet_after_put", true},
}};

std::string not_available_text(std::string_view word) { return std::format("{}: this panel does not take that word", word); }

// The three hooks capture `this`, so the object has to stay alive and at its address for as long
// as the core may call them. The sync hook uses the defaults: not forced, marked panels only.
DaemonApps::DaemonApps(DaemonState& st, DaemonCore& c) : state(st), core(c) {
  catalog_scan_cache.reserve(8);
  // The hooks go in as the members they call exist.
  core.report_error_hook = [this](const std::optional<std::string>& host, std::string_view source,
                                  const std::optional<std::string>& detail, std::string_view message) {
    report_error_impl(host, source, detail, message);
  };
  core.sync_now_hook = [this] { sync_panels_now(); };
  core.font_scan_hook = [this] { start_font_catalog_scan(*this); };
}

void DaemonApps::not_available(std::string_view word) { core.set_status(not_available_text(word)); }

// Tries the forms from the plainest to the most general, and the first that fits wins. `@box`
// gives the host alone, `@box prog.janet` and `prog.janet @box` both give box and prog.janet, and
// `ls -l` gives no host and the whole text. An empty text gives neither.
Host_and_target DaemonApps::parse_host_and_target(std::string_view text) {
  auto s = trim(text);
  if (s.empty()) return {std::nullopt, ""};
  if (auto h = extract_bare_at(s)) return {h, ""};
  if (auto blank = s.find(' '); blank != std::string_view::npos) {
    auto first = s.substr(0, blank);
    auto rest = trim(s.substr(blank + 1));
    if (auto h = extract_bare_at(first)) return {h, std::string(rest)};
    auto last_blank = s.rfind(' ');
    auto last = s.substr(last_blank + 1);
    auto head = trim(s.substr(0, last_blank));
    if (auto h = extract_bare_at(last)) return {h, std::string(head)};
    // A text with a blank ends here at the latest, so split_host_spec never sees it, and a path
    // with blanks stays whole as the target.
    return {std::nullopt, std::string(s)};
  }
  if (!s.starts_with('@') && ascii_lower(s).find("://") == std::string::npos && s.find('@') != std::string_view::npos) {
    auto i = s.rfind('@');
    auto target = trim(s.substr(0, i));
    auto host = Workspace_cfg::sanitize_host_alias(s.substr(i + 1));
    if (!target.empty() && !host.empty()) return {host, std::string(target)};
  }
  auto [host, path] = core.split_host_spec(s);
  // Without a colon the text named only a host, so whatever path the split returned is dropped.
  if (host && s.find(':') == std::string_view::npos) return {host, ""};
  return {host, path};
}

// Has three outcomes: k runs before the return when the host is connected, is handed to the
// background connect when the host is only saved, and never runs when the name is unknown. An
// empty host string counts as none and takes the default alias.
void DaemonApps::with_resolved_host(std::string_view default_alias, const std::optional<std::string>& host,
                                    const std::function<void(const Host_ptr&)>& k,
                                    const std::optional<std::string>& open_after) {
  auto name = host && !host->empty() ? std::string(*host) : std::string(default_alias);
  auto alias = core.resolve_alias_token(name);
  if (auto ctx = core.get_host_opt(alias)) {
    k(ctx);
    return;
  }
  for (auto& h : core.load_settings().saved_hosts)
    if (h.alias == alias) {
      start_connect_host_async(*this, alias, open_after, h.endpoint, k);
      return;
    }
  // `remote` still unresolved at this point points at no single host. That gets a hint on the
  // status line, with the connected remotes listed if there are some, instead of the unknown-host
  // error.
  if (alias == "remote") {
    std::vector<std::string> remotes;
    for (auto& a : core.host_order)
      if (a != "local") remotes.push_back("@" + a);
    if (remotes.empty()) {
      core.set_status("no remote host connected — click `+Settings` in top bar to connect `ssh://user@host/path`");
    } else {
      std::string joined;
      for (auto& r : remotes) joined += (joined.empty() ? "" : ", ") + r;
      core.set_status(std::format("multiple remote hosts connected ({}) — specify `@<host>:path`", joined));
    }
    return;
  }
  core.report_error(std::nullopt, "host @" + alias, std::nullopt,
                    std::format("unknown host `@{}` — open `+Settings` to connect it first", alias));
}

// A panel without a counter gets one that starts at 0, so its first run is number 1.
int DaemonApps::next_run_number(std::int64_t panel_id) {
  auto& n = core.cell_run_counts[panel_id];
  return ++n;
}

}  // namespace Daemon_apps
