#pragma once
// A local connection as a byte stream of frames, for a relay or server that moves several
// frames in one system call; the framed calls of ipc.hpp read and write one frame each.

#include <string_view>

#include "mox_native_core/ipc.hpp"

namespace Mox_native_core::Ipc {

// The time-out of send.
inline constexpr int send_timeout_ms = 1500;

// One frame whose payload is head then body, each sent from where it lies, within send_timeout_ms.
bool send_parts(Conn& conn, std::string_view head, std::string_view body);
// Bytes that are whole frames already, sent as they are within the time-out (negative: no limit).
bool send_bytes(Conn& conn, std::string_view bytes, int timeout_ms);

enum class Readiness { ready, timed_out, closed };
// Waits for bytes (or the end of the stream) to read; a negative time-out waits without limit.
Readiness wait_readable(Conn& conn, int timeout_ms);

}  // namespace Mox_native_core::Ipc
