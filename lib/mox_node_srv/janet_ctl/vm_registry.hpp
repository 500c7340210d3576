#pragma once
// The domain VM registry of a control server: long-lived named Janet sessions with inboxes,
// spawned, found, taken out of service, reaped and joined; and the operations the workspace,
// the node hooks and the command-line tools call on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/ephemeral_ctl.hpp"
#include "mox_node_srv/mux/state.hpp"

namespace Janet_ctl {

inline constexpr double tick_interval_s = 0.048;
inline constexpr std::string_view custom_game_prefix = "__game_usr_";

Vm_ref spawn_vm_locked(JanetCtlServer& s, std::string_view name);
Vm_ref find_vm_locked(JanetCtlServer& s, std::string_view target);
// Marks the VM stopping, queues Stop in its inbox and moves it to the closing list.
Vm_ref pop_vm_by_target(JanetCtlServer& s, std::string_view target);
void join_vm_blocking(DomainVm& vm);
void reap_exited_closing_vms(JanetCtlServer& s);
bool push_vm_keyword(JanetCtlServer& s, std::string_view target, std::string_view keyword);
JanetSession ensure_system_vm(JanetCtlServer& s, std::string_view name, std::string_view source_name,
                              std::string_view code);
int reload_matching_vms(const std::function<void(const std::string&)>* logger, JanetCtlServer& s,
                        std::string_view prefix, std::string_view source_name, std::string_view code);
void stop_named_vm(JanetCtlServer& s, std::string_view target);
void stop_custom_vms_for_panel(JanetCtlServer& s, std::int64_t panel_id, const std::vector<std::int64_t>& live_panel_ids);
std::optional<std::pair<JanetSession, int>> find_managing_vm(JanetCtlServer& s, std::int64_t panel_id,
                                                             std::string_view panel_title);

struct Vm_summary {
  int id = 0;
  std::string name;
  int domain_id = -1;
  bool busy = false;
  int inbox_len = 0;
  Mox_native_core::ManagedPanels panels;
};
struct Introspection {
  std::vector<Vm_summary> vms;
  std::size_t acps = 0, procs = 0, rules = 0;
};
Introspection snapshot_introspect(JanetCtlServer& s);

void poll_managed_ticks(JanetCtlServer& s, double now);

// The VM's description for replies.
Janet_ctl_wire::VmInfo vm_info_of(const DomainVm& vm);

// f runs with the address of a temporary control server, or with "" when none could start;
// the server is stopped however f ends.
template <class F>
auto with_ephemeral(std::optional<Settings_handler> settings, std::optional<Host_op_handler> host_op,
                    std::string ui_sock, std::string root, F&& f) {
  Ephemeral_ctl ctl(std::move(settings), std::move(host_op), std::move(ui_sock), std::move(root));
  return std::forward<F>(f)(ctl.addr());
}

}  // namespace Janet_ctl
