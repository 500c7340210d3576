// What the agent words put into an +Agent panel: the prompt "Ask" builds from the panel it was
// executed in, how a prompt joins the transcript, the provider list, the turn anchors and the
// error block of a failed launch.
#include <gtest/gtest.h>

#include "mox_node_srv/commands/agent_words.hpp"

namespace {

using namespace Daemon_events::Agent_words;

// ask_text decides whether there is anything to ask, and ask_prompt gives the final text. Both
// take the same input, so each case runs through both unless it is refused.
TEST(CommandsAgentWords, AskBuildsItsPromptFromThePanelKindSelectionAndRest) {
  const std::string errors_body =
      "\u2500\u2500 [10:00:01] Run\nold failure\n\u2500\u2500 [10:00:02] Bg x\nTraceback: boom\n  line 3\n";
  struct Case {
    const char* name;
    // The values are positional. As the cases use them: a panel is present, it is the agent panel,
    // it is an errors panel, then its title, selection, body and the rest of the command.
    Ask_input in;
    std::string want;
    bool refused = false;
  };
  // A rest replaces the standing question; without one an errors panel gets diagnose_question and
  // the other cases review_question. With two "$ " lines in the body, as in "$ make" and "$ make
  // test", the entry starts at the last.
  const std::vector<Case> cases = {
      {"errors panel without a selection: its last entry with its header",
       {true, false, true, "+Errors", "", errors_body, ""},
       "Error from `+Errors`:\n```\n\u2500\u2500 [10:00:02] Bg x\nTraceback: boom\n  line 3\n```\n\n" +
           std::string(diagnose_question)},
      {"errors panel without headers: from the last command line on",
       {true, false, true, "+Errors", "", "noise\n$ make\ncc: error\n$ make test\nfailed 2\n", "why?"},
       "Error from `+Errors`:\n```\n$ make test\nfailed 2\n```\n\nwhy?"},
      {"empty errors panel with a rest: the rest alone", {true, false, true, "+Errors", "", "  \n", "fix it"}, "fix it"},
      {"empty errors panel and no rest: refused", {true, false, true, "+Errors", "", "", ""}, "", true},
      {"a selection on an errors panel is trimmed",
       {true, false, true, "+Errors", "  segfault \n", errors_body, ""},
       "Error from `+Errors`:\n```\nsegfault\n```\n\n" + std::string(diagnose_question)},
      {"a selection elsewhere is context, untrimmed",
       {true, false, false, "src/a.c", " int x; ", "", "is this right?"},
       "Context from `src/a.c`:\n```\n int x; \n```\n\nis this right?"},
      {"a selection on the agent panel is ignored", {true, true, false, "+Agent", "old text", "", ""},
       std::string(review_question)},
      {"a blank selection on a text panel asks for a review", {true, false, false, "a.c", "  ", "", ""},
       std::string(review_question)},
      {"no panel", {false, false, false, "", "", "", "hello"}, "hello"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ask_text(c.in).refused, c.refused) << c.name;
    if (!c.refused) {
      EXPECT_EQ(ask_prompt(c.in), c.want) << c.name;
    }
  }
  // Without header or command line the entry is the tail of the body.
  std::string long_body(5000, 'a');
  // Offsets 999 and 1000 get different letters to pin the cut: of 5000 bytes the last 4000 are
  // kept, so the entry begins with "c", and a cut one byte early would begin with "b".
  long_body.replace(999, 1, "b");
  long_body.replace(1000, 1, "c");
  EXPECT_EQ(last_errors_entry(long_body), long_body.substr(1000));
}

TEST(CommandsAgentWords, APromptJoinsTheTranscriptAfterItsMarker) {
  struct Case {
    std::string body, want;
  };
  // A body that already ends in the marker takes the prompt directly. Otherwise a new marker line
  // is added, with a line feed before it unless the body ends in one; an empty body counts as not
  // ending in one.
  for (auto& c : std::vector<Case>{{"[media #0]\n>>> ", "[media #0]\n>>> go"},
                                   {"answer\n", "answer\n>>> go"},
                                   {"answer", "answer\n>>> go"},
                                   {"", "\n>>> go"}}) {
    EXPECT_EQ(append_prompt(c.body, "go"), c.want) << c.body;
  }
}

TEST(CommandsAgentWords, ProvidersListTurnArgumentsAndTheErrorBlock) {
  EXPECT_EQ(providers_text("local", {}), "\n[Node providers: none on PATH \u2014 use +Agent:cmd:<cli>]\n>>> ");
  EXPECT_EQ(providers_text("@gpu", {"claude", "codex", "pi"}),
            "\n[Node providers available on @gpu: claude, codex, pi]\n>>> ");

  // Cells and turns count runs together: the fourth run of a panel anchors at 1128.
  EXPECT_EQ(turn_anchor(4), 1128);
  // With this step the fifth run anchors at 1128 + 32 = 1160, and counting back three steps gives
  // 1032 for the first, the anchor used in the arguments below.
  EXPECT_EQ(turn_anchor(5) - turn_anchor(4), 32);

  Turn_args a{7, "+Agent:claude", "claude", "src", 1032, "old", "new", false, "{\"x\":1}"};
  // The arguments are passed by position, so their order is part of the contract: numbers become
  // decimal text and the remote flag becomes "0" or "1" at index 7.
  EXPECT_EQ(run_turn_args(a),
            (std::vector<std::string>{"7", "+Agent:claude", "claude", "src", "1032", "old", "new", "0", "{\"x\":1}"}));
  a.remote = true;
  EXPECT_EQ(run_turn_args(a)[7], "1");

  // The message is trimmed before it goes in. The body already ends in a line feed, so a single
  // further one makes the blank line before the header.
  EXPECT_EQ(turn_error_block("hi\n", "codex", "  link lost\n"), "hi\n\n[agent:codex error]:\nlink lost\n\n>>> ");
}

}  // namespace
