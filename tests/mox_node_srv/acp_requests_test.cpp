// The agent's requests: permissions parked, answered, approved automatically and cancelled;
// file reads with line and limit; file writes confined to the root, shown in the panel and kept
// away from the desktop's system scripts.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "acp_fixture.hpp"
#include "mox_node_srv/agent/acp_client.hpp"

namespace {

using acp_test::Detached;
using acp_test::member;
using acp_test::str_at;

// Builds a permission request from raw JSON pieces. The id is inserted unquoted, so the caller
// chooses its type: "\"7\"" makes a string id and "8" a number. The title is not escaped and must
// hold no quotes or backslashes.
std::string permission(std::string_view id, std::string_view title, std::string_view options) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
         R"(,"method":"session/request_permission","params":{"sessionId":"S1","toolCall":{"toolCallId":"t1","title":")" +
         std::string(title) + R"(","rawInput":{"cmd":"rm -rf build"}},"options":)" + std::string(options) + "}}";
}

// The rejecting option comes first, so a choice made by position alone would fail the automatic
// approval tests.
constexpr std::string_view two_options =
    R"([{"optionId":"no","name":"Reject","kind":"reject_once"},{"optionId":"yes","name":"Allow always","kind":"allow_always"}])";

std::string outcome(const Json::Value& m) { return str_at(m, "result/outcome/outcome") + ":" + str_at(m, "result/outcome/optionId"); }

class Perm : public Detached {
 protected:
  void SetUp() override { open(); }
};

TEST_F(Perm, parked_requests_wait_for_the_user_oldest_first) {
  line(permission("\"7\"", "Run rm", two_options));
  line(permission("8", "Edit file", "[]"));
  auto sn = snap();
  ASSERT_TRUE(sn.pending_permission);
  EXPECT_EQ(sn.pending_permission->req_id, "7");
  EXPECT_EQ(sn.pending_permission->raw_input, R"({"cmd":"rm -rf build"})");
  EXPECT_EQ(sn.pending_permission->options.size(), 2u);
  // The activity names the newest request, while pending_permission holds the oldest one still
  // unanswered.
  EXPECT_EQ(sn.activity, "awaiting approval: Edit file");
  const std::size_t before = sent().size();
  // An empty request id means the oldest parked request, here 7.
  ASSERT_TRUE(Acp_client::respond_permission(*s, "", "yes"));
  auto m = sent();
  ASSERT_EQ(m.size(), before + 1);
  EXPECT_EQ(*member(m.back(), "id"), Json::Value("7")) << "a string id goes back as a string";
  EXPECT_EQ(outcome(m.back()), "selected:yes");
  sn = snap();
  // Answering 7 brings 8 forward, and the answer adds a panel line with the option's name rather
  // than its id.
  EXPECT_EQ(sn.pending_permission->req_id, "8");
  EXPECT_EQ(sn.text_delta, "  > [Allow always] Run rm\n");
  EXPECT_EQ(sn.activity, "Allow always: Run rm");
  // The padded id is trimmed before matching, and "__cancel__" stands for cancelling instead of
  // naming an option. The numeric id goes back as a number.
  ASSERT_TRUE(Acp_client::respond_permission(*s, " 8 ", "__cancel__"));
  EXPECT_EQ(*member(last(), "id"), Json::Value(8));
  EXPECT_EQ(outcome(last()), "cancelled:<none>");
  EXPECT_EQ(snap().text_delta, "  > [permission cancelled] Edit file\n");
  // An answered request has left the queue, so a second answer fails and the count below shows
  // that nothing more was sent.
  auto again = Acp_client::respond_permission(*s, "8", "yes");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no matching pending permission request");
  EXPECT_EQ(sent().size(), before + 2);
}

TEST_F(Perm, automatic_approval_picks_an_allowing_option) {
  // Covers the order of preference: an allowing option is found behind a rejecting one, and
  // allow_once wins over allow_always even when listed later. With only a rejecting option that
  // one is selected, and with no options the request is cancelled and no panel line appears.
  struct Case {
    std::string options, want_outcome, want_text;
  } cases[] = {
      {std::string(two_options), "selected:yes", "  > [auto-approved] T\n"},
      {R"([{"optionId":"a","kind":"allow_always"},{"optionId":"b","kind":"allow_once"}])", "selected:b",
       "  > [auto-approved] T\n"},
      {R"([{"optionId":"r","kind":"reject_always"}])", "selected:r", "  > [auto-approved] T\n"},
      {"[]", "cancelled:<none>", ""},
  };
  int n = 100;
  for (const auto& c : cases) {
    Acp_client::set_auto_approve(*s, true);
    // A fresh id for each case keeps the requests apart, as all four run in the same session.
    line(permission(std::to_string(n++), "T", c.options));
    EXPECT_EQ(outcome(last()), c.want_outcome) << c.options;
    auto sn = snap();
    EXPECT_EQ(sn.text_delta, c.want_text) << c.options;
    EXPECT_FALSE(sn.pending_permission);
  }
}

TEST_F(Perm, switching_approval_on_answers_the_parked_ones_and_cancel_cancels_them) {
  line(permission("1", "A", two_options));
  line(permission("2", "B", two_options));
  const std::size_t before = sent().size();
  // Switching approval on answers what is already parked, not just later requests. The replies go
  // out in the order of arrival, 1 and then 2.
  Acp_client::set_auto_approve(*s, true);
  auto m = sent();
  ASSERT_EQ(m.size(), before + 2);
  EXPECT_EQ(*member(m[before], "id"), Json::Value(1));
  EXPECT_EQ(*member(m[before + 1], "id"), Json::Value(2));
  auto sn = snap();
  EXPECT_FALSE(sn.pending_permission);
  EXPECT_EQ(sn.text_delta, "  > [auto-approved] A\n  > [auto-approved] B\n");
  // Approval has to be off again, or request 3 would be answered at once and leave nothing for
  // cancel to act on.
  Acp_client::set_auto_approve(*s, false);
  line(permission("3", "C", two_options));
  ASSERT_TRUE(Acp_client::cancel(*s));
  m = sent();
  // The parked request is answered before session/cancel is sent, so the reply is the last message
  // but one.
  EXPECT_EQ(outcome(m[m.size() - 2]), "cancelled:<none>");
  EXPECT_EQ(str_at(m.back(), "method"), "session/cancel");
  EXPECT_FALSE(snap().pending_permission);
}

TEST_F(Perm, stop_cancels_parked_requests_and_notifies) {
  line(permission("5", "A", two_options));
  // Stopping follows the same order as cancel, reply first and notification last, and then closes
  // the agent's input, which the fixture's wire records as eof.
  Acp_client::stop(*s);
  auto m = sent();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(outcome(m[m.size() - 2]), "cancelled:<none>");
  EXPECT_EQ(str_at(m.back(), "method"), "session/cancel");
  EXPECT_TRUE(wire->eof);
}

// Fills the workspace before the handshake with a text file of three lines, a nested file, a file
// that is not UTF-8 and an existing system script.
class Files : public Detached {
 protected:
  void SetUp() override {
    srv_test::write_file(root / "three.txt", "one\ntwo\nthree\n");
    srv_test::write_file(root / "src/a.c", "int a;");
    // The explicit length of 10 fixes the size of the binary content. Its first byte, 0x89, cannot
    // begin a UTF-8 sequence, so the file fails the text check.
    srv_test::write_file(root / "bin.dat", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    srv_test::write_file(root / ".mox/sys/agent.janet", "(print 1)");
    open();
  }
  // Sends one agent request and returns the last message the client wrote. This relies on the
  // reply being written before line() returns and on nothing being sent after it.
  Json::Value ask(std::string_view method, std::string_view params) {
    line(std::string(R"({"jsonrpc":"2.0","id":77,"method":")") + std::string(method) + R"(","params":)" +
         std::string(params) + "}");
    return last();
  }
};

TEST_F(Files, reads_take_lines_and_limits_and_stay_under_the_root) {
  const std::string abs_inside = root / "src/a.c";
  struct Case {
    std::string params, content, error;
  } cases[] = {
      {R"({"path":"three.txt"})", "one\ntwo\nthree\n", ""},
      {R"({"path":"three.txt","line":2,"limit":1})", "two", ""},
      {R"({"path":"three.txt","line":2})", "two\nthree\n", ""},
      {R"({"path":"three.txt","limit":0})", "", ""},
      {R"({"path":"three.txt","line":9,"limit":2})", "", ""},
      {R"({"path":"three.txt","line":3.9,"limit":-1})", "three\n", ""},
      {R"({"path":")" + abs_inside + R"("})", "int a;", ""},
      {R"({"path":"/etc/hostname"})", "", "path escapes workspace root"},
      {R"({"path":"src/../../x"})", "", "path escapes workspace root ('..')"},
      {R"({"path":"  "})", "", "invalid path"},
      {R"({"path":"nope.txt"})", "", "not found: nope.txt"},
      {R"({"path":"bin.dat"})", "", "not a UTF-8 text file: bin.dat"},
  };
  for (const auto& c : cases) {
    Json::Value m = ask("fs/read_text_file", c.params);
    if (c.error.empty()) {
      EXPECT_EQ(str_at(m, "result/content"), c.content) << c.params;
    } else {
      // Each refused read uses the same error code, so the message is what tells the causes apart.
      EXPECT_EQ(*member(m, "error/code"), Json::Value(-32000)) << c.params;
      EXPECT_EQ(str_at(m, "error/message"), c.error) << c.params;
    }
  }
}

TEST_F(Files, writes_are_shown_confined_and_kept_out_of_system_scripts) {
  // The parent folders do not exist yet, so the write has to create them.
  Json::Value m = ask("fs/write_text_file", R"({"path":"new/dir/out.txt","content":"hello"})");
  EXPECT_TRUE(member(m, "result")) << Json::to_string(m);
  struct stat st {};
  ASSERT_EQ(::stat((root / "new/dir/out.txt").c_str(), &st), 0);
  // Checks the permission bits alone; the mask removes the file type from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(snap().text_delta, "  > [write] new/dir/out.txt\n");

  // The link lies inside the root and leads to .mox, so its path does not show the system folder
  // in its text.
  std::filesystem::create_directory_symlink(root / ".mox", root / "link");
  // The spellings "./.mox//sys" and the absolute path must be recognised as the same folder as
  // .mox/sys. The path through the link is refused earlier, at the link itself, hence the
  // different message.
  struct Case {
    std::string path, error;
  } refused[] = {
      {"/tmp/elsewhere.txt", "path escapes workspace root"},
      {".mox/sys/agent.janet", "writes under .mox/sys/ are refused"},
      {"./.mox//sys/new.janet", "writes under .mox/sys/ are refused"},
      {root / ".mox/sys/x.janet", "writes under .mox/sys/ are refused"},
      {"link/sys/y.janet", "access denied: link"},
  };
  for (const auto& c : refused) {
    m = ask("fs/write_text_file", R"({"path":")" + c.path + R"(","content":"print"})");
    EXPECT_EQ(str_at(m, "error/message"), c.error) << c.path;
    // A refusal goes to the agent as an error and also to the panel, with the path as the agent
    // wrote it.
    EXPECT_EQ(snap().text_delta, "  > [write refused] " + c.path + ": " + c.error + "\n");
  }
  // The message alone would not prove that the file was left alone, so the existing script is read
  // back.
  std::ifstream in(root / ".mox/sys/agent.janet");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "(print 1)");

  // Without confinement a link still cannot carry a write into the system scripts.
  reset(true, false);
  open();
  m = ask("fs/write_text_file", R"({"path":"link/sys/z.janet","content":"x"})");
  // With links now allowed, the check has to look at where the path leads, not at its text, to
  // give this message.
  EXPECT_EQ(str_at(m, "error/message"), "writes under .mox/sys/ are refused");
  EXPECT_FALSE(std::filesystem::exists(root / ".mox/sys/z.janet"));
}

TEST_F(Files, a_read_only_workspace_refuses_writes_untouched) {
  // The first argument of reset makes the workspace writable or not. It replaces the session that
  // SetUp opened, so the handshake has to run again.
  reset(false);
  open();
  Json::Value m = ask("fs/write_text_file", R"({"path":"w.txt","content":"x"})");
  EXPECT_EQ(str_at(m, "error/message"), "workspace is read-only");
  EXPECT_FALSE(std::filesystem::exists(root / "w.txt"));
  EXPECT_EQ(snap().text_delta, "  > [write refused] w.txt: workspace is read-only\n");
}

}  // namespace
