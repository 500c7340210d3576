#pragma once
// The low-level snapshot service: one call photographs the local machine from /proc and hands back
// one SMON sample in a heap buffer. C entry points, because the Janet natives call them directly.

#include <cstddef>
#include <cstdint>

extern "C" {
// One SMON sample of the local machine, or null when the output buffer could not be allocated.
// *out_len (when not null) is 0 first and the sample length on success. Release with free().
uint8_t* mox_sysmon_capture_wire(size_t* out_len);

// The process id of the running program.
int32_t mox_sysmon_current_pid(void);

// Sends the portable signal of kind sig_kind (1 TERM .. 8 USR2) to pid.
// 0 sent; -1 refused (pid <= 1, unknown kind, EINVAL); -2 ESRCH; -3 EPERM; -5 any other failure.
int32_t mox_sysmon_send_signal(int32_t pid, int32_t sig_kind);
}
