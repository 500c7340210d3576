#pragma once
// User commands run through the POSIX shell in a prepared environment.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "mox_node_srv/srv_common/frame.hpp"

namespace Srv_common {

using Exports = std::vector<std::pair<std::string, std::string>>;

// Output of exec_shell_blocking beyond this is dropped.
inline constexpr std::int64_t shell_capture_cap = 524'288;

std::string shell_quote_posix(std::string_view s);
std::string sanitize_batch_val(std::string_view s);
// Windows hosts only; does nothing here.
void make_win_batch_file(std::string_view path, std::string_view cwd, std::string_view cmd, const Exports& exports);
// A variable name the script may export: [A-Za-z_][A-Za-z0-9_]*.
bool is_valid_env_name(std::string_view name);
// The script handed to "/bin/sh -c"; the working directory, command and search path travel as
// $1, $2 and $3, never inside it. Refuses (EINVAL) a variable name that is not a valid name.
// Without enter_dir the script stays where it was started and ignores $1: a `cd` would look the
// directory up by its path again.
std::expected<std::string, Sys_error> shell_script(bool nohup, const Exports& exports, bool enter_dir = true);

// Starts "/bin/sh -c SCRIPT NAME CWD CMD PATH" with the given descriptors as its standard input,
// output and error (stderr defaults to stdout). The child belongs to the caller, who must wait for it.
// With own_group the child leads a process group of its own, which its descendants share.
// With a session_tty (the slave of a pseudo-terminal) it leads a session of its own instead,
// with that terminal as its controlling one and SIGHUP at its default: when the terminal's
// master closes, the job is hung up as a terminal's programs are. A cwd_fd of 0 or more (an
// opened directory, open_work_dir) is where the child starts instead of cwd.
std::expected<pid_t, Sys_error> spawn_shell_process(const std::optional<std::string>& batch_file, bool nohup,
                                                    std::string_view proc_name, const Exports& exports,
                                                    std::string_view cwd, std::string_view cmd, int stdin_fd,
                                                    int stdout_fd, std::optional<int> stderr_fd = std::nullopt,
                                                    bool own_group = false,
                                                    std::optional<std::string> session_tty = std::nullopt,
                                                    int cwd_fd = -1);

// Runs the command to its end on the given input: (exit code, combined output capped at 512 KiB),
// or (127, "exec error (CALL): MESSAGE\n") when it could not be run.
std::pair<int, std::string> exec_shell_blocking(std::string_view cwd, std::string_view cmd, std::string_view input,
                                                const Exports& exports = {});

inline constexpr std::string_view msg_shell_stopped = "command stopped: its answer was no longer awaited";

// exec_shell_blocking in a process group of its own that is ended (SIGTERM, then SIGKILL) when a
// stop is requested: (143 or 137, what it wrote so far followed by a line that says so).
std::pair<int, std::string> exec_shell_stoppable(std::string_view cwd, std::string_view cmd, std::string_view input,
                                                 const Exports& exports, std::stop_token stop);
// The same in an opened directory (open_work_dir).
std::pair<int, std::string> exec_shell_stoppable(int cwd_fd, std::string_view cmd, std::string_view input,
                                                 const Exports& exports, std::stop_token stop);

}  // namespace Srv_common
