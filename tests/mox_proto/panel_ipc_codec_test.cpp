// Round trips and malformed payloads for the panel IPC requests, messages, enumerations,
// snapshots and MCV1 canvases.
#include <gtest/gtest.h>

#include "byte_list.hpp"
#include "hex_dump.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"
#include "mox_proto/panel_ipc/snapshot.hpp"
#include "panel_ipc_samples.hpp"

// The file's own namespace keeps its using-directives from the files compiled beside it.
namespace panel_ipc_codec_test {

using namespace Panel_ipc;
using namespace Mox_proto;
using samples::rgba;
namespace cv = mox_workspace::canvas;

namespace {

std::string ipc_hex(std::string_view b) { return hex_dump::hex(b, hex_dump::Digits::lower, " "); }

using Mox_test::bytes;

// Little-endian bytes of v; shifts bind tighter than &, so v >> 8 & 255 is the second byte. 520,
// which is 0x208, becomes 08 02 00 00.
std::string u32le(std::uint32_t v) { return bytes({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24)}); }

// Runs each sample through enc, dec and enc again, then adds trailing bytes, then tries every
// shorter prefix. The prefix check needs samples whose last byte is required: a word with origin
// Program ends in an optional byte, so its cut by one would decode as a user's word and fail here.
// New samples must therefore have origin User.
template <class T, class Enc, class Dec>
void expect_round_trips_and_truncations(const samples::Named<T>& cases, Enc enc, Dec dec) {
  for (const auto& [name, value] : cases) {
    const std::string b = enc(value);
    auto back = dec(b);
    ASSERT_TRUE(back) << name << ": " << ipc_hex(b);
    EXPECT_TRUE(*back == value) << name;
    EXPECT_EQ(enc(*back), b) << name;
    // The first byte past a word's fields is its origin, 0 a user's: what follows it is ignored.
    auto trailing = dec(b + std::string("\x00\x02trail", 7));
    EXPECT_TRUE(trailing && *trailing == value) << name << " with trailing bytes";
    for (std::size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(dec(b.substr(0, n))) << name << " cut at " << n;
  }
}

}  // namespace

TEST(PanelIpcRequest, EveryKindRoundTripsAndEveryTruncationFails) {
  auto all = samples::requests();
  // These extra samples join the round trip only; the count and tag checks below call requests()
  // afresh and do not see them.
  for (auto& l : samples::layout_requests()) all.push_back(l);
  // Requests are listed in tag order, the first with tag 1, so a new kind goes at the place of its
  // tag. The count 33, the loop below and the refused tag 34 in TagsAndEnvelope then change
  // together.
  ASSERT_EQ(samples::requests().size(), 33u);
  for (std::size_t i = 0; i < 33; ++i) EXPECT_EQ(request_tag(samples::requests()[i].second), i + 1);
  expect_round_trips_and_truncations(all, encode_req, decode_req);
}

TEST(PanelIpcMessage, EveryKindRoundTripsAndEveryTruncationFails) {
  const auto all = samples::messages();
  ASSERT_EQ(all.size(), 14u);
  // The sample's name decides what is expected: is_event must be true exactly for names beginning
  // msg_9, so a new sample has to follow that naming.
  for (const auto& [name, m] : all) EXPECT_EQ(is_event(m), name.starts_with("msg_9")) << name;
  expect_round_trips_and_truncations(all, encode_msg, decode_msg);
}

TEST(PanelIpcCanvas, EveryPrimitiveRoundTripsAndEveryTruncationFails) {
  samples::Named<mox_workspace::Canvas> canvases;
  for (const auto& [name, p] : samples::prims()) canvases.push_back({name, cv::create(1, 100, 100, std::nullopt, {p})});
  // The sizes 16 and 2048 are the clamp limits seen in ReaderRules and must come back unchanged;
  // -3 and 0x80000000 use the top bit of their 32-bit fields.
  canvases.push_back({"empty", cv::create(-3, 16, 2048, rgba(0x80000000), {})});
  expect_round_trips_and_truncations(canvases, encode_canvas_bin, decode_canvas_bin);
}

TEST(PanelIpcRequest, TagsAndEnvelope) {
  struct Case {
    const char* name;
    std::string payload;
    bool decodes;
  };
  // A payload is a tag byte and then the fields. Bytes past the last field are ignored, so
  // Get_panel needs four id bytes after its tag and accepts more. An unknown Layout code is
  // refused, unlike the enumeration bytes in LenientValuesAreNormalised, which fall back to a
  // known value.
  const Case cases[] = {
      {"empty", "", false},
      {"tag 0", bytes({0x00}), false},
      {"tag 34", bytes({0x22}), false},
      {"tag 0x80 is a message", bytes({0x80}), false},
      {"tag 0xff", bytes({0xFF}), false},
      {"List_panels", bytes({0x04}), true},
      {"List_panels with trailing", bytes({0x04, 1, 2, 3}), true},
      {"Get_panel three id bytes", bytes({0x03, 1, 0, 0}), false},
      {"Get_panel five bytes", bytes({0x03, 1, 0, 0, 0, 9}), true},
      {"Layout toggle overview", bytes({0x18, 0x09}), true},
      {"Layout code 10", bytes({0x18, 0x0A}), false},
      {"Layout without code", bytes({0x18}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_req(c.payload).has_value(), c.decodes) << c.name;
  EXPECT_TRUE(std::holds_alternative<req::List_panels>(*decode_req(bytes({0x04, 7}))));
  EXPECT_EQ(std::get<req::Get_panel>(*decode_req(bytes({0x03, 1, 0, 0, 0, 9}))).panel_id, 1);
}

TEST(PanelIpcRequest, LenientValuesAreNormalised) {
  // Set_busy with flag 7 is busy and re-encodes as 1.
  auto busy = decode_req(bytes({11, 1, 0, 0, 0, 7}));
  ASSERT_TRUE(busy);
  EXPECT_TRUE(std::get<req::Set_busy>(*busy).busy);
  EXPECT_EQ(encode_req(*busy), bytes({11, 1, 0, 0, 0, 1}));

  // Trigger_exec with id 0 or -5: no panel; re-encoded as 0.
  for (std::uint32_t id : {0u, static_cast<std::uint32_t>(-5)}) {
    auto t = decode_req(bytes({18}) + u32le(id) + u32le(3) + "Run");
    ASSERT_TRUE(t);
    EXPECT_FALSE(std::get<req::Trigger_exec>(*t).panel_id);
    EXPECT_EQ(encode_req(*t), bytes({18, 0, 0, 0, 0}) + u32le(3) + "Run");
  }

  // Open_panel with place, accent and mode bytes 9; width kind 4 with px 333.5.
  std::string open = bytes({2, 9, 4});
  // Kind 4 is the custom width, so its 8-byte px is kept. The unknown place, accent and mode bytes
  // 9 do not refuse the request; each falls back to a fixed value.
  add_f64(open, 333.5);
  add_str32(open, "B");
  open += bytes({9, 9});
  add_str32(open, "t");
  add_str32(open, "b");
  open += bytes({0});
  auto o = decode_req(open);
  ASSERT_TRUE(o);
  const auto& op = std::get<req::Open_panel>(*o);
  EXPECT_EQ(op.place, PanelPlace::Right);
  EXPECT_EQ(op.accent, PanelAccent::Neutral);
  EXPECT_EQ(op.mode, PanelMode::Prose);
  EXPECT_EQ(op.width, TrackWidth(mox_workspace::Layout::Custom{333.5}));

  // Layout: direction 6 is Left, zone 200 is Swap.
  auto mv = decode_req(bytes({24, 0, 1, 0, 0, 0, 6}));
  EXPECT_EQ(std::get<layout_op::Move_dir>(std::get<req::Layout_panel>(*mv).op).dir, Direction::Left);
  auto drop = decode_req(bytes({24, 1, 1, 0, 0, 0, 2, 0, 0, 0, 200}));
  EXPECT_EQ(std::get<layout_op::Drop>(std::get<req::Layout_panel>(*drop).op).zone, DropZone::Swap);

  // Audio op 5 is Push.
  std::string audio = bytes({28, 5});
  // The slot is signed: -1 goes out as FF FF FF FF and must come back as -1, not 4294967295.
  add_u32(audio, -1);
  add_u32(audio, 8000);
  audio += bytes({1, 0});
  add_str32(audio, "");
  auto a = decode_req(audio);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<req::Audio_ctl>(*a).op, AudioOp::Push);
  EXPECT_EQ(std::get<req::Audio_ctl>(*a).slot, -1);
}

TEST(PanelIpcRequest, RestoreDesktopTheme) {
  auto restore = [](int theme) {
    std::string b = bytes({20, 1, theme});
    add_u32(b, 0);
    add_str32(b, "");
    add_f64(b, 0.0);
    return b;
  };
  EXPECT_EQ(std::get<req::Restore_desktop>(*decode_req(restore(1))).theme, Theme::Light);
  EXPECT_EQ(std::get<req::Restore_desktop>(*decode_req(restore(2))).theme, Theme::Dark);
  // The payload is 3 + 4 + 4 + 8 = 19 bytes, so taking off 3 leaves 5 of the 8 bytes of the final
  // double.
  EXPECT_FALSE(decode_req(restore(1).substr(0, restore(1).size() - 3))) << "cut inside camera_x";
}

TEST(PanelIpcRequest, WorkedSizes) {
  // With empty lists this request is its tag and six 4-byte numbers, 1 + 24 = 25, the last two
  // being the zero counts of lines and canvases. Drop, below, is tag, code, two 4-byte numbers and
  // a zone byte, 11 in all.
  EXPECT_EQ(encode_req(req::Upsert_cell_output{1, 2, {}}).size(), 25u);
  EXPECT_EQ(encode_req(req::Set_appearance{}).size(), 29u);
  EXPECT_EQ(encode_req(req::Layout_panel{layout_op::Drop{1, 2, DropZone::Before}}).size(), 11u);
}

TEST(PanelIpcRequest, SetAppearancePresence) {
  auto empty = decode_req(encode_req(req::Set_appearance{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<req::Set_appearance>(*empty).update, AppearanceUpdate{});

  // theme 3 reads as unchanged; sys_tag flag 1 with an empty string is a present, empty tag line;
  // an empty family is absent.
  std::string b = bytes({25, 3, 0});
  add_u32(b, 0);
  add_str32(b, "");
  add_str32(b, "");
  add_str32(b, "");
  // A flag byte carries the presence of sys_tag, since its empty text is a real value; for
  // mono_family the empty string itself means absent, so it cannot be set to empty.
  b += bytes({1});
  add_str32(b, "");
  b += bytes({0});
  add_u32(b, 0);
  auto u = std::get<req::Set_appearance>(*decode_req(b)).update;
  EXPECT_FALSE(u.theme);
  EXPECT_EQ(u.sys_tag, std::optional<std::string>(""));
  EXPECT_FALSE(u.mono_family);
  EXPECT_FALSE(u.font_delta);
}

TEST(PanelIpcRequest, CountsAreNotTrusted) {
  // Upsert_cell_output whose line count says 3 but holds two lines and then the canvas count.
  std::string b = bytes({13});
  add_u32(b, 1);
  add_u32(b, 2);
  add_u32(b, 0);
  add_u32(b, 1);
  add_u32(b, 3);
  add_str32(b, "a");
  add_str32(b, "b");
  // With the count at 3, this zero is read as the length of a third, empty line, so nothing is
  // left for the canvas count and the decode fails.
  add_u32(b, 0);
  EXPECT_FALSE(decode_req(b));
  // A count near 2^31 in a tiny payload fails without reserving room for it.
  std::string huge = bytes({13});
  add_u32(huge, 1);
  add_u32(huge, 2);
  add_u32(huge, 0);
  add_u32(huge, 1);
  add_u32(huge, 0x7FFFFFFF);
  EXPECT_FALSE(decode_req(huge));
}

TEST(PanelIpcMessage, TagsAndConversions) {
  EXPECT_TRUE(std::holds_alternative<msg::Ok>(*decode_msg(bytes({0x80}))));
  EXPECT_TRUE(std::holds_alternative<msg::Ok>(*decode_msg(bytes({0x80, 9, 9}))));
  // 0x21 is the last request tag, 33, yet it is refused as a message, just as decode_req refuses
  // 0x80, the tag of Ok: the two sets of tags are read apart.
  for (auto bad : {std::string(), bytes({0x81}), bytes({0x00}), bytes({0x21}), bytes({0x8b}), bytes({0x8f}),
                   bytes({0x93}), bytes({0x7f})})
    EXPECT_FALSE(decode_msg(bad)) << ipc_hex(bad);

  // Exec_event: no panel is written as 0; -7 also reads absent, while Closed_event keeps -7.
  EXPECT_EQ(encode_msg(msg::Exec_event{std::nullopt, "", "", "", 0, 0}).substr(1, 4), u32le(0));
  std::string ev = bytes({0x90}) + u32le(static_cast<std::uint32_t>(-7));
  for (int i = 0; i < 3; ++i) add_str32(ev, "");
  add_u32(ev, 0);
  add_u32(ev, 0);
  EXPECT_FALSE(std::get<msg::Exec_event>(*decode_msg(ev)).panel_id);
  // The origin is a trailing byte: none is the user's (so the bytes above are a user's event), any
  // other than 0 a program's, and a program's word is one byte longer than the user's.
  EXPECT_EQ(std::get<msg::Exec_event>(*decode_msg(ev)).origin, WordOrigin::User);
  for (std::uint8_t b : {0, 1, 7})
    EXPECT_EQ(std::get<msg::Exec_event>(*decode_msg(ev + bytes({b}))).origin,
              b ? WordOrigin::Program : WordOrigin::User);
  for (auto origin : {WordOrigin::User, WordOrigin::Program}) {
    const req::Trigger_exec t{4, "ls", origin};
    const std::string enc = encode_req(t);
    // Tag, 4-byte panel id, 4-byte length and the two letters of ls make 11 bytes; only Program
    // adds the origin byte.
    EXPECT_EQ(enc.size(), 1 + 4 + 4 + 2 + (origin == WordOrigin::Program ? 1u : 0u));
    EXPECT_EQ(decode_req(enc), PanelIpcRequest(t));
    EXPECT_EQ(std::get<req::Trigger_exec>(*decode_req(enc.substr(0, 11))).origin, WordOrigin::User);
  }
  auto closed = decode_msg(bytes({0x92}) + u32le(static_cast<std::uint32_t>(-7)));
  EXPECT_EQ(std::get<msg::Closed_event>(*closed).panel_id, -7);

  // Opened 4,294,967,295 in memory is written FF FF FF FF and reads back as -1.
  EXPECT_EQ(encode_msg(msg::Opened{4294967295LL}), bytes({0x82, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(std::get<msg::Opened>(*decode_msg(bytes({0x82, 0xFF, 0xFF, 0xFF, 0xFF}))).panel_id, -1);

  // Panels: count 3 with two snapshots is none; count 0 is an empty list.
  std::string panels = bytes({0x84}) + u32le(3);
  write_snapshot(panels, samples::snapshot(1));
  write_snapshot(panels, samples::snapshot(2));
  EXPECT_FALSE(decode_msg(panels));
  EXPECT_EQ(std::get<msg::Panels>(*decode_msg(bytes({0x84}) + u32le(0))).panels.size(), 0u);
}

TEST(PanelIpcMessage, DesktopStateThemeAndSlotFlags) {
  std::string b = bytes({0x86, 2});
  add_u32(b, 0);
  add_str32(b, "");
  add_f64(b, 0);
  add_u32(b, 1);
  // The one slot starts here, at offset 22: tag, theme, a number, the empty string's length, a
  // double and the slot count come before it.
  add_u32(b, 1);
  add_u32(b, 0);
  add_u32(b, 0);
  add_f64(b, 1);
  add_f64(b, 2);
  b += bytes({5, 0});
  auto st = std::get<msg::Desktop_state>(*decode_msg(b)).state;
  EXPECT_EQ(st.theme, Theme::Dark);
  ASSERT_EQ(st.slots.size(), 1u);
  EXPECT_TRUE(st.slots[0].live);
  EXPECT_FALSE(st.slots[0].focused);
  auto slot = rd_layout_slot(b, 1 + 1 + 4 + 4 + 8 + 4);
  ASSERT_TRUE(slot);
  // next is an offset from the start of the buffer, not a length: 22 + 30 = 52 here.
  EXPECT_EQ(slot->next, b.size());
  EXPECT_EQ(slot->next - (1 + 1 + 4 + 4 + 8 + 4), 30u);
  EXPECT_FALSE(rd_layout_slot(b.substr(0, b.size() - 1), 1 + 1 + 4 + 4 + 8 + 4));
}

TEST(PanelIpcEnums, LenientDecoders) {
  EXPECT_EQ(decode_mode(3), PanelMode::Prose);
  EXPECT_EQ(decode_mode(2), PanelMode::Dir);
  EXPECT_EQ(decode_accent(4), PanelAccent::Neutral);
  EXPECT_EQ(decode_accent(0), PanelAccent::Neutral);
  EXPECT_EQ(decode_accent(3), PanelAccent::Green);
  EXPECT_EQ(decode_theme(2), Theme::Dark);
  EXPECT_EQ(decode_theme(1), Theme::Light);
  EXPECT_EQ(decode_place(7), PanelPlace::Right);
  EXPECT_EQ(decode_place(2), PanelPlace::Pinned);
}

TEST(PanelIpcEnums, Widths) {
  std::string full;
  // A width takes 9 bytes, a kind and a double; Full has no px of its own and writes 0 there.
  encode_width(full, mox_workspace::Layout::Full{});
  EXPECT_EQ(full, bytes({3, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto with = [](int kind, double px) {
    std::string b = bytes({kind});
    add_f64(b, px);
    return b;
  };
  // An unknown kind reads as Custom and keeps its px. Kind 2 ignores the px but still steps over
  // it, so next is 9.
  EXPECT_EQ(rd_width(with(7, 250.0), 0)->value, TrackWidth(mox_workspace::Layout::Custom{250.0}));
  EXPECT_EQ(rd_width(with(2, 999.0), 0)->value, TrackWidth(mox_workspace::Layout::TwoThirds{}));
  EXPECT_EQ(rd_width(with(2, 999.0), 0)->next, 9u);
  EXPECT_FALSE(rd_width(with(0, 0).substr(0, 8), 0));
  EXPECT_FALSE(rd_width("", 0));
}

TEST(PanelIpcSnapshot, SizesAndLeniency) {
  std::string empty;
  write_snapshot(empty, PanelSnapshot{});
  // The panel id, three positions and four string lengths take 8 * 4 = 32 bytes, and accent, mode
  // and dirty one each, giving 35.
  EXPECT_EQ(empty.size(), 35u);
  EXPECT_EQ(rd_snapshot(empty, 0)->value, PanelSnapshot{});
  EXPECT_FALSE(rd_snapshot(empty.substr(0, 34), 0));

  PanelSnapshot s = samples::snapshot(3000000000LL);
  std::string b;
  write_snapshot(b, s);
  EXPECT_EQ(b.size(), 35u + 8 + 8 + 16 + 5);
  // The id is cut to 32 bits on the wire and read back signed: 3000000000 - 2^32 = -1294967296.
  EXPECT_EQ(rd_snapshot(b, 0)->value.panel_id, -1294967296LL);
  // dirty byte 2 reads true and writes back as 1.
  const std::size_t dirty_at = b.size() - 13;
  // dirty is followed by three 4-byte numbers, caret, sel_lo and sel_hi, which puts it 13 bytes
  // before the end.
  b[dirty_at] = 2;
  auto d = rd_snapshot(b, 0);
  EXPECT_TRUE(d->value.dirty);
  std::string again;
  write_snapshot(again, d->value);
  EXPECT_EQ(again[dirty_at], 1);
}

// The reply written from views is the generic encoding of the same snapshot, byte for byte, over
// every accent and mode and at the edges of the integer fields.
TEST(PanelIpcSnapshot, ReplyFromViewsIsTheGenericEncoding) {
  auto view_of = [](const PanelSnapshot& s) {
    // Fields go in by position, so this order must match the struct; swapping two of the same type
    // would still compile.
    return PanelSnapshotView{s.panel_id, s.title, s.badge, s.accent, s.mode, s.tag, s.body,
                             s.dirty,    s.caret, s.sel_lo, s.sel_hi};
  };
  std::vector<PanelSnapshot> cases{PanelSnapshot{}, samples::snapshot(3000000000LL)};
  const PanelAccent accents[] = {PanelAccent::Neutral, PanelAccent::Cyan, PanelAccent::Green, PanelAccent::Orange};
  const PanelMode modes[] = {PanelMode::Prose, PanelMode::Mono, PanelMode::Dir};
  for (auto a : accents)
    for (auto m : modes) {
      auto s = samples::snapshot(7);
      s.accent = a;
      s.mode = m;
      s.dirty = !s.dirty;
      cases.push_back(s);
    }
  auto big = samples::snapshot(-1);
  // 3 << 20 is 3,145,728 bytes; the tail adds a zero byte and 0xFF, so a body treated as text
  // ending at a zero would show.
  big.body.assign(3 << 20, 'x');
  big.body += std::string("\0\xff tail", 7);
  big.caret = static_cast<std::int64_t>(big.body.size());
  big.sel_lo = -5;
  cases.push_back(big);
  // Compared inside EXPECT_TRUE, so a failure prints the panel id and not two strings of over 3
  // MB.
  for (const auto& s : cases) EXPECT_TRUE(encode_panel_reply(view_of(s)) == encode_msg(msg::Panel{s})) << s.panel_id;
}

TEST(PanelIpcSnapshot, BodyDigest) {
  // The first 16 hex digits, 8 bytes, of the BLAKE3 digests that digest_test.cpp expects for the
  // same inputs.
  EXPECT_EQ(body_digest(""), "af1349b9f5f9a1a6");
  EXPECT_EQ(body_digest("abc"), "6437b3ac38465133");
}

TEST(PanelIpcCanvas, Layout) {
  const auto empty = cv::create(5, 520, 220, std::nullopt, {});
  const auto b = encode_canvas_bin(empty);
  // The header is the magic and five 4-byte numbers, 24 bytes; a canvas made with no background is
  // written with 0x090909ff.
  EXPECT_EQ(b, "MCV1" + u32le(5) + u32le(520) + u32le(220) + u32le(0x090909ff) + u32le(0));
  EXPECT_EQ(b.size(), 24u);

  // Sizes of each primitive, op byte included.
  const std::size_t sizes[] = {29, 29, 22 + 12, 29 + 8, 21 + 6, 22 + 13, 57 + 7 + 6 + 8};
  // prims() has to list the primitives in op order, the first being op 1, and sizes needs an entry
  // for each. Taking off the 24-byte header below leaves the primitive alone.
  const auto prims = samples::prims();
  for (std::size_t i = 0; i < prims.size(); ++i) {
    const auto one = encode_canvas_bin(cv::create(1, 100, 100, std::nullopt, {prims[i].second}));
    EXPECT_EQ(one.size() - 24, sizes[i]) << prims[i].first;
    EXPECT_EQ(one[24], static_cast<char>(i + 1)) << prims[i].first;
  }
  const auto rect = encode_canvas_bin(cv::create(1, 100, 100, std::nullopt, {prims[0].second}));
  // The op byte is at 24, so x fills bytes 25 to 28.
  EXPECT_EQ(rect.substr(25, 4), bytes({0xFB, 0xFF, 0xFF, 0xFF}));  // x = -5
}

TEST(PanelIpcCanvas, ReaderRules) {
  auto header = [](std::int32_t w, std::int32_t h, std::uint32_t n) {
    return "MCV1" + u32le(1) + u32le(static_cast<std::uint32_t>(w)) + u32le(static_cast<std::uint32_t>(h)) +
           u32le(0) + u32le(n);
  };
  auto clamped = decode_canvas_bin(header(4000, 0, 0));
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->width, 2048);
  EXPECT_EQ(clamped->height, 16);
  EXPECT_EQ(decode_canvas_bin(header(-50, 100, 0))->width, 16);

  // Style byte 9 is mono; hit box kind 2 is Exec.
  std::string text = header(100, 100, 1) + bytes({3});
  add_u32(text, 0);
  add_u32(text, 0);
  text += bytes({9});
  add_u32(text, 12);
  add_i32(text, 0);
  add_str32(text, "t");
  EXPECT_EQ(std::get<cv::Text>(decode_canvas_bin(text)->prims[0]).style, mox_workspace::CanvasTextStyle::Mono);
  std::string hit = header(100, 100, 1) + bytes({6});
  for (int i = 0; i < 4; ++i) add_u32(hit, i);
  hit += bytes({2});
  add_str32(hit, "p");
  EXPECT_EQ(std::get<cv::Hitbox>(decode_canvas_bin(hit)->prims[0]).kind, mox_workspace::HitboxKind::Exec);

  // Count 3 with two primitives; ops 0 and 8; wrong magic; 3 bytes.
  const auto two = encode_canvas_bin(cv::create(1, 100, 100, std::nullopt,
                                                {samples::prims()[0].second, samples::prims()[1].second}));
  std::string lying = two;
  // Byte 20 is the low byte of the primitive count, after the magic and four 4-byte numbers; the
  // third primitive then has no bytes.
  lying[20] = 3;
  EXPECT_FALSE(decode_canvas_bin(lying));
  // The 64 zero bytes are more than the 57 that the largest fixed part in the Layout test takes,
  // so the refusal comes from the op and not from a short payload.
  for (int op : {0, 8}) EXPECT_FALSE(decode_canvas_bin(header(100, 100, 1) + bytes({op}) + std::string(64, '\0')));
  std::string bad_magic = two;
  bad_magic[3] = '2';
  EXPECT_FALSE(decode_canvas_bin(bad_magic));
  EXPECT_FALSE(decode_canvas_bin("MCV"));

  // Trailing bytes: decode ignores them; rd_canvas reports where they start, also mid-buffer.
  const std::string framed = "xx" + two + "tail";
  auto rd = rd_canvas(framed, 2);
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->next, 2 + two.size());
  EXPECT_EQ(decode_canvas_bin(two + "tail"), decode_canvas_bin(two));
  EXPECT_FALSE(rd_canvas(framed, framed.size() + 1));
}

TEST(PanelIpcCanvas, BinaryKeepsWhatTextCannot) {
  const auto c = cv::create(1, 100, 100, std::nullopt,
                            {cv::Line{0, 0, 1, 1, 1.25, 0}, cv::Text{0, 0, {}, 9, 0, "a\nb"},
                             cv::Ui_fx{"two words", "k\tk", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "l\r\nl"}});
  // Texts are written with their length, so line breaks, tabs and spaces in them come back
  // unchanged, as does the fraction in 1.25.
  EXPECT_EQ(decode_canvas_bin(encode_canvas_bin(c)), c);
  EXPECT_EQ(decode_canvas_style(8), mox_workspace::CanvasTextStyle::Serif_italic);
  EXPECT_EQ(encode_canvas_style(mox_workspace::CanvasTextStyle::Sans_bold), 4);
}

}  // namespace panel_ipc_codec_test
