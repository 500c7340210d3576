/*
 * Declares the command tree of the mox program and runs it on the process arguments. run_mox takes
 * the authentication token from the environment and the tokens out of the arguments first, then
 * builds the tree with mox_group and lets Cli::run pick the action. The desktop command is
 * described here, while the other subcommands come from the shared set.
 */
#include "mox_cli/mox_cli.hpp"

#include "mox_cli/desktop_cmd.hpp"

#include "mox_node_cli/argv_secrets.hpp"
#include "mox_node_cli/cli_common.hpp"
#include "mox_node_cli/command_tree.hpp"
#include "mox_node_srv/facade/node_client.hpp"

namespace Mox_cli {

using Cli::Kind;
using Cli::Opt;

// The long option names are a contract with desktop_action, which looks them up without the
// dashes: "--ca-file" here is "ca-file" there. A renamed option has to change in both places.
Cli::Command cmd_desktop() {
  // A text option without a default stays absent when not given, and desktop_action relies on that
  // to tell whether --ssh, --connect or --load was used.
  auto text = [](std::string names, std::string help, std::optional<std::string> def = std::nullopt) {
    return Opt{std::move(names), Kind::Text, std::move(help), std::move(def), false};
  };
  auto flag = [](std::string names, std::string help) { return Opt{std::move(names), Kind::Flag, std::move(help), {}, false}; };
  Cli::Command c;
  c.name = "desktop";
  c.help = "Open the desktop window, optionally connected to a node.";
  c.options = {
      text("-c,--connect", "Node endpoint: quic://[token@]HOST:PORT, tcp://[token@]HOST:PORT, HOST:PORT or an SSH target."),
      text("--token",
           "Bearer token for direct TCP and QUIC links. Other local users can read a command line (a token inside "
           "--connect too): MOX_NODE_TOKEN is the safe way."),
      text("--ca-file", "PEM certificate authorities for direct quic:// links."),
      flag("--insecure", "Skip certificate chain verification for direct quic:// links."),
      flag("--no-quic", "Keep an SSH link on SSH standard I/O instead of moving to QUIC."),
      text("--ssh", "SSH target [user@]host[:port][/path]; takes precedence over --connect."),
      text("--remote-root", "Confined workspace directory on the SSH host."),
      text("--session", "Named persistent multiplexer session on the SSH host."),
      flag("--read-only", "SSH link without Put, program execution and signals."),
      text("--node-bin", "Explicit mox-node executable to copy when provisioning over SSH."),
      text("--upgrade-node", "Upgrade policy of the node's multiplexer daemon: ask, always or never.", "ask"),
      flag("-y,--yes", "Confirm the hot upgrade without asking."),
      text("--root", "Local workspace directory of the desktop.", "."),
      text("-l,--load", "Start-up profile: a saved profile name or a .dump file."),
      flag("--headless", "Draw into an offscreen target instead of a window."),
      text("--theme", "Colour theme: light or dark."),
      Opt{"--max-frames", Kind::Integer, "End the desktop after that many frames.", {}, false},
  };
  c.action = desktop_action;
  return c;
}

Cli::Command mox_group() {
  auto s = Mox_node_cli::shared_commands("mox");
  Cli::Command g;
  g.name = "mox";
  g.help = "MOX remote-computing desktop workspace.";
  // Moved in one by one: a braced list would copy every command with its options and actions,
  // and free the originals, at each start of every command.
  Cli::Command desktop = cmd_desktop();
  Cli::Command version = Mox_node_cli::cmd_version("mox", "Print MOX protocol and build version.");
  // Each command is moved from, so neither the locals nor the members of s may be used after this
  // loop. The list also sets the order of the subcommands.
  for (Cli::Command* c : {&desktop, &s.apps, &s.panel, &s.janet, &s.remote, &s.plumb, &s.setting, &s.local_model,
                          &s.local_acp, &s.ps, &s.env, &version})
    g.subcommands.push_back(std::move(*c));
  return g;
}

// Both token steps come before the tree is built and parsed. The words are kept in a named local
// so that they outlive the Cli::run call made on argv_copy.
int run_mox(int argc, char** argv) {
  Mox_node_srv::Node_client::take_env_auth_token();
  auto words = Mox_node_cli::take_argv_hiding_tokens(argc, argv);
  // An empty argument vector gets "" as the program name. argv_copy holds one entry more than the
  // argument count, hence the minus one below: three arguments, program name included, mean a size
  // of 4.
  auto argv_copy = Mox_node_cli::argv_of(argc > 0 ? argv[0] : "", words);
  return Cli::run(mox_group(), int(argv_copy.size()) - 1, argv_copy.data(), Mox_node_cli::program_version);
}

}  // namespace Mox_cli
