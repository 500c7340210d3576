// The control protocol's records on the wire: every request through encode and decode, the
// refusals of short or unknown frames, and the byte layouts of replies and records.

#include <gtest/gtest.h>

#include <functional>

#include "hex_dump.hpp"
#include "mox_proto/janet_ctl/wire.hpp"

namespace {

namespace W = Janet_ctl_wire;

std::string ctl_hex(std::string_view b) { return hex_dump::hex(b, hex_dump::Digits::upper, " "); }

// One request of every opcode with every field set, so a swapped or dropped field shows.
std::vector<W::Request> samples() {
  // The opcode on the wire is 48 plus the request's index in the variant, so Vm_stop with index 5
  // is 0x35. A new request needs its own sample here to be covered by the round trip.
  return {
      W::Vm_spawn{"n", "(src)", "p.janet", true},
      W::Vm_send{"worker", std::string("\x00\xFF", 2)},
      W::Vm_recv{7, -1},
      W::Vm_call{"7", "(+ 1 2)", 500},
      W::Vm_list{},
      W::Vm_stop{"w"},
      W::Plumb_register{{"r", "git:", "([a-z]+)", -1, "app", "pan", "act", "notes"}},
      W::Plumb_unregister{"r"},
      W::Plumb_list{},
      W::Plumb_send{-3, "tok", true},
      W::Proc_spawn{"ls", "  ", "in", true, 9, 5},
      W::Proc_poll{4, 0, true},
      W::Proc_write{4, "bytes", true},
      W::Proc_stop{4, true},
      W::Json_decode{"[1]", true, false},
      W::Json_encode{"\x00", 2},
      W::Settings_op{1, "k", "\x02", true},
      W::Host_op{10, "LOCAL ", "b", "c"},
      W::Acp_op{3, 9, "100", "b", "c"},
      W::Sys_source{"agent"},
  };
}

TEST(JanetCtlWire, EveryRequestRoundTripsAndEveryShortFrameIsMalformed) {
  for (const auto& r : samples()) {
    const std::string bytes = W::encode_request(r);
    ASSERT_EQ(std::uint8_t(bytes[0]), 48 + r.index());
    auto back = W::decode_request(bytes);
    ASSERT_TRUE(back) << back.error();
    // Compares the two encodings, so a field that decode loses or mixes up shows as different
    // bytes.
    EXPECT_EQ(W::encode_request(*back), bytes) << W::op_name(W::Op(48 + r.index()));
    // Bytes after the last field are ignored.
    auto longer = W::decode_request(bytes + "xyz");
    ASSERT_TRUE(longer);
    EXPECT_EQ(W::encode_request(*longer), bytes);
    // Every cut inside the fields names the request.
    const std::string want = "malformed " + std::string(W::op_name(W::Op(48 + r.index())));
    // Cuts start at 1 byte because an empty frame has no opcode and gets the unknown-opcode error
    // instead.
    for (std::size_t n = 1; n < bytes.size(); ++n) {
      // Dropping the last 4 bytes of a Proc_spawn removes exactly its owner, which leaves a valid
      // request with no owner; cuts of 1 to 3 bytes leave a partial owner and must fail.
      if (std::holds_alternative<W::Proc_spawn>(r) && n == bytes.size() - 4) continue;  // without its owner
      auto cut = W::decode_request(bytes.substr(0, n));
      ASSERT_FALSE(cut) << want << " cut at " << n;
      EXPECT_EQ(cut.error(), want);
    }
  }
}

// A job's owner is the one field that may be missing: a frame without it (an older client's) is a
// request with no owner, and a request with none is sent in that form.
TEST(JanetCtlWire, AProcessRequestWithoutItsOwnerIsOneWithNone) {
  const std::string owned = W::encode_request(W::Proc_spawn{"ls", ".", "", false, 3, 7});
  // The owner, 7 above, is left out here. The two encodings may differ only in the 4 little-endian
  // bytes at the end.
  const std::string none = W::encode_request(W::Proc_spawn{"ls", ".", "", false, 3});
  ASSERT_EQ(owned.size(), none.size() + 4);
  EXPECT_EQ(owned.substr(0, none.size()), none);
  EXPECT_EQ(ctl_hex(owned.substr(none.size())), "07 00 00 00");
  auto back = W::decode_request(none);
  ASSERT_TRUE(back) << back.error();
  // A missing owner reads as 0, the value for no owner.
  EXPECT_EQ(std::get<W::Proc_spawn>(*back).owner_vm, 0);
  EXPECT_EQ(std::get<W::Proc_spawn>(*W::decode_request(owned)).owner_vm, 7);
}

TEST(JanetCtlWire, UnknownOpcodesAndLengths) {
  // The cases are an empty frame, the bytes just below and just above the opcodes 0x30 to 0x43,
  // and 0xB0, which is the ok reply and not a request.
  for (std::string frame : {std::string(), std::string("\x2F"), std::string("\x44"), std::string("\xB0")}) {
    auto r = W::decode_request(frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown Janet_ctl opcode");
  }
  // A str longer than what follows, and a str of length 0.
  EXPECT_EQ(W::decode_request(std::string("\x35\x05\x00\x00\x00" "abc", 8)).error(), "malformed Vm_stop");
  // The length argument is needed because the zero bytes would end the literal: 0x35, then a
  // 4-byte length of 0.
  auto empty = W::decode_request(std::string("\x35\x00\x00\x00\x00", 5));
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<W::Vm_stop>(*empty).target, "");
  // Flags are true for any nonzero byte.
  auto flag = W::decode_request(std::string("\x3D\x01\x00\x00\x00\x07", 6));
  ASSERT_TRUE(flag);
  EXPECT_TRUE(std::get<W::Proc_stop>(*flag).kill);
}

TEST(JanetCtlWire, ReplyAndRecordLayouts) {
  struct Case {
    std::string name, bytes, want;
  };
  const W::PlumbRule rule{"a", "", "", -1, "", "", "", ""};
  const W::VmInfo fresh{1, "vm-1", -1, true, 0};
  // Numbers are little-endian 32-bit, strings carry a 4-byte length before their bytes, and flags
  // take one byte. For instance, 1234 is 0x4D2 and is written D2 04 00 00, and -1 is FF FF FF FF.
  // Inbox messages differ: a value is its bare bytes, a keyword has a leading FF, and stop has the
  // same form as a keyword named stop.
  const std::vector<Case> cases = {
      {"ok", W::reply_ok(), "B0"},
      {"bool true", W::reply_bool(true), "B4 01"},
      {"bool false", W::reply_bool(false), "B4 00"},
      {"error", W::reply_err("no"), "B7 02 00 00 00 6E 6F"},
      {"value", W::reply_bytes(std::string(1, '\0')), "B2 01 00 00 00 00"},
      {"vm info before the worker runs", W::reply_vm_info(fresh),
       "B1 01 00 00 00 04 00 00 00 76 6D 2D 31 FF FF FF FF 01 00 00 00 00"},
      {"empty vm list", W::reply_vm_list({}), "B3 00 00 00 00"},
      {"rule of priority -1", W::reply_rules({rule}),
       "B5 01 00 00 00 01 00 00 00 61 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00"},
      {"process", W::reply_process(5, 1234), "B6 05 00 00 00 D2 04 00 00"},
      {"inbox value", W::encode_inbox_msg(W::Inbox_value{"ab"}), "61 62"},
      {"inbox keyword", W::encode_inbox_msg(W::Inbox_keyword{"go"}), "FF 67 6F"},
      {"inbox stop", W::encode_inbox_msg(W::Inbox_stop{}), "FF 73 74 6F 70"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctl_hex(c.bytes), c.want) << c.name;

  std::string b;
  W::write_vm_info(b, {3, "w", 2, false, 9});
  std::size_t pos = 0;
  auto vm = W::read_vm_info(b, pos);
  ASSERT_TRUE(vm);
  EXPECT_EQ(*vm, (W::VmInfo{3, "w", 2, false, 9}));
  // read_vm_info moves pos past the record, so the next one can be read from there.
  EXPECT_EQ(pos, b.size());
  pos = 0;
  // One byte short: the read fails and leaves pos where it was.
  EXPECT_FALSE(W::read_vm_info(std::string_view(b).substr(0, b.size() - 1), pos));
  EXPECT_EQ(pos, 0u);
}

TEST(JanetCtlWire, MjvalWriters) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> write;
    std::string want;
  };
  using Pair = std::pair<std::string, std::function<void(std::string&)>>;
  // Each value starts with a tag byte; integers and doubles follow as 8 little-endian bytes, so
  // 1.0, which is 0x3FF0000000000000, ends in F0 3F. Tables and arrays have a 4-byte count after
  // the tag, and a table entry is a keyword (tag 06) followed by its value.
  const std::vector<Case> cases = {
      {"nil", [](std::string& b) { W::mj_put_nil(b); }, "00"},
      {"false", [](std::string& b) { W::mj_put_bool(b, false); }, "01"},
      {"true", [](std::string& b) { W::mj_put_bool(b, true); }, "02"},
      {"int", [](std::string& b) { W::mj_put_int(b, -2); }, "03 FE FF FF FF FF FF FF FF"},
      {"f64", [](std::string& b) { W::mj_put_f64(b, 1.0); }, "04 00 00 00 00 00 00 F0 3F"},
      {"str", [](std::string& b) { W::mj_put_str(b, "x"); }, "05 01 00 00 00 78"},
      {"kw", [](std::string& b) { W::mj_put_kw(b, "k"); }, "06 01 00 00 00 6B"},
      {"empty table", [](std::string& b) { W::mj_put_tbl(b, std::vector<Pair>{}); }, "08 00 00 00 00"},
      {"table keys are keywords",
       [](std::string& b) { W::mj_put_tbl(b, std::vector<Pair>{{"a", [](std::string& o) { W::mj_put_nil(o); }}}); },
       "08 01 00 00 00 06 01 00 00 00 61 00"},
      {"array",
       [](std::string& b) { W::mj_put_arr(b, std::vector<int>{1}, [](std::string& o, int v) { W::mj_put_int(o, v); }); },
       "07 01 00 00 00 03 01 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, since the writers append to it.
    std::string b;
    c.write(b);
    EXPECT_EQ(ctl_hex(b), c.want) << c.name;
  }
}

}  // namespace
