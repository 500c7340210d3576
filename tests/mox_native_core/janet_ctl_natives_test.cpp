// The control-protocol natives against a scripted control server on a real socket: the bytes
// of each request, the replies as Janet values, and the failures.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "ctl_bytes.hpp"
#include "janet_natives_fixture.hpp"
#include "mox_proto/wire.hpp"

namespace {

using namespace natives_test;

using namespace ctl_bytes;

// Holds a scripted server and a Janet VM connected to it. A test passes its reply function to
// start() and then evaluates Janet code with run(), where the open connection is the variable c.
class CtlNatives : public ::testing::Test {
 protected:
  void start(Responder r) {
    // The server comes first because the VM is given its address, and the connection made below
    // needs it listening.
    peer_ = std::make_unique<Scripted_peer>(std::move(r));
    ASSERT_TRUE(peer_->ok());
    vm_ = std::make_unique<Vm>("", peer_->addr());
    ASSERT_NE(vm_->raw(), nullptr);
    // Declared with var, not def, so that a test can set c to a new connection after the old one
    // has closed.
    ASSERT_EQ(run("(var c (mox/ctl-connect)) (mox/ipc-open? c)").value, "true");
  }
  // Evaluation continues in the same VM, so c and other definitions last from one call to the
  // next.
  Eval run(const std::string& code) { return vm_->eval(code); }

  // Declared before vm_, so the VM and its end of the connection are destroyed while the server
  // still exists.
  std::unique_ptr<Scripted_peer> peer_;
  std::unique_ptr<Vm> vm_;
};

TEST_F(CtlNatives, RequestsRepliesAndErrors) {
  // Id 3, name "w", domain 2, running, empty inbox: 18 bytes. Cutting it to 6 in a case below
  // leaves the id and half of the name's length field.
  const std::string vm_info = Bytes().i32(3).str("w").i32(2).u8(1).i32(0);
  // The fields are name, prefix, pattern, priority, app, panel, action and origin. The first two
  // take five bytes apiece, so the cut to 10 bytes in a case below ends exactly where the pattern
  // should begin.
  const std::string rule = Bytes().str("r").str("p").str("x.*").i32(5).str("app").str("pan").str("act").str("org");
  struct Case {
    std::string call;
    std::string request;
    std::string reply;
    std::string value;  // printed; compared when error is empty
    std::string error = {};
  };
  // Replies begin with a tag: 0xB0 nothing further, 0xB1 one VM, 0xB2 a value with its length,
  // 0xB3 a counted VM list, 0xB4 a truth byte, 0xB5 counted rules, 0xB6 job and process ids, 0xB7
  // an error text. A nil string argument travels as an empty string, except the working directory,
  // which becomes ".". Operation numbers out of range, such as 300, 12 or -1, are sent as 0. The
  // last argument of proc-spawn adds four bytes when given and none otherwise. A 600-byte error
  // text is cut to 511 and a newline.
  const std::vector<Case> cases = {
      {"(let [i (mox/ctl-vm-spawn c \"w\" \"(+ 1 2)\" nil true)] [(i :id) (i :name) (i :domain-id) (i :running) (i :inbox)])",
       op(48).str("w").str("(+ 1 2)").str("").u8(1), Bytes().u8(0xB1).raw(vm_info), "(3 \"w\" 2 true 0)"},
      {"(mox/ctl-vm-spawn c \"w\" \"\" \"f.janet\" false)", op(48).str("w").str("").str("f.janet").u8(0), Bytes().u8(0xB0),
       "", "mox/vm-spawn: malformed VM info reply"},
      {"(mox/ctl-vm-recv c 7 5000)", op(50).i32(7).i32(5000), value_reply("\xff" "stop"), ":stop"},
      {"(mox/ctl-vm-recv c 7 -1)", op(50).i32(7).i32(-1), Bytes().u8(0xB0), ""},
      {"(mox/ctl-vm-recv c 7 10)", op(50).i32(7).i32(10), value_reply(""), ""},
      {"(mox/ctl-vm-recv c 7 10)", op(50).i32(7).i32(10), Bytes().u8(0xB4).u8(1), "", "mox/vm-recv: unexpected reply tag"},
      {"(mox/ctl-vm-call c 4 \"(+ 1 2)\" 0)", op(51).str("4").str("(+ 1 2)").i32(0), value_reply(""), ""},
      {"(mox/ctl-vm-call c :w \"x\" 10)", op(51).str("w").str("x").i32(10), Bytes().u8(0xB3).u32(0), "",
       "mox/vm-call: unexpected reply tag"},
      {"(tuple ;(map |($ :name) (mox/ctl-vm-list c)))", op(52), Bytes().u8(0xB3).u32(2).raw(vm_info).raw(vm_info),
       "(\"w\" \"w\")"},
      {"(mox/ctl-vm-list c)", op(52), Bytes().u8(0xB3).u32(2).raw(vm_info).raw(vm_info.substr(0, 6)), "",
       "mox/vm-list: truncated entry"},
      {"(mox/ctl-vm-list c)", op(52), Bytes().u8(0xB0), "", "mox/vm-list: malformed reply"},
      {"(mox/ctl-vm-stop c \"w\")", op(53).str("w"), Bytes().u8(0xB4).u8(1), "true"},
      {"(mox/ctl-vm-stop c 12)", op(53).str("12"), Bytes().u8(0xB0), "false"},
      {"(mox/ctl-vm-stop c 12)", op(53).str("12"), "", "false"},
      {"(mox/ctl-plumb-register c \"r\" nil \"x.*\" 5 nil nil nil nil)",
       op(54).str("r").str("").str("x.*").i32(5).str("").str("").str("").str(""), Bytes().u8(0xB0), "true"},
      {"(mox/ctl-plumb-unregister c \"r\")", op(55).str("r"), Bytes().u8(0xB4).u8(0), "false"},
      {"(let [r (first (mox/ctl-plumb-list c))] [(r :name) (r :prefix) (r :pattern) (r :priority) (r :app) (r :panel) (r :action) (r :origin)])",
       op(56), Bytes().u8(0xB5).u32(1).raw(rule), "(\"r\" \"p\" \"x.*\" 5 \"app\" \"pan\" \"act\" \"org\")"},
      {"(mox/ctl-plumb-list c)", op(56), Bytes().u8(0xB5).u32(1).raw(rule.substr(0, 10)), "",
       "mox/plumb-rules: truncated rule"},
      {"(mox/ctl-plumb-list c)", op(56), Bytes().u8(0xB2), "", "mox/plumb-rules: malformed reply"},
      {"(mox/ctl-plumb-send c nil \"tok\" true)", op(57).i32(0).str("tok").u8(1), Bytes().u8(0xB4).u8(2), "true"},
      {"(let [p (mox/ctl-proc-spawn c \"ls\" nil nil false :codex)] [(p :job-id) (p :os-pid) (p :stream)])",
       op(58).str("ls").str(".").str("").u8(0).u8(4), Bytes().u8(0xB6).i32(9).i32(1234), "(9 1234 :codex)"},
      {"((mox/ctl-proc-spawn c \"cat\" \"/tmp\" \"in\" true nil) :stream)", op(58).str("cat").str("/tmp").str("in").u8(1).u8(0),
       Bytes().u8(0xB6).i32(9).i32(1), ":raw"},
      {"((mox/ctl-proc-spawn c \"x\" nil nil nil \"json-lines\") :stream)", op(58).str("x").str(".").str("").u8(0).u8(2),
       Bytes().u8(0xB6).i32(9).i32(1), "\"json-lines\""},
      {"((mox/ctl-proc-spawn c \"x\" nil nil nil :raw 5) :job-id)", op(58).str("x").str(".").str("").u8(0).u8(0).i32(5),
       Bytes().u8(0xB6).i32(9).i32(1), "9"},
      {"(mox/ctl-proc-spawn c \"x\" nil nil nil :raw)", op(58).str("x").str(".").str("").u8(0).u8(0), Bytes().u8(0xB6).i32(9),
       "", "mox/proc-spawn: malformed reply"},
      {"((mox/ctl-proc-poll c 9 0 true) :done)", op(59).i32(9).i32(0).u8(1),
       value_reply(Bytes().u8(8).u32(1).raw(mj_kw("done")).u8(2)), "true"},
      {"(mox/ctl-proc-poll c 9 10 false)", op(59).i32(9).i32(10).u8(0), value_reply(Bytes().u8(8).u32(1)), "",
       "mox/proc-poll: malformed MJVAL reply"},
      {"(mox/ctl-proc-poll c 9 10 false)", op(59).i32(9).i32(10).u8(0), Bytes().u8(0xB2).u32(9).u8(0), "",
       "mox/proc-poll: malformed MJVAL reply"},
      {"(mox/ctl-proc-write c 9 nil true)", op(60).i32(9).str("").u8(1), Bytes().u8(0xB4).u8(1), "true"},
      {"(mox/ctl-proc-stop c 9 true)", op(61).i32(9).u8(1), Bytes().u8(0xB4).u8(1), "true"},
      {"(mox/ctl-json-decode c \"[1]\" false true)", op(62).str("[1]").u8(0).u8(1),
       value_reply(Bytes().u8(7).u32(1).raw(mj_int(1))), "@[1]"},
      {"(mox/ctl-json-encode c \"{}\" true)", op(63).str("{}").u8(1), value_reply("{}"), "\"{}\""},
      {"(mox/ctl-json-encode c {:a 1} nil)", op(63).str(Bytes().u8(8).u32(1).raw(mj_kw("a")).raw(mj_int(1))).u8(0),
       value_reply("{\"a\":1}"), "\"{\\\"a\\\":1}\""},
      {"(mox/ctl-json-encode c \"x\" 4)", op(63).str("x").u8(4), value_reply("\"x\""), "\"\\\"x\\\"\""},
      {"(mox/ctl-json-encode c \"x\" 11)", op(63).str(mj_str("x")).u8(0), value_reply("\"x\""), "\"\\\"x\\\"\""},
      {"(mox/ctl-json-encode c \"x\" :pretty)", op(63).str("x").u8(1), Bytes().u8(0xB0), "", "mox/json-encode: malformed reply"},
      {"(mox/ctl-settings c 1 \"theme\" \"light\" true)", op(64).u8(1).str("theme").str(mj_str("light")).u8(1),
       value_reply(mj_str("light")), "\"light\""},
      {"(mox/ctl-settings c 12 \"k\" 5 false)", op(64).u8(0).str("k").str("").u8(0), value_reply(Bytes().u8(0)), ""},
      {"(mox/ctl-settings c 2 \"k\" 5 false)", op(64).u8(2).str("k").str("").u8(0), Bytes().u8(0xB4), "",
       "mox/setting: malformed MJVAL reply"},
      {"(mox/ctl-host-op c 300 \"a\" nil @\"c\")", op(65).u8(0).str("a").str("").str("c"), value_reply(Bytes().u8(2)), "true"},
      {"(mox/ctl-host-op c 7 \"a\" \"b\" \"c\")", op(65).u8(7).str("a").str("b").str("c"), value_reply(Bytes().u8(1)), "false"},
      {"(mox/ctl-acp-op c 2 5 \"a\" \"b\" \"c\" 500)", op(66).u8(2).i32(5).str("a").str("b").str("c"),
       value_reply(mj_int(-4)), "-4"},
      {"(mox/ctl-acp-op c -1 5 nil nil nil)", op(66).u8(0).i32(5).str("").str("").str(""), Bytes().u8(0xB0), "",
       "mox/acp-op: malformed MJVAL reply"},
      {"(mox/ctl-sys-source c \"atop\")", op(67).str("atop"), value_reply(mj_str("(print 1)")), "\"(print 1)\""},
      {"(mox/ctl-sys-source c \"x\")", op(67).str("x"), Bytes().u8(0xB7).str("unknown domain VM: 7"), "",
       "mox: unknown domain VM: 7"},
      {"(mox/ctl-sys-source c \"x\")", op(67).str("x"), Bytes().u8(0xB7).u8(1), "", "mox: control RPC error"},
      {"(mox/ctl-sys-source c \"x\")", op(67).str("x"), Bytes().u8(0xB7).str(std::string(600, 'e')), "",
       "mox: " + std::string(511, 'e') + "\n"},
  };
  // Atomic, so that the reply function may read it from another thread than the one running this
  // loop.
  std::atomic<std::size_t> current = 0;
  start([&](std::size_t, const std::string&) { return frames({cases[current].reply}); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Set before the call is evaluated, so the reply sent is the one belonging to the request.
    current = i;
    const auto& k = cases[i];
    const Eval e = run(k.call);
    const auto sent = peer_->requests();
    // The list keeps growing over the whole test. A size of i + 1 proves that the call sent
    // exactly one request, even when it ended in an error, and that the check of the open
    // connection sends none.
    ASSERT_EQ(sent.size(), i + 1) << k.call;
    EXPECT_EQ(sent.back(), k.request) << k.call;
    if (k.error.empty()) {
      EXPECT_EQ(e.rc, 0) << k.call << "\n" << e.err;
      EXPECT_EQ(e.value, k.value) << k.call;
    } else {
      EXPECT_NE(e.rc, 0) << k.call;
      // Searched for as a part, because the error output can hold more than the message itself.
      EXPECT_NE(e.err.find("error: " + k.error), std::string::npos) << k.call << "\n" << e.err;
    }
    // No reply, however wrong, costs the connection.
    EXPECT_EQ(run("(mox/ipc-open? c)").value, "true") << k.call;
  }
}

TEST_F(CtlNatives, MessagesMarshalBothWays) {
  // The server's memory of the last message sent. The reply function and the test both touch it,
  // hence the mutex.
  std::string stored;
  std::mutex mu;
  start([&](std::size_t, const std::string& r) {
    std::lock_guard lock(mu);
    if (r[0] == 49) {  // Vm_send: keep the marshalled value
      // The request is the operation byte, the target's name and then the marshalled value.
      // Reading starts at 1 to skip the byte, and the value starts where the name ended.
      auto target = Mox_proto::rd_str32(r, 1);
      stored = Mox_proto::rd_str32(r, target->next)->value;
      return frames({Bytes().u8(0xB0)});
    }
    // Receive and call requests alike get the stored image back. The code passed to a call is not
    // run here, so the results below come from the value that was sent.
    return frames({value_reply(stored)});
  });
  EXPECT_EQ(run("(mox/ctl-vm-send c \"w\" @{:a [1 2] :b \"x\"})").value, "true");
  // The inner tuple and the table come back as what they were; table? would be false for an
  // immutable struct.
  EXPECT_EQ(run("(def v (mox/ctl-vm-recv c 1 10)) [(v :a) (v :b) (table? v)]").value, "((1 2) \"x\" true)");
  EXPECT_EQ(run("(mox/ctl-vm-send c \"w\" 42) (mox/ctl-vm-call c \"w\" \"42\" 10)").value, "42");
  // A value that cannot be marshalled without cycles raises before anything is sent.
  const std::size_t before = peer_->requests().size();
  EXPECT_NE(run("(def t @{}) (put t :self t) (mox/ctl-vm-send c \"w\" t)").rc, 0);
  // An unchanged count shows that marshalling failed before a single request went out, so no
  // half-written message reached the server.
  EXPECT_EQ(peer_->requests().size(), before);
  // A cut image raises instead of giving a value.
  ASSERT_EQ(run("(mox/ctl-vm-send c \"w\" \"a string long enough to cut\")").value, "true");
  {
    std::lock_guard lock(mu);
    // Six bytes can't hold a string of 27 characters. The reply around them is still well formed,
    // since its length is written afresh, so the failure lies in unmarshalling and the connection
    // stays open.
    stored.resize(6);
  }
  EXPECT_NE(run("(mox/ctl-vm-call c \"w\" \"1\" 10)").rc, 0);
  EXPECT_EQ(run("(mox/ipc-open? c)").value, "true");
}

TEST_F(CtlNatives, TimedOutCallClosesItsConnection) {
  // The first request gets no answer and later ones get true. The index runs on across
  // connections: the call made after reconnecting is number 1 and is answered.
  start([](std::size_t i, const std::string&) { return i == 0 ? frames({}) : frames({Bytes().u8(0xB4).u8(1)}); });
  // A wait of 0 ms is given 1,500 ms more for the reply.
  const Eval e = run("(mox/ctl-vm-recv c 1 0)");
  // Requests and replies carry no number to match them. If the connection stayed open after a
  // timeout, a late reply would be taken as the answer to the next call, which is why it is
  // closed.
  EXPECT_NE(e.err.find("mox/ctl: timed out waiting for reply on $MOX_CTL_SOCK"), std::string::npos) << e.err;
  EXPECT_EQ(run("(mox/ipc-open? c)").value, "false");
  EXPECT_NE(run("(mox/ctl-vm-stop c 1)").err.find("mox/ctl: control connection is closed"), std::string::npos);
  ASSERT_TRUE(peer_->wait_closed(1));
  // Recovery is up to the caller: a new connection has to be made and stored in c, after which
  // calls work again in the same VM.
  EXPECT_EQ(run("(set c (mox/ctl-connect)) (mox/ctl-vm-stop c 1)").value, "true");
}

}  // namespace
