/*
 * Encodes and decodes whole messages, deriving the tag from the message's position in the
 * PanelIpcMessage variant. Decoding turns the tag back into an index, builds that alternative
 * empty and lets the shared reader fill it. A panel reply also has a direct path that avoids
 * building a message first.
 */
#include "mox_proto/panel_ipc/message.hpp"

#include "mox_proto/panel_ipc/codec.hpp"

namespace Panel_ipc {

namespace {

constexpr std::size_t reply_count = 11;
constexpr std::size_t event_count = 3;
// Replies must come before events in the variant. A new alternative stops the build until a count
// is raised, but the check cannot tell which count it belongs to.
static_assert(std::variant_size_v<PanelIpcMessage> == reply_count + event_count);

}  // namespace

std::uint8_t message_tag(const PanelIpcMessage& m) {
  const std::size_t i = m.index();
  // Panel at index 3 gets 0x83; Exec_event at index 11 gets 0x90.
  return static_cast<std::uint8_t>(i < reply_count ? first_reply_tag + i : first_event_tag + (i - reply_count));
}

bool is_event(const PanelIpcMessage& m) { return m.index() >= reply_count; }

namespace {

// The text a message carries in bulk: room for it is made at once, where growing the buffer as it
// is written would copy a body of many megabytes several times over.
std::size_t bulk_bytes(const PanelSnapshot& s) { return s.title.size() + s.badge.size() + s.tag.size() + s.body.size(); }

std::size_t bulk_bytes(const PanelIpcMessage& m) {
  if (auto* p = std::get_if<msg::Panel>(&m)) return bulk_bytes(p->panel);
  std::size_t n = 0;
  // The 64 allows for a snapshot's numbers and string lengths. The sum is only a reservation, so a
  // low guess costs a regrowth and nothing else.
  if (auto* p = std::get_if<msg::Panels>(&m))
    for (const auto& s : p->panels) n += bulk_bytes(s) + 64;
  return n;
}

}  // namespace

std::string encode_msg(const PanelIpcMessage& m) {
  std::string out;
  out.reserve(256 + bulk_bytes(m));
  detail::Writer w(out);
  w.put(message_tag(m));
  std::visit([&](const auto& x) { w.put(x); }, m);
  return out;
}

// Spells out by hand the field order that encode_msg takes from PanelSnapshot, so a layout change
// there must be repeated here.
std::string encode_panel_reply(const PanelSnapshotView& s) {
  static const std::uint8_t tag = message_tag(msg::Panel{});
  std::string out;
  out.reserve(64 + s.title.size() + s.badge.size() + s.tag.size() + s.body.size());
  Mox_proto::add_u8(out, tag);
  Mox_proto::add_u32(out, s.panel_id);
  Mox_proto::add_str32(out, s.title);
  Mox_proto::add_str32(out, s.badge);
  Mox_proto::add_u8(out, encode_accent(s.accent));
  Mox_proto::add_u8(out, encode_mode(s.mode));
  Mox_proto::add_str32(out, s.tag);
  Mox_proto::add_str32(out, s.body);
  Mox_proto::add_u8(out, s.dirty ? 1 : 0);
  Mox_proto::add_u32(out, s.caret);
  Mox_proto::add_u32(out, s.sel_lo);
  Mox_proto::add_u32(out, s.sel_hi);
  return out;
}

std::optional<PanelIpcMessage> decode_msg(std::string_view payload) {
  auto tag = Mox_proto::rd_u8(payload, 0);
  if (!tag) return std::nullopt;
  const std::uint8_t t = tag->value;
  std::size_t index;
  // Tags between the two ranges, such as 0x8b, are refused; 0x91 gives 11 + 1 = 12, Plumb_event.
  if (t >= first_reply_tag && t < first_reply_tag + reply_count)
    index = t - first_reply_tag;
  else if (t >= first_event_tag && t < first_event_tag + event_count)
    index = reply_count + (t - first_event_tag);
  else
    return std::nullopt;
  auto m = detail::empty_alternative<PanelIpcMessage>(index);
  detail::Reader r(payload, tag->next);
  // Exec_event ends in an optional origin byte, so the payload must stop where that message does,
  // or the next byte is read as its origin.
  std::visit([&](auto& x) { r.get(x); }, *m);
  if (!r.ok()) return std::nullopt;
  return m;
}

namespace {
constexpr std::string_view too_large_suffix = " bytes is over the 16 MiB limit";
constexpr std::string_view too_large_reply = "reply of ";
}  // namespace

std::string reply_too_large(std::size_t encoded_bytes) {
  return std::string(too_large_reply) + std::to_string(encoded_bytes) + std::string(too_large_suffix);
}

bool is_reply_too_large(const msg::Error& e) {
  return e.message.starts_with(too_large_reply) && e.message.ends_with(too_large_suffix);
}

std::optional<Mox_proto::Read<LayoutSlot>> rd_layout_slot(std::string_view b, std::size_t off) {
  detail::Reader r(b, off);
  LayoutSlot s;
  r.get(s);
  if (!r.ok()) return std::nullopt;
  // The next offset is off + 30: three ints, two f64s and two flags make 12 + 16 + 2.
  return Mox_proto::Read<LayoutSlot>{s, r.off()};
}

}  // namespace Panel_ipc
