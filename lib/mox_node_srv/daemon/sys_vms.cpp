// System Janet VMs and agent panels: the scripts behind the directory, multiplexer and agent
// panels, the context a panel's commands run in, the +Agent panels and the environment the daemon
// gives the programs it starts.

#include <algorithm>
#include <format>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_workspace/dir_tree.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Daemon_core {

namespace {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Janet = Mox_native_core::Janet;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

// Any one of these in the part of a tag before '|' makes normalize_legacy_agent_tag rebuild the
// tag. A tag with none of them there comes back unchanged.
constexpr std::string_view legacy_agent_words[] = {"AgentSource", "Providers", "Snarf", "Paste", "NewAgent"};

// Each agent panel has a VM of its own: panel 7 runs in "__agent_ui_7". The init call and later
// hook calls must build the name here to reach the same VM.
std::string agent_vm_name(std::int64_t panel_id) { return std::vformat(agent_ui_vm_format, std::make_format_args(panel_id)); }

// Later colons stay in the result: "+Agent:cmd:foo" gives "cmd:foo". No colon and nothing after
// the colon both give an empty string, so callers cannot tell them apart.
std::string after_first_colon(std::string_view t) {
  auto c = t.find(':');
  return c == std::string_view::npos ? std::string() : std::string(t.substr(c + 1));
}

// "src/a.c" gives "src", and a bare "a.c" gives ".".
std::string dir_of(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(p.substr(0, slash));
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// What the panel's header says of agents: the one the panel runs first when it is none of those
// found on the host's PATH (a custom command or a set default, say), then those found.
std::string agents_text(const std::vector<std::string>& names, bool known, std::string_view used) {
  // An empty list with known false means that the host has not been asked yet, which must not read
  // as "none found".
  if (!known) return std::string(agents_discovering);
  // A provider "foo:bar" counts as found when the list has either "foo:bar" or "foo". Without a
  // colon, base is the whole of used.
  const auto base = used.substr(0, used.find(':'));
  const bool found = std::ranges::find(names, used) != names.end() || std::ranges::find(names, base) != names.end();
  // An empty or "auto" provider names no particular agent, so only the list is shown. With "x" in
  // use and "a" and "b" found, the line below gives "x · found: a, b".
  if (used.empty() || used == "auto" || found) return names.empty() ? std::string(agents_none) : join_names(names);
  return names.empty() ? std::string(used) : std::format("{} \u00b7 found: {}", used, join_names(names));
}

}  // namespace

// The callers in this file come through here before each hook call instead of keeping a session,
// so a workspace copy of the script is noticed whichever call comes first.
std::shared_ptr<Janet::Session> DaemonCore::ensure_sys_vm(Janet_ctl::JanetCtlServer& ctl, std::string_view name,
                                                          std::string_view script) {
  note_workspace_copies(script);
  return Janet_ctl::ensure_system_vm(ctl, name, Sys_scripts::rel_path(script),
                                     Sys_scripts::load(std::nullopt, state.root, script));
}

// Reports a workspace copy once per script name for the life of the core. A name without a copy is
// not remembered, so a copy added later is still reported at the next call.
void DaemonCore::note_workspace_copies(std::string_view script) {
  auto main = Sys_scripts::normalize_name(script);
  std::vector<std::string> names{main};
  // The agent program imports its modules, which a workspace copy replaces just as well.
  if (main == "agent")
    for (auto& s : Sys_scripts::script_table())
      if (s.name.starts_with("agent_")) names.emplace_back(s.name);
  for (auto& n : names) {
    if (noted_workspace_copies.contains(n) || !Sys_scripts::uses_workspace_copy(state.root, n)) continue;
    noted_workspace_copies.insert(n);
    auto text = std::format("using workspace copy of {}.janet", n);
    report_error(std::nullopt, "janet " + Sys_scripts::rel_path(n), std::nullopt, text);
  }
}

// Starts a hook and returns without waiting for its answer. With no control server, done runs at
// once on the caller's thread. Otherwise it runs from the event posted after the answer, whether
// the hook succeeded or failed, and after any error report.
void DaemonCore::call_sys_vm(std::function<void()> done, std::string_view name, std::string_view script,
                             std::string_view hook, std::vector<std::string> args) {
  if (!state.ctl) {
    if (done) done();
    return;
  }
  sync_host_snapshot();
  auto session = ensure_sys_vm(*state.ctl, name, script);
  // The answer arrives on the VM's thread, possibly after this core is gone: the gate decides.
  session->call_hook_async(
      hook, args,
      [gate = int_gate, script = std::string(script), hook = std::string(hook), done = std::move(done)](
          const Janet::HookAnswer& answer, const Mox_native_core::ManagedPanels&, int) {
        // Stays empty unless the hook was called and its run failed without being interrupted.
        // Other kinds of answer end without a report.
        std::optional<std::string> error;
        // An interrupted run was stopped on purpose (its panel closed): a normal end.
        if (auto* c = std::get_if<Janet::Called>(&answer); c && !c->result.ok && !Janet::was_interrupted(c->result))
          error = c->result.stderr;
        gate->post(InternalEvent::Run{[gate, script, hook, done, error] {
          // The core is looked up inside the posted event, not on the VM's thread. When it is gone
          // the error is dropped, but done still runs so that its caller is not left waiting.
          auto* core = gate->core;
          if (core && error) {
            // The short message carries just the first line with text, while the full stderr goes
            // along as the detail. Blank stderr is not reported.
            auto line = std::string(trim(Srv_common::first_nonempty_line(*error)));
            if (!line.empty())
              core->report_error(std::nullopt, std::format("janet {}.{}", script, hook), *error,
                                 std::format("janet {}.{} error: {}", script, hook, line));
          }
          if (done) done();
        }});
      });
}

// Trimming and lower-casing make " Box " and "box" share the VM "__dir_box", so different
// spellings of an alias do not get separate VMs.
std::string DaemonCore::dir_vm_of(std::string_view alias) {
  return std::string(dir_vm_prefix) + ascii_lower(trim(alias));
}

// Follows the same rule as dir_vm_of. The different prefix keeps a host's multiplexer VM apart
// from its directory VM.
std::string DaemonCore::mux_vm_of(std::string_view alias) {
  return std::string(mux_vm_prefix) + ascii_lower(trim(alias));
}

// Returns a copy, so the caller may use it after the lock is released. A panel without a stored
// mirror gets one worked out from its header and tag, with no expanded folders, and that one is
// not stored.
DirMirror DaemonCore::get_dir_mirror(const Panel_ipc::PanelSnapshot& snap) {
  {
    // The lock covers just the lookup and the copy. It is released before the fallback below
    // resolves the host.
    std::lock_guard lk(snapshot_lock);
    if (auto it = dir_mirrors.find(snap.panel_id); it != dir_mirrors.end()) return it->second;
  }
  auto [host, header] = resolve_snapshot_host(snap);
  return DirMirror{host, Daemon_mjval::dir_of_rel_header(true, header), Daemon_mjval::extract_tag_pipe_filter(snap.tag),
                   {}};
}

// Without a panel, commands run on the primary host in ".". In a directory panel the caret picks
// the working directory: with root "src", a caret on file "a/b.c" gives "src/a", and on folder "a"
// gives "src/a" too. The root stays "src" in both cases.
Panel_context DaemonCore::context_of_snapshot(const std::optional<Panel_ipc::PanelSnapshot>& snap) {
  if (!snap) return {primary_alias, ".", "."};
  if (snap->mode == Panel_ipc::PanelMode::Dir) {
    auto m = get_dir_mirror(*snap);
    auto target = mox_workspace::Dir_tree::resolve_at_pos(snap->body, snap->caret);
    // A caret on neither a folder nor a file leaves the tree's root as the working directory.
    std::string cwd = m.root;
    if (target) {
      if (auto* f = std::get_if<mox_workspace::Dir_tree::Target_folder>(&*target))
        cwd = Daemon_mjval::join_rel_clamped(m.root, f->rel);
      else if (auto* file = std::get_if<mox_workspace::Dir_tree::Target_file>(&*target))
        cwd = dir_of(Daemon_mjval::join_rel_clamped(m.root, file->path));
    }
    return {m.host, cwd, m.root};
  }
  auto [host, header] = resolve_snapshot_host(snap);
  // A panel that is not a tree has no root of its own, so the header's directory serves as both.
  auto d = Daemon_mjval::dir_of_rel_header(false, header);
  return {host, d, d};
}

// A provider with a space or tab inside cannot stand as one word in the tag, so "cmd:foo --x" is
// shown as "default". The full text survives in agent_providers, where agent_provider_of finds it.
std::string DaemonCore::tag_token_of_agent_prov(std::string_view provider) {
  auto p = trim(provider);
  if (p.empty()) return "auto";
  if (p.find_first_of(" \t") != std::string_view::npos) return "default";
  return std::string(p);
}

// Name "+Agent" with provider "foo" gives the host path of "+Agent", then ":foo", then the command
// words. The words end in "| ", so a user's own text can be appended directly.
std::string DaemonCore::format_agent_tag(std::string_view alias, std::string_view name,
                                         std::string_view provider) const {
  return format_host_path(alias, name) + ":" + tag_token_of_agent_prov(provider) + std::string(agent_tag_words);
}

// "+Agent#2:foo" gives "+Agent#2", the part that tells a host's agent panels apart. It stays the
// same when the provider changes.
std::string DaemonCore::agent_name_prefix_of_stripped(std::string_view path) {
  return std::string(path.substr(0, path.find(':')));
}

// No colon, nothing after it, "auto" and "default" all give dflt, since none of them names a
// provider. "+Agent:cmd:foo" gives "cmd:foo".
std::string DaemonCore::extract_agent_provider_from_stripped(std::string_view dflt, std::string_view path) {
  if (path.find(':') == std::string_view::npos) return std::string(dflt);
  auto p = after_first_colon(path);
  if (p.empty() || p == "auto" || p == "default") return std::string(dflt);
  return p;
}

// Rebuilds a tag in the form of format_agent_tag. A path of "+Agent#2:foo" keeps its name and
// provider. A path that does not start with '+' becomes "+Agent", and a missing provider becomes
// "auto". The text after '|' is carried over, trimmed.
std::string DaemonCore::normalize_legacy_agent_tag(std::string_view alias, std::string_view tag) {
  auto bar = tag.find('|');
  auto head = tag.substr(0, bar);
  auto tail = bar == std::string_view::npos ? std::string_view() : tag.substr(bar + 1);
  bool legacy = false;
  for (auto w : legacy_agent_words) legacy = legacy || mox_workspace::contains_ci(head, w);
  if (!legacy) return std::string(tag);
  auto path = split_host_spec(Kesti_text::parse_tag_path(tag)).second;
  auto name = path.starts_with('+') ? agent_name_prefix_of_stripped(path) : std::string(agent_base_name);
  auto provider = after_first_colon(path);
  if (provider.empty()) provider = "auto";
  auto out = format_agent_tag(alias, name, provider);
  if (auto t = trim(tail); !t.empty()) out += t;
  return out;
}

// The text also serves as a mark of an untouched panel: ensure_agent_panel_on compares the body
// with it before replacing it. Both sides must therefore come from this function.
std::string DaemonCore::format_agent_intro(const HostContext& ctx, std::string_view agents) {
  return std::vformat(agent_intro_format, std::make_format_args(ctx.label, agents));
}

// Records the provider together with the panel's host-stripped path, then has the panel's VM set
// up its agent UI. The record is made before the check for a control server, so it exists even
// when no VM can be started.
void DaemonCore::ensure_agent_ui_vm_for(std::int64_t panel_id, std::string_view alias, std::string_view title,
                                        std::string_view provider) {
  if (auto p = trim(provider); !p.empty() && p != "auto")
    agent_providers[panel_id] = {std::string(provider), split_host_spec(title).second};
  if (!state.ctl) return;
  auto session = ensure_sys_vm(*state.ctl, agent_vm_name(panel_id), "agent");
  session->call_hook_async("init-agent-ui",
                           {std::to_string(panel_id), std::string(alias), std::string(title), std::string(provider)});
}

// No answer handler is passed, so unlike call_sys_vm this neither reports a failed hook nor tells
// the caller when it ends.
void DaemonCore::call_agent_ui_vm(std::int64_t panel_id, std::string_view hook, std::vector<std::string> args) {
  if (!state.ctl) return;
  ensure_sys_vm(*state.ctl, agent_vm_name(panel_id), "agent")->call_hook_async(hook, args);
}

// The recorded provider holds only while the panel's path is the one it was recorded with. This
// brings back "cmd:foo --x" behind a tag that says "default". Once the user edits the tag, the
// path differs and the tag decides.
std::string DaemonCore::agent_provider_of(const Panel_ipc::PanelSnapshot& s, const Host_ptr& ctx) {
  auto path = resolve_snapshot_host(s).second;
  if (auto it = agent_providers.find(s.panel_id); it != agent_providers.end() && it->second.second == path)
    return it->second.first;
  return extract_agent_provider_from_stripped(default_agent_prov_for(ctx), path);
}

// The second value tells whether the list is known. It is false only for a remote host with
// nothing cached, which must be asked through warm_agents_for_host_async. A local host is searched
// on the spot, and its result is cached even when empty.
std::pair<std::vector<std::string>, bool> DaemonCore::agents_for_host_cached(const Host_ptr& ctx) {
  if (ctx->agents_cache) return {ctx->agents_cache->names, true};
  if (!ctx->is_local()) return {{}, false};
  ctx->agents_cache = Daemon_types::Agent_list{Srv_common::discover_node_agents()};
  sync_host_snapshot();
  return {ctx->agents_cache->names, true};
}

// Fills the host's agent cache. A callback gets the names at once when they are cached, the host
// is local or there is no worker, and otherwise when the remote listing returns. Without a
// callback this is a background refresh of an empty cache.
void DaemonCore::warm_agents_for_host_async(std::function<void(std::vector<std::string>)> callback,
                                            const Host_ptr& ctx) {
  // This holds the callback by reference, which is fine for the immediate returns below. The
  // remote handler outlives this call and so captures a copy.
  auto give = [&callback](std::vector<std::string> names) {
    if (callback) callback(std::move(names));
  };
  if (ctx->agents_cache) return give(ctx->agents_cache->names);
  if (ctx->is_local()) return give(agents_for_host_cached(ctx).first);
  if (!ctx->worker) return give({});
  auto& rt = std::get<Daemon_types::Remote_transport>(ctx->transport);
  using Listing = Daemon_types::Node_result<std::vector<std::string>>;
  // The job carries its own copies of the client and bridge, so it reads nothing from ctx while it
  // runs.
  auto job = [link = rt.client, bridge = rt.bridge] {
    return Mux_calls::on_remote_event_loop<std::vector<std::string>>(
        bridge, [&link]() -> Listing { return Daemon_types::node_list_agents(link.get()); });
  };
  // A caller that waits for an answer gets its own job and ignores the busy flag. Otherwise a
  // background listing already under way would leave its callback uncalled.
  if (callback) {
    run_host_hi<Listing>({}, ctx, job, [this, ctx, callback](Listing r) {
      // A failed listing gives the callback an empty list but leaves the cache unset, so the next
      // call asks the host again.
      if (!r) return callback({});
      ctx->agents_cache = Daemon_types::Agent_list{*r};
      sync_host_snapshot();
      callback(std::move(*r));
    });
    return;
  }
  auto& busy = ctx->worker->agents_warm_busy;
  bool expected = false;
  // Only the call that turns the flag from false to true queues a job. Others leave, as the job
  // under way fills the same cache. The first function given to run_host_lo clears the flag again.
  if (!busy.compare_exchange_strong(expected, true)) return;
  run_host_lo<Listing>([&busy] { busy.exchange(false); }, ctx, job,
                       [this, ctx](Listing r) {
                         if (!r) return;
                         ctx->agents_cache = Daemon_types::Agent_list{*r};
                         sync_host_snapshot();
                       },
                       &busy);
}

// A default set in the settings comes first, then the first agent found on the host, then "auto".
// The settings are read at each call, so a changed default takes effect without a restart. A
// remote host not yet listed gives "auto" unless a default is set.
std::string DaemonCore::default_agent_prov_for(const Host_ptr& ctx) {
  auto configured = Workspace_cfg::normalize_default_agent(Workspace_cfg::load(state.settings_path).default_agent);
  if (configured != "auto") return configured;
  auto [names, known] = agents_for_host_cached(ctx);
  return names.empty() ? std::string("auto") : names.front();
}

// Builds the variables that let a started program find the daemon and its own panel. Identifiers
// that do not apply are left out instead of being set to empty strings.
std::vector<std::pair<std::string, std::string>> DaemonCore::workspace_extra_env_for(
    const HostContext& ctx, std::optional<std::int64_t> panel, std::optional<std::int64_t> anchor) {
  std::vector<std::pair<std::string, std::string>> env;
  if (anchor) env.emplace_back("MOX_ANCHOR_ID", std::to_string(*anchor));
  if (panel) env.emplace_back("MOX_PANEL_ID", std::to_string(*panel));
  if (auto* r = std::get_if<Daemon_types::Remote_transport>(&ctx.transport)) {
    // The endpoint goes in without its token, since a program's children inherit its environment.
    // A remote host gets neither MOX_HOME nor MOX_SYS_DIR from here.
    env.emplace_back("MOX_REMOTE", Node_rpc::endpoint_without_token(r->client ? r->client->endpoint() : ""));
  } else if (auto sys = Sys_scripts::cache_dir()) {
    env.emplace_back("MOX_SYS_DIR", *sys);
    // The home is derived from the script directory so that the two variables agree. The branch
    // below serves when there is no such directory.
    env.emplace_back("MOX_HOME", Sys_scripts::mox_home_of_sys_dir(*sys));
  } else if (auto home = Srv_common::mox_home_dir()) {
    env.emplace_back("MOX_HOME", *home);
  }
  if (state.ctl && !state.ctl->addr().empty()) env.emplace_back("MOX_CTL_SOCK", state.ctl->addr());
  env.emplace_back("MOX_SOCK", state.ui_sock);
  env.emplace_back("MOX_THEME", std::string(Srv_common::theme_name(state.theme.load())));
  return env;
}

// Returns the panel it reused or opened, or nothing when opening fails. typed_in is the panel the
// request came from, the one panel whose provider may be switched in place. force_new skips the
// reuse.
std::optional<std::int64_t> DaemonCore::ensure_agent_panel_on(const Host_ptr& ctx, bool force_new,
                                                              const std::optional<std::string>& provider,
                                                              std::optional<std::int64_t> typed_in) {
  auto alias = ctx->alias;
  bool given = provider && !trim(*provider).empty();
  // Collected even with force_new, because the name for a new panel must differ from those already
  // on this host.
  std::vector<std::pair<Panel_ipc::PanelSnapshot, std::string>> mine;  // (panel, host-stripped path)
  for (auto& s : list_panels()) {
    if (s.badge != agent_badge) continue;
    auto [host, path] = resolve_snapshot_host(s);
    if (host == alias) mine.emplace_back(s, path);
  }
  if (!force_new) {
    // Another provider's panel is the user's other conversation: a provider asked for from
    // elsewhere gets a panel of its own rather than taking that one over.
    auto runs = [&](const Panel_ipc::PanelSnapshot& s, std::string_view prov) {
      return trim(agent_provider_of(s, ctx)) == prov;
    };
    // Puts the panel the request came from first and keeps the others in their listed order, so it
    // wins over another panel that would fit as well.
    std::stable_partition(mine.begin(), mine.end(), [&](auto& m) { return typed_in && m.first.panel_id == *typed_in; });
    for (auto& [s, path] : mine) {
      // A panel with a run under way is passed over, even the one typed in, so its provider is not
      // changed in the middle of the run.
      if (busy_panels.contains(s.panel_id)) continue;
      if (given && !(typed_in && s.panel_id == *typed_in) && !runs(s, trim(*provider))) continue;
      auto prov = given ? *provider : agent_provider_of(s, ctx);
      auto title = s.title;
      // The panel keeps its name and changes provider: "+Agent#2:foo" asked for "bar" becomes
      // "+Agent#2:bar". The title is taken from the new tag because s was read before the change.
      if (given) {
        auto tag = format_agent_tag(alias, agent_name_prefix_of_stripped(path), prov);
        (void)rpc(req::Set_tag{s.panel_id, tag});
        title = Kesti_text::parse_tag_path(tag);
      }
      ensure_agent_ui_vm_for(s.panel_id, alias, title, prov);
      (void)rpc(req::Focus_panel{s.panel_id});
      return s.panel_id;
    }
  }
  auto [names, known] = agents_for_host_cached(ctx);
  auto prov = given ? *provider : default_agent_prov_for(ctx);
  auto used = [&mine](std::string_view name) {
    for (auto& [s, path] : mine)
      if (agent_name_prefix_of_stripped(path) == name) return true;
    return false;
  };
  std::string name(agent_base_name);
  // Takes the first free name: with "+Agent" and "+Agent#3" open, the new panel is "+Agent#2".
  for (int n = 2; used(name); ++n) name = std::format("{}#{}", agent_base_name, n);
  auto tag = format_agent_tag(alias, name, prov);
  auto intro = format_agent_intro(*ctx, agents_text(names, known, prov));
  auto r = rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, std::string(agent_badge),
                               Panel_ipc::PanelAccent::Orange, Panel_ipc::PanelMode::Prose, tag, intro, true});
  auto* opened = r ? std::get_if<msg::Opened>(&*r) : nullptr;
  if (!opened) return std::nullopt;
  auto id = opened->panel_id;
  mark_panel_host(id, alias);
  ensure_agent_ui_vm_for(id, alias, Kesti_text::parse_tag_path(tag), prov);
  // The panel opens at once with the "discovering..." text, and the callback fills in the agents
  // when the host has answered.
  if (!known) {
    auto wanted = given ? std::optional<std::string>(*provider) : std::nullopt;
    warm_agents_for_host_async(
        [this, ctx, id, tag, intro, wanted](std::vector<std::string> found) {
          auto s = get_panel(id);
          // The panel may have been closed, edited or put to work while the listing ran. It is
          // then left as it is.
          if (!s || s->dirty || busy_panels.contains(id)) return;
          std::string prov;
          if (wanted) {
            prov = *wanted;
          } else {
            auto configured =
                Workspace_cfg::normalize_default_agent(Workspace_cfg::load(state.settings_path).default_agent);
            // Follows the order of default_agent_prov_for, but with the list just received.
            prov = configured != "auto" ? configured : found.empty() ? std::string("auto") : found.front();
          }
          auto path = split_host_spec(Kesti_text::parse_tag_path(tag)).second;
          auto new_tag = format_agent_tag(ctx->alias, agent_name_prefix_of_stripped(path), prov);
          // Tag and body are checked separately, each being replaced only while it is still what
          // this call put there. A tag the user has edited stays.
          if (s->tag == tag && new_tag != tag) (void)rpc(req::Set_tag{id, new_tag});
          if (s->body == intro) {
            rpc_set_body(id, format_agent_intro(*ctx, agents_text(found, true, prov)), false);
            // The VM was first set up with the provider known at opening, perhaps "auto", so it is
            // set up again with the one now chosen.
            ensure_agent_ui_vm_for(id, ctx->alias, Kesti_text::parse_tag_path(new_tag), prov);
          }
        },
        ctx);
  }
  return id;
}

}  // namespace Daemon_core
