#pragma once
// Typed system capture and signals over the low-level snapshot service.

#include <string>

namespace Mox_native_core::Sysmon {

// One SMON sample of this machine as bytes; empty when the capture failed (which the sample
// decoder then refuses, so callers see one kind of failure).
std::string capture_wire();

// The process id of this program.
int current_pid();

// Sends the portable signal of kind sig_kind (1 TERM .. 8 USR2) to pid. The low-level code
// unchanged: 0 sent, -1 refused, -2 no such process, -3 not permitted, -5 any other failure.
int send_signal_code(int pid, int sig_kind);

}  // namespace Mox_native_core::Sysmon
