#pragma once
// The panel IPC natives: a Janet program's synchronous client of the desktop's UI socket.
// Each request native sends one panel IPC request, waits for its reply and returns it as
// Janet data; events that arrive meanwhile wait on the connection for mox/ipc-poll-event.

#include <janet.h>

namespace Janet_ipc {

// Registered into every VM's mox environment.
extern const JanetReg natives[];

}  // namespace Janet_ipc
