#pragma once
// The native services as the rest of the system reaches them: digests, path checks and
// process services, local IPC, Shm_chan, confined file access and the system capture.

#include "mox_native_core/ipc.hpp"
#include "mox_native_core/native_core.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_native_core/sysmon.hpp"
#include "mox_native_core/vfs.hpp"
