/*
 * Runs hook calls against Janet VMs held by a control server that is started on the first call and
 * kept for later ones. Both call overloads refuse a read-only node, get the shared hooks state
 * from ensure_hooks and end in call_with, which either handles a reserved name beginning with @ or
 * runs a named hook in the target's VM. Creating the state is serialised by its holder, so first
 * calls that arrive together share one server. The environment given with a call goes into a cell
 * that the server's environment function reads later.
 */
#include "mox_node_srv/janet_ctl/node_janet.hpp"

#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_workspace/int_literal.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Node_janet {

namespace Janet = Mox_native_core::Janet;
using Janet_ctl::JanetCtlServer;

namespace {

// Guards settings_cell, which one thread may replace while another is starting a server.
std::mutex settings_cell_lock;
std::optional<Janet_ctl::Settings_handler> settings_cell;

// is_app travels with the session because it decides whether the answer carries the @META line and
// how an undefined hook is reported.
struct Vm_choice {
  bool is_app;
  Janet::JanetSession session;
};

// For an "app:" target the script argument itself is the source name and code stays empty, so
// ensure_system_vm queues no load. Other targets load the script's text on each call, though it is
// used only when the VM has to be created.
Vm_choice ensure_vm(Node_hooks& h, const std::optional<std::string>& sys_dir, std::string_view target,
                    std::string_view script) {
  const bool is_app = target.starts_with("app:");
  std::string source, code;
  if (is_app) {
    source = std::string(script);
  } else {
    source = Sys_scripts::rel_path(script);
    code = Sys_scripts::load(sys_dir, h.root, script);
  }
  return {is_app, Janet_ctl::ensure_system_vm(*h.server, target, source, code)};
}

Answer reload_answer(const Janet::Session& s, const Mox_native_core::JanetEvalResult& r) {
  std::string text = format_vm_meta(s);
  if (r.ok) {
    if (!r.stdout.empty()) text += "@STDOUT\n" + r.stdout;
    else text += r.value;
  } else {
    // On failure only the first non-empty stderr line is passed on; anything printed before the
    // error is dropped.
    text += Srv_common::first_nonempty_line(r.stderr);
  }
  return {r.ok ? 0 : 1, std::move(text)};
}

}  // namespace

// Stops the server explicitly, because a call still holding the shared pointer would otherwise
// keep it running after the host is gone.
Hook_host::~Hook_host() {
  if (hooks) hooks->stop();
}

void Node_hooks::stop() {
  if (server) server->stop();
}

// Reaches only servers started afterwards: start_hooks copies the cell once at start.
void set_settings_handler(std::optional<Janet_ctl::Settings_handler> h) {
  std::lock_guard g(settings_cell_lock);
  settings_cell = std::move(h);
}

// With hook mask 9 and panels titled "Chess" and "", the result is "@META\t9\tChess\n".
std::string format_vm_meta(const Janet::Session& s) {
  std::string out = "@META\t" + std::to_string(s.hook_mask());
  for (const auto& [id, title] : s.cached_managed_panels())
    if (!title.empty()) out += "\t" + title;
  out += "\n";
  return out;
}

namespace {

std::shared_ptr<Node_hooks> start_hooks(const std::string& root, const std::string& ui, Mux::MuxState* mux) {
  std::optional<Janet_ctl::Settings_handler> settings;
  {
    // The handler is copied in a scope of its own so the lock is released before the server
    // starts.
    std::lock_guard sg(settings_cell_lock);
    settings = settings_cell;
  }
  auto server = JanetCtlServer::start({.settings_handler = std::move(settings),
                                       .host_op_handler = std::nullopt,
                                       .spawner = std::nullopt,
                                       .ui_sock = ui,
                                       .root = root,
                                       .mux = mux});
  if (!server) return nullptr;
  auto hooks = std::make_shared<Node_hooks>();
  hooks->server = server;
  hooks->root = root;
  // Captures the lock and the cell by shared pointer, not hooks itself: hooks owns the server, so
  // a server holding hooks through this function would form a cycle and never be freed.
  server->set_extra_env_fn([lock = hooks->env_lock, cell = hooks->extra_env, ui, addr = server->addr()] {
    Janet_ctl::Env_pairs env;
    {
      std::lock_guard eg(*lock);
      env = *cell;
    }
    // With no UI bridge, MOX_SOCK is left out altogether instead of being set to an empty value.
    if (!ui.empty()) env.emplace_back("MOX_SOCK", ui);
    env.emplace_back("MOX_CTL_SOCK", addr);
    return env;
  });
  return hooks;
}

// Carries a failed start out of the install_ctl_hooks callback, which has no error value to
// return; ensure_hooks turns it into start_failed_text.
struct Start_failed {};

}  // namespace

std::expected<std::shared_ptr<Node_hooks>, std::string> ensure_hooks(Hook_host& host) {
  // Held through the whole start, so two first calls cannot create two servers. ui_socket
  // therefore runs under this lock and must not call ensure_hooks for the same host. A failed
  // start stores nothing, and the next call tries again.
  std::lock_guard g(host.hooks_lock);
  if (host.hooks) return host.hooks;
  const std::string ui = host.ui_socket ? host.ui_socket() : std::string();
  auto hooks = start_hooks(host.root, ui, nullptr);
  if (!hooks) return std::unexpected(std::string(start_failed_text));
  host.hooks = hooks;
  return hooks;
}

std::expected<std::shared_ptr<Node_hooks>, std::string> ensure_hooks(Mux::MuxState& mux) {
  try {
    // The VMs draw on the desktop through the multiplexer's UI bridge, as its jobs do; it starts
    // first, outside the hooks lock.
    const std::string ui = Mux::ensure_ui_bridge(mux).value_or("");
    auto installed = Mux::install_ctl_hooks(mux, [&] {
      auto hooks = start_hooks(Mux::root_dir(mux), ui, &mux);
      if (!hooks) throw Start_failed{};
      return Mux::Ctl_hooks{hooks, [hooks] { hooks->stop(); }};
    });
    // The handle is stored untyped; the cast relies on it being the Node_hooks that the callback
    // above put there.
    return std::static_pointer_cast<Node_hooks>(installed.handle);
  } catch (const Start_failed&) {
    return std::unexpected(std::string(start_failed_text));
  }
}

namespace {

std::expected<Answer, std::string> call_with(Node_hooks& h, const std::optional<std::string>& sys_dir,
                                             const Janet_ctl::Env_pairs& extra_env, std::string_view target,
                                             std::string_view script, std::string_view hook,
                                             const std::vector<std::string>& args, bool async, std::stop_token stop);

}  // namespace

std::expected<Answer, std::string> call(Hook_host& host, const std::optional<std::string>& sys_dir,
                                        const Janet_ctl::Env_pairs& extra_env, std::string_view target,
                                        std::string_view script, std::string_view hook,
                                        const std::vector<std::string>& args, bool async, std::stop_token stop) {
  // Tested before ensure_hooks, so a read-only host does not even start the server.
  if (host.read_only) return std::unexpected(std::string(read_only_text));
  auto ensured = ensure_hooks(host);
  if (!ensured) return std::unexpected(ensured.error());
  return call_with(**ensured, sys_dir, extra_env, target, script, hook, args, async, std::move(stop));
}

std::expected<Answer, std::string> call(Mux::MuxState& mux, const std::optional<std::string>& sys_dir,
                                        const Janet_ctl::Env_pairs& extra_env, std::string_view target,
                                        std::string_view script, std::string_view hook,
                                        const std::vector<std::string>& args, bool async, std::stop_token stop) {
  if (!Mux::is_writable(mux)) return std::unexpected(std::string(read_only_text));
  auto ensured = ensure_hooks(mux);
  if (!ensured) return std::unexpected(ensured.error());
  return call_with(**ensured, sys_dir, extra_env, target, script, hook, args, async, std::move(stop));
}

namespace {

std::expected<Answer, std::string> call_with(Node_hooks& h, const std::optional<std::string>& sys_dir,
                                             const Janet_ctl::Env_pairs& extra_env, std::string_view target,
                                             std::string_view script, std::string_view hook,
                                             const std::vector<std::string>& args, bool async, std::stop_token stop) {
  {
    // The pairs belong to the shared hooks state, not to one VM or call: each call replaces the
    // previous set, and with concurrent calls the last writer wins.
    std::lock_guard eg(*h.env_lock);
    *h.extra_env = extra_env;
  }
  // "@keyword:refresh" puts the keyword "refresh" in the inbox of an existing VM. No VM is created
  // for it, and the answer is status 0 whether or not the keyword was accepted.
  constexpr std::string_view keyword_prefix = "@keyword:";
  if (hook.starts_with(keyword_prefix)) {
    Janet_ctl::push_vm_keyword(*h.server, target, hook.substr(keyword_prefix.size()));
    return Answer{};
  }
  if (hook == "@stop") {
    Janet_ctl::stop_named_vm(*h.server, target);
    return Answer{};
  }
  // Here target is a prefix of VM names, not one name. Reloads are only queued, and without a
  // logger, so their errors do not reach the caller.
  if (hook == "@reload_prefix") {
    const std::string code = Sys_scripts::load(sys_dir, h.root, script);
    Janet_ctl::reload_matching_vms(nullptr, *h.server, target, Sys_scripts::rel_path(script), code);
    return Answer{};
  }
  if (hook == "@reload_tx" || hook == "@reload_raw") {
    const std::string code = args.empty() ? std::string() : args.front();
    // Creates the VM if needed, in which case a system script's own load is queued ahead of this
    // reload.
    auto vm = ensure_vm(h, sys_dir, target, script);
    auto r = vm.session->reload(code, hook == "@reload_tx", script);
    return reload_answer(*vm.session, r);
  }
  std::string name(hook);
  std::vector<std::string> hook_args = args;
  bool pass_state = false;
  // The real hook name is the first argument: {"on-key", "a"} runs on-key with {"a"} and with
  // pass_state set.
  if (hook == "@hook_state") {
    name = args.empty() ? std::string() : args.front();
    hook_args = args.empty() ? std::vector<std::string>{} : std::vector<std::string>(args.begin() + 1, args.end());
    pass_state = true;
  }
  auto vm = ensure_vm(h, sys_dir, target, script);
  if (name.empty()) return std::unexpected(std::string("missing Janet hook name"));
  // Answers before the hook has finished, so neither its result nor the stop token has any effect
  // on this path.
  if (async) {
    vm.session->call_hook_async(name, hook_args, {}, pass_state);
    return Answer{};
  }
  // A stop_callback can be neither moved nor assigned, hence the optional with emplace. If the
  // stop was requested already, the callback runs during emplace, before the hook is called.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible()) on_stop.emplace(stop, [session = vm.session] { session->interrupt(); });
  auto answer = vm.session->call_hook(name, hook_args, pass_state);
  // Destroying the callback waits for one running on another thread, so no late interrupt can hit
  // a hook that runs in this session afterwards.
  on_stop.reset();
  const std::string meta = vm.is_app ? format_vm_meta(*vm.session) : std::string();
  const auto* called = std::get_if<Janet::Called>(&answer);
  if (!called) {
    // An app need not define every hook, so a missing one is a success carrying just the meta
    // line; for a system script it is an error.
    if (vm.is_app) return Answer{0, meta};
    return std::unexpected("undefined Janet hook: " + name);
  }
  const auto& r = called->result;
  if (!r.ok) {
    std::string text = r.stdout.empty() ? r.stderr : r.stdout + "\n" + r.stderr;
    return Answer{1, meta + text};
  }
  // The hook's value becomes the status when it reads as an integer: "3" gives 3, a non-integer
  // gives 0. Only the printed text is returned beside it.
  const auto n = mox_workspace::parse_int_literal(mox_workspace::trim(r.value));
  return Answer{n ? int(*n) : 0, meta + r.stdout};
}

}  // namespace

}  // namespace Node_janet
