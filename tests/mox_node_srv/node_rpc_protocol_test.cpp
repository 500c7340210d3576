// The node RPC framing messages and request codecs, checked against the golden byte fixtures in
// tests/fixtures/node_rpc that every other encoder and decoder of these bytes shares.
// MOX_WRITE_FIXTURES=1 rewrites the files from the values below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "mox_node_srv/node_rpc/messages.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "../mox_proto/hex_fixture.hpp"
#include "mox_proto/conn_preamble.hpp"
#include "test_paths.hpp"

using namespace Node_rpc;
namespace fs = std::filesystem;

namespace {

// Pins the node RPC wire format to bytes stored on disk, so that a change to an encoder or decoder
// shows up as a failing test. A table pairs each message's fresh encoding with a closure that
// decodes bytes and compares the value; one test walks it, can rewrite the hex files first, and
// then reads them back. A second test compares some of those files with bytes assembled by hand.
// The remaining tests bypass the files and feed small frames, cut frames or whole opcode ranges
// straight to the codecs to fix their edge cases.
const fs::path fixture_dir = fs::path(MOX_SOURCE_DIR) / "tests/fixtures/node_rpc";

// Appends one char per int, so zero bytes stay in the string, which a C string literal passed as a
// frame would lose.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Builds a length-prefixed string independently of the codec: a four-byte little-endian length,
// then the text. "tok" becomes 03 00 00 00 74 6f 6b. The upper two length bytes are fixed at zero,
// so the text must stay under 65,536 bytes.
std::string str32(std::string_view s) {
  std::string out = bytes({static_cast<int>(s.size() & 0xFF), static_cast<int>((s.size() >> 8) & 0xFF), 0, 0});
  return out + std::string(s);
}

// Sixteen pairs to a line, with a newline after the last byte whatever its position: 17 bytes give
// a full line and a line of one pair. Empty input gives an empty string.
std::string to_hex_lines(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Without the unsigned cast a byte such as 0xFF could be negative where char is signed, and
    // the shift would index before the digit table.
    const auto c = static_cast<unsigned char>(b[i]);
    out += d[c >> 4];
    out += d[c & 15];
    out += (i % 16 == 15 || i + 1 == b.size()) ? '\n' : ' ';
  }
  return out;
}

// A fixture: its bytes as the encoder writes them, and a check that decoding gives the value back.
struct Golden {
  // Doubles as the stem of the .hex file, so it must be unique in the table and renaming it means
  // renaming the fixture.
  std::string name;
  // Goes into the "#" line at the top of a rewritten file, next to the byte count; no check reads
  // it.
  std::string comment;
  std::string encoded;
  // Called with the bytes read from the file, not with the encoded field above.
  std::function<bool(std::string_view)> decodes_back;
};

// Works for a request type that has encode(), a static decode() and equality. The closure keeps
// its own copy of the value, since the parameter is gone by the time the test calls it.
template <class Req>
Golden request(std::string name, std::string comment, Req value) {
  return Golden{std::move(name), std::move(comment), value.encode(), [value](std::string_view b) {
                  auto r = Req::decode(b);
                  return r && *r == value;
                }};
}

std::vector<Golden> goldens() {
  Mox_proto::ConnPreamble pre{Mox_proto::PreambleKind::Rpc, Mox_proto::conn_preamble::flag_auth, Mox_proto::Viewer_id::of_u32_exn(1),
                              Mox_proto::Seq_id::first()};
  std::vector<Golden> g;
  g.push_back({"preamble_auth", "client preamble: kind 3, flags 1 (auth follows), node 1, sequence 1",
               Mox_proto::conn_preamble::encode(pre), [pre](std::string_view b) {
                 // Decoding starts at offset 0 and only the first half of the returned pair is
                 // compared.
                 auto d = Mox_proto::conn_preamble::decode(b, 0);
                 return d && d->first == pre;
               }});
  g.push_back({"auth", "auth frame, token \"s3cret\"", encode_auth_frame("s3cret"),
               [](std::string_view b) { return decode_auth_frame(b) == std::optional<std::string>("s3cret"); }});
  g.push_back({"welcome_tcp", "welcome 1.1, minor 0, hostname \"node\", root \"/w\"", encode_welcome(0, "node", "/w"),
               [](std::string_view b) {
                 return decode_welcome_wire(b) == std::expected<NodeWelcome, std::string>(NodeWelcome{false, false, "node", "/w"});
               }});
  // Differs from the previous entry only in the minor: 0 decodes with the second flag false, 1
  // with it true.
  g.push_back({"welcome_stdio", "welcome 1.1, minor 1, hostname \"node\", root \"/w\"", encode_welcome(1, "node", "/w"),
               [](std::string_view b) {
                 return decode_welcome_wire(b) == std::expected<NodeWelcome, std::string>(NodeWelcome{false, true, "node", "/w"});
               }});
  g.push_back({"reject", "refusal of a TCP peer without the token", encode_reject("authentication required: invalid or missing MOX_NODE_TOKEN"),
               [](std::string_view b) {
                 return decode_welcome_wire(b).error() == "authentication required: invalid or missing MOX_NODE_TOKEN";
               }});
  // Five bytes in all: 07 00 00 00 for the id, then the payload unchanged.
  g.push_back({"envelope", "request id 7, payload 0x40 (telemetry)", pack_rpc(7, byte_str(0x40)), [](std::string_view b) {
                 return unpack_rpc(b) == std::optional<RpcEnvelope>(RpcEnvelope{7, byte_str(0x40)});
               }});
  g.push_back({"error", "error reply \"unknown opcode\"", encode_err("unknown opcode"),
               [](std::string_view b) { return decode_err(b) == std::optional<std::string>("unknown opcode"); }});
  g.push_back(request("req_list_dir", "0x10 list_dir \"sub\"", List_dir_req{"sub"}));
  g.push_back(request("req_read_file", "0x20 read_file \"a.txt\"", Read_file_req{"a.txt"}));
  g.push_back(request("req_put_file", "0x30 put_file \"a.txt\" \"hi\\n\"", Put_file_req{"a.txt", "hi\n"}));
  // The signal codes are the protocol's own numbering, 1 for TERM here and 2 for KILL further
  // down, not the system's signal numbers.
  g.push_back(request("req_signal_process", "0x44 signal_process pid 4242 code 1 (TERM)", Signal_process_req{4242, 1}));
  g.push_back(request("req_exec", "0x50 exec cwd \".\" command \"cat\" stdin \"in\"", Exec_req{".", "cat", "in"}));
  g.push_back(request("req_janet_call", "0x62 janet_call inline 1, vm \"__x\", script \"s.janet\", hook \"h\", args [\"a\" \"b\"]",
                      Janet_call_req{true, "__x", "s.janet", "h", {"a", "b"}}));
  // The middle field selects the form: 0 is a probe without entries, 1 an upload with them. Both
  // share opcode 0x68.
  g.push_back(request("req_sync_probe", "0x68 sync_sys_janet probe, manifest \"m1\"", Sync_sys_janet_req{"m1", 0, {}}));
  g.push_back(request("req_sync_upload", "0x68 sync_sys_janet upload, manifest \"m1\", one file",
                      Sync_sys_janet_req{"m1", 1, {{"sys/a.janet", "(+ 1 2)"}}}));
  g.push_back(request("req_mux_close_panel", "0x74 mux_close_panel id 9", Mux_close_panel_req{9}));
  g.push_back(request("req_mux_poll_events", "0x78 mux_poll_events cursor 300", Mux_poll_events_req{300}));
  g.push_back(request("req_mux_hot_upgrade", "0x7e mux_hot_upgrade \"~/bin/mox-node\"", Mux_hot_upgrade_req{"~/bin/mox-node"}));
  g.push_back(request("req_mux_write_stdin", "0x7a 1 mux_write_stdin job 5, \"ok\", end of input",
                      Mux_write_stdin_req{5, "ok", true}));
  g.push_back(request("req_mux_signal_panel_jobs", "0x7a 3 mux_signal_panel_jobs panel 2 code 2 (KILL)",
                      Mux_signal_req{MuxJobCtlOp::mux_signal_panel_jobs, 2, 2}));
  g.push_back(request("req_mux_read_job_output", "0x7a 4 mux_read_job_output job 5 max 4096", Mux_read_job_output_req{5, 4096}));
  // Same sub-op as the plain read above, with the three optional fields filled in. The follower id
  // has eight different bytes, so a change in byte order or a lost half alters the fixture.
  g.push_back(request("req_mux_follow_job_output",
                      "0x7a 4 mux_read_job_output job 5 max 4096 from 300, wait 1000 ms, follower 0x0102030405060708",
                      Mux_read_job_output_req{5, 4096, 300, 1000, 0x0102030405060708u}));
  g.push_back({"reply_telemetry", "0x41 telemetry: \"node\", \"/w\", 3 requests, 120 KiB, 0",
               encode_telemetry_reply(NodeTelemetry{"node", "/w", 3, 120}), [](std::string_view b) {
                 return decode_telemetry_reply(b) == std::optional<NodeTelemetry>(NodeTelemetry{"node", "/w", 3, 120});
               }});
  // The opcode passed is the request's, 0x50; the reply starts with that byte plus one, 0x51.
  g.push_back({"reply_exec", "0x51 exec: status 2, output \"no\\n\"", encode_exec_reply(NodeOpcode::exec, ExecResult{2, "no\n"}),
               [](std::string_view b) {
                 return decode_exec_reply(NodeOpcode::exec, b) == std::optional<ExecResult>(ExecResult{2, "no\n"});
               }});
  // A local, so the closure below captures it by value; a reference would dangle once the table is
  // returned.
  const std::vector<Legacy_dir_entry> listing{{"d", true, 0}, {"f", false, 5}};
  g.push_back({"reply_list_dir", "0x11 list_dir: dir \"d\" 0, file \"f\" 5", encode_list_dir_reply(listing),
               [listing](std::string_view b) { return decode_list_dir_reply(b) == std::optional(listing); }});
  return g;
}

TEST(NodeRpcFixtures, EveryEncoderWritesItsFixtureAndTheDecoderReadsItBack) {
  // Only the variable's presence counts: even MOX_WRITE_FIXTURES=0 rewrites the files in the
  // source tree.
  const bool write = std::getenv("MOX_WRITE_FIXTURES") != nullptr;
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    const auto path = fixture_dir / (g.name + ".hex");
    if (write) {
      fs::create_directories(fixture_dir);
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the read below. In write mode the comparison therefore sees bytes just written and cannot
      // reveal a changed layout.
      std::ofstream(path) << "# " << g.comment << " (" << g.encoded.size() << " bytes)\n" << to_hex_lines(g.encoded);
    }
    const auto golden = read_hex_fixture(path);
    // A fatal check: an empty fixture ends the whole test, and later table entries are not looked
    // at.
    ASSERT_FALSE(golden.empty()) << path;
    // Compared as hex text so that a mismatch prints readable lines instead of raw binary.
    EXPECT_EQ(to_hex_lines(g.encoded), to_hex_lines(golden));
    EXPECT_TRUE(g.decodes_back(golden));
  }
}

TEST(NodeRpcFixtures, FixturesSpellTheLayoutsByteForByte) {
  // Hand-written bytes, so the fixtures cannot drift with the codec that wrote them.
  EXPECT_EQ(read_hex_fixture(fixture_dir / "auth.hex"), bytes({0x02}) + str32("s3cret"));
  // Kind byte 0x01, then the minor, then the two length-prefixed strings. A deliberate layout
  // change has to be made here by hand as well as in the fixtures.
  EXPECT_EQ(read_hex_fixture(fixture_dir / "welcome_stdio.hex"), bytes({0x01, 0x01}) + str32("node") + str32("/w"));
  EXPECT_EQ(read_hex_fixture(fixture_dir / "envelope.hex"), bytes({7, 0, 0, 0, 0x40}));
  EXPECT_EQ(read_hex_fixture(fixture_dir / "preamble_auth.hex").substr(0, 4), "1TSM");
  // 4242 is 0x1092, hence 92 10 00 00 in little-endian order, followed by the one-byte code.
  EXPECT_EQ(read_hex_fixture(fixture_dir / "req_signal_process.hex"), bytes({0x44, 0x92, 0x10, 0, 0, 1}));
}

TEST(NodeRpcEnvelope, IdsAndPayloadBoundaries) {
  // Three bytes cannot hold the four-byte id; exactly four, as in the next case, are a valid
  // envelope with an empty payload.
  EXPECT_EQ(unpack_rpc(bytes({1, 0, 0})), std::nullopt);
  auto empty = unpack_rpc(bytes({5, 0, 0, 0}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, 5u);
  EXPECT_TRUE(empty->payload.empty());
  auto high = unpack_rpc(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x40}));
  ASSERT_TRUE(high);
  // The top bit is cleared on reading, so FF FF FF FF yields 0x7FFFFFFF and an id never comes out
  // negative as a signed 32-bit number.
  EXPECT_EQ(high->id, 0x7FFFFFFFu);
  // Packing keeps the low 32 bits of a wider id: 0x100000002 goes out as 2.
  EXPECT_EQ(pack_rpc(0x1'0000'0002LL, "x"), bytes({2, 0, 0, 0, 'x'}));
}

// The declared length must end exactly at the end of the frame: a length of 9 over three bytes
// fails, and so does one byte too many. An empty token decodes to an empty string, which is
// distinct from the nullopt of a malformed frame.
TEST(NodeRpcAuthFrame, OnlyAnExactFrameCarriesAToken) {
  struct Case {
    const char* name;
    std::string frame;
    std::optional<std::string> token;
  } cases[] = {
      {"exact", bytes({2}) + str32("tok"), "tok"},
      {"empty token", bytes({2}) + str32(""), ""},
      {"trailing byte", bytes({2}) + str32("tok") + "x", std::nullopt},
      {"length past the end", bytes({2, 9, 0, 0, 0}) + "tok", std::nullopt},
      {"other kind byte", bytes({1}) + str32("tok"), std::nullopt},
      {"kind byte only", bytes({2}), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_auth_frame(c.frame), c.token) << c.name;
}

TEST(NodeRpcWelcome, DecodingFormsAndErrors) {
  using W = std::expected<NodeWelcome, std::string>;
  struct Case {
    const char* name;
    std::string frame;
    W want;
  } cases[] = {
      {"1.1 with pushes", bytes({1, 1}) + str32("h") + str32("/r"), NodeWelcome{false, true, "h", "/r"}},
      {"1.1 without pushes", bytes({1, 0}) + str32("h") + str32("/r"), NodeWelcome{false, false, "h", "/r"}},
      {"1.0 legacy", bytes({1}) + str32("host") + str32("/r"), NodeWelcome{true, false, "host", "/r"}},
      {"newer minor keeps the 1.1 layout", bytes({1, 2}) + str32("h") + str32("/r"), NodeWelcome{false, true, "h", "/r"}},
      {"newer minor with fields appended", bytes({1, 7}) + str32("h") + str32("/r") + bytes({9, 9}),
       NodeWelcome{false, true, "h", "/r"}},
      {"1.1 root cut short", bytes({1, 1}) + str32("h") + bytes({5, 0, 0, 0}) + "/r", std::unexpected("truncated root_dir")},
      {"0x01 and three bytes", bytes({1, 9, 9, 9}), std::unexpected("truncated hostname")},
      {"reject with reason", bytes({0xFF}) + str32("go away") + "zz", std::unexpected("go away")},
      {"reject alone", bytes({0xFF}), std::unexpected("server rejected connection")},
      {"other first byte", bytes({2}) + str32("x"), std::unexpected("unexpected server greeting")},
      {"single byte", bytes({1}), std::unexpected("unexpected server greeting")},
      {"empty", "", std::unexpected("unexpected server greeting")},
  };
  // Error texts are compared too, so rewording one in the decoder breaks this table.
  for (const auto& c : cases) EXPECT_EQ(decode_welcome_wire(c.frame), c.want) << c.name;
}

// The unequal pairs differ in the last character, by a trailing newline, or by one side being
// empty, in both orders. A token read from a file with its newline still attached therefore does
// not match.
TEST(NodeRpcToken, ComparisonNeedsSameTextAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"abcd", "abcd", true}, {"abcd", "abce", false}, {"abcd", "abcd\n", false},
      {"", "", true},         {"", "a", false},        {"a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_token_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(NodeRpcToken, GeneratedTokensAreFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = generate_auth_token();
    ASSERT_TRUE(t) << t.error();
    ASSERT_EQ(t->size(), auth_token_length);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    seen.insert(*t);
  }
  // The set collapses duplicates, so a size of 50 means no two tokens were equal.
  EXPECT_EQ(seen.size(), 50u);
}

// Walks every byte value, so adding a request opcode or a sub-op means updating the counts here.
TEST(NodeRpcOpcodes, ExactlyTheTwentyOneRequestBytesAndSixSubOps) {
  int requests = 0;
  for (int b = 0; b < 256; ++b) {
    auto op = req_of_byte(b);
    if (!op) continue;
    ++requests;
    // The mapping must survive the round trip from byte to opcode and back, so two bytes cannot
    // share one opcode.
    EXPECT_EQ(op_byte(*op), b);
    EXPECT_EQ(b % 2, 0) << "a request byte is even; its reply is the byte plus one";
  }
  EXPECT_EQ(requests, 21);
  // 0x11 is the reply to list_dir, and a reply byte must not be taken for a request.
  EXPECT_FALSE(req_of_byte(0x11));
  for (int b = 0; b < 256; ++b) EXPECT_EQ(of_byte(b).has_value(), b >= 1 && b <= 6) << b;
  // The loop checks both directions: a listed opcode must count as a write and an unlisted one
  // must not. The decision sees only the opcode, so 0x68 is a write even when it is just a probe.
  const std::set<int> write{0x30, 0x44, 0x50, 0x62, 0x68, 0x7e};
  for (int b = 0; b < 256; ++b)
    if (auto op = req_of_byte(b)) {
      EXPECT_EQ(is_write_opcode(*op), write.contains(b)) << b;
    }
}

TEST(NodeRpcRequests, DecodersRefuseCutFieldsAndIgnoreTrailingBytes) {
  // Standard input is left empty so that the cuts below also fall in a last field that has no
  // text.
  const std::string exec = Exec_req{".", "echo hi", ""}.encode();
  const std::string call = Janet_call_req{false, "k", "s", "h", {"a"}}.encode();
  const std::string upload = Sync_sys_janet_req{"m", 1, {{"p", "t"}}}.encode();
  // Tries every proper prefix, from no bytes to one byte short; each must be refused rather than
  // decoded with a missing field.
  for (std::size_t n = 0; n < exec.size(); ++n) EXPECT_FALSE(Exec_req::decode(exec.substr(0, n))) << n;
  for (std::size_t n = 0; n < call.size(); ++n) EXPECT_FALSE(Janet_call_req::decode(call.substr(0, n))) << n;
  for (std::size_t n = 0; n < upload.size(); ++n) EXPECT_FALSE(Sync_sys_janet_req::decode(upload.substr(0, n))) << n;
  EXPECT_TRUE(Exec_req::decode(exec + "garbage"));
  // A probe carries no entry list, whatever follows it.
  auto probe = Sync_sys_janet_req::decode(Sync_sys_janet_req{"m", 0, {}}.encode() + bytes({5, 0}));
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->entries.empty());
  // A count that promises more entries than the payload holds fails without reserving for them.
  EXPECT_FALSE(Janet_call_req::decode(bytes({0x62, 0}) + str32("") + str32("") + str32("") + bytes({0xFF, 0xFF})));
}

TEST(NodeRpcReplies, ListingKeepsAtMostTheU16Count) {
  // More than a 16-bit count can express. Simply truncating the count would leave 70,000 - 65,536
  // = 4,464 entries; the listing must be capped at the maximum instead.
  std::vector<Legacy_dir_entry> many(70'000, Legacy_dir_entry{"n", false, 1});
  auto back = decode_list_dir_reply(encode_list_dir_reply(many));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), max_legacy_dir_entries);
  // Two bytes after 0xFF are too few for a length, so the decoder still reports an error, with a
  // generic text.
  EXPECT_EQ(decode_err(bytes({0xFF, 9, 0})), std::optional<std::string>("remote error"));
}

}  // namespace
