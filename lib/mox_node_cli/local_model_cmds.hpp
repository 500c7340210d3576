#pragma once
// The `local-model` commands: the registry, the server found and a running download in text or
// one-line JSON, foreground and background downloads, cancel, choosing and removing a model.

#include <cstdint>
#include <string>

#include "mox_platform/cli.hpp"

namespace Local_model_cmds {

// "%.2f GiB", "%.1f MiB", "%.1f KiB" or "%lld B".
std::string fmt_size(int64_t bytes);

// Whether a foreground download's progress line is written for pct, given the last one written
// (-1.0 before the first).
bool progress_line_due(double pct, double last_written);

int list_action(const Cli::Args& a);
int add_action(const Cli::Args& a);
int start_download_action(const Cli::Args& a);
int cancel_download_action(const Cli::Args& a);
int use_action(const Cli::Args& a);
int remove_action(const Cli::Args& a);

}  // namespace Local_model_cmds
