/*
 * Carries out the commands that talk to a running desktop over its socket or work on the settings
 * file. Each action reads its parsed arguments, reaches the desktop through locate_desktop or a
 * setting through Workspace_cfg, and returns the process status: 0, or 1 after a message on
 * standard error. The two sides meet when a theme or default agent is set: the value is stored
 * first and then plumbed to the desktop. The helpers for scheme checks, formatting, masking and
 * export lines keep no state.
 */
#include "mox_node_cli/socket_cmds.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_node_cli/cli_common.hpp"
#include "mox_node_cli/desktop_client.hpp"
#include "mox_node_srv/facade/panel_ipc.hpp"
#include "mox_node_srv/facade/srv_common.hpp"
#include "mox_node_srv/facade/workspace_cfg.hpp"
#include "mox_workspace/kesti_text.hpp"

#include <array>
#include <cstdio>
#include <filesystem>

namespace Mox_node_cli {

namespace Json = Mox_node_srv::Json;

namespace {

using mox_workspace::trim;
using mox_workspace::ascii_lower;

Mox_node_srv::Workspace_cfg::Path settings_path(const Cli::Args& a) { return a.text("path"); }

// A best-effort plumb to a running desktop: no desktop, or one that does not answer, is no error.
void live_plumb(const Cli::Args& a, const std::string& token) {
  auto address = locate_desktop(a);
  if (!address) return;
  auto conn = Mox_native_core::Ipc::connect(*address);
  if (!conn) return;
  (void)Mox_node_srv::Panel_ipc::call_sync(*conn, Panel_ipc::req::Plumb{std::nullopt, token, true}, 1500);
  // Reached whether or not the call got an answer, as its result is dropped; the connection has no
  // owner that would close it.
  Mox_native_core::Ipc::conn_close(*conn);
}

}  // namespace

// Looks only at the text before the first colon, trimmed and in lower case, so " JavaScript:x"
// gives "javascript". A path such as "src/a.cpp:12" yields "src/a.cpp", which is not in the list
// and passes, as does a token without a colon.
std::optional<std::string> blocked_plumb_scheme(std::string_view token) {
  static constexpr std::array<std::string_view, 6> blocked{"sh", "cmd", "exec", "javascript", "data", "vbscript"};
  size_t colon = token.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = ascii_lower(trim(token.substr(0, colon)));
  for (auto b : blocked)
    if (b == scheme) return scheme;
  return std::nullopt;
}

std::string format_setting_val(bool json, const Json::Value& v) {
  if (!json)
    if (const std::string* s = v.string()) return *s;
  return Json::to_string(v);
}

// Matches a word anywhere in the key, whatever its case, so "db.Password" is secret and
// "max_tokens" is masked too.
bool is_secret_setting_key(std::string_view key) {
  const std::string k = ascii_lower(key);
  for (std::string_view word : {"token", "secret", "password", "passwd", "api-key", "api_key", "apikey", "credential"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

std::string env_lines(std::optional<std::string_view> shim_dir, std::optional<std::string_view> sock,
                      std::optional<std::string_view> remote) {
  std::string text;
  // Only the directory is quoted; "$PATH" stays in double quotes for the shell to expand. A
  // directory /opt/my bin gives export PATH='/opt/my bin':"$PATH". Absent values leave their line
  // out.
  if (shim_dir) text += "export PATH=" + Mox_node_srv::shell_quote_posix(*shim_dir) + ":\"$PATH\"\n";
  if (sock && !sock->empty()) text += "export MOX_SOCK=" + Mox_node_srv::shell_quote_posix(*sock) + "\n";
  if (remote && !remote->empty()) text += "export MOX_REMOTE=" + Mox_node_srv::shell_quote_posix(*remote) + "\n";
  return text;
}

int plumb_action(const Cli::Args& a) {
  const std::string token = a.text_or("TOKEN", "");
  // Checked before anything else, so a blocked scheme is refused both with a desktop and offline.
  if (auto scheme = blocked_plumb_scheme(token)) {
    std::fprintf(stderr, "blocked scheme: %s\n", scheme->c_str());
    return 1;
  }
  if (!a.flag("offline")) {
    if (auto address = locate_desktop(a)) {
      if (auto conn = Mox_native_core::Ipc::connect(*address)) {
        Desktop d{*address, *conn};
        // Closes the connection on every way out of the block, also when a call below throws.
        struct Closer {
          Desktop& d;
          ~Closer() { Mox_native_core::Ipc::conn_close(d.conn); }
        } closer{d};
        std::optional<int64_t> origin;
        if (auto panel = a.text("panel")) origin = resolve_panel_exn(d, *panel).panel_id;
        ipc_call_exn(d, Panel_ipc::req::Plumb{origin, token, a.flag("tag")});
        out("plumbed " + token + "\n");
        std::fflush(stdout);
        return 0;
      }
    }
  }
  // Reached with the offline flag, without a desktop, or when connecting fails: the location is
  // then printed for the caller instead of being sent.
  auto loc = Kesti_text::parse_path_loc(token);
  out("edit " + loc.path + ":" + std::to_string(loc.line) + ":" + std::to_string(loc.column) + "\n");
  std::fflush(stdout);
  return 0;
}

int env_action(const Cli::Args& a) {
  std::optional<std::string> shim_dir;
  if (auto shim = Mox_node_srv::ensure_mox_cli_shim()) shim_dir = std::filesystem::path(*shim).parent_path().string();
  auto sock = locate_desktop(a);
  // Kept in a local because the view passed to discover_mox_remote points into it.
  auto root = a.text("root");
  auto remote = Mox_node_srv::discover_mox_remote(std::nullopt, root ? std::optional<std::string_view>(*root) : std::nullopt);
  out(env_lines(shim_dir, sock, remote));
  std::fflush(stdout);
  return 0;
}

int setting_get_action(const Cli::Args& a) {
  const std::string key = a.text_or("KEY", "");
  auto v = Mox_node_srv::Workspace_cfg::get_json(settings_path(a), key);
  if (!v) {
    std::fprintf(stderr, "Error: setting not found: %s\n", key.c_str());
    return 1;
  }
  out(format_setting_val(a.flag("json"), *v) + "\n");
  std::fflush(stdout);
  return 0;
}

int setting_set_action(const Cli::Args& a) {
  const std::string key = a.text_or("KEY", "");
  const std::string text = a.text_or("VALUE", "");
  // Decoding would mend the bytes quietly; the user is told instead.
  if (!mox_workspace::Kesti_text::is_valid_utf8(text)) {
    std::fprintf(stderr, "Error: %s\n", std::string(Mox_node_srv::Workspace_cfg::not_utf8_message).c_str());
    return 1;
  }
  const Json::Value value = Mox_node_srv::Workspace_cfg::decode_json_or_string(text);
  // The value that comes back is what was stored, and both the plumb and the output below use it
  // rather than the text typed.
  auto stored = Mox_node_srv::Workspace_cfg::set_json(settings_path(a), key, value);
  if (!stored) {
    std::fprintf(stderr, "Error: %s\n", stored.error().message.c_str());
    return 1;
  }
  // With an explicit path another file was changed, so a running desktop is not told.
  if (!a.has("path")) {
    // Brings the key to its bare form before comparing: " : theme" is trimmed, loses its colon and
    // is trimmed again to "theme".
    std::string_view k = trim(key);
    if (!k.empty() && k.front() == ':') k.remove_prefix(1);
    k = trim(k);
    if (k == "theme") live_plumb(a, "@theme:" + format_setting_val(false, *stored));
    else if (k == "default-agent" || k == "default_agent") live_plumb(a, "@default-agent:" + format_setting_val(false, *stored));
  }
  out(Json::to_string(*stored) + "\n");
  std::fflush(stdout);
  return 0;
}

int setting_del_action(const Cli::Args& a) {
  const std::string key = a.text_or("KEY", "");
  // Success is printed only when something was deleted; a key that is not a user setting ends with
  // status 1.
  if (!Mox_node_srv::Workspace_cfg::del_json(settings_path(a), key)) {
    std::fprintf(stderr, "Error: user setting not found: %s\n", key.c_str());
    return 1;
  }
  out("deleted " + key + "\n");
  std::fflush(stdout);
  return 0;
}

int setting_list_action(const Cli::Args& a) {
  const bool tsv = a.flag("tsv");
  // Without the user-only flag the listing is asked to include more than the user's own settings.
  // The mask below has its own quotes, so a masked value still reads as a JSON string.
  for (const auto& [key, value] : Mox_node_srv::Workspace_cfg::list_json(settings_path(a), !a.flag("user-only"), a.text_or("PREFIX", ""))) {
    // A listing is read over shoulders and pasted into reports: secrets stay masked unless asked for by name.
    const std::string shown = is_secret_setting_key(key) ? "\"********\"" : Json::to_string(value);
    out(key + (tsv ? "\t" : " = ") + shown + "\n");
  }
  std::fflush(stdout);
  return 0;
}

int apps_open_action(const Cli::Args& a) {
  // Unlike live_plumb, this command has no purpose without a desktop, so a missing one or a failed
  // connection is reported with status 1.
  auto address = locate_desktop(a);
  if (!address) {
    std::fprintf(stderr, "mox apps --open: no active $MOX_SOCK session found (omit --open to print catalog).\n");
    return 1;
  }
  auto conn = Mox_native_core::Ipc::connect(*address);
  if (!conn) {
    std::fprintf(stderr, "mox apps --open: cannot connect to %s\n", address->c_str());
    return 1;
  }
  (void)Mox_node_srv::Panel_ipc::call_sync(*conn, Panel_ipc::req::Trigger_exec{std::nullopt, "Apps"}, 2000);
  Mox_native_core::Ipc::conn_close(*conn);
  out("Opened +Apps catalog in mox desktop.\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace Mox_node_cli
