#pragma once
// `panel shm`: a program's @canvas output published into a panel through shared memory, and the
// panel's input events handed back to it as text lines.

#include "mox_native_core/shm_chan.hpp"
#include "mox_platform/cli.hpp"

#include <optional>
#include <string>

namespace Mox_node_cli {

// The output line of one input event, or nothing for a kind the protocol does not name.
std::optional<std::string> shm_event_line(const Mox_native_core::ShmInputEvent& ev);

int panel_shm_action(const Cli::Args& a);

}  // namespace Mox_node_cli
