/*
 * Checks the command-line parser by running argument lists through one small command tree and
 * looking at which action ran, what values it received, or which status and texts came back. The
 * fixture builds the tree anew for each parse and gives its commands recording actions that write
 * into the fixture itself. Its parse helper joins the two outcomes: an action's return value if
 * one was selected, otherwise the parser's status. The tests of option keys and completion scripts
 * call those functions directly, without parsing a command line.
 */
#include "mox_platform/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Cli::Command;
using Cli::Kind;
using Cli::Opt;

// A small tree with every shape the programs use: a group with a default command, a nested
// group without one, a group with a default action and options, typed and repeatable options,
// required options and pass-through words.
struct Fixture {
  // Stays empty when no action ran, which is how the status test tells a refused or help-only
  // parse from an executed command.
  std::string ran;
  // Replaced as a whole by a recording action. A parse that runs no action leaves the values of
  // the previous one here, so read it only after an action ran.
  Cli::Args args;

  // The action holds a pointer to this fixture, so the fixture must stay alive and in place while
  // the action can be called. The name is captured by copy because the action is called after the
  // tree that carried it is gone. The fixed result 7 lets a test see that the action's own return
  // value came through.
  Cli::Action record(std::string name) {
    return [this, name](const Cli::Args& a) {
      ran = name;
      args = a;
      return 7;
    };
  }

  Command tree() {
    Command serve{"serve", {"server"}, "serve", {
        {"--listen,-l", Kind::Text, "address", std::string("127.0.0.1:4433"), false},
        {"--stdio", Kind::Flag, "stdio", {}, false},
        {"--port", Kind::Integer, "port", {}, false},
    }, record("serve"), {}, {}};
    // The last field of an option marks it as required: "panel get" without a word is a usage
    // error that names PANEL.
    Command get{"get", {"read", "cat"}, "get", {{"PANEL", Kind::Text, "panel", {}, true}}, record("get"), {}, {}};
    Command cp{"cp", {"copy"}, "cp", {
        {"SRC", Kind::Text, "src", {}, true},
        {"--exclude,-x", Kind::Repeat, "exclude", {}, false},
    }, record("cp"), {}, {}};
    // With neither an action nor a default command, "panel" alone has nothing to run and ends in a
    // failure status instead.
    Command panel{"panel", {}, "panels", {}, {}, {get, cp}, {}};
    Command run{"run", {}, "run", {{"--sock", Kind::Text, "sock", {}, false}, {"ARGS", Kind::Rest, "args", {}, false}},
                record("run"), {}, {}};
    // Has both an action and a subcommand: "janet" and "janet -e X" run its own action, while
    // "janet run X" goes to the nested command.
    Command janet{"janet", {}, "janet", {{"-e,--eval", Kind::Text, "eval", {}, false}}, record("janet"), {run}, {}};
    Command upgrade{"mux-upgrade", {"upgrade", "hot-upgrade"}, "Replace the daemon in place.", {}, record("upgrade"), {}, {}};
    // The last field names the default command, so "prog --stdio" is parsed as "prog serve
    // --stdio".
    Command root{"prog", {}, "prog", {}, {}, {serve, panel, janet, upgrade}, std::string("serve")};
    return root;
  }

  // Returns the action's result if one was selected, else the parser's status. The texts are
  // copied out before the action is called, and either pointer may be null.
  int parse(std::vector<std::string> argv, std::string* out = nullptr, std::string* err = nullptr) {
    std::string o, e;
    // Clears the name left by an earlier parse, since several tests reuse one fixture.
    ran.clear();
    Cli::Parsed p = Cli::parse(tree(), argv, "0.1.0", o, e);
    if (out) *out = o;
    if (err) *err = e;
    if (!p.action) return p.status;
    return p.action(p.args);
  }
};

TEST(Cli, SelectsCommandsThroughNamesAliasesAndTheGroupDefault) {
  struct Case {
    std::vector<std::string> argv;
    std::string command;
  } cases[] = {
      {{}, "serve"},                         // no command word: the group's default command
      {{"--stdio"}, "serve"},                // … parsed with that command's options
      {{"server", "--stdio"}, "serve"},      // alias
      {{"panel", "get", "7"}, "get"},
      {{"panel", "cat", "7"}, "get"},
      {{"panel", "copy", "a"}, "cp"},
      {{"janet"}, "janet"},                  // a group's default action
      {{"janet", "-e", "(+ 1 2)"}, "janet"},
      {{"janet", "run", "x.janet"}, "run"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.parse(c.argv), 7) << testing::PrintToString(c.argv);
    EXPECT_EQ(f.ran, c.command) << testing::PrintToString(c.argv);
  }
}

TEST(Cli, ValuesDefaultsAndPassThrough) {
  Fixture f;
  // No command word is given, so these options reach serve through the root's default. Values are
  // then looked up by option key: "-l" fills "listen".
  f.parse({"--stdio", "-l", "0.0.0.0:1", "--port", "99"});
  EXPECT_TRUE(f.args.flag("stdio"));
  EXPECT_EQ(f.args.text("listen"), "0.0.0.0:1");
  EXPECT_EQ(f.args.integer("port"), 99);

  f.parse({"serve"});
  EXPECT_FALSE(f.args.flag("stdio"));
  EXPECT_EQ(f.args.text("listen"), "127.0.0.1:4433");
  // An integer option without a default yields a result that tests false when it is not given. The
  // 99 of the parse before must not linger either.
  EXPECT_FALSE(f.args.integer("port"));

  f.parse({"panel", "cp", "src", "-x", "a", "--exclude", "b", "-x", "c"});
  EXPECT_EQ(f.args.text("SRC"), "src");
  // Both spellings gather into one list, in command-line order: -x a, --exclude b, -x c gives a,
  // b, c.
  EXPECT_EQ(f.args.list("exclude"), (std::vector<std::string>{"a", "b", "c"}));

  // Words after the script, options of the script included, reach the script unchanged.
  f.parse({"janet", "run", "--sock", "/s", "app.janet", "-v", "--fast", "x"});
  // An option placed before the script word still belongs to run itself and stays out of ARGS.
  EXPECT_EQ(f.args.text("sock"), "/s");
  EXPECT_EQ(f.args.list("ARGS"), (std::vector<std::string>{"app.janet", "-v", "--fast", "x"}));

  f.parse({"janet", "-e", "(+ 1 2)"});
  EXPECT_EQ(f.args.text("eval"), "(+ 1 2)");
}

TEST(Cli, StatusesForHelpUsageErrorsAndMissingSubcommands) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string in_out, in_err;
  } cases[] = {
      {{"--help"}, Cli::exit_ok, "serve", ""},
      {{"panel", "get", "-h"}, Cli::exit_ok, "PANEL", ""},
      {{"panel", "--help"}, Cli::exit_ok, "cp", ""},                  // a group named first lists all its commands
      {{"panel"}, Cli::exit_failure, "", "This command requires a subcommand but none was specified."},
      {{"desktop"}, Cli::exit_usage, "", "--help"},                  // not a command of this tree
      {{"serve", "--nope"}, Cli::exit_usage, "", "--nope"},
      {{"serve", "--port", "x"}, Cli::exit_usage, "", "port"},       // not an integer
      {{"serve", "--stdio", "--stdio"}, Cli::exit_usage, "", ""},    // a switch given twice
      {{"serve", "-l", "a", "-l", "b"}, Cli::exit_usage, "", ""},    // an option given twice
      {{"panel", "get"}, Cli::exit_usage, "", "PANEL"},              // required positional
      {{"panel", "get", "1", "2"}, Cli::exit_usage, "", ""},         // surplus positional
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string out, err;
    EXPECT_EQ(f.parse(c.argv, &out, &err), c.status) << testing::PrintToString(c.argv) << "\n" << err;
    // Help and errors must stop before any command's action is reached.
    EXPECT_TRUE(f.ran.empty()) << testing::PrintToString(c.argv);
    EXPECT_NE(out.find(c.in_out), std::string::npos) << out;
    EXPECT_NE(err.find(c.in_err), std::string::npos) << err;
  }
}

// What help shows beyond CLI11's own: the option handled before parsing, the words a command
// passes through, and a description apart from names wider than their column.
TEST(Cli, HelpTexts) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> shows;
  } cases[] = {
      {{"--help"}, {"prog --completion-script bash|zsh", "hot-upgrade\n", " Replace the daemon in place."}},
      {{"janet", "run", "--help"}, {"prog janet run [OPTIONS] [ARGS...]\n", "\n  ARGS ...", " args"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string out;
    EXPECT_EQ(f.parse(c.argv, &out), Cli::exit_ok) << testing::PrintToString(c.argv);
    for (const auto& text : c.shows) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  Fixture f;
  std::string out;
  f.parse({"janet", "run", "--help"}, &out);
  // The root's help must show this option, so its absence here proves that the extra line is not
  // added to a subcommand's help.
  EXPECT_EQ(out.find("--completion-script"), std::string::npos) << "only the program's own help names it\n" << out;
}

TEST(Cli, OptionKeys) {
  // The key is the long name without its dashes, whichever spelling comes first. A lone short
  // option keeps its letter, and a positional keeps its name unchanged.
  EXPECT_EQ(Cli::option_key("-c,--connect"), "connect");
  EXPECT_EQ(Cli::option_key("--signal,-s"), "signal");
  EXPECT_EQ(Cli::option_key("-y"), "y");
  EXPECT_EQ(Cli::option_key("PATH"), "PATH");
}

TEST(Cli, CompletionScriptsForBashAndZshOnly) {
  Fixture f;
  auto bash = Cli::completion_script(f.tree(), "bash");
  ASSERT_TRUE(bash);
  // Both the function's name and the completed program's name come from the root command, "prog".
  EXPECT_NE(bash->find("complete -F _prog_complete prog"), std::string::npos);
  // The words after "panel" are each subcommand followed by its aliases, in tree order, then
  // --help: get with read and cat, cp with copy.
  EXPECT_NE(bash->find("\"panel\") echo \"get read cat cp copy --help\""), std::string::npos) << *bash;
  auto zsh = Cli::completion_script(f.tree(), "zsh");
  ASSERT_TRUE(zsh);
  // Searching backwards from position 0 can match only at the start, so this checks that the zsh
  // script begins with the line.
  EXPECT_EQ(zsh->rfind("autoload -U +X bashcompinit", 0), 0u);
  EXPECT_FALSE(Cli::completion_script(f.tree(), "fish"));
}

}  // namespace
