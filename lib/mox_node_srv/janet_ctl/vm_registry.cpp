/*
 * Creates, finds, reloads, stops and reaps the control server's VMs. Stopping moves a VM from
 * s.vms to s.closing_vms, and reap_exited_closing_vms joins its thread once the session has
 * exited. Functions ending in _locked need s.lock held by the caller. Where a call into a session
 * may take time or lead back to the lock, the sessions or names are first copied out under the
 * lock and used after it is released.
 */
#include "mox_node_srv/janet_ctl/vm_registry.hpp"

#include <algorithm>
#include <format>
#include <system_error>

#include "mox_node_srv/agent/acp_client.hpp"
#include "mox_node_srv/janet_ctl/int_text.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Janet_ctl {

namespace Janet = Mox_native_core::Janet;
using mox_workspace::trim;

// A blank name becomes one made from the id, such as "vm-7" for id 7. Names are not checked for
// duplicates here; ensure_system_vm does that by looking first under the same lock.
Vm_ref spawn_vm_locked(JanetCtlServer& s, std::string_view name) {
  auto vm = std::make_shared<DomainVm>();
  vm->id = s.next_vm_id++;
  const std::string_view trimmed = trim(name);
  vm->name = trimmed.empty() ? std::format("vm-{}", vm->id) : std::string(trimmed);
  Spawner spawner;
  if (s.spawner()) {
    spawner = *s.spawner();
  } else {
    // A VM dropped without being joined (its last reference can go on any thread, its own
    // included) lets its thread finish on its own: a joinable thread destroyed would end the
    // process. The thread keeps what it uses alive itself.
    auto holder = std::shared_ptr<std::thread>(new std::thread, [](std::thread* t) {
      if (t->joinable()) t->detach();
      delete t;
    });
    // Shares the thread slot with the spawner below, so join_vm_blocking can reach the thread once
    // it has been started. With a spawner supplied by the server, domain is not set and there is
    // no thread to join here.
    vm->domain = holder;
    spawner = [holder](std::function<void()> body) { *holder = std::thread(std::move(body)); };
  }
  vm->session = Janet::Session::start({.sock = s.ui_sock(),
                                       .ctl_sock = s.addr(),
                                       .vm_id = vm->id,
                                       .name = vm->name,
                                       .spawner = std::move(spawner),
                                       .root = s.root()});
  s.vms.push_back(vm);
  return vm;
}

// A target that reads as a number is tried as an id first and as a name second, so "12" finds the
// VM with id 12 before one named "12". Stopping VMs are passed over.
Vm_ref find_vm_locked(JanetCtlServer& s, std::string_view target) {
  const std::string_view t = trim(target);
  if (auto id = parse_int_text(t)) {
    for (const auto& vm : s.vms)
      if (!vm->stopping && vm->id == *id) return vm;
  }
  for (const auto& vm : s.vms)
    if (!vm->stopping && vm->name == t) return vm;
  return nullptr;
}

// Unlinks the VM and its belongings under one hold of the lock, so no other caller sees it half
// removed, then ends the agents and jobs after releasing it. The caller still has to close the
// returned session.
Vm_ref pop_vm_by_target(JanetCtlServer& s, std::string_view target) {
  Vm_ref vm;
  std::vector<std::shared_ptr<Acp_client::AcpSession>> agents;
  std::vector<int> jobs;
  {
    std::lock_guard g(s.lock);
    vm = find_vm_locked(s, target);
    if (!vm) return nullptr;
    vm->stopping = true;
    // Goes in without the capacity test that push_vm_keyword makes, so even a full inbox gets the
    // stop message.
    vm->inbox.push_back(Janet_ctl_wire::Inbox_stop{});
    std::erase_if(s.vms, [&](const Vm_ref& v) { return v->id == vm->id; });
    s.closing_vms.push_front(vm);
    // The predicate collects as well as selects: each agent session owned by this VM is taken out
    // of s.acps, and the pointer in agents keeps it alive until it is stopped below.
    std::erase_if(s.acp_owners, [&](const auto& entry) {
      if (entry.second != vm->id) return false;
      if (auto it = s.acps.find(entry.first); it != s.acps.end()) {
        agents.push_back(it->second);
        s.acps.erase(it);
      }
      return true;
    });
    std::erase_if(s.proc_owners, [&](const auto& entry) {
      if (entry.second != vm->id) return false;
      jobs.push_back(entry.first);
      return true;
    });
  }
  // Nobody is left to prompt or stop the VM's agents and processes: they end with it, and all
  // they started. A job that has ended already refuses the signal, which is all right.
  for (auto& a : agents) Acp_client::stop(*a);
  if (s.mux())
    for (int job : jobs) (void)Mux::end_job(*s.mux(), job);
  // The service thread may be waiting without a bound: it reaps the VM once it has exited.
  s.waker()();
  return vm;
}

void join_vm_blocking(DomainVm& vm) {
  if (vm.session) vm.session->close(true);
  // Emptying domain first means a later call for the same VM finds no thread to join.
  if (auto t = std::exchange(vm.domain, nullptr)) {
    // A thread cannot join itself, so when this runs on the VM's own thread the branch below
    // detaches it instead.
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) {
      try {
        t->join();
      } catch (const std::system_error&) {
        // already joined by someone else: nothing left to wait for
      }
    } else if (t->joinable()) {
      t->detach();
    }
  }
}

void reap_exited_closing_vms(JanetCtlServer& s) {
  std::vector<Vm_ref> exited;
  {
    std::lock_guard g(s.lock);
    std::deque<Vm_ref> keep;
    for (auto& vm : s.closing_vms) {
      if (vm->session->is_exited()) exited.push_back(vm);
      else keep.push_back(vm);
    }
    s.closing_vms = std::move(keep);
  }
  // Joined after the lock is released, so other users of the registry do not wait for a thread to
  // end.
  for (auto& vm : exited) join_vm_blocking(*vm);
}

// False means either that no such VM is running or that its inbox is full; the keyword is dropped
// in both cases.
bool push_vm_keyword(JanetCtlServer& s, std::string_view target, std::string_view keyword) {
  std::lock_guard g(s.lock);
  Vm_ref vm = find_vm_locked(s, target);
  if (!vm || vm->inbox.size() >= inbox_capacity) return false;
  vm->inbox.push_back(Janet_ctl_wire::Inbox_keyword{std::string(keyword)});
  return true;
}

JanetSession ensure_system_vm(JanetCtlServer& s, std::string_view name, std::string_view source_name,
                              std::string_view code) {
  Vm_ref vm;
  bool fresh = false;
  {
    // Looking up and spawning under one hold of the lock keeps two callers from creating two VMs
    // of the same name.
    std::lock_guard g(s.lock);
    vm = find_vm_locked(s, name);
    if (!vm) {
      vm = spawn_vm_locked(s, name);
      fresh = true;
    }
  }
  // Only a new VM gets the code. An existing one keeps what it is running, and reload_matching_vms
  // is the way to replace that.
  if (fresh && !code.empty()) vm->session->reload_async(code, {}, false, source_name);
  return vm->session;
}

// Returns how many reloads were queued, not how many succeeded; failures show up only through the
// logger.
int reload_matching_vms(const std::function<void(const std::string&)>* logger, JanetCtlServer& s,
                        std::string_view prefix, std::string_view source_name, std::string_view code) {
  std::vector<JanetSession> selected;
  {
    std::lock_guard g(s.lock);
    for (const auto& vm : s.vms)
      if (!vm->stopping && vm->name.starts_with(prefix)) selected.push_back(vm->session);
  }
  // The logger is copied, and the callback captures that copy, because the reload may finish after
  // this function has returned and the caller's object is gone.
  std::function<void(const std::string&)> log = logger ? *logger : std::function<void(const std::string&)>();
  for (auto& session : selected) {
    session->reload_async(
        code,
        [log](const Mox_native_core::JanetEvalResult& r, const Mox_native_core::ManagedPanels&, int) {
          if (!r.ok && log) log(std::string(trim(Srv_common::first_nonempty_line(r.stderr))));
        },
        true, source_name);
  }
  return int(selected.size());
}

// Does not wait for the thread; joining it is left to reap_exited_closing_vms.
void stop_named_vm(JanetCtlServer& s, std::string_view target) {
  if (Vm_ref vm = pop_vm_by_target(s, target)) vm->session->close(false);
}

// A VM managing panels 3 and 4 survives the closing of 3 while 4 is in live_panel_ids, and is
// stopped otherwise.
void stop_custom_vms_for_panel(JanetCtlServer& s, std::int64_t panel_id, const std::vector<std::int64_t>& live_panel_ids) {
  std::vector<std::string> names;
  {
    std::lock_guard g(s.lock);
    for (const auto& vm : s.vms) {
      if (vm->stopping || !vm->name.starts_with(custom_game_prefix)) continue;
      const auto panels = vm->session->cached_managed_panels();
      const bool manages = std::ranges::any_of(panels, [&](const auto& p) { return p.first == panel_id; });
      const bool other_live = std::ranges::any_of(panels, [&](const auto& p) {
        return p.first != panel_id && std::ranges::find(live_panel_ids, p.first) != live_panel_ids.end();
      });
      if (manages && !other_live) names.push_back(vm->name);
    }
  }
  // Done after the scan because stopping takes s.lock itself and erases from s.vms, the list the
  // loop above walks.
  for (const auto& n : names) stop_named_vm(s, n);
}

std::optional<std::pair<JanetSession, int>> find_managing_vm(JanetCtlServer& s, std::int64_t panel_id,
                                                             std::string_view panel_title) {
  std::vector<JanetSession> live;
  {
    std::lock_guard g(s.lock);
    for (const auto& vm : s.vms)
      if (!vm->stopping) live.push_back(vm->session);
  }
  for (auto& session : live) {
    for (const auto& [id, title] : session->cached_managed_panels()) {
      // Titles count only when both are non-empty, so untitled panels do not match each other. The
      // first VM in creation order that fits by id or title wins.
      if (id == panel_id || (!title.empty() && !panel_title.empty() && title == panel_title))
        return std::pair{session, session->hook_mask()};
    }
  }
  return std::nullopt;
}

// Holds the lock throughout so the VM list and the counts describe the same moment. A VM that
// exited by itself is left out even before anyone stops it.
Introspection snapshot_introspect(JanetCtlServer& s) {
  std::lock_guard g(s.lock);
  Introspection out;
  for (const auto& vm : s.vms) {
    if (vm->stopping || vm->session->is_exited()) continue;
    out.vms.push_back({vm->id, vm->name, vm->session->domain_id(), vm->session->is_busy(), int(vm->inbox.size()),
                       vm->session->cached_managed_panels()});
  }
  out.acps = s.acps.size();
  out.procs = s.procs.size();
  out.rules = s.rules->size();
  return out;
}

void poll_managed_ticks(JanetCtlServer& s, double now) {
  std::vector<Vm_ref> live;
  {
    std::lock_guard g(s.lock);
    for (const auto& vm : s.vms)
      if (!vm->stopping) live.push_back(vm);
  }
  for (auto& vm : live) {
    const auto& session = vm->session;
    // Bit 8 of the mask marks a VM that wants on-tick. A busy VM is skipped without touching
    // last_tick, so it gets its tick at the first poll that finds it idle and due.
    if (!(session->hook_mask() & 8) || session->is_busy() || now - vm->last_tick < tick_interval_s ||
        session->cached_managed_panels().empty())
      continue;
    // Set when the tick is queued, not when it ends, so the interval runs from one queuing to the
    // next.
    vm->last_tick = now;
    session->call_hook_async("on-tick", {}, {}, true);
  }
}

// Takes no lock although stopping and inbox are changed under s.lock elsewhere, so the caller
// should hold it for a VM in use.
Janet_ctl_wire::VmInfo vm_info_of(const DomainVm& vm) {
  return {vm.id, vm.name, vm.session->domain_id(), !vm.stopping, uint32_t(vm.inbox.size())};
}

}  // namespace Janet_ctl
