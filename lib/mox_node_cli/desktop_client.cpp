#include "mox_node_cli/desktop_client.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_node_cli/cli_common.hpp"
#include "mox_node_srv/facade/panel_ipc.hpp"
#include "mox_node_srv/facade/srv_common.hpp"
#include "mox_proto/wire.hpp"
#include "mox_workspace/int_literal.hpp"

#include <cstdio>

namespace Mox_node_cli {

namespace {

[[noreturn]] void fail(int status, const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  throw Exit_request{status};
}

using mox_workspace::trim;

}  // namespace

Cli::Action guarded(Cli::Action action) {
  return [action = std::move(action)](const Cli::Args& a) {
    try {
      return action(a);
    } catch (const Exit_request& e) {
      std::fflush(stdout);
      return e.status;
    }
  };
}

std::optional<std::string> locate_desktop(const Cli::Args& args) {
  auto sock = args.text("sock");
  auto root = args.text("root");
  return Mox_node_srv::discover_mox_sock(sock ? std::optional<std::string_view>(*sock) : std::nullopt,
                                       root ? std::optional<std::string_view>(*root) : std::nullopt);
}

void with_panel_ipc(const Cli::Args& args, const std::function<void(Desktop&)>& action) {
  auto address = locate_desktop(args);
  if (!address)
    fail(2, "Error: could not locate active $MOX_SOCK (start `mox desktop`, set MOX_SOCK, or pass --sock / --root).");
  auto conn = Mox_native_core::Ipc::connect(*address);
  if (!conn) fail(2, "Error: failed to connect to $MOX_SOCK (" + *address + ").");
  Desktop d{*address, *conn};
  struct Closer {
    Desktop& d;
    ~Closer() { Mox_native_core::Ipc::conn_close(d.conn); }
  } closer{d};
  action(d);
}

Panel_ipc::PanelIpcMessage ipc_call_exn(Desktop& d, const Panel_ipc::PanelIpcRequest& req, int timeout_ms) {
  auto reply = Mox_node_srv::Panel_ipc::call_sync(d.conn, req, timeout_ms);
  if (!reply) fail(2, "MOX IPC error: " + reply.error().message);
  if (auto* err = std::get_if<Panel_ipc::msg::Error>(&*reply)) fail(1, "MOX panel error: " + err->message);
  return *reply;
}

namespace {

namespace msg = Panel_ipc::msg;
namespace req = Panel_ipc::req;

// A transport failure ends the command; a desktop answer, Error included, is the caller's.
Panel_ipc::PanelIpcMessage answer_exn(Desktop& d, const Panel_ipc::PanelIpcRequest& r) {
  auto reply = Mox_node_srv::Panel_ipc::call_sync(d.conn, r, ipc_call_timeout_ms);
  if (!reply) fail(2, "MOX IPC error: " + reply.error().message);
  return *reply;
}

[[noreturn]] void panel_error(const msg::Error& e) { fail(1, "MOX panel error: " + e.message); }

// What can be known of a panel whose snapshot does not fit in one frame: its id, title and badge.
std::optional<Panel_ipc::PanelSnapshot> outline_of(const std::vector<Panel_ipc::PanelStats>& stats, std::int64_t id) {
  for (const auto& s : stats)
    if (s.panel_id == id) return Panel_ipc::PanelSnapshot{.panel_id = s.panel_id, .title = s.title, .badge = s.badge};
  return std::nullopt;
}

std::vector<Panel_ipc::PanelStats> panel_stats_exn(Desktop& d) {
  auto reply = answer_exn(d, req::Get_panel_stats{});
  if (auto* e = std::get_if<msg::Error>(&reply)) panel_error(*e);
  if (auto* s = std::get_if<msg::Panel_stats>(&reply)) return s->stats;
  return {};
}

// One panel by id. Nothing when it is not open; its outline, with the desktop's refusal, when its
// snapshot is too large for one reply.
std::optional<Resolved_panel> panel_by_id_exn(Desktop& d, std::int64_t id,
                                              const std::vector<Panel_ipc::PanelStats>* known_stats) {
  auto reply = answer_exn(d, req::Get_panel{id});
  if (auto* p = std::get_if<msg::Panel>(&reply)) return Resolved_panel{p->panel, std::nullopt};
  auto* e = std::get_if<msg::Error>(&reply);
  if (!e) return std::nullopt;
  if (!Panel_ipc::is_reply_too_large(*e)) return std::nullopt;  // not open
  auto outline = outline_of(known_stats ? *known_stats : panel_stats_exn(d), id);
  if (!outline) return std::nullopt;
  return Resolved_panel{*outline, e->message};
}

}  // namespace

// Every panel in layout order, each fetched alone when the whole list does not fit in one reply.
std::vector<Resolved_panel> resolved_list_exn(Desktop& d) {
  auto reply = answer_exn(d, req::List_panels{});
  std::vector<Resolved_panel> out;
  if (auto* panels = std::get_if<msg::Panels>(&reply)) {
    for (auto& p : panels->panels) out.push_back({std::move(p), std::nullopt});
    return out;
  }
  auto* e = std::get_if<msg::Error>(&reply);
  if (!e) return out;
  if (!Panel_ipc::is_reply_too_large(*e)) panel_error(*e);
  const auto stats = panel_stats_exn(d);
  for (const auto& s : stats)
    if (auto p = panel_by_id_exn(d, s.panel_id, &stats)) out.push_back(std::move(*p));
  return out;
}

std::vector<Panel_ipc::PanelSnapshot> list_panels_exn(Desktop& d) {
  std::vector<Panel_ipc::PanelSnapshot> out;
  for (auto& r : resolved_list_exn(d)) out.push_back(std::move(r.panel));
  return out;
}

Resolved_panel resolve_panel_ref_exn(Desktop& d, std::string_view query) {
  const std::string_view q = trim(query);
  std::optional<Resolved_panel> found;
  // An id names one panel: no need for the others, whose bodies may be large. Panel ids are
  // 32-bit on the wire: a larger number names none, rather than the panel of its low 32 bits.
  if (auto id = mox_workspace::parse_int_literal(q)) {
    if (Mox_proto::check_u32(*id)) found = panel_by_id_exn(d, *id, nullptr);
  } else {
    auto all = resolved_list_exn(d);
    std::vector<Panel_ipc::PanelSnapshot> snaps;
    for (const auto& r : all) snaps.push_back(r.panel);
    if (auto hit = Mox_node_srv::Panel_ipc::find_panel(snaps, q))
      for (auto& r : all)
        if (r.panel.panel_id == hit->panel_id) {
          found = std::move(r);
          break;
        }
  }
  if (!found) fail(1, "Error: no open panel matching " + quoted_literal(q) + ".");
  return std::move(*found);
}

Panel_ipc::PanelSnapshot resolve_panel_exn(Desktop& d, std::string_view query) {
  return resolve_panel_ref_exn(d, query).panel;
}

Panel_ipc::PanelSnapshot resolve_whole_panel_exn(Desktop& d, std::string_view query) {
  auto r = resolve_panel_ref_exn(d, query);
  if (r.too_large) fail(1, "MOX panel error: " + *r.too_large);
  return std::move(r.panel);
}

}  // namespace Mox_node_cli
