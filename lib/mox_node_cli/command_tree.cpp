/*
 * Builds the mox-node command line as a tree of Cli::Command values and runs it. Small builders
 * make options, leaves and groups; the group functions combine them by topic, shared_commands()
 * collects the groups, and node_group() adds the daemon commands and the root. run_node_cli() does
 * the process set-up, then passes the finished tree to Cli::run together with the argument words.
 * The actions written here read options from Cli::Args by long name without dashes, so
 * "--max-reloads" is looked up as "max-reloads", and a renamed option needs its lookup changed
 * too.
 */
#include "mox_node_cli/command_tree.hpp"

#include "mox_node_cli/apps_cmd.hpp"
#include "mox_node_cli/argv_secrets.hpp"
#include "mox_node_cli/cli_common.hpp"
#include "mox_node_cli/desktop_client.hpp"
#include "mox_node_cli/local_acp_cmd.hpp"
#include "mox_node_cli/local_model_cmds.hpp"
#include "mox_node_cli/panel_cmds.hpp"
#include "mox_node_cli/panel_shm.hpp"
#include "mox_node_cli/socket_cmds.hpp"
#include "mox_node_cli/ps_cmd.hpp"
#include "mox_node_cli/cp_cmd.hpp"
#include "mox_node_cli/remote_cmds.hpp"
#include "mox_node_cli/serve_cmd.hpp"
#include "mox_node_srv/facade/janet_cli.hpp"
#include "mox_node_srv/facade/local_acp.hpp"
#include "mox_node_srv/facade/node_client.hpp"
#include "mox_node_srv/facade/node_janet.hpp"
#include "mox_node_srv/facade/workspace_daemon.hpp"

#include <cstdio>

namespace Mox_node_cli {

using Cli::Command;
using Cli::Kind;
using Cli::Opt;

namespace {

// Takes the first list by value and the second by reference, so a caller can pass the same shared
// list to many commands and keep it unchanged. Order is kept and duplicates are not removed: two
// lists that declare the same option name give a command that declares it twice.
std::vector<Opt> concat(std::vector<Opt> a, const std::vector<Opt>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An optional text value. The fields of Opt are filled by position: names, kind, help, default,
// required. Without a default an omitted option stays absent, which lets an action tell "not
// given" from any value. Names without dashes, such as PANEL, stand for positional words.
Opt text(std::string names, std::string help, std::optional<std::string> def = std::nullopt) {
  return Opt{std::move(names), Kind::Text, std::move(help), std::move(def), false};
}
// Used here for positional words that must be present. The default is left empty because a default
// and the required mark would contradict each other.
Opt required(std::string names, std::string help) { return Opt{std::move(names), Kind::Text, std::move(help), {}, true}; }
// The default is given as text, for example "520", in the same form as a value typed on the
// command line.
Opt integer(std::string names, std::string help, std::optional<std::string> def = std::nullopt) {
  return Opt{std::move(names), Kind::Integer, std::move(help), std::move(def), false};
}
Opt required_integer(std::string names, std::string help) {
  return Opt{std::move(names), Kind::Integer, std::move(help), {}, true};
}
// A switch without a value; it takes no default, so an action asks only whether it was given.
Opt flag(std::string names, std::string help) { return Opt{std::move(names), Kind::Flag, std::move(help), {}, false}; }
// An option that may be given several times; remote cp uses it for --exclude.
Opt repeat(std::string names, std::string help) { return Opt{std::move(names), Kind::Repeat, std::move(help), {}, false}; }
// Collects the remaining words into one list, which the action reads with Args::list(). That list
// can be empty, because the option is not marked required.
Opt rest(std::string name, std::string help) { return Opt{std::move(name), Kind::Rest, std::move(help), {}, false}; }

// A command that does work: it gets options and an action but no subcommands. The arguments are
// taken by value and moved in, so a shared option list passed by name is copied and stays usable
// for the next command.
Command leaf(std::string name, std::vector<std::string> aliases, std::string help, std::vector<Opt> options,
             Cli::Action action) {
  Command c;
  c.name = std::move(name);
  c.aliases = std::move(aliases);
  c.help = std::move(help);
  c.options = std::move(options);
  c.action = std::move(action);
  return c;
}

// A command that only holds subcommands: options, action and default_subcommand keep their initial
// state. A caller that wants the bare group to do something sets them afterwards, as cmd_janet()
// and node_group() do.
Command group(std::string name, std::vector<std::string> aliases, std::string help, std::vector<Command> subs) {
  Command c;
  c.name = std::move(name);
  c.aliases = std::move(aliases);
  c.help = std::move(help);
  c.subcommands = std::move(subs);
  return c;
}

// Every action in this group is passed through guarded(), and every subcommand accepts the desktop
// socket options, because each one has to find the desktop it talks to. A new subcommand should
// keep to both.
Command panel_group() {
  // Built once and copied into each leaf. The options in this list take the names --sock and
  // --root, so a panel subcommand must not declare either for itself.
  auto sock = desktop_socket_options();
  std::vector<Command> subs;
  subs.push_back(leaf("sock", {}, "Print the desktop socket address and the number of open panels.", sock, guarded(panel_sock_action)));
  subs.push_back(leaf("list", {"ls"}, "List the open panels.",
                      concat({flag("--tsv,--plain", "Emit tab-separated machine output.")}, sock), guarded(panel_list_action)));
  subs.push_back(leaf("get", {"read", "cat"}, "Print a panel's body.",
                      concat({required("PANEL", "Panel id, title or badge."),
                              flag("--meta,--header", "Print a header with the panel's metadata first.")},
                             sock),
                      guarded(panel_get_action)));
  // The defaults describe a complete new panel: title notebook.mox, prose mode, placed right, half
  // width. The body can come from --file, --body or --stdin; the option table does not make these
  // exclude one another, so the choice between them belongs to panel_open_action.
  subs.push_back(leaf("open", {"new", "create"}, "Open a new panel and print its id.",
                      concat({text("-t,--title", "Panel title.", "notebook.mox"), text("--badge", "Panel badge."),
                              text("-m,--mode", "prose, mono or dir.", "prose"), text("--accent", "Accent colour."),
                              text("--place", "right or stack.", "right"),
                              text("-w,--width", "third, half, two-thirds, full or points.", "half"),
                              flag("--live", "Live panel."), text("--tag", "Tag text."),
                              text("-f,--file", "Body from a file."), text("-b,--body", "Body text."),
                              flag("--stdin", "Body from standard input."),
                              flag("--run-all,--run", "Run every cell after opening."),
                              flag("--cursor-end", "Put the caret at the end of the body.")},
                             sock),
                      guarded(panel_open_action)));
  // No option here has a default, unlike those of open. That keeps an omitted option absent, so
  // the action can tell "leave this as it is" from a new value; giving --mode a default of prose,
  // say, would make every update look like a request to change the mode.
  subs.push_back(leaf("update", {"set"}, "Change a panel's body, tag, badge, mode, accent or status.",
                      concat({required("PANEL", "Panel id, title or badge."), text("-f,--file", "Body from a file."),
                              text("-b,--body", "Body text."), text("-a,--append", "Text to append to the body."),
                              flag("--stdin", "Body from standard input."),
                              flag("--append-stdin", "Append standard input to the body."), text("--tag", "Tag text."),
                              text("--badge", "Panel badge."), text("--mode", "prose, mono or dir."),
                              text("--accent", "Accent colour."), text("--status", "Status line text."),
                              flag("--focus", "Focus the panel."), flag("--run-all,--run", "Run every cell.")},
                             sock),
                      guarded(panel_update_action)));
  subs.push_back(leaf("exec", {}, "Execute a tag command in the desktop.",
                      concat({required("CMD", "Command text."), text("-p,--panel", "Panel the command runs in.")}, sock),
                      guarded(panel_exec_action)));
  subs.push_back(leaf("close", {}, "Close a panel.", concat({required("PANEL", "Panel id, title or badge.")}, sock),
                      guarded(panel_close_action)));
  // PANEL is required but the canvas text is not tied to --file, since it can also come from
  // standard input. The anchor falls back to 1, while --fps has no default and so stays absent
  // unless it is given.
  subs.push_back(leaf("canvas", {}, "Publish @canvas blocks from a file or standard input to a panel.",
                      concat({required("PANEL", "Panel id, title or badge."),
                              integer("-a,--anchor", "Cell anchor index.", "1"), text("-f,--file", "Canvas text file."),
                              text("--fps", "Frames per second when streaming.")},
                             sock),
                      guarded(panel_canvas_action)));
  // Here --anchor has no default, unlike in canvas, so the action can see that no cell was chosen.
  // The size limits start at 520 by 360.
  subs.push_back(leaf("image", {"img"}, "Show an image inline in a panel.",
                      concat({required("PANEL", "Panel id, title or badge."), required("FILE", "Image file."),
                              text("-c,--caption,--title", "Caption."), integer("-a,--anchor", "Cell anchor index."),
                              integer("--max-width,--width", "Largest width.", "520"),
                              integer("--max-height,--height", "Largest height.", "360"),
                              text("--theme", "Theme of the caption.")},
                             sock),
                      guarded(panel_image_action)));
  // PANEL is optional here, unlike in the other commands that name a panel, because --open can ask
  // for a new panel instead. The badge, place and width defaults concern only that new panel.
  subs.push_back(leaf("shm", {}, "Bridge a program's @canvas output and input events through shared memory.",
                      concat({text("PANEL", "Panel id, title or badge of an existing panel."),
                              text("--open,--title", "Open a new panel with this title."),
                              text("--badge", "Badge of a new panel.", "SHM CLIENT"),
                              text("--place", "Placement of a new panel.", "right"),
                              text("-w,--width", "Width of a new panel.", "half"),
                              integer("--max-frames", "End after this many published frames.")},
                             sock),
                      guarded(panel_shm_action)));
  // The two durations are declared as text because they carry fractions, which the integer kind is
  // not meant for; turning them into numbers is left to the action. With the defaults, a wait of
  // 60.0 seconds polled every 0.15 seconds allows at most about 400 polls.
  subs.push_back(leaf("watch", {}, "Wait until a panel's body changes and print it.",
                      concat({required("PANEL", "Panel id, title or badge."),
                              text("--timeout", "Seconds to wait.", "60.0"),
                              text("--interval", "Seconds between polls.", "0.15")},
                             sock),
                      guarded(panel_watch_action)));
  // Moving subs avoids copying the whole list of commands with their strings and actions; the
  // vector is not used after this point.
  return group("panel", {}, "Act on panels of the running desktop.", std::move(subs));
}

// Every subcommand here carries the node connection options and has its action passed through
// guarded(). The connection options already take -c, --connect, --root, --ca-file, --insecure and
// --no-quic, so a subcommand's own options must avoid those names.
Command remote_group(const std::string&) {
  auto nc = node_client_options();
  // Puts a subcommand's own options first and the connection options after them. It captures nc by
  // reference, which is fine only while this function runs: the lambda is used to build lists and
  // must not be stored in an action.
  auto with_nc = [&](std::vector<Opt> own) { return concat(std::move(own), nc); };
  std::vector<Command> subs;
  subs.push_back(leaf("status", {"info"}, "Inspect remote mox-node status, telemetry, root path & AI providers.",
                      nc, guarded(remote_status_action)));
  subs.push_back(leaf("jobs", {"mux", "bg"}, "List persistent multiplexed programs & session panels running on mox-node.",
                      with_nc({flag("--tsv,--plain", "Emit tab-separated machine output.")}), guarded(remote_jobs_action)));
  subs.push_back(leaf("spawn", {"start"},
                      "Spawn a persistent multiplexed program on mox-node that keeps running across disconnects.",
                      with_nc({required("CMD", "Shell command to multiplex on mox-node."),
                               text("-d,--cwd", "Confined working directory on the remote node.", "."),
                               text("-l,--label", "Optional human-readable job label.", ""),
                               flag("--keep-stdin", "Keep the program's stdin pipe open for `mox remote send`."),
                               flag("--stdin", "Pipe initial stdin data into the spawned program.")}),
                      guarded(remote_spawn_action)));
  // The job is given as a number, and the log limit of 262144 bytes is 256 KiB (256 * 1024).
  // --sock is declared by itself because the connection options already bring a --root with
  // another meaning; adding desktop_socket_options() whole would declare --root twice.
  subs.push_back(leaf("logs", {"log", "output"},
                      "Inspect (or --follow live) output and @canvas frames of a multiplexed program on mox-node.",
                      with_nc({required_integer("JOB", "Multiplexed job ID (from `mox remote jobs`)."),
                               flag("-f,--follow", "Stream output continuously until the multiplexed program exits."),
                               integer("--max-bytes", "Maximum rolling log bytes to fetch.", "262144"),
                               text("--canvas-panel", "Forward any @canvas surfaces emitted by the job into a local MOX panel."),
                               integer("--anchor", "Cell anchor index when using --canvas-panel.", "1"),
                               text("--sock", "Explicit local $MOX_SOCK.")}),
                      guarded(remote_logs_action)));
  // TEXT is optional because the input may come from --stdin instead, or there may be none at all
  // when --eof is used just to close the program's input.
  subs.push_back(leaf("send", {"stdin"}, "Send interactive stdin text (or EOF) to a running multiplexed program.",
                      with_nc({required_integer("JOB", "Multiplexed job ID."),
                               text("TEXT", "Input string to write (appends newline unless --raw)."),
                               flag("--stdin", "Read input bytes from local stdin."),
                               flag("--raw", "Do not append a trailing newline to positional text."),
                               flag("--eof", "Close the program's stdin after writing.")}),
                      guarded(remote_send_action)));
  // The signal is declared as text and defaults to SIGTERM, so the names in the help reach the
  // action as typed; the option table itself does not check them.
  subs.push_back(leaf("stop", {}, "Send a signal (default SIGTERM) to a multiplexed program on mox-node.",
                      with_nc({required_integer("JOB", "Multiplexed job ID."),
                               text("--signal,-s", "Signal: SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGSTOP, SIGCONT.",
                                    "SIGTERM")}),
                      guarded(remote_stop_action)));
  subs.push_back(leaf("mux-upgrade", {"upgrade", "hot-upgrade"},
                      "Replace the remote multiplexer daemon's executable in place; its programs keep running.",
                      with_nc({flag("-y,--yes", "Perform in-place hot-upgrade without interactive confirmation."),
                               flag("--force", "Re-exec even when remote mux-daemon already matches local build_id."),
                               text("--node-bin", "Explicit local headless mox-node binary to upload & exec."),
                               text("--target-exe", "Explicit binary path on the remote host to exec into.")}),
                      guarded(remote_mux_upgrade_action)));
  subs.push_back(leaf("mux-reset", {}, "Reset persisted workspace panels and finished jobs in the remote multiplexer.",
                      nc, guarded(remote_mux_reset_action)));
  subs.push_back(leaf("mux-stop", {}, "Shut down the persistent multiplexer daemon on the remote mox-node.", nc,
                      guarded(remote_mux_stop_action)));
  // PATH has a default of ".", so the command without arguments lists the remote root.
  subs.push_back(leaf("ls", {"dir", "list"}, "List files and directories on the remote mox-node.",
                      with_nc({text("PATH", "Confined path relative to remote --root.", "."),
                               flag("--tsv,--plain", "Emit tab-separated machine output.")}),
                      guarded(remote_ls_action)));
  subs.push_back(leaf("cat", {"get", "read"}, "Read a file from the remote mox-node.",
                      with_nc({required("PATH", "Confined file path on the remote mox-node."),
                               text("-o,--output", "Write remote file bytes to a local destination path.")}),
                      guarded(remote_cat_action)));
  // Only the destination is mandatory for the parser. As with panel open, the three content
  // sources are all optional and can be combined on the command line, so the action has to settle
  // which one counts.
  subs.push_back(leaf("put", {"write"}, "Write a file onto the remote mox-node (requires --writable on node).",
                      with_nc({required("PATH", "Confined destination path on the remote mox-node."),
                               text("-f,--file", "Upload content from local file."),
                               text("-b,--body", "Upload inline string content."),
                               flag("--stdin", "Read upload content from stdin.")}),
                      guarded(remote_put_action)));
  // Either end may be local or remote, so both paths are plain required text and their prefixes
  // are left to the action. --exclude is a repeated option: each use adds one more basename, where
  // a text option would hold a single value.
  subs.push_back(leaf("cp", {"copy"},
                      "Recursively copy files or directories across local and remote mox-node hosts (local <-> "
                      "remote or @nodeA <-> @nodeB).",
                      with_nc({required("SRC", "Source path (local path, remote:path, :path, or @alias:path)."),
                               required("DST", "Destination path (local path, remote:path, :path, or @alias:path)."),
                               flag("--no-overwrite,-n", "Skip destination files that already exist instead of overwriting."),
                               flag("--no-mode", "Do not preserve POSIX executable permission bits."),
                               repeat("--exclude,-x", "Basename to exclude during recursive directory copy (repeatable)."),
                               text("--node-bin", "Explicit local headless mox-node binary when auto-provisioning SSH.")}),
                      guarded(remote_cp_action)));
  // As in logs, only --sock is taken from the desktop options, because --root already belongs to
  // the node connection. The anchor of 1 matters only together with --canvas-panel.
  subs.push_back(leaf("exec", {"run"},
                      "Execute a shell/build/script command on the remote mox-node (and optionally route @canvas to a "
                      "local panel).",
                      with_nc({required("CMD", "Shell command to run on the remote node."),
                               text("-d,--cwd", "Confined working directory relative to remote --root.", "."),
                               flag("--stdin", "Forward local stdin to the remote command."),
                               text("--canvas-panel", "Push any @canvas blocks emitted by the remote command into this local MOX panel."),
                               integer("--anchor", "Cell anchor index when using --canvas-panel.", "1"),
                               text("--sock", "Explicit local $MOX_SOCK when using --canvas-panel.")}),
                      guarded(remote_exec_action)));
  // The row limit is 20 here and 25 in the local ps command; the two option lists are separate, so
  // a change to one does not reach the other.
  subs.push_back(leaf("ps", {"procs"}, "Query live host telemetry & matching processes on the remote mox-node.",
                      with_nc({text("-s,--sort", "Sort by: 'cpu', 'mem', 'disk', 'net', or 'pid'.", "cpu"),
                               text("-f,--filter", "Filter processes by command, user, or PID substring."),
                               integer("-l,--limit", "Maximum process rows.", "20")}),
                      guarded(remote_ps_action)));
  // PID is a required integer, so there is no default process to fall back on; only the signal has
  // a default, the same as for stop.
  subs.push_back(leaf("kill", {"signal"}, "Send a signal (default SIGTERM) to a process on the remote mox-node.",
                      with_nc({required_integer("PID", "Remote process ID."),
                               text("--signal,-s", "Signal: SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGSTOP, SIGCONT.",
                                    "SIGTERM")}),
                      guarded(remote_kill_action)));
  subs.push_back(leaf("agent", {}, "Prompt a headless AI agent CLI installed on the remote mox-node.",
                      with_nc({required("PROMPT", "Prompt to send to the remote agent."),
                               text("-p,--provider",
                                    "Remote agent provider (e.g. 'auto', 'claude', 'gemini', 'codex', 'ollama').", "auto"),
                               text("-d,--cwd", "Confined working directory on the remote node.", ".")}),
                      guarded(remote_agent_action)));
  return group("remote", {"node"}, "Interact with a remote mox-node machine & persistent program multiplexer.", std::move(subs));
}

// Reading, deleting and listing work with the settings file alone. set also takes the desktop
// socket options, so its action can be told which desktop to contact.
Command setting_group() {
  // One option object is copied into each subcommand, so --path has the same name and help
  // everywhere in the group.
  Opt path = text("--path", "Settings file (default: the user's settings.cfg).");
  std::vector<Command> subs;
  subs.push_back(leaf("get", {}, "Print one setting.",
                      {required("KEY", "Setting key."), flag("--json", "Print the value as JSON."), path}, guarded(setting_get_action)));
  subs.push_back(leaf("set", {}, "Store one setting and print it as JSON.",
                      concat({required("KEY", "Setting key."), required("VALUE", "A JSON literal or plain text."), path},
                             desktop_socket_options()),
                      guarded(setting_set_action)));
  subs.push_back(leaf("del", {"rm", "delete"}, "Delete one setting.", {required("KEY", "Setting key."), path}, guarded(setting_del_action)));
  subs.push_back(leaf("list", {"ls"}, "List the settings.",
                      {text("PREFIX", "Only keys starting with this text.", ""),
                       flag("--user-only", "Only the user's own preferences."),
                       flag("--tsv,--plain", "Emit tab-separated machine output."), path},
                      guarded(setting_list_action)));
  return group("setting", {"settings", "config"}, "Read and write the settings file.", std::move(subs));
}

// The actions come from Local_model_cmds and are stored directly, without the guarded() wrapper
// that the panel, remote and setting groups use. Code that moves an action between these groups
// has to take that difference into account.
Command local_model_group() {
  namespace L = Local_model_cmds;
  // Accepted by every subcommand in this group, so any of them can be pointed at another models
  // directory or asked for JSON.
  std::vector<Opt> common{text("--models-dir", "Models directory (default: $MOX_MODELS_DIR, else ~/.mox/models)."),
                          flag("--json", "Machine-readable output.")};
  // Shared by add and start-download, so a command line that works in the foreground also parses
  // for the background download. Both get a copy, with the common options after it.
  std::vector<Opt> add{required("URL", "https://.../*.gguf or hf://owner/repo/file.gguf"), text("--name", "Display name."),
                       text("--sha256", "Expected lower-case 64-hex digest."),
                       flag("--no-activate", "Do not make it the active model.")};
  std::vector<Command> subs;
  subs.push_back(leaf("list", {"ls"}, "Show the registry, llama-server and a running download.", common, L::list_action));
  // A separate leaf with the same action rather than an alias of list, which gives it its own help
  // line. Its options must stay equal to those of list, as one action reads both.
  subs.push_back(leaf("status", {}, "The same as list.", common, L::list_action));
  subs.push_back(leaf("add", {"download", "install"}, "Download and register a model in the foreground.",
                      concat(add, common), L::add_action));
  subs.push_back(leaf("start-download", {}, "Start a detached background download.", concat(add, common),
                      L::start_download_action));
  subs.push_back(leaf("cancel-download", {"cancel"}, "Cancel the background download.", common, L::cancel_download_action));
  subs.push_back(leaf("use", {"select", "activate"}, "Select the active model.",
                      concat({required("MODEL", "Model id or .gguf path.")}, common), L::use_action));
  // Removing the registry entry and deleting the file are separate choices: the file is asked to
  // be deleted only with --delete-file or its other name --purge.
  subs.push_back(leaf("remove", {"rm", "del"}, "Remove a model from the registry.",
                      concat({required("MODEL", "Model id."),
                              flag("--delete-file,--purge", "Also delete its .gguf file inside the models directory.")},
                             common),
                      L::remove_action));
  return group("local-model", {"models", "model"}, "Local GGUF model registry and downloads.", std::move(subs));
}

}  // namespace

// Neither option has a default, so an omitted one reaches the action as absent and the fallback is
// chosen there; apps, for example, uses "." for a missing root. Each call returns a new list that
// the caller may extend.
std::vector<Opt> desktop_socket_options() {
  return {text("--sock", "Explicit desktop socket address (default: $MOX_SOCK)."),
          text("--root", "Workspace directory in which the .mox_sock marker is looked for.")};
}

// Shares the name --root with desktop_socket_options() but gives it another purpose, the place of
// .mox_remote. The two lists should therefore not be joined in one command.
std::vector<Opt> node_client_options() {
  return {text("-c,--connect", "Remote mox-node quic://[token@]HOST:PORT, HOST:PORT, or ssh://[user@]host[:port][/path]."),
          text("--root", "Workspace directory for .mox_remote."),
          text("--ca-file", "PEM certificate/CA bundle for verifying direct quic:// servers."),
          flag("--insecure", "Skip TLS certificate chain verification for direct quic:// servers (dev/self-signed)."),
          flag("--no-quic", "Disable automatic SSH -> QUIC fast-lane upgrade and stay on SSH stdio.")};
}

// The program name is copied into the action as a std::string. The action runs later, from
// Cli::run, when the text behind the string_view may already be gone; capturing the view itself
// could leave it dangling.
Command cmd_version(std::string_view program, std::string_view description) {
  return leaf("version", {}, std::string(description), {}, [p = std::string(program)](const Cli::Args&) {
    print_version(p);
    return Cli::exit_ok;
  });
}

// Unlike the other groups, janet can also run without a subcommand: it evaluates the expression
// given with -e, or starts a loop. The actions capture the two small helpers below by value, since
// they are called after this function has returned.
Command cmd_janet(std::string_view program) {
  const std::string p(program);
  auto sock = desktop_socket_options();
  // The desktop-socket options go to the tools as given; absent stays absent.
  auto sr = [](const Cli::Args& a) { return std::pair{a.text("sock"), a.text("root")}; };
  // Turns a tool's status into an action result. exit_if_nonzero() sees the status first, and
  // exit_ok is returned only if that call comes back.
  auto done = [](int status) {
    exit_if_nonzero(status);
    return Cli::exit_ok;
  };
  std::vector<Command> subs;
  // The socket options come first here, which leaves the option that collects the remaining words
  // at the end of the list. Those words are the script path followed by the script's own
  // arguments.
  subs.push_back(leaf("run", {}, "Run a script file with arguments.",
                      concat(sock, {rest("SCRIPT", "The script path, then the arguments the script is given.")}),
                      [=](const Cli::Args& a) {
                        const auto& words = a.list("SCRIPT");
                        // The list can be empty because a rest option is not required. This check
                        // must stay ahead of the call below: front() and begin() + 1 are undefined
                        // on an empty vector. The usage text goes to standard error and the result
                        // is 2.
                        if (words.empty()) {
                          std::fputs("Usage: mox janet run <script.janet> [args...]\n", stderr);
                          std::fflush(stderr);
                          return 2;
                        }
                        const auto [s, r] = sr(a);
                        // Splits the words into arguments and script. For "run a.janet x y" the
                        // list is a.janet, x, y; the tool gets x, y as arguments and a.janet as
                        // the script, which is passed last.
                        return done(Mox_node_srv::Janet_cli::run_file(s, r, {words.begin() + 1, words.end()}, words.front()));
                      }));
  // --max-reloads has no default, so without it no reload limit is passed on from the command
  // line.
  subs.push_back(leaf("watch", {"live"}, "Run a script as a live panel application that reloads on every edit.",
                      concat({required("SCRIPT", "Script path."), integer("--max-reloads", "End after that many reloads.")},
                             sock),
                      [=](const Cli::Args& a) {
                        const auto [s, r] = sr(a);
                        return done(Mox_node_srv::Janet_cli::watch_file(s, r, a.integer("max-reloads"), a.text_or("SCRIPT", "")));
                      }));
  // EXPR is optional because the code may come from standard input. The action decides between the
  // two.
  subs.push_back(leaf("eval", {"exec"}, "Evaluate an expression.",
                      concat({text("EXPR", "Expression."), flag("--stdin", "Read the code from standard input."),
                              flag("--no-print,--quiet", "Do not print the value.")},
                             sock),
                      [=](const Cli::Args& a) {
                        const auto [s, r] = sr(a);
                        const std::optional<std::string> expr = a.text("EXPR");
                        // Standard input wins when --stdin is given, even if there is an
                        // expression as well; it is also read when there is no expression. *expr
                        // is reached only when expr holds a value, so the order of this test
                        // protects the dereference.
                        const std::string code = a.flag("stdin") || !expr ? read_all_channel(stdin) : *expr;
                        // The switch is negative and the tool's argument positive, hence the
                        // negation: --no-print passes false, and leaving it out passes true.
                        // --quiet is another name of the same option, so it is read through
                        // "no-print" too.
                        return done(Mox_node_srv::Janet_cli::eval_code(s, r, std::nullopt, !a.flag("no-print"), code));
                      }));
  // Takes no socket options, as formatting does not involve the desktop. An empty file list is a
  // valid case, meaning standard input to standard output, so it is not rejected as in run.
  subs.push_back(leaf("format", {"fmt"}, "Format Janet source.",
                      {flag("-w,--write", "Rewrite each named file in place."), flag("-c,--check", "Only check."),
                       rest("FILES", "Files to format (none: standard input to standard output).")},
                      [=](const Cli::Args& a) {
                        // The check flag is passed before the write flag, the reverse of their
                        // order in the option list. Both are booleans, so swapping them would
                        // still compile but would exchange checking and rewriting.
                        return done(Mox_node_srv::Janet_cli::format_source(a.flag("check"), a.flag("write"), a.list("FILES")));
                      }));
  subs.push_back(leaf("repl", {}, "Start a read-eval-print loop.", sock, [=](const Cli::Args& a) {
    const auto [s, r] = sr(a);
    Mox_node_srv::Janet_cli::run_repl(s, r);
    return Cli::exit_ok;
  }));
  subs.push_back(leaf("version", {}, "Print the embedded Janet version.", {}, [p](const Cli::Args&) {
    // printf reads program_version.data() up to a NUL, so the version must remain a NUL-terminated
    // string. The string returned by version() lives until the end of this full expression, which
    // covers the call.
    std::printf("janet %s (embedded in %s %s)\n", Mox_node_srv::Janet_cli::version().c_str(), p.c_str(), program_version.data());
    std::fflush(stdout);
    return Cli::exit_ok;
  }));
  Command g = group("janet", {}, "Embedded Janet tools.", std::move(subs));
  // The group's own options and action serve "janet" without a subcommand. The socket options are
  // repeated here because each subcommand holds its own copy.
  g.options = concat({text("-e,--eval", "An expression to evaluate.")}, sock);
  g.action = [=](const Cli::Args& a) {
    const auto [s, r] = sr(a);
    // With -e the expression is evaluated and the loop is not started. Both optional arguments are
    // left empty, so eval_code() uses its own printing default here, while the eval subcommand
    // always passes an explicit choice.
    if (auto expr = a.text("eval")) return done(Mox_node_srv::Janet_cli::eval_code(s, r, std::nullopt, std::nullopt, *expr));
    Mox_node_srv::Janet_cli::run_repl(s, r);
    return Cli::exit_ok;
  };
  return g;
}

// Returns the commands as separate fields rather than as a finished group, so the caller decides
// which to include and in what order. The program name is used in texts such as the janet version
// line.
Shared_commands shared_commands(std::string_view program) {
  const std::string p(program);
  Shared_commands s;
  s.apps = leaf("apps", {"catalog"},
                "Print the catalogue of shipped programs and the workspace's own, or open the Apps panel.",
                concat({flag("-o,--open", "Ask the running desktop to open the Apps panel.")}, desktop_socket_options()),
                [p](const Cli::Args& a) {
                  // With --open the work is handed to the desktop and nothing is listed here.
                  // Otherwise the listing is made locally, with the current directory as the
                  // workspace when --root is missing.
                  if (a.flag("open")) return apps_open_action(a);
                  std::string text = apps_listing(a.text_or("root", "."));
                  // Writes by length instead of as a C string, so the listing is output whole
                  // whatever bytes it holds, and no newline is added.
                  std::fwrite(text.data(), 1, text.size(), stdout);
                  std::fflush(stdout);
                  return Cli::exit_ok;
                });
  s.panel = panel_group();
  s.janet = cmd_janet(p);
  s.remote = remote_group(p);
  s.plumb = leaf("plumb", {}, "Send a plumb token to the desktop or resolve path:line:col offline.",
                 concat({required("TOKEN", "Plumb token, @action, or path:line:col."),
                         text("-p,--panel", "Origin panel query."), flag("--tag", "The plumb comes from a tag bar."),
                         flag("--offline,--resolve", "Resolve path:line:col without the desktop.")},
                        desktop_socket_options()),
                 guarded(plumb_action));
  s.setting = setting_group();
  s.local_model = local_model_group();
  // The option list is made from default_config_of_env() while the tree is being built, so that
  // call happens whichever command the user runs. The action asks for default_config() only when
  // local-acp itself is run.
  s.local_acp = leaf("local-acp", {}, "Offline ACP agent over standard input and output.",
                     Local_acp_cmd::options(Mox_node_srv::Local_acp::default_config_of_env()),
                     [](const Cli::Args& a) { return Local_acp_cmd::action(a, Mox_node_srv::Local_acp::default_config()); });
  // The interval is text because it is a fraction of a second, 0.08 by default. --plain and
  // --color are separate flags, so both can be given and ps_action has to settle which one
  // applies.
  s.ps = leaf("ps", {}, "Local process and resource snapshot.",
              {text("-s,--sort", "Sort key: cpu, mem, disk (io), net or pid.", "cpu"),
               integer("-l,--limit", "At most this many process rows.", "25"),
               text("-f,--filter,--search", "Keep processes whose command, user or pid contains this text."),
               text("-i,--interval", "Seconds between the two snapshots.", "0.08"),
               flag("--plain,--no-color", "No ANSI colours."),
               flag("--color", "ANSI colours even when standard output is not a terminal.")},
              ps_action);
  s.env = leaf("env", {}, "Print shell export lines for the active sockets.", desktop_socket_options(),
               guarded(env_action));
  return s;
}

// Joins the commands that belong to the node daemon itself, serve and mux-daemon, with the shared
// ones under one root. Building the tree runs none of the actions.
Command node_group() {
  const std::string p = "mox-node";
  Shared_commands s = shared_commands(p);
  // The listen default is the loopback address, so clients on other machines can connect only if
  // --listen names another one. --writable and --unconfined are switches and are off unless given.
  // Options for the standard I/O, TCP and QUIC modes share one list, so which of them apply
  // together is for serve_action to decide.
  Command serve = leaf("serve", {"server"}, "Node RPC server over standard I/O, TCP or QUIC.",
                       {flag("--self-check", "Run the start-up self-check and end."),
                        flag("--stdio", "Serve framed node RPC on standard input and output."),
                        text("--session", "Named persistent multiplexer session (with --stdio).", "default"),
                        flag("--ephemeral", "With --stdio: serve in-process without a multiplexer daemon."),
                        text("--idle-timeout", "With --stdio: idle time-out in seconds for an auto-started daemon."),
                        flag("--quic", "Listen with QUIC over UDP (TLS 1.3) instead of TCP."),
                        text("--cert", "PEM certificate file for --quic."), text("--key", "PEM private-key file for --quic."),
                        text("--listen,-l", "Listen address HOST:PORT for TCP or QUIC.", "127.0.0.1:4433"),
                        text("--token",
                             "Bearer token required from TCP and QUIC clients. Other local users can read a command "
                             "line: MOX_NODE_TOKEN or --token-file is the safe way."),
                        text("--token-file", "File holding the bearer token (mode 0600)."),
                        text("--root,-r", "Confined workspace root offered to clients.", "."),
                        flag("--unconfined", "Allow file operations outside the root."),
                        flag("--writable,-w", "Allow Put, program execution and signals beneath the root.")},
                       serve_action);
  // --addr-file is a named option that must be given, so the Opt is written out with its required
  // flag set; whoever starts the daemon has to supply the path. The other options may be left out.
  Command mux = leaf("mux-daemon", {}, "The persistent program multiplexer daemon.",
                     {Opt{"--addr-file", Kind::Text, "File in which the daemon writes its local IPC address.", {}, true},
                      text("--handoff-file", "State and descriptor hand-off file of an in-place upgrade."),
                      text("--root,-r", "Confined workspace root.", "."),
                      flag("--unconfined", "Allow file operations outside the root."),
                      flag("--writable,-w", "Allow Put, program execution and signals."),
                      text("--idle-timeout", "End after that many idle seconds with no client and no running job.")},
                     mux_daemon_action);
  // serve and mux are empty shells after this, so later changes must be made on g. The elements of
  // an initializer list are const and are copied into the vector, so the moves save only one of
  // the copies.
  Command g = group("mox-node", {}, "MOX node daemon: files, programs, scripts and agents for remote desktops.",
                    {std::move(serve), std::move(mux), s.apps, s.panel, s.janet, s.remote, s.plumb, s.setting,
                     s.local_model, s.local_acp, s.ps, s.env,
                     cmd_version(p, "Print MOX node daemon and protocol version.")});
  // Names the subcommand meant for a command line that gives none. It is matched by text, so
  // renaming the serve leaf requires the same change here, and the compiler will not notice a
  // mismatch.
  g.default_subcommand = "serve";
  return g;
}

// The set-up steps come before Cli::run because the actions run inside that call: the settings
// handler must be installed and the tokens taken before any command starts. The result of Cli::run
// is returned as the exit status.
int run_node_cli(int argc, char** argv) {
  // The programs a desktop runs on this node read and write this machine's settings file.
  Mox_node_srv::Node_janet::set_settings_handler(Mox_node_srv::Workspace_daemon::make_settings_handler());
  Mox_node_srv::Node_client::take_env_auth_token();
  // Further parsing works on the returned words, not on argv, which this call receives in writable
  // form. words also stays alive until Cli::run has returned, so pointers into its strings remain
  // valid.
  auto words = take_argv_hiding_tokens(argc, argv);
  // argv[0] is read only when argc is above zero, since a process can be started with an empty
  // argument list; the program name is then an empty string.
  auto argv_copy = argv_of(argc > 0 ? argv[0] : "", words);
  // One is subtracted because the array has an extra last entry, the null pointer that ends an
  // argv array. For "mox-node ps -l 5" there are four words and five entries, so the count passed
  // is 4.
  return Cli::run(node_group(), int(argv_copy.size()) - 1, argv_copy.data(), program_version);
}

}  // namespace Mox_node_cli
