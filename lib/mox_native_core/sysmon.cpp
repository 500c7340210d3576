/*
 * Passes system capture, process id and signal calls to the low-level service, copying the
 * captured buffer into a string.
 */
#include "mox_native_core/sysmon.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "mox_native_core/mox_sysmon.hpp"

namespace Mox_native_core::Sysmon {

std::string capture_wire() {
  size_t len = 0;
  // The buffer is owned from here on, so it is freed on the early return too.
  std::unique_ptr<uint8_t, decltype(&std::free)> buf(mox_sysmon_capture_wire(&len), &std::free);
  if (!buf || len == 0) return {};
  return std::string(reinterpret_cast<const char*>(buf.get()), len);
}

int current_pid() { return mox_sysmon_current_pid(); }

int send_signal_code(int pid, int sig_kind) { return mox_sysmon_send_signal(pid, sig_kind); }

}  // namespace Mox_native_core::Sysmon
