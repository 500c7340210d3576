// The prelude's control-server wrappers against a scripted control server on a real socket
// (the server itself is another module): the request each wrapper sends, its opcode,
// sub-operation and argument packing, and what it makes of the reply.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ctl_bytes.hpp"
#include "janet_natives_fixture.hpp"
#include "test_paths.hpp"

namespace {

using namespace natives_test;
namespace fs = std::filesystem;

using namespace ctl_bytes;
// Values are tagged by their first byte. True, false and nil are the tag alone, while the array
// and table builders below add a count and their items.
const std::string mj_true = "\x02";
const std::string mj_false = "\x01";
// Built from a count and a character because the literal "\0", converted as a C string, would stop
// at its first byte and give an empty string.
const std::string mj_nil = std::string(1, '\0');
// Writes tag 7, the item count as a u32, then the items as they come, so each must already be
// encoded. mj_arr({mj_int(1), mj_int(2)}) is 7, a count of 2 and the two encoded integers.
std::string mj_arr(std::initializer_list<std::string> items) {
  Bytes b;
  b.u8(7).u32(uint32_t(items.size()));
  for (const auto& i : items) b.raw(i);
  return b;
}
// Tag 8, the pair count, then the pairs in the order given. Keys are plain text that mj_kw encodes
// here, but values must arrive encoded. Requests are compared byte for byte, so the table in the
// json-encode request has a single key, which leaves no iteration order to matter.
std::string mj_tbl(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  Bytes b;
  b.u8(8).u32(uint32_t(pairs.size()));
  for (const auto& [k, v] : pairs) b.raw(mj_kw(k)).raw(v);
  return b;
}
// The three string parts are sent even when empty, so a call with fewer arguments still expects ""
// in the unused places.
std::string host_op(int sub, std::string_view a, std::string_view b, std::string_view c) {
  return op(65).u8(sub).str(a).str(b).str(c);
}
// Like host_op, but with an integer between the sub-operation and the strings. The start cases put
// 12000 there, and the other cases put the session's number, 3.
std::string acp_op(int sub, int id, std::string_view a, std::string_view b, std::string_view c) {
  return op(66).u8(sub).i32(id).str(a).str(b).str(c);
}

// One call with the exact request bytes it must send, the scripted answer, and the result. A
// non-empty error marks a call that must fail, and value is then not looked at.
struct Case {
  std::string call;
  std::string request;
  std::string reply;
  // The printed form of the result, so a string result carries its own quotes.
  std::string value;
  std::string error = {};
};

TEST(JanetPreludeCtl, WrappersSendTheirRequestsToAScriptedControlServer) {
  using namespace std::string_literals;
  // Parts that hold NUL bytes use the s suffix, since a plain literal would be cut at the first
  // one. Their pieces are split after "\0" where a digit follows: written together, "\0" and "1"
  // would be read as the single octal escape "\01".
  const std::vector<Case> cases = {
      {"(mox/json-decode \"[1,2]\")", op(62).str("[1,2]").u8(0).u8(1), value_reply(mj_arr({mj_int(1), mj_int(2)})),
       "@[1 2]"},
      {"(mox/json-decode \"[\")", op(62).str("[").u8(0).u8(1), Bytes().u8(0xB7).str("invalid JSON at 1"), "",
       "mox: invalid JSON at 1"},
      {"(mox/json-encode @{:a 1})", op(63).str(mj_tbl({{"a", mj_int(1)}})).u8(0), value_reply("{\"a\":1}"),
       "\"{\\\"a\\\":1}\""},
      {"(mox/json-encode \"hi\" :claude-user)", op(63).str("hi").u8(1), value_reply("line"), "\"line\""},
      {"(mox/json-encode \"hi\" :pi-prompt true)", op(63).str("hi").u8(2), value_reply("line"), "\"line\""},
      {"(let [p (mox/proc-spawn \"echo hi\" :stream :claude)] [(p :job-id) (p :os-pid)])",
       // Last, the starting VM's id: the job ends with that VM.
       op(58).str("echo hi").str(".").str("").u8(0).u8(3).i32(1), Bytes().u8(0xB6).i32(9).i32(77), "(9 77)"},
      // With a connection of its own (another server's, maybe) the VM's id names no VM there.
      {"((mox/proc-spawn \"x\" :conn (mox/ctl)) :job-id)", op(58).str("x").str(".").str("").u8(0).u8(0),
       Bytes().u8(0xB6).i32(9).i32(77), "9"},
      {"((mox/proc-poll 9) :running)", op(59).i32(9).i32(120).u8(1), value_reply(mj_tbl({{"running", mj_false}})),
       "false"},
      {"(mox/proc-write 9 \"x\" :eof)", op(60).i32(9).str("x").u8(1), Bytes().u8(0xB4).u8(1), "true"},
      {"(mox/proc-write 9 \"y\")", op(60).i32(9).str("y").u8(0), Bytes().u8(0xB4).u8(1), "true"},
      {"(mox/proc-stop {:job-id 9} :kill)", op(61).i32(9).u8(1), Bytes().u8(0xB4).u8(1), "true"},
      {"(mox/setting :theme :dark)", op(64).u8(0).str("theme").str("").u8(1),
       value_reply(mj_arr({mj_true, mj_str("light")})), "\"light\""},
      {"(mox/setting :font 12)", op(64).u8(0).str("font").str("").u8(1), value_reply(mj_arr({mj_false, mj_nil})), "12"},
      {"(mox/setting-set :theme \"x\")", op(64).u8(1).str("theme").str(mj_str("x")).u8(1), value_reply(mj_str("x")),
       "\"x\""},
      {"(mox/setting-del :theme)", op(64).u8(2).str("theme").str("").u8(1), value_reply(mj_true), "true"},
      {"(length (mox/settings))", op(64).u8(3).str(":all").str("").u8(1), value_reply(mj_tbl({{"a", mj_int(1)}})), "1"},
      {"(let [h (mox/hosts)] [(get-in h [:connected 0 :endpoint]) (get-in h [:saved-offline 0 :endpoint])])",
       host_op(1, "", "", ""),
       value_reply(mj_tbl({{"connected", mj_arr({mj_tbl({{"endpoint", mj_str("quic://tok@node:4433")}})})},
                           {"saved-offline", mj_arr({mj_tbl({{"endpoint", mj_str("quic://t2@old:1")}})})}})),
       "(\"quic://node:4433\" \"quic://old:1\")"},
      {"(mox/host-ls \"local\")", host_op(3, "local", ".", ""), Bytes().u8(0xB7).str("host_op handler not initialized"),
       "", "mox: host_op handler not initialized"},
      {"((mox/host-exec \"local\" \"ls\" :cwd \"/tmp\" :stdin \"in\") :exit-code)",
       host_op(9, "local", "ls", "/tmp\0in"s), value_reply(mj_tbl({{"exit-code", mj_int(0)}})), "0"},
      {"((mox/host-exec \"local\" \"ls\") :exit-code)", host_op(9, "local", "ls", "."),
       value_reply(mj_tbl({{"exit-code", mj_int(2)}})), "2"},
      {"(mox/host-sysmon \"local\" :sort :mem)", host_op(5, "local", "mem", ""), value_reply(mj_tbl({})), "@{}"},
      {"(mox/host-signal \"local\" 42)", host_op(6, "local", "42", "SIGTERM"), value_reply(mj_tbl({})), "@{}"},
      {"(mox/host-dir-sync 4 \"local\" \"/r\" \"f\" [\"a\" \"b\"])", host_op(7, "4", "local", "/r\tf\ta\nb"),
       value_reply(mj_true), "true"},
      {"(mox/workspace-action \"open-path\" \"/x\" 3)", host_op(8, "open-path", "/x", "3"), value_reply(mj_true),
       "true"},
      {"(mox/host-write \"local\" \"f.txt\" \"data\")", host_op(11, "local", "f.txt", "data"), value_reply(mj_tbl({})),
       "@{}"},
      {"(mox/host-agents)", host_op(12, "local", "", ""), value_reply(mj_tbl({})), "@{}"},
      {"(mox/acp-start \"agent\" :cwd \"/w\" :resume \"s1\" :auto-approve true)",
       // The last part is the starting VM's id: the session ends with that VM.
       acp_op(1, 12000, "agent", "/w", "s1\0" "1\0" "1"s), value_reply(mj_tbl({{"ready", mj_true}})), "@{:ready true}"},
      {"(mox/acp-start \"agent\")", acp_op(1, 12000, "agent", ".", "\0" "0\0" "1"s),
       Bytes().u8(0xB7).str("ACP server exited before ready"), "", "mox: ACP server exited before ready"},
      {"(mox/acp-start \"agent\" :conn (mox/ctl))", acp_op(1, 12000, "agent", ".", "\0" "0\0" "0"s),
       value_reply(mj_tbl({})), "@{}"},
      {"(mox/acp-prompt 3 \"hi\" :attachments [{:kind \"image\" :path \"/a.png\"} {:path \"/b\"}])",
       acp_op(2, 3, "hi", "image\t/a.png\nauto\t/b", ""), value_reply(mj_tbl({})), "@{}"},
      {"(mox/acp-poll 3)", acp_op(3, 3, "120", "", ""), value_reply(mj_tbl({})), "@{}"},
      {"(mox/acp-respond 3 \"r1\" \"__cancel__\")", acp_op(4, 3, "r1", "__cancel__", ""), value_reply(mj_tbl({})),
       "@{}"},
      {"(mox/acp-set-mode 3 \"plan\")", acp_op(5, 3, "plan", "", ""), value_reply(mj_tbl({})), "@{}"},
      {"(mox/acp-stop 3)", acp_op(8, 3, "", "", ""), value_reply(mj_false), "false"},
      {"(mox/acp-auto-approve 3 true)", acp_op(9, 3, "1", "", ""), value_reply(mj_tbl({})), "@{}"},
      {"(mox/plumb-register \"r\" :pattern \"x+\" :priority 5)",
       op(54).str("r").str("").str("x+").i32(5).str("").str("").str("").str(""), Bytes().u8(0xB0), "true"},
      {"(mox/plumb-register \"r\" :pattern \"(\")", op(54).str("r").str("").str("(").i32(0).str("").str("").str("").str(""),
       Bytes().u8(0xB7).str("invalid plumb regex: missing )"), "", "mox: invalid plumb regex: missing )"},
      {"(mox/vm-recv 0)", op(50).i32(1).i32(0), Bytes().u8(0xB0), ""},
      {"(import mox-sys/gamma) gamma/where", op(67).str("gamma"), value_reply(mj_str("(def where \"server\")")),
       "\"server\""},
      {"(import mox-sys/delta)", op(67).str("delta"), value_reply(mj_nil), "", "unknown MOX system module: delta"},
  };

  // Replies are picked by position alone and the request's content is ignored, so a wrongly packed
  // request still gets its answer and shows up in the byte comparison below instead of stalling
  // the call.
  Scripted_peer peer([&](std::size_t i, const std::string&) {
    return i < cases.size() ? frames({cases[i].reply}) : frames({});
  });
  ASSERT_TRUE(peer.ok());
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path root = fs::path(MOX_BINARY_DIR) / ("janet-prelude-ctl-" + std::to_string(::getpid()));
  // The workspace stays empty and MOX_SYS_DIR is unset, so the imports of gamma and delta at the
  // end of the table find no local file and have to ask the server.
  fs::create_directories(root);
  ::unsetenv("MOX_SYS_DIR");
  {
    // The inner scope ends the VM while the peer is still up and before its workspace directory is
    // deleted.
    Vm vm("", peer.addr(), root.c_str());
    ASSERT_NE(vm.raw(), nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const Eval r = vm.eval(c.call);
      const auto reqs = peer.requests();
      // Each call must send exactly one request. This stops the test on a mismatch, because one
      // request too many or too few would shift every later request against its reply.
      ASSERT_EQ(reqs.size(), i + 1) << c.call << "\n" << r.err;
      EXPECT_EQ(reqs[i], c.request) << c.call;
      if (c.error.empty()) {
        EXPECT_EQ(r.rc, 0) << c.call << "\n" << r.err;
        EXPECT_EQ(r.value, c.value) << c.call;
      } else {
        // Failures arise in two ways: a 0xB7 reply is raised with "mox: " before its text, and for
        // delta an ordinary nil reply makes the import itself report an unknown module.
        EXPECT_NE(r.rc, 0) << c.call;
        // The message has to be contained, not equal, so the error output may hold more around it.
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.call << "\n" << r.err;
      }
    }
    // This covers the cases that pass :conn (mox/ctl) as well: asking for the connection by hand
    // returns the one already open.
    EXPECT_EQ(peer.connections(), 1) << "the control connection is kept in the VM's state";
  }
  fs::remove_all(root);
}

}  // namespace
