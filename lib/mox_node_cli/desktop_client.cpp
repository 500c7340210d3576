#include "mox_node_cli/desktop_client.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_node_cli/cli_common.hpp"
#include "mox_node_srv/srv_common/home.hpp"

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
  return Srv_common::discover_mox_sock(sock ? std::optional<std::string_view>(*sock) : std::nullopt,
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
  auto reply = Panel_ipc::call_sync(d.conn, req, timeout_ms);
  if (!reply) fail(2, "MOX IPC error: " + reply.error().message);
  if (auto* err = std::get_if<Panel_ipc::msg::Error>(&*reply)) fail(1, "MOX panel error: " + err->message);
  return *reply;
}

std::vector<Panel_ipc::PanelSnapshot> list_panels_exn(Desktop& d) {
  auto reply = ipc_call_exn(d, Panel_ipc::req::List_panels{});
  if (auto* panels = std::get_if<Panel_ipc::msg::Panels>(&reply)) return panels->panels;
  return {};
}

Panel_ipc::PanelSnapshot resolve_panel_exn(Desktop& d, std::string_view query) {
  const std::string_view q = trim(query);
  auto found = Panel_ipc::find_panel(list_panels_exn(d), q);
  if (!found) fail(1, "Error: no open panel matching " + quoted_literal(q) + ".");
  return *found;
}

}  // namespace Mox_node_cli
