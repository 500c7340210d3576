#pragma once
// What a word that names a program starts: a built-in panel, a shipped app, a Janet source, a
// notebook whose cells run in order, or a command line run as a shell job. Files of a remote host
// are probed on its worker; everything else runs on the daemon thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

// Called where a program text would end as a shell job, for callers that must never run one
// (a plumbed token): the path of the file found for it, or nothing.
using Instead_of_shell = std::function<void(const Host_ptr& ctx, std::optional<std::string> found)>;

// The program text may carry a host in any form `parse_host_and_target` accepts.
void run_named_program_on(DaemonApps& apps, std::string_view alias, std::string_view cwd, std::string_view base,
                          std::string_view program, Instead_of_shell instead_of_shell = {});

// The program text of the words that name a shipped app ("+Git", "Keyring", ...), or nothing.
std::optional<std::string> program_word_text(std::string_view word, std::string_view rest);

}  // namespace Daemon_apps
