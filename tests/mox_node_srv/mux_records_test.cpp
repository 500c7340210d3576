// The multiplexer's records: sizes and bytes that the node RPC, the hand-off file and the change
// digests rely on, lenient enumerations, and readers that refuse short or invalid input whole.
#include <gtest/gtest.h>

#include "../mox_proto/hex_dump.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mux_samples.hpp"

using namespace Mux;
namespace L = mox_workspace::Layout;

namespace {

using hex_dump::hex;

// Appending to an empty string makes each offset and size in these tests count from the record's
// own first byte.
template <class T, class W>
std::string bytes_of(W writer, const T& v) {
  std::string out;
  writer(out, v);
  return out;
}

// Every cut short of the whole record answers nothing; the whole record reads back to v.
template <class T, class W, class R>
void expect_round_trip_and_cuts(W writer, R reader, const T& v) {
  std::string b = bytes_of(writer, v);
  auto r = reader(b, 0);
  // A failed ASSERT_TRUE leaves this helper alone: r is not dereferenced while empty, and the
  // calling test goes on with its next record.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, v);
  EXPECT_EQ(r->next, b.size());
  // Each cut runs from no bytes at all to one byte short, so a reader that took a missing last
  // field for a default would be caught here. The printed n is the length that was wrongly
  // accepted.
  for (std::size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(reader(std::string_view(b).substr(0, n), 0)) << n;
}

}  // namespace

// The sizes follow from a kind byte, numbers of fixed width and strings behind four-byte lengths.
// An empty Append is 1 + 4 + 4 = 9 bytes, a Cell 1 + 3 * 4 = 13, and a Ui_input 1 + 4 + 8 * 4 =
// 37.
TEST(MuxRecords, WorkedSizes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t size;
  };
  // With its strings empty the summary shows its fixed part, 61 bytes. The sample adds only the
  // letters of "make", "make -j3" and "src", 4 + 8 + 3, because a missing exit code takes the same
  // room as a present one.
  MuxJobSummary empty_summary;
  const Case cases[] = {
      {"background mode", bytes_of(add_output_mode, MuxOutputMode{Background{}}), 1},
      {"cell mode", bytes_of(add_output_mode, MuxOutputMode{Cell{1, 2, 3}}), 13},
      {"empty append mode", bytes_of(add_output_mode, MuxOutputMode{Append{}}), 9},
      {"replace span mode", bytes_of(add_output_mode, MuxOutputMode{Replace_span{1, 2, 3}}), 13},
      {"job summary", bytes_of(add_job_summary, empty_summary), 61},
      {"job summary with strings", bytes_of(add_job_summary, mux_samples::summary(std::nullopt)), 61 + 4 + 8 + 3},
      {"daemon info", bytes_of(add_daemon_info, MuxDaemonInfo{}), 33},
      {"ui input", bytes_of(add_ui_down, MuxUiDown{Ui_input{}}), 37},
      {"empty ui frame", bytes_of(add_ui_up, MuxUiUp{Ui_frame{}}), 1 + 16 + 4},
      {"empty session", encode_session(MuxSession{}), 10},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes.size(), c.size) << c.what;
}

// Unknown values of place, accent and mode fall back to a default, but an unknown width kind
// refuses the record, and with it the session that holds it.
TEST(MuxRecords, WidthsAndLenientEnumerations) {
  EXPECT_EQ(hex(bytes_of(add_width, TrackWidth{L::Half{}})), "01");
  // The kind byte 4 is followed by the double, low byte first: 480.0 is 0x407e000000000000.
  EXPECT_EQ(hex(bytes_of(add_width, TrackWidth{L::Custom{480.0}})), "04" "0000000000007e40");

  // A panel whose place, accent, mode and flag bytes are patched to values outside their ranges.
  MuxPersistedPanel p;
  p.title = "t";
  std::string b = bytes_of(add_persisted_panel, p);
  // The offsets follow the order of writing: four bytes of id, place, a one-byte default width,
  // the title (4 + 1), the empty badge (4), accent, mode, the empty tag and body (4 + 4), dirty,
  // four bytes of caret, busy. That gives accent 15, mode 16, dirty 25 and busy 30. They hold only
  // while p keeps a one-letter title and defaults elsewhere.
  const std::size_t place = 4, width = 5, accent = 6 + 5 + 4, mode = accent + 1, dirty = mode + 1 + 4 + 4,
                    busy = dirty + 5;
  b[place] = 3;
  b[accent] = 9;
  b[mode] = 7;
  // A flag byte of 2 reads as true, so a flag need not be exactly 1.
  b[dirty] = 2;
  b[busy] = 2;
  auto r = rd_persisted_panel(b, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.place, PanelPlace::Right);
  EXPECT_EQ(r->value.accent, PanelAccent::Neutral);
  EXPECT_EQ(r->value.mode, PanelMode::Mono);
  EXPECT_TRUE(r->value.dirty);
  EXPECT_TRUE(r->value.busy);
  EXPECT_EQ(r->value.title, "t");

  // The other patched bytes were just shown to be readable, so the width kind alone causes this
  // refusal.
  b[width] = 5;
  EXPECT_FALSE(rd_persisted_panel(b, 0));
  MuxSession s{true, 3, {p}, {}};
  std::string sb = encode_session(s);
  // Eight bytes precede the first panel: the lead byte, the flag, the four-byte number and the
  // two-byte panel count. Its width kind is therefore at 8 + 5 = 13.
  sb[1 + 1 + 4 + 2 + width] = 5;
  EXPECT_FALSE(decode_session(sb, 1));
}

TEST(MuxRecords, IntegersKeepTheirWireMeaning) {
  // The run count is one more than a signed 32-bit number can hold. It comes back as 0 instead of
  // wrapping to a negative count.
  CellOutput o{-1, 2'147'483'648LL, {}, {}};
  std::string b = bytes_of(add_inline_output, o);
  EXPECT_EQ(hex(b.substr(0, 4)), "ffffffff");
  auto r = rd_inline_output(b, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.status, -1);
  EXPECT_EQ(r->value.exec_count, 0);

  std::string running = bytes_of(add_job_summary, mux_samples::summary(std::nullopt));
  // Only fixed-size fields, 28 bytes of them, follow the exit code, so it starts 33 bytes from the
  // end whatever the strings' lengths. It is a presence byte and four bytes of value, all zero
  // when there is no exit code.
  EXPECT_EQ(hex(running.substr(running.size() - 33, 5)), "0000000000");
  auto rr = rd_job_summary(running, 0);
  ASSERT_TRUE(rr);
  EXPECT_FALSE(rr->value.exit_code);

  std::string exited = bytes_of(add_job_summary, mux_samples::summary(-1));
  // An exit code of -1 stays distinct from none because the presence byte says so, not a reserved
  // value.
  EXPECT_EQ(hex(exited.substr(exited.size() - 33, 5)), "01ffffffff");
  // A presence byte of 2 still counts as present here, unlike the tag of an event's optional
  // output, which must be 0 or 1.
  exited[exited.size() - 33] = 2;
  auto re = rd_job_summary(exited, 0);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->value.exit_code, -1);
}

TEST(MuxRecords, CorruptCanvasesAreDroppedNotTheOutput) {
  CellOutput o{0, 1, {"x"}, {mux_samples::canvas(4), mux_samples::canvas(5)}};
  std::string b = bytes_of(add_inline_output, o);
  // The first canvas string starts after status, run, one line and the canvas count.
  std::size_t first = 4 + 4 + 4 + 4 + 1 + 4 + 4;
  // The offset is 25; its last 4 skips the canvas string's own length. That length stays intact,
  // so the reader can step over the damaged canvas to the next one.
  b[first] = 'X';  // its MCV1 magic
  auto r = rd_inline_output(b, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->value.canvases.size(), 1u);
  EXPECT_EQ(r->value.canvases[0].id, 5);
  // Reaching the end shows that the bad canvas was skipped, not that reading stopped at it.
  EXPECT_EQ(r->next, b.size());
}

TEST(MuxRecords, RoundTripsAndEveryCutFails) {
  using namespace mux_samples;
  expect_round_trip_and_cuts(add_inline_output, rd_inline_output, cell_output());
  expect_round_trip_and_cuts(add_persisted_panel, rd_persisted_panel, panel(3, "notes"));
  expect_round_trip_and_cuts(add_job_summary, rd_job_summary, summary(137));
  for (const MuxOutputMode& m : {MuxOutputMode{Background{}}, MuxOutputMode{Cell{5, 9, 2}},
                                 MuxOutputMode{Append{"+Errors", "$ make\n"}}, MuxOutputMode{Replace_span{5, 3, 8}}})
    expect_round_trip_and_cuts(add_output_mode, rd_output_mode, m);
  // An event without an inline output still ends in a zero tag byte, so losing just that byte must
  // fail as well.
  for (const MuxEvent& e : {MuxEvent{Job_started{1, summary(std::nullopt)}},
                            MuxEvent{Job_output{2, 12, Cell{5, 9, 2}, "a\n", cell_output()}},
                            MuxEvent{Job_output{3, 12, Background{}, "b\n", std::nullopt}},
                            MuxEvent{Job_exited{4, 12, Append{"out", ""}, -1, "a\nb\n", std::nullopt}}})
    expect_round_trip_and_cuts(add_event, rd_event, e);
  expect_round_trip_and_cuts(add_daemon_info, rd_daemon_info,
                             MuxDaemonInfo{"0123456789abcdef", "/usr/bin/mox", "linux", "x86_64", 77, 1, 2, 3, true});
  // The request's bytes are built with an explicit length, since a plain literal would end at its
  // zero byte.
  for (const MuxUiUp& u : {MuxUiUp{Ui_connected{1}}, MuxUiUp{Ui_request{2, std::string("\x01\x00", 2)}},
                           MuxUiUp{Ui_disconnected{3}}, MuxUiUp{Ui_frame{4, 1000, 640, 480, "px"}}})
    expect_round_trip_and_cuts(add_ui_up, rd_ui_up, u);
  for (const MuxUiDown& d :
       {MuxUiDown{Ui_message{5, "m"}}, MuxUiDown{Ui_input{6, {1, 2, -3, 4, 5, -6, 7, 8}}}})
    expect_round_trip_and_cuts(add_ui_down, rd_ui_down, d);
}

TEST(MuxRecords, KindBytesOutsideTheirRangeFail) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, which lets one table hold
    // readers of different record types.
    bool (*read)(std::string_view);
    std::string bytes;
  };
  auto mode = [](std::string_view b) { return rd_output_mode(b, 0).has_value(); };
  auto event = [](std::string_view b) { return rd_event(b, 0).has_value(); };
  auto up = [](std::string_view b) { return rd_ui_up(b, 0).has_value(); };
  auto down = [](std::string_view b) { return rd_ui_down(b, 0).has_value(); };
  // The padding makes the input longer than the largest ui record, 37 bytes, so shortness does not
  // explain those refusals. It also supplies the leading zero of the kind 0 cases: the literal
  // "\x00" ends at once and adds nothing to pad.
  std::string pad(64, '\0');
  const Case cases[] = {
      {"mode 4", mode, "\x04" + pad},      {"event 0", event, "\x00" + pad}, {"event 4", event, "\x04" + pad},
      {"ui up 0", up, "\x00" + pad},       {"ui up 5", up, "\x05" + pad},    {"ui down 0", down, "\x00" + pad},
      {"ui down 3", down, "\x03" + pad},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.read(c.bytes)) << c.what;

  // An optional inline output whose tag is neither 0 nor 1 fails the event holding it.
  std::string b = bytes_of(add_event, MuxEvent{Job_output{1, 2, Background{}, "", std::nullopt}});
  // The tag is the event's last byte, 0 for no output, so it can be patched from the back.
  EXPECT_EQ(b.back(), '\0');
  b.back() = 2;
  EXPECT_FALSE(rd_event(b, 0));
}

TEST(MuxRecords, SessionFraming) {
  // 258 is 0x0102, which makes the byte order visible: it is written 02 01 00 00.
  MuxSession empty{true, 258, {}, {}};
  std::string b = encode_session(empty);
  EXPECT_EQ(hex(b), "71" "01" "02010000" "0000" "0000");
  // Decoding starts at 1, just past the lead byte that encode_session writes.
  EXPECT_EQ(decode_session(b, 1), empty);

  MuxSession full{false, 9, {mux_samples::panel(3, "a"), mux_samples::panel(4, "b")},
                  {mux_samples::summary(std::nullopt), mux_samples::summary(0)}};
  std::string fb = encode_session(full);
  // Bytes after the session are ignored, so only a missing end is an error.
  EXPECT_EQ(decode_session(fb + "trailing", 1), full);
  // The cuts start at one byte because decoding begins at position 1.
  for (std::size_t n = 1; n < fb.size(); ++n) EXPECT_FALSE(decode_session(fb.substr(0, n), 1)) << n;
}

TEST(MuxRecords, DigestsCoverTheExactEncoding) {
  auto a = mux_samples::panel(3, "a"), b = mux_samples::panel(4, "b");
  std::string da = persisted_panel_digest(a), db = persisted_panel_digest(b);
  EXPECT_EQ(da.size(), 16u);
  // The digest of a list depends on its order, so moving a panel counts as a change.
  EXPECT_NE(persisted_panels_digest({a, b}), persisted_panels_digest({b, a}));
  EXPECT_EQ(persisted_panel_digest(a), da);
  EXPECT_EQ(persisted_panels_digest({}), persisted_panels_digest(std::vector<MuxPersistedPanel>{}));
  auto moved = a;
  // The sample's two outputs differ, so swapping them changes the encoding although the set of
  // outputs stays the same.
  std::swap(moved.outputs[0], moved.outputs[1]);
  EXPECT_NE(persisted_panel_digest(moved), da);
  auto busy = a;
  busy.busy = true;
  EXPECT_NE(persisted_panel_digest(busy), da);
}
