/*
 * Turns panel requests into wire bytes and back. The variant's position drives both directions:
 * the tag written from it picks, on reading, the empty alternative whose fields are then filled in
 * place. The layout and appearance requests go through the put/get pairs here, as their structs
 * declare no field list; each pair must handle the same fields in the same order. The reader
 * remembers a failed read, and decode_req checks for one after the last field.
 */
#include "mox_proto/panel_ipc/request.hpp"

#include "mox_proto/panel_ipc/codec.hpp"

namespace Panel_ipc {

namespace {

using namespace Mox_proto;
using detail::Reader;
using detail::Writer;

// Byte of AppearanceUpdate.theme: 0 unchanged, 1 Dark, 2 Light (any other byte unchanged).
std::uint8_t update_theme_byte(const std::optional<Theme>& t) {
  if (!t) return 0;
  return *t == Theme::Dark ? 1 : 2;
}
std::optional<Theme> update_theme_of_byte(std::uint8_t b) {
  if (b == 1) return Theme::Dark;
  if (b == 2) return Theme::Light;
  return std::nullopt;
}

void put_update(Writer& w, const AppearanceUpdate& u) {
  w.put(update_theme_byte(u.theme));
  // The delta is written even when absent, as 0, so the byte layout does not depend on the flag
  // and get_update can read straight through; the flag tells a real 0 from none.
  w.put(u.font_delta.has_value());
  w.put(u.font_delta.value_or(0));
  w.put(u.mono_family.value_or(""));
  w.put(u.prose_family.value_or(""));
  w.put(u.sans_family.value_or(""));
  w.put(u.sys_tag.has_value());
  w.put(u.sys_tag.value_or(""));
  w.put(u.reset_colors);
  w.put(u.colors);
}

void get_update(Reader& r, AppearanceUpdate& u) {
  std::uint8_t theme = 0;
  bool has_delta = false, has_tag = false;
  std::int64_t delta = 0;
  std::string mono, prose, sans, tag;
  r.get(theme);
  r.get(has_delta);
  r.get(delta);
  r.get(mono);
  r.get(prose);
  r.get(sans);
  r.get(has_tag);
  r.get(tag);
  r.get(u.reset_colors);
  r.get(u.colors);
  auto family = [](std::string& f) { return f.empty() ? std::nullopt : std::optional(std::move(f)); };
  u.theme = update_theme_of_byte(theme);
  u.font_delta = has_delta ? std::optional(delta) : std::nullopt;
  u.mono_family = family(mono);
  u.prose_family = family(prose);
  u.sans_family = family(sans);
  u.sys_tag = has_tag ? std::optional(std::move(tag)) : std::nullopt;
}

void put_layout(Writer& w, const LayoutOp& op) {
  w.put(static_cast<std::uint8_t>(op.index()));
  std::visit([&](const auto& o) { w.put(o); }, op);
}

void get_layout(Reader& r, LayoutOp& op) {
  std::uint8_t code = 0;
  r.get(code);
  if (!r.ok()) return;
  auto o = detail::empty_alternative<LayoutOp>(code);
  // An unmatched code marks the reader as failed, so decode_req refuses the whole request.
  if (!o) return r.fail();
  std::visit([&](auto& x) { r.get(x); }, *o);
  op = std::move(*o);
}

}  // namespace

// Subscribe at index 0 gives tag 1 and Mark_saved at index 32 gives 33, so moving an alternative
// changes the tags on the wire.
std::uint8_t request_tag(const PanelIpcRequest& r) { return static_cast<std::uint8_t>(r.index() + 1); }

std::string encode_req(const PanelIpcRequest& r) {
  std::string out;
  out.reserve(256);
  Writer w(out);
  w.put(request_tag(r));
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, req::Layout_panel>)
          put_layout(w, q.op);
        else if constexpr (std::is_same_v<T, req::Set_appearance>)
          put_update(w, q.update);
        else
          w.put(q);
      },
      r);
  return out;
}

std::optional<PanelIpcRequest> decode_req(std::string_view payload) {
  auto tag = rd_u8(payload, 0);
  // Tag 0 must be turned away before the subtraction below, as 0 - 1u would wrap to a huge index.
  if (!tag || tag->value < 1) return std::nullopt;
  auto r = detail::empty_alternative<PanelIpcRequest>(tag->value - 1u);
  if (!r) return std::nullopt;
  Reader rd(payload, tag->next);
  std::visit(
      [&](auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, req::Layout_panel>)
          get_layout(rd, q.op);
        else if constexpr (std::is_same_v<T, req::Set_appearance>)
          get_update(rd, q.update);
        else
          rd.get(q);
      },
      *r);
  if (!rd.ok()) return std::nullopt;
  return r;
}

}  // namespace Panel_ipc
