/*
 * Carries out the words that drive agent panels, such as Ask, Send and Clear. run() picks a
 * handler by word; Ask and Send lead to start_agent_turn_on, which splits the panel's text into
 * history and prompt, asks the panel's UI program for settings and passes everything to
 * launch_turn. That marks the panel busy and calls the run-turn hook in a Janet VM, here or on a
 * remote host, without waiting. core.busy_panels is the shared state: a panel in it takes no new
 * turn, so a path that ends or fails a turn has to remove it.
 */
#include "mox_node_srv/commands/agent_words.hpp"

#include <algorithm>
#include <array>
#include <format>

#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/commands/shm_panels.hpp"
#include "mox_node_srv/daemon/remote_janet.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Daemon_events::Agent_words {

namespace {

namespace req = Panel_ipc::req;
namespace Janet = Mox_native_core::Janet;
using Daemon_apps::DaemonApps;
using Daemon_core::Host_ptr;
using Srv_common::detail::trim;

// run() has a branch for each word here. A new word needs an entry in this list, a larger array
// size and a branch, since run() ignores words it does not know.
constexpr std::array<std::string_view, 12> words = {"+Agent", "Agent",   "+NewAgent", "NewAgent",
                                                    "Providers", "Send", "Ask",       "AskAgent",
                                                    "AgentCtl", "AgentResetWarm", "Clear", "Reset"};

constexpr std::string_view badge_settings = "SETTINGS";
constexpr std::string_view badge_output = "OUTPUT";
constexpr std::string_view badge_errors = "ERRORS";
// Both templates take a name and then a text. Only the template is parsed for braces, so braces in
// a panel's text come through unchanged.
constexpr std::string_view error_template = "Error from `{}`:\n```\n{}\n```\n\n";
constexpr std::string_view context_template = "Context from `{}`:\n```\n{}\n```\n\n";
constexpr std::string_view errors_empty_status =
    "Ask: +Errors is empty \u2014 select or paste an error, or write `Ask <question>`";
constexpr std::string_view busy_status =
    "agent busy on this panel \u2014 click `Stop` to cancel, or `NewAgent` to run another agent in parallel";
constexpr std::string_view clear_busy_status = "agent is currently running \u2014 click `Stop` before `Clear`";

// The VM that runs a panel's turns. On a remote host the id in the name is the panel's id there,
// not the local one.
std::string agent_vm(std::int64_t id) { return std::format("__agent_{}", id); }
std::string agent_ui_vm(std::int64_t id) { return std::format("__agent_ui_{}", id); }

bool is_agent(const std::optional<PanelSnapshot>& p) { return p && p->badge == badge_agent; }

std::string fmt1(std::string_view t, std::string_view a, std::string_view b) {
  return std::vformat(t, std::make_format_args(a, b));
}

// Lines of a body with the offset each starts at.
std::vector<std::pair<std::size_t, std::string_view>> lines_of(std::string_view body) {
  std::vector<std::pair<std::size_t, std::string_view>> out;
  std::size_t start = 0;
  // The test is <= so that what follows the last newline counts even when empty: "a\nb\n" gives
  // offsets 0, 2 and 4, the last with an empty line, and an empty body gives one empty line.
  while (start <= body.size()) {
    auto nl = body.find('\n', start);
    auto end = nl == std::string_view::npos ? body.size() : nl;
    out.emplace_back(start, body.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Delivers a keyword to the VM that runs the panel's turns. A remote VM is named by the remote
// panel id, hence the translation first; locally the keyword is dropped when core.state.ctl is
// unset.
void push_keyword(DaemonApps& apps, const Host_ptr& ctx, std::int64_t panel_id, std::string_view keyword) {
  auto& core = apps.core;
  if (!ctx->is_local()) {
    push_remote_agent_keyword(apps, ctx, core.ensure_remote_id(*ctx, panel_id), keyword);
    return;
  }
  if (core.state.ctl) Janet_ctl::push_vm_keyword(*core.state.ctl, agent_vm(panel_id), keyword);
}

Host_ptr host_of_panel(DaemonApps& apps, const PanelSnapshot& p) {
  auto& core = apps.core;
  auto alias = core.resolve_snapshot_host(p).first;
  auto ctx = core.get_host_opt(alias);
  return ctx ? ctx : core.local_ctx;
}

// What is cleared depends on the badge: an agent panel loses its conversation, atop and shm panels
// are sent a keyword, output and errors panels lose their text, and any other panel keeps its text
// and loses only its outputs.
void clear_word(DaemonApps& apps, const Exec_frame& f) {
  auto& core = apps.core;
  if (!f.panel) return;
  auto& p = *f.panel;
  auto id = p.panel_id;
  if (p.badge == badge_agent) {
    // A running turn still adds to the panel, so the conversation is not reset under it.
    if (core.panel_busy(id)) {
      core.set_status(clear_busy_status);
      return;
    }
    push_keyword(apps, host_of_panel(apps, p), id, "reset");
    (void)core.rpc(req::Clear_outputs{id});
    (void)core.rpc(req::Set_body{id, std::string(cleared_agent_body), false,
                                 static_cast<std::int64_t>(cleared_agent_body.size())});
    core.call_agent_ui_vm(id, "reset-agent-ui", {});
    apps.sync_panels_now(false, false);
    core.set_status("agent conversation cleared");
    return;
  }
  if (p.badge == badge_atop) {
    if (core.state.ctl) Janet_ctl::push_vm_keyword(*core.state.ctl, std::format("__atop_{}", id), "clear");
    return;
  }
  if (p.badge == badge_shm) {
    // The host bound to the panel comes before the one in the frame. If the chosen alias has no
    // host, the keyword goes to the local VM.
    auto bound = core.panel_hosts.find(id);
    auto ctx = core.get_host_opt(bound != core.panel_hosts.end() ? bound->second : f.context.alias);
    if (ctx && !ctx->is_local()) {
      Daemon_apps::send_remote_game_keyword(apps, ctx, id, "reset");
    } else if (core.state.ctl) {
      Janet_ctl::push_vm_keyword(*core.state.ctl, std::format("__game_{}", id), "reset");
    }
    return;
  }
  if (p.badge == badge_output || p.badge == badge_errors) {
    (void)core.rpc(req::Set_body{id, "", false, 0});
    apps.sync_panels_now();
    core.set_status(p.badge == badge_errors ? "errors buffer cleared" : "output buffer cleared");
    return;
  }
  (void)core.rpc(req::Clear_outputs{id});
  apps.sync_panels_now(false, false);
  core.set_status("cleared inline canvas/text outputs");
}

void ask_word(DaemonApps& apps, const Exec_frame& f) {
  auto& core = apps.core;
  Ask_input in;
  in.has_panel = f.panel.has_value();
  in.agent_panel = is_agent(f.panel);
  if (f.panel) {
    in.errors_panel = f.panel->badge == badge_errors || core.is_errors_stripped(core.resolve_snapshot_host(f.panel).second);
    in.file = mox_workspace::Kesti_text::parse_tag_path(f.panel->tag);
    in.body = f.panel->body;
  }
  in.selection = f.sel_text;
  in.rest = f.rest;
  // ask_text is called here for its refusal alone; ask_prompt calls it again for the text. It
  // changes nothing, so the second call gives the same answer.
  if (ask_text(in).refused) {
    core.set_status(errors_empty_status);
    return;
  }
  auto prompt = ask_prompt(in);
  auto ctx = core.get_host_opt(f.context.alias);
  if (!ctx) ctx = core.local_ctx;
  // Typed in an agent panel's tag, the question is that panel's; from any other panel it goes to
  // the host's agent panel.
  auto agent = in.agent_panel ? std::optional(f.panel->panel_id) : core.ensure_agent_panel_on(ctx, false, std::nullopt);
  if (!agent) return;
  // A refused question stays out of the transcript: it would land in the middle of the turn.
  if (core.busy_panels.contains(*agent)) {
    core.set_status(busy_status);
    return;
  }
  (void)core.rpc(req::Focus_panel{*agent});
  auto snap = core.get_panel(*agent);
  if (!snap) return;
  // Appended, not set: a turn's line that lands after the read above is kept.
  (void)core.rpc(req::Append_body{*agent, append_prompt(snap->body, prompt).substr(snap->body.size()), false});
  // Said before the turn starts, so that a refusal of the turn has the last word.
  core.set_status(std::format("Ask: sent to {}", mox_workspace::Kesti_text::parse_tag_path(snap->tag)));
  // The prompt is handed over explicitly, so start_agent_turn_on uses it instead of the one it
  // would extract from the panel's text.
  start_agent_turn_on(apps, ctx, *agent, f.context.cwd, prompt);
}

void send_word(DaemonApps& apps, const Exec_frame& f) {
  auto& core = apps.core;
  if (f.panel && f.panel->badge == badge_settings) {
    auto& p = *f.panel;
    core.call_sys_vm({}, "__settings", "settings", "on-panel-exec",
                     {std::to_string(p.panel_id), "Send", f.rest, f.sel_text, p.body, std::to_string(p.caret)});
    return;
  }
  if (is_agent(f.panel)) {
    // The frame is captured by value, so the callback does not depend on the caller's copy still
    // being there. An empty selection makes the turn take its prompt from the panel's text.
    apps.with_resolved_host(f.context.alias, std::nullopt, [&apps, f](const Host_ptr& ctx) {
      start_agent_turn_on(apps, ctx, f.panel->panel_id, f.context.cwd, trim(f.sel_text));
    });
    return;
  }
  apps.with_resolved_host(f.context.alias, std::nullopt, [&apps, f](const Host_ptr& ctx) {
    // Outside an agent panel the selection is not used: the empty prompt passed below sends
    // whatever prompt is found in the text of the host's agent panel.
    auto agent = apps.core.ensure_agent_panel_on(ctx, false, std::nullopt);
    if (agent) start_agent_turn_on(apps, ctx, *agent, f.context.cwd, "");
  });
}

// A provider that is a command line of its own ("cmd:aider --yes", "acp:./agent", a line with
// blanks) rather than a known agent's name and model.
bool names_command_line(std::string_view provider) {
  for (std::string_view p : {"acp:", "cmd:", "stream-json:", "pi-json:"})
    if (provider.starts_with(p)) return true;
  return provider.find_first_of(" \t") != std::string_view::npos;
}

void open_word(DaemonApps& apps, const Exec_frame& f, bool fresh) {
  auto [host, path] = apps.core.split_host_spec(f.rest);
  std::optional<std::string> provider;
  if (!path.empty() && !(host && path == ".")) provider = path;
  // Its next prompt would run that line: a program does not get to choose it.
  if (provider && f.from_program() && names_command_line(*provider)) {
    apps.core.set_status(program_shell_refusal(f.word + ":" + *provider));
    return;
  }
  std::optional<std::int64_t> typed_in;
  if (is_agent(f.panel)) typed_in = f.panel->panel_id;
  apps.with_resolved_host(f.context.alias, host, [&apps, fresh, provider, typed_in](const Host_ptr& ctx) {
    (void)apps.core.ensure_agent_panel_on(ctx, fresh, provider, typed_in);
    apps.sync_panels_now();
  });
}

void providers_word(DaemonApps& apps, const Exec_frame& f) {
  auto [host, path] = apps.core.split_host_spec(f.rest);
  apps.with_resolved_host(f.context.alias, host, [&apps](const Host_ptr& ctx) {
    auto& core = apps.core;
    auto agent = core.ensure_agent_panel_on(ctx, false, std::nullopt);
    if (!agent) return;
    // The names arrive through a callback, so it holds the panel id and host label by value and
    // appends to the panel rather than setting its text.
    core.warm_agents_for_host_async(
        [&core, id = *agent, label = ctx->label](std::vector<std::string> names) {
          (void)core.rpc(req::Append_body{id, providers_text(label, names), false});
        },
        ctx);
  });
}

void control_word(DaemonApps& apps, const Exec_frame& f, std::string_view keyword) {
  if (!is_agent(f.panel) || keyword.empty()) return;
  push_keyword(apps, host_of_panel(apps, *f.panel), f.panel->panel_id, keyword);
}

}  // namespace

bool is_agent_word(std::string_view word) { return std::ranges::find(words, word) != words.end(); }

// The keyword travels in the hook's name, as the shared prefix followed by the keyword. The reply
// is thrown away, so a failed delivery is not reported.
void push_remote_agent_keyword(DaemonApps& apps, const Host_ptr& ctx, std::int64_t remote_id, std::string_view keyword) {
  apps.core.run_host_hi<Remote_janet::Reply>(
      {}, ctx,
      [ctx, vm = agent_vm(remote_id), hook = std::string(Remote_janet::keyword_hook_prefix) + std::string(keyword)] {
        return Remote_janet::janet_call(*ctx, vm, "agent", hook, {}, true);
      },
      [](Remote_janet::Reply) {});
}

// Finds the start of the newest entry: the last line that begins with errors_entry_header, failing
// that the last line that begins with "$ ", failing that the final ask_tail_bytes of the text,
// which may begin in the middle of a line. A shorter text is taken whole.
std::string last_errors_entry(std::string_view body) {
  auto lines = lines_of(body);
  auto from_last = [&](std::string_view prefix) -> std::optional<std::size_t> {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->second.starts_with(prefix)) return it->first;
    return std::nullopt;
  };
  auto at = from_last(errors_entry_header);
  if (!at) at = from_last("$ ");
  if (!at) at = body.size() > ask_tail_bytes ? body.size() - ask_tail_bytes : 0;
  return std::string(trim(body.substr(*at)));
}

Ask_text ask_text(const Ask_input& in) {
  // The order of cases decides: a selection wins over the errors panel's last entry, and in an
  // agent panel neither is used.
  if (in.has_panel && !in.agent_panel && !trim(in.selection).empty()) {
    if (in.errors_panel)
      return {fmt1(error_template, in.file, trim(in.selection)), std::string(diagnose_question)};
    return {fmt1(context_template, in.file, in.selection), std::string(review_question)};
  }
  if (in.has_panel && !in.agent_panel && in.errors_panel) {
    auto entry = last_errors_entry(in.body);
    if (!entry.empty()) return {fmt1(error_template, in.file, entry), std::string(diagnose_question)};
    // With no entry to show, the request is refused unless a question was typed, which is then
    // sent without context.
    if (trim(in.rest).empty()) return {"", "", true};
    return {"", ""};
  }
  return {"", std::string(review_question)};
}

std::string ask_prompt(const Ask_input& in) {
  auto t = ask_text(in);
  // A typed question replaces the default one but keeps the context, so "Ask why" on a selection
  // sends the quoted selection followed by "why".
  return t.context + (in.rest.empty() ? t.question : in.rest);
}

// The result begins with body unchanged. ask_word relies on this when it cuts off body.size()
// bytes to get just the part to append. With the prompt "hi", a body ending in ">>> " gains "hi",
// one ending in a newline gains ">>> hi", and any other gains a newline before that.
std::string append_prompt(std::string_view body, std::string_view prompt) {
  std::string out(body);
  if (body.ends_with(">>> ")) out += prompt;
  else if (body.ends_with('\n')) out += ">>> " + std::string(prompt);
  else out += "\n>>> " + std::string(prompt);
  return out;
}

std::string providers_text(std::string_view host_label, const std::vector<std::string>& names) {
  if (names.empty()) return "\n[Node providers: none on PATH \u2014 use +Agent:cmd:<cli>]\n>>> ";
  std::string joined;
  for (auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return std::format("\n[Node providers available on {}: {}]\n>>> ", host_label, joined);
}

std::vector<std::string> run_turn_args(const Turn_args& a) {
  // The run-turn hook gets these nine values as a plain list without names, so their order is part
  // of its contract. Numbers go as decimal text and the remote flag as 1 or 0.
  return {std::to_string(a.panel_id), a.title, a.provider, a.cwd, std::to_string(a.anchor),
          a.history, a.prompt, a.remote ? "1" : "0", a.config};
}

std::string turn_error_block(std::string_view body, std::string_view provider, std::string_view message) {
  return std::format("{}\n[agent:{} error]:\n{}\n\n>>> ", body, provider, trim(message));
}

namespace {

// The agent program says on its output why a turn failed: "turn failed: WHY" on a line of its own.
constexpr std::string_view turn_failed_prefix = "turn failed: ";

// The first matching line wins, and trimming leaves only WHY. A line with nothing after the prefix
// still counts as a failure, with an empty reason.
std::optional<std::string> turn_failure_of(std::string_view out) {
  for (auto& [at, line] : lines_of(out))
    if (line.starts_with(turn_failed_prefix)) return std::string(trim(line.substr(turn_failed_prefix.size())));
  return std::nullopt;
}

void finish_local_turn(DaemonApps& apps, std::int64_t id, const std::string& alias, const std::string& provider,
                       const std::optional<std::string>& error, const std::optional<std::string>& failure) {
  auto& core = apps.core;
  // The busy mark is removed in three places, the set, the panel and the UI program, before any
  // status is set. An error is reported in preference to a failure line, and "ready" appears only
  // without both.
  core.busy_panels.erase(id);
  (void)core.rpc(req::Set_busy{id, false});
  core.call_agent_ui_vm(id, "set-agent-busy", {"0"});
  apps.sync_panels_now();
  if (error) {
    core.report_error(alias, "agent " + provider, *error,
                      "janet agent error: " + Srv_common::first_nonempty_line(*error));
    return;
  }
  if (failure) {
    core.set_status(std::format("agent://{} \u2192 turn failed: {}", provider, *failure));
    return;
  }
  core.set_status(std::format("agent://{} \u2192 ready", provider));
}

// The caller has checked that the panel is free. The busy mark is set before the hook is started,
// so that a second request meanwhile is refused, and it lasts until a callback or an early failure
// removes it.
void launch_turn(DaemonApps& apps, const Host_ptr& ctx, const PanelSnapshot& snap, std::string cwd,
                 std::string provider, std::string history, std::string config, std::string prompt) {
  auto& core = apps.core;
  auto id = snap.panel_id;
  // The panel's text only ever grows here: a body read and then set again would drop whatever
  // another writer (the previous turn's closing line, say) put there in between.
  auto fresh = core.get_panel(id);
  if (!(fresh ? fresh->body : snap.body).ends_with('\n')) (void)core.rpc(req::Append_body{id, "\n", false});
  Turn_args a{id, snap.title, provider, cwd, turn_anchor(apps.next_run_number(id)), history, prompt,
              !ctx->is_local(), config};
  core.busy_panels[id] = true;
  (void)core.rpc(req::Set_busy{id, true});
  (void)core.rpc(req::Set_busy_note{id, provider + ": starting..."});
  apps.sync_panels_now();
  if (!ctx->is_local()) {
    // The remote program knows the panel by its own id; the variable id stays local and is used
    // for the busy marks and texts here.
    a.panel_id = core.ensure_remote_id(*ctx, id);
    Daemon_apps::boost_remote_ui(*ctx);
    core.set_status(std::format("streaming agent://{} on {} via remote Janet VM...", provider, ctx->label));
    auto args = run_turn_args(a);
    core.run_host_hi<Remote_janet::Reply>(
        {}, ctx,
        [ctx, vm = agent_vm(a.panel_id), args = std::move(args)] {
          return Remote_janet::janet_call(*ctx, vm, "agent", "run-turn", args, true);
        },
        [&apps, ctx, id, provider](Remote_janet::Reply r) {
      auto& core = apps.core;
      // A good reply only means the remote turn has begun to stream, so the busy mark stays. A
      // failed start removes it and appends an error block to the panel.
      if (r) {
        Daemon_apps::boost_remote_ui(*ctx);
        apps.refresh_mux_panel_if_open(*ctx);
        core.set_status(std::format("agent://{} streaming on {}...", provider, ctx->label));
        return;
      }
      const auto& m = r.error();
      core.busy_panels.erase(id);
      (void)core.rpc(req::Set_busy{id, false});
      core.call_agent_ui_vm(id, "set-agent-busy", {"0"});
      (void)core.rpc(req::Append_body{id, turn_error_block("", provider, m), false});
      apps.sync_panels_now();
      core.report_error(ctx->alias, "agent " + provider, m, "agent error: " + Srv_common::first_nonempty_line(m));
    });
    return;
  }
  if (!core.state.ctl) {
    core.busy_panels.erase(id);
    (void)core.rpc(req::Set_busy{id, false});
    return;
  }
  auto session = core.ensure_sys_vm(*core.state.ctl, agent_vm(id), "agent");
  core.set_status(std::format("streaming agent://{} via Janet domain VM...", provider));
  session->call_hook_async(
      "run-turn", run_turn_args(a),
      [gate = core.int_gate, &apps, id, alias = ctx->alias, provider](const Janet::HookAnswer& answer,
                                                                      const Mox_native_core::ManagedPanels&, int) {
        std::optional<std::string> error, failure;
        if (auto* c = std::get_if<Janet::Called>(&answer)) {
          failure = turn_failure_of(c->result.stdout);
          // A turn interrupted on purpose (its panel closed, which stops the VM) ended normally.
          if (!c->result.ok && !Janet::was_interrupted(c->result))
            error = c->result.stderr.empty() ? std::string("run-turn failed") : c->result.stderr;
        } else {
          error = "the agent program has no run-turn hook";
        }
        // The result is posted through the gate and handled there, instead of changing the core
        // from the hook's callback. The posted step checks gate->core before it uses apps, which
        // is held by reference.
        gate->post(Daemon_core::InternalEvent::Run{[gate, &apps, id, alias, provider, error, failure] {
          if (gate->core) finish_local_turn(apps, id, alias, provider, error, failure);
        }});
      });
}

}  // namespace

void start_agent_turn_on(DaemonApps& apps, const Host_ptr& ctx, std::int64_t panel_id, std::string_view cwd,
                         std::string_view prompt_text) {
  auto& core = apps.core;
  if (core.busy_panels.contains(panel_id)) {
    core.set_status(busy_status);
    return;
  }
  auto snap = core.get_panel(panel_id);
  if (!snap) return;
  auto [history, body_prompt] = Daemon_mjval::extract_agent_history_and_prompt(snap->body);
  // A prompt given by the caller wins over the one in the text; blanks alone count as none.
  auto prompt = std::string(trim(prompt_text));
  if (prompt.empty()) prompt = body_prompt;
  auto provider = core.agent_provider_of(*snap, ctx);
  // Without core.state.ctl no UI program can report attachments, so an empty prompt is refused at
  // once and the config stays empty.
  if (!core.state.ctl) {
    if (prompt.empty()) core.set_status("agent: write a prompt after `>>> ` first");
    else launch_turn(apps, ctx, *snap, std::string(cwd), provider, history, "", prompt);
    return;
  }
  // The UI program is asked even when the prompt is empty, because its answer tells whether
  // attachments can stand in for one.
  auto ui = core.ensure_sys_vm(*core.state.ctl, agent_ui_vm(panel_id), "agent");
  ui->call_hook_async(
      "take-turn-config", {std::to_string(panel_id), provider, prompt},
      [gate = core.int_gate, &apps, ctx, s = *snap, cwd = std::string(cwd), provider, history, prompt](
          const Janet::HookAnswer& answer, const Mox_native_core::ManagedPanels&, int) {
        std::string config;
        if (auto* c = std::get_if<Janet::Called>(&answer); c && c->result.ok) config = trim(c->result.stdout);
        gate->post(Daemon_core::InternalEvent::Run{[gate, &apps, ctx, s, cwd, provider, history, prompt, config] {
          if (!gate->core) return;
          // The config is searched as text, so the key, the colon and true have to stand together
          // without blanks.
          if (prompt.empty() && !mox_workspace::contains_ci(config, "\"has-attachments\":true")) {
            apps.core.set_status("agent: write a prompt after `>>> ` (or attach a file/image) first");
            return;
          }
          launch_turn(apps, ctx, s, cwd, provider, history, config,
                      prompt.empty() ? std::string(attached_only_prompt) : prompt);
        }});
      });
}

void run(DaemonApps& apps, const Exec_frame& f) {
  const auto& w = f.word;
  if (w == "Clear" || w == "Reset") return clear_word(apps, f);
  if (w == "Ask" || w == "AskAgent") return ask_word(apps, f);
  if (w == "Send") return send_word(apps, f);
  if (w == "+Agent" || w == "Agent") return open_word(apps, f, false);
  if (w == "+NewAgent" || w == "NewAgent") return open_word(apps, f, true);
  if (w == "Providers") return providers_word(apps, f);
  if (w == "AgentCtl") return control_word(apps, f, trim(f.rest));
  if (w == "AgentResetWarm") {
    // control_word makes the same test silently; repeating it here keeps the status from
    // announcing a fresh session when no keyword was sent.
    if (!is_agent(f.panel)) return;
    control_word(apps, f, "reset-warm");
    apps.core.set_status("started fresh agent session for next turn");
  }
}

}  // namespace Daemon_events::Agent_words
