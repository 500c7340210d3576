#include "mox_proto/panel_ipc/message.hpp"

#include "mox_proto/panel_ipc/codec.hpp"

namespace Panel_ipc {

namespace {

constexpr std::size_t reply_count = 11;
constexpr std::size_t event_count = 3;
static_assert(std::variant_size_v<PanelIpcMessage> == reply_count + event_count);

}  // namespace

std::uint8_t message_tag(const PanelIpcMessage& m) {
  const std::size_t i = m.index();
  return static_cast<std::uint8_t>(i < reply_count ? first_reply_tag + i : first_event_tag + (i - reply_count));
}

bool is_event(const PanelIpcMessage& m) { return m.index() >= reply_count; }

std::string encode_msg(const PanelIpcMessage& m) {
  std::string out;
  out.reserve(256);
  detail::Writer w(out);
  w.put(message_tag(m));
  std::visit([&](const auto& x) { w.put(x); }, m);
  return out;
}

std::optional<PanelIpcMessage> decode_msg(std::string_view payload) {
  auto tag = Mox_proto::rd_u8(payload, 0);
  if (!tag) return std::nullopt;
  const std::uint8_t t = tag->value;
  std::size_t index;
  if (t >= first_reply_tag && t < first_reply_tag + reply_count)
    index = t - first_reply_tag;
  else if (t >= first_event_tag && t < first_event_tag + event_count)
    index = reply_count + (t - first_event_tag);
  else
    return std::nullopt;
  auto m = detail::empty_alternative<PanelIpcMessage>(index);
  detail::Reader r(payload, tag->next);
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
  return Mox_proto::Read<LayoutSlot>{s, r.off()};
}

}  // namespace Panel_ipc
