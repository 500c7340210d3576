/*
 * Declares the command's options and turns the parsed arguments into a configuration for the
 * agent's standard input and output loop. The same defaults object should go to the option list
 * and to the action, since the first shows its numbers and the second falls back to them.
 */
#include "mox_node_cli/local_acp_cmd.hpp"

#include <algorithm>
#include <string>

#include "mox_node_srv/facade/local_acp.hpp"

namespace Local_acp_cmd {

namespace {

// Lower bounds applied to both typed values and defaults.
constexpr long long min_ctx = 1024, min_threads = 1, min_gpu_layers = 0, min_max_tokens = 128;

Cli::Opt text(std::string names, std::string help) {
  return Cli::Opt{std::move(names), Cli::Kind::Text, std::move(help), std::nullopt, false};
}
// The default is stored as text, the form an option holds it in.
Cli::Opt integer(std::string names, std::string help, long long def) {
  return Cli::Opt{std::move(names), Cli::Kind::Integer, std::move(help), std::to_string(def), false};
}
Cli::Opt flag(std::string names, std::string help) {
  return Cli::Opt{std::move(names), Cli::Kind::Flag, std::move(help), std::nullopt, false};
}

}  // namespace

std::vector<Cli::Opt> options(const Mox_node_srv::Local_acp::LocalAcpConfig& d) {
  return {text("--model,-m", "Model id or .gguf path (default: the active model)."),
          text("--models-dir", "Models directory."),
          text("--endpoint", "An already running loopback llama-server (http://127.0.0.1:PORT/v1/chat/completions)."),
          integer("--ctx,-c", "Context size in tokens.", d.ctx),
          // Counting the processors takes a read of the system's processor list, which every start
          // of the program would pay for a default only this command uses.
          Cli::Opt{"--threads,-t", Cli::Kind::Integer,
                   "CPU threads of llama-server (default: half the processors, 2 to 8).", std::nullopt, false},
          integer("--gpu-layers,--ngl", "Model layers offloaded to a GPU.", d.gpu_layers),
          integer("--max-tokens", "Completion token limit of one model step.", d.max_tokens),
          flag("--no-low-mem", "Leave low-memory mode off."),
          flag("--no-auto-repair", "Leave the automatic Janet check and repair off.")};
}

// Starts from a copy of the defaults, so fields without an option keep their values. Numbers too
// low are raised, not refused: --ctx 512 becomes 1024.
Mox_node_srv::Local_acp::LocalAcpConfig config_of(const Cli::Args& a, const Mox_node_srv::Local_acp::LocalAcpConfig& d) {
  Mox_node_srv::Local_acp::LocalAcpConfig c = d;
  // These three are assigned whether or not the option was given, so they do not fall back to the
  // defaults.
  c.models_dir = a.text("models-dir");
  c.model = a.text("model");
  c.endpoint = a.text("endpoint");
  c.ctx = std::max(min_ctx, a.integer("ctx").value_or(d.ctx));
  // The option declares no default of its own, so leaving it out takes the thread count from the
  // defaults here.
  c.threads = std::max(min_threads, a.integer("threads").value_or(d.threads));
  c.gpu_layers = std::max(min_gpu_layers, a.integer("gpu-layers").value_or(d.gpu_layers));
  c.max_tokens = std::max(min_max_tokens, a.integer("max-tokens").value_or(d.max_tokens));
  c.low_mem = !a.flag("no-low-mem");
  c.auto_repair = !a.flag("no-auto-repair");
  return c;
}

int action(const Cli::Args& a, const Mox_node_srv::Local_acp::LocalAcpConfig& defaults) {
  return Mox_node_srv::Local_acp::run_stdio(config_of(a, defaults));
}

}  // namespace Local_acp_cmd
