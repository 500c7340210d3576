// Sequences of panel IPC requests applied to one desktop session: whatever a client sends, the
// dispatcher answers without crashing and leaves the state usable for the next request.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Mox_native::Recording_window win{1520, 900};
  Session_state::SessionState st;
  st.ops = &win.ops();
  st.win = win.handle();
  st.ws = *mox_workspace::Layout::create(1520.0, 832.0);
  st.root = "/nonexistent-root";
  st.exec_hook = [&st](std::optional<Session_state::Viewer_id> v, std::string_view w) {
    Session_commands::execute_cmd(st, v, w, std::nullopt);
  };
  Session_state::IpcPeer peer;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Frames: one length byte, then that many bytes of request.
  while (!in.empty()) {
    std::size_t n = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    std::string_view frame = in.substr(0, n);
    in.remove_prefix(frame.size());
    auto req = Panel_ipc::decode_req(frame);
    if (!req || std::holds_alternative<Panel_ipc::req::Attach_shm>(*req)) continue;
    auto reply = Session_ipc::handle_ipc_req(st, peer, *req);
    (void)Panel_ipc::encode_msg(reply);
  }
  return 0;
}
