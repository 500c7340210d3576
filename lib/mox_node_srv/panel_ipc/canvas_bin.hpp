#pragma once
// The panel IPC codec lives in the wire library, below the Janet natives that speak it.
#include "mox_proto/panel_ipc/canvas_bin.hpp"
