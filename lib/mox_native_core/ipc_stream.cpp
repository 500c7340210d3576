/*
 * Extends the framed connection calls with sends that avoid joining or reframing bytes, and with a
 * wait for input. Each function rejects an empty Conn itself and then maps one C return code to
 * its result.
 */
#include "mox_native_core/ipc_stream.hpp"

#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_native_core/mox_local_ipc_stream.hpp"

namespace Mox_native_core::Ipc {

// The header writes the number out, so the build stops if it drifts from the C constant.
static_assert(send_timeout_ms == MOX_IPC_SEND_TIMEOUT_MS);

bool send_parts(Conn& conn, std::string_view head, std::string_view body) {
  if (!conn || head.size() + body.size() > MOX_IPC_MAX_FRAME) return false;
  return mox_ipc_send_parts_timeout(conn.raw(), head.data(), uint32_t(head.size()), body.data(), uint32_t(body.size()),
                                    send_timeout_ms) == 0;
}

bool send_bytes(Conn& conn, std::string_view bytes, int timeout_ms) {
  return conn && mox_ipc_send_bytes_timeout(conn.raw(), bytes.data(), bytes.size(), timeout_ms) == 0;
}

Readiness wait_readable(Conn& conn, int timeout_ms) {
  if (!conn) return Readiness::closed;
  const int r = mox_ipc_wait_readable(conn.raw(), timeout_ms);
  return r > 0 ? Readiness::ready : r == 0 ? Readiness::timed_out : Readiness::closed;
}

}  // namespace Mox_native_core::Ipc
