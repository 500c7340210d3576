// The `local-acp` options: the defaults handed in, the minimums every value is raised to, the
// switches, and a number that is not one.
#include <gtest/gtest.h>

#include "mox_node_cli/local_acp_cmd.hpp"

namespace {

using Local_acp::LocalAcpConfig;

// An empty config means the parser produced no action, and status then holds the parser's own exit
// status. When config is set, status is 0.
struct Parsed_config {
  int status = 0;
  std::optional<LocalAcpConfig> config;
};

// Sends the words through the real parser as a one-leaf command tree. The leaf's action is not
// run; its presence in the result marks a successful parse. The defaults go both to the option
// table and to config_of, so both must get the same ones.
Parsed_config parse(const std::vector<std::string>& words, const LocalAcpConfig& defaults) {
  Cli::Command root;
  root.name = "mox";
  Cli::Command leaf;
  leaf.name = "local-acp";
  leaf.options = Local_acp_cmd::options(defaults);
  leaf.action = [](const Cli::Args&) { return 0; };
  root.subcommands.push_back(leaf);
  std::vector<std::string> argv{"local-acp"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string out, err;
  const Cli::Parsed p = Cli::parse(root, argv, "test", out, err);
  if (!p.action) return {p.status, std::nullopt};
  return {0, Local_acp_cmd::config_of(p.args, defaults)};
}

TEST(LocalAcpCmd, OptionsBuildTheSettingsWithTheirMinimums) {
  LocalAcpConfig d;
  d.ctx = 2048;
  d.threads = 6;
  // Starting from 0 lets the --ngl=-3 case, which expects no change, show that a negative count
  // ends up as 0.
  d.gpu_layers = 0;
  d.max_tokens = 256;
  struct Case {
    std::vector<std::string> words;
    // Edits a copy of d, so a case names just the fields that differ, and the others are still
    // compared with their defaults.
    std::function<void(LocalAcpConfig&)> want;
  } cases[] = {
      {{}, [](LocalAcpConfig&) {}},
      {{"--ctx", "1000", "-t", "0"}, [](LocalAcpConfig& c) { c.ctx = 1024, c.threads = 1; }},
      {{"-c", "8192", "--max-tokens", "50"}, [](LocalAcpConfig& c) { c.ctx = 8192, c.max_tokens = 128; }},
      {{"--ngl=-3"}, [](LocalAcpConfig&) {}},
      {{"--gpu-layers", "12", "--no-low-mem", "--no-auto-repair"},
       [](LocalAcpConfig& c) { c.gpu_layers = 12, c.low_mem = false, c.auto_repair = false; }},
      {{"-m", "qwen", "--models-dir", "/m", "--endpoint", "http://127.0.0.1:9/x"},
       [](LocalAcpConfig& c) { c.model = "qwen", c.models_dir = "/m", c.endpoint = "http://127.0.0.1:9/x"; }},
  };
  for (const auto& c : cases) {
    const auto got = parse(c.words, d);
    // Must stop the test here, since the optional is dereferenced below.
    ASSERT_TRUE(got.config) << testing::PrintToString(c.words);
    LocalAcpConfig want = d;
    c.want(want);
    const auto& g = *got.config;
    EXPECT_EQ(std::tie(g.models_dir, g.model, g.endpoint, g.ctx, g.threads, g.gpu_layers, g.max_tokens, g.max_tool_steps,
                       g.low_mem, g.auto_repair),
              std::tie(want.models_dir, want.model, want.endpoint, want.ctx, want.threads, want.gpu_layers,
                       want.max_tokens, want.max_tool_steps, want.low_mem, want.auto_repair))
        << testing::PrintToString(c.words);
  }
  // The status comes from the parser, because no action is returned for "many".
  EXPECT_EQ(parse({"--ctx", "many"}, d).status, 124) << "a number that is not one is a usage error";
}

}  // namespace
