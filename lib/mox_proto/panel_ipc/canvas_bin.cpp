/*
 * Writes a canvas to bytes and reads it back, both directions walking the one field list in
 * prim_fields. Reading goes from rd_canvas to rd_canvas_prim, where each primitive starts at the
 * offset the one before it ended on, and a primitive that fails makes the whole canvas none. An
 * unknown style or hit box byte falls back to a default instead of failing.
 */
#include "mox_proto/panel_ipc/canvas_bin.hpp"

#include <tuple>
#include <type_traits>

#include "mox_proto/panel_ipc/codec.hpp"

namespace Panel_ipc {

namespace {

using namespace Mox_proto;
using namespace mox_workspace;
using namespace mox_workspace::canvas;

// Wire order of each primitive's fields, which is also their order in the model.
template <class P>
auto prim_fields(P& p) {
  using T = std::remove_const_t<P>;
  // The tie holds references, so the same list reads a const primitive and fills a mutable one. A
  // type with no branch here returns void and does not build in std::apply.
  if constexpr (std::is_same_v<T, Rect>) return std::tie(p.x, p.y, p.w, p.h, p.radius, p.fill, p.stroke);
  if constexpr (std::is_same_v<T, Line>) return std::tie(p.x0, p.y0, p.x1, p.y1, p.width, p.colour);
  if constexpr (std::is_same_v<T, Text>) return std::tie(p.x, p.y, p.style, p.size, p.colour, p.text);
  if constexpr (std::is_same_v<T, Pixels>)
    return std::tie(p.dst_x, p.dst_y, p.dst_w, p.dst_h, p.src_w, p.src_h, p.rgba);
  if constexpr (std::is_same_v<T, Wgpu>) return std::tie(p.x, p.y, p.w, p.h, p.scene);
  if constexpr (std::is_same_v<T, Hitbox>) return std::tie(p.x, p.y, p.w, p.h, p.kind, p.payload);
  if constexpr (std::is_same_v<T, Ui_fx>)
    return std::tie(p.role, p.key, p.x, p.y, p.w, p.h, p.flags, p.aux, p.bg, p.hover, p.active, p.fg,
                    p.focus, p.label);
}

struct Prim_writer {
  detail::Writer& w;
  std::string& out;
  void field(CanvasTextStyle s) { add_u8(out, encode_canvas_style(s)); }
  void field(HitboxKind k) { add_u8(out, k == HitboxKind::Plumb ? 1 : 0); }
  template <class T>
  void field(const T& v) {
    w.put(v);
  }
  template <class P>
  void operator()(const P& p) {
    std::apply([&](const auto&... f) { (field(f), ...); }, prim_fields(p));
  }
};

struct Prim_reader {
  detail::Reader& r;
  void field(CanvasTextStyle& s) { r.map_u8(s, decode_canvas_style); }
  void field(HitboxKind& k) {
    // Only 1 is Plumb; 0 and 2 to 255 read as Exec.
    r.map_u8(k, [](std::uint8_t b) { return b == 1 ? HitboxKind::Plumb : HitboxKind::Exec; });
  }
  template <class T>
  void field(T& v) {
    r.get(v);
  }
  template <class P>
  void operator()(P& p) {
    // The comma fold runs left to right, which makes the tie's order the byte order.
    std::apply([&](auto&... f) { (field(f), ...); }, prim_fields(p));
  }
};

}  // namespace

std::uint8_t encode_canvas_style(CanvasTextStyle s) { return static_cast<std::uint8_t>(s); }
CanvasTextStyle decode_canvas_style(int b) {
  return b >= 0 && b <= 8 ? static_cast<CanvasTextStyle>(b) : CanvasTextStyle::Mono;
}

void write_canvas_into(std::string& out, const Canvas& c) {
  detail::Writer w(out);
  out.append(canvas_magic);
  add_u32(out, c.id);
  add_u32(out, c.width);
  add_u32(out, c.height);
  add_i32(out, c.bg);
  add_u32(out, static_cast<std::int64_t>(c.prims.size()));
  for (const auto& p : c.prims) {
    // The op is the variant index plus one, so reordering CanvasPrim's alternatives changes the
    // format.
    add_u8(out, static_cast<std::int64_t>(p.index() + 1));
    std::visit(Prim_writer{w, out}, p);
  }
}

std::optional<Read<CanvasPrim>> rd_canvas_prim(std::string_view b, std::size_t off) {
  auto op = rd_u8(b, off);
  // Op 0 must be refused before the subtraction below, where 0 - 1u would wrap to a huge index.
  // The upper bound ensures that prim holds a value when it is dereferenced.
  if (!op || op->value < 1 || op->value > std::variant_size_v<CanvasPrim>) return std::nullopt;
  auto prim = detail::empty_alternative<CanvasPrim>(op->value - 1u);
  detail::Reader r(b, op->next);
  std::visit(Prim_reader{r}, *prim);
  if (!r.ok()) return std::nullopt;
  return Read<CanvasPrim>{std::move(*prim), r.off()};
}

std::optional<Read<Canvas>> rd_canvas(std::string_view b, std::size_t off) {
  // Testing off first keeps the subtraction from wrapping and substr from throwing.
  if (off > b.size() || b.size() - off < canvas_magic.size() || b.substr(off, canvas_magic.size()) != canvas_magic)
    return std::nullopt;
  detail::Reader r(b, off + canvas_magic.size());
  std::int32_t id = 0, width = 0, height = 0, bg = 0;
  r.get(id);
  r.get(width);
  r.get(height);
  r.get(bg);
  // After a failed read the later ones do nothing, so the single check below covers all five
  // numbers and makes *n valid. With off 0 the count lies in bytes 20 to 23 and the primitives
  // start at 24.
  auto n = r.take(rd_u32(b, r.off()));
  if (!r.ok()) return std::nullopt;
  std::vector<CanvasPrim> prims;
  std::size_t at = r.off();
  // Every primitive takes at least one byte, so a lying count fails when the bytes run out.
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto p = rd_canvas_prim(b, at);
    if (!p) return std::nullopt;
    prims.push_back(std::move(p->value));
    at = p->next;
  }
  return Read<Canvas>{create(id, width, height, bg, std::move(prims)), at};
}

std::string encode_canvas_bin(const Canvas& c) {
  std::string out;
  out.reserve(1024);
  write_canvas_into(out, c);
  return out;
}

std::optional<Canvas> decode_canvas_bin(std::string_view b) {
  auto r = rd_canvas(b, 0);
  if (!r) return std::nullopt;
  return std::move(r->value);
}

}  // namespace Panel_ipc
