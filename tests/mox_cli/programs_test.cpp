// The two programs as a user runs them: real processes, real exit statuses.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <string>
#include "test_paths.hpp"

namespace {

struct Program_result {
  int status;
  std::string output;  // standard output and standard error together
};

Program_result run(const std::string& command) {
  std::FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

const std::string mox = MOX_BINARY_DIR + "/bin/mox";
const std::string node = MOX_BINARY_DIR + "/bin/mox-node";

TEST(Programs, StatusesAndTexts) {
  struct Case {
    std::string command;
    int status;
    std::string contains;
  } cases[] = {
      {mox + " version", 0, "mox 0.1.0 (protocol v1.1)\n"},
      {node + " version", 0, "mox-node 0.1.0 (protocol v1.1)\n"},
      {mox + " --help", 0, "panel"},
      {mox + " panel --help", 0, "shm"},
      {mox + " remote cp --help", 0, "--exclude"},
      {mox, 1, "This command requires a subcommand but none was specified."},
      {mox + " remote", 1, "This command requires a subcommand but none was specified."},
      {mox + " local-model", 1, "This command requires a subcommand but none was specified."},
      {mox + " serve", 124, "serve"},          // only mox-node serves
      {node + " desktop", 124, "desktop"},     // only mox has a desktop
      {mox + " panel get", 124, "PANEL"},
      {mox + " remote kill notapid", 124, "PID"},
      {mox + " no-such-word", 124, "--help"},
      // Aliases reach the same command (some of which say plainly they are not in this build yet).
      {"env -u MOX_REMOTE " + mox + " node agent hi", 2, "Error: no remote mox-node endpoint configured"},
      {mox + " config list --path /nonexistent/settings.cfg", 0, "font_delta = 0"},
      {mox + " models ls --models-dir /nonexistent-models", 0, "Models directory : /nonexistent-models\n"},
      // The offline agent: input that ends at once ends it with nothing written; a request is answered.
      {mox + " local-acp --models-dir /nonexistent-models </dev/null", 0, ""},
      {"echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}' | " + mox +
           " local-acp --models-dir /nonexistent-models",
       0, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"mox-local")"},
      {mox + " desktop --connect tcp://s3cret@box:7000", 2, "Failed to connect to box:7000: "},
      {mox + " desktop --ssh -oProxyCommand=x", 2, "Error: invalid SSH target \"-oProxyCommand=x\""},
      {mox + " desktop --connect me@box", 2, "Failed to connect via SSH to me@box: "},
      {mox + " desktop --headless --max-frames 3", 0, ""},
      // A start-up profile that is not there is the desktop's error entry, not the command's failure.
      {mox + " desktop --headless --max-frames 3 --load no-such-profile.dump", 0, ""},
      {mox + " apps --root /nonexistent", 0, "[5. Workspace User Programs in /nonexistent]"},
      {mox + " catalog", 0, "MOX Application, Game, Tool & Workspace Catalog"},
      {mox + " ps --sort bogus", 2, "Error: invalid --sort 'bogus' (expected cpu, mem, disk, net, or pid)"},
      {mox + " ps --sort io --limit 3 --plain --interval 0.02", 0, "PID"},
      {node + " ps --limit 1 --plain", 0, "PID"},
      // Counts are kept in 32 bits: a larger one is refused, not cut to its low 32 bits (here 1).
      {mox + " ps --limit 4294967297 --plain", 2, "Error: --limit 4294967297 is out of range (-2147483648..2147483647)\n"},
      {mox + " desktop --headless --max-frames 4294967297", 2, "Error: --max-frames 4294967297 is out of range"},
      // mox-node without a command word, or starting with an option, is serve.
      {node + " --root /nonexistent-mox-root", 2, "mox-node error: root directory does not exist: /nonexistent-mox-root\n"},
      // An ephemeral standard-input link whose input ends at once: served, nothing written.
      {node + " --stdio --ephemeral </dev/null", 0, ""},
  };
  for (const auto& c : cases) {
    Program_result r = run(c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.output;
    EXPECT_NE(r.output.find(c.contains), std::string::npos) << c.command << "\n" << r.output;
  }
}

TEST(Programs, JanetCommands) {
  char tmpl[] = "/tmp/mox_janet_cmd_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // No desktop is looked for beyond what the commands are given, nor found where another
  // process's multiplexer published its desktop; exported, so that both sides of a pipe see it.
  const std::string env = "export MOX_HOME=/nonexistent MOX_CTL_SOCK= MOX_SOCK= MOX_MUX_DIR= HOME=" + dir + "; ";
  const std::string messy = dir + "/messy.janet", args = dir + "/args.janet", exits = dir + "/exits.janet";
  std::FILE* f = std::fopen(messy.c_str(), "w");
  std::fputs("(defn f [x]\n(+ x 1))\n", f);
  std::fclose(f);
  f = std::fopen(args.c_str(), "w");
  std::fputs("#!/usr/bin/env mox\n(each a mox/args (print a))\n", f);
  std::fclose(f);
  f = std::fopen(exits.c_str(), "w");
  std::fputs("(print \"before\")\n(eprint \"to err\")\n(os/exit 3)\n(print \"after\")\n", f);
  std::fclose(f);
  struct Case {
    std::string command;
    int status;
    std::string output;  // exactly, or only its start when it ends in "..."
  } cases[] = {
      {mox + " janet run", 2, "Usage: mox janet run <script.janet> [args...]\n"},
      {node + " janet run", 2, "Usage: mox janet run <script.janet> [args...]\n"},
      {mox + " janet run " + args + " one 'two words' -x", 0, "one\ntwo words\n-x\n"},
      {mox + " janet run " + dir + "/none.janet", 1, "mox janet: cannot read '" + dir + "/none.janet'\n"},
      {mox + " janet run " + dir, 1, "mox janet: cannot read '" + dir + "'\n"},
      {"echo '(print (+ 2 3))' | " + mox + " janet run /dev/stdin", 0, "5\n"},
      {mox + " janet -e '(+ 1 2)'", 0, "3\n"},
      {"echo '(+ 1 2)' | " + mox + " janet", 0, "=> 3\n"},
      {"echo '(+ 1 2)' | " + mox + " janet repl", 0, "=> 3\n"},
      {mox + " janet " + args, 124, "..."},  // a script needs `run`
      {mox + " janet eval --quiet '(print \"out\") 42'", 0, "out\n"},
      {mox + " janet exec --no-print '42'", 0, ""},
      {mox + " janet eval '(error \"no\")'", 1, "error: no..."},
      // What a script printed before it ends the process is not lost with the process.
      {"sh -c '" + mox + " janet run " + exits + " 2>/dev/null'", 3, "before\n"},
      {"sh -c '" + mox + " janet run " + exits + " >/dev/null'", 3, "to err\n"},
      {mox + " janet eval '(prin \"out\") (os/exit 4)'", 4, "out"},
      {mox + " janet eval '(os/exit)'", 0, ""},
      {"echo '(+ 2 2)' | " + mox + " janet eval --stdin '(+ 1 1)'", 0, "4\n"},
      {"echo '(+ 3 3)' | " + mox + " janet eval", 0, "6\n"},
      {mox + " janet fmt --check " + messy, 1, messy + ": needs formatting\n"},
      {"printf '(+ 1\\n2)' | " + mox + " janet format", 0, "(+ 1\n   2)\n"},
      {mox + " janet format --write", 2, "mox janet format: --write requires at least one file path\n"},
      {mox + " janet watch " + messy + " --max-reloads 0", 0, "[mox janet watch] live app ready: " + messy + "\n"},
      {mox + " janet version", 0, "janet ..."},
  };
  for (const auto& c : cases) {
    Program_result r = run(env + c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.output;
    if (c.output.ends_with("...")) {
      EXPECT_TRUE(r.output.starts_with(c.output.substr(0, c.output.size() - 3))) << c.command << "\n" << r.output;
    } else {
      EXPECT_EQ(r.output, c.output) << c.command;
    }
  }
  // The version line names the program it is part of.
  EXPECT_TRUE(run(mox + " janet version").output.ends_with(" (embedded in mox 0.1.0)\n"));
  EXPECT_TRUE(run(node + " janet version").output.ends_with(" (embedded in mox-node 0.1.0)\n"));
  std::filesystem::remove_all(dir);
}

// Scripts call `mox` many times: a command that draws nothing must not pay for loading the window,
// GPU and audio libraries. Only `mox desktop` opens the module that needs them.
TEST(Programs, OnlyTheDesktopMapsTheDesktopStack) {
  const std::string module = MOX_BINARY_DIR + "/bin/mox-desktop.so";
  const char* desktop_libraries[] = {"libSDL3", "libwebgpu_dawn", "libX11", "libwayland-client", "libpulse",
                                     "libvulkan", "libasound"};
  auto mapped = [&](const std::string& listing) {
    std::string found;
    for (const char* lib : desktop_libraries)
      if (listing.find(lib) != std::string::npos) found += std::string(found.empty() ? "" : " ") + lib;
    return found;
  };
  // The module itself needs the stack, so the listing below would show it if mox still linked it.
  Program_result stack = run("ldd " + module);
  ASSERT_EQ(stack.status, 0) << stack.output;
  EXPECT_NE(mapped(stack.output).find("libSDL3"), std::string::npos) << stack.output;

  struct Case {
    std::string what;
    std::string command;
  } cases[] = {
      {"what mox links", "ldd " + mox},
      // What a running command has mapped, read by the command itself.
      {"mox janet -e", mox + " janet -e '(print (slurp \"/proc/self/maps\"))'"},
  };
  for (const auto& c : cases) {
    Program_result r = run(c.command);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.output;
    ASSERT_NE(r.output.find("lib"), std::string::npos) << c.what << "\n" << r.output;
    EXPECT_EQ(mapped(r.output), "") << c.what;
  }
}

// A program copied away from its desktop module still runs every other command, and says why the
// desktop cannot start instead of failing silently or crashing.
TEST(Programs, DesktopWithoutItsModuleSaysSo) {
  const std::filesystem::path dir = std::filesystem::path(MOX_BINARY_DIR) / "tests" / "mox_without_module";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto copy = dir / "mox";
  std::filesystem::copy_file(mox, copy);
  Program_result version = run(copy.string() + " version");
  EXPECT_EQ(version.status, 0) << version.output;
  Program_result desktop = run(copy.string() + " desktop --headless --max-frames 1 --root " + dir.string());
  EXPECT_EQ(desktop.status, 1) << desktop.output;
  EXPECT_NE(desktop.output.find("mox desktop: the desktop module cannot be loaded: mox-desktop.so was not found"),
            std::string::npos)
      << desktop.output;
  std::filesystem::remove_all(dir);
}

TEST(Programs, BashCompletionOffersCommands) {
  Program_result r = run("bash -c 'source <(" + mox + " --completion-script bash); complete -p mox; "
                 "COMP_WORDS=(mox pa); COMP_CWORD=1; _mox_complete; echo \"[${COMPREPLY[*]}]\"; "
                 "COMP_WORDS=(mox node c); COMP_CWORD=2; _mox_complete; echo \"[${COMPREPLY[*]}]\"'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("complete -F _mox_complete mox"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[panel]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[cat cp copy]"), std::string::npos) << r.output;

  Program_result n = run("bash -c 'source <(" + node + " --completion-script bash); "
                 "COMP_WORDS=(mox-node mu); COMP_CWORD=1; _mox_node_complete; echo \"[${COMPREPLY[*]}]\"'");
  EXPECT_NE(n.output.find("[mux-daemon]"), std::string::npos) << n.output;
  EXPECT_EQ(run(mox + " --completion-script fish").status, 124);
}

}  // namespace
