#pragma once
// Internal to the panel IPC codec: one writer and one reader that walk a record's fields in wire
// order, so every request and message layout is stated once, as the order of its fields().
//
// Field types: std::int64_t is an int (u32 writer, signed i32 reader); std::int32_t a colour or a
// canvas integer (i32); bool a flag (any non-zero byte is true); std::uint8_t a byte; double an
// f64; std::string a str32; std::optional<std::int64_t> an opt-id (0 when absent, absent when
// not positive); a WordOrigin an optional trailing byte; a vector a u32 count then its items. The reader stops at the first field that
// does not fit and never reserves room by a count read from the wire.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_proto/panel_ipc/enums.hpp"
#include "mox_proto/wire.hpp"

namespace Panel_ipc::detail {

template <class T>
concept Has_fields = requires(T& t) { t.fields(); };

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void put(std::int64_t v) { Mox_proto::add_u32(out_, v); }
  void put(std::int32_t v) { Mox_proto::add_i32(out_, v); }
  void put(std::uint8_t v) { Mox_proto::add_u8(out_, v); }
  void put(bool v) { Mox_proto::add_u8(out_, v ? 1 : 0); }
  void put(double v) { Mox_proto::add_f64(out_, v); }
  void put(const std::string& s) { Mox_proto::add_str32(out_, s); }
  void put(const std::optional<std::int64_t>& id) { put(id.value_or(0)); }
  void put(PanelMode m) { put(encode_mode(m)); }
  void put(PanelAccent a) { put(encode_accent(a)); }
  void put(Theme t) { put(encode_theme(t)); }
  void put(PanelPlace p) { encode_place(out_, p); }
  void put(Direction d) { put(encode_direction(d)); }
  void put(DropZone z) { put(encode_zone(z)); }
  void put(AudioOp o) { put(static_cast<std::uint8_t>(o)); }
  // Only as a record's last field: nothing at all for a user's word.
  void put(WordOrigin o) {
    if (o != WordOrigin::User) put(static_cast<std::uint8_t>(o));
  }
  void put(const TrackWidth& w) { encode_width(out_, w); }
  void put(const mox_workspace::Canvas& c) { write_canvas_into(out_, c); }
  template <class T>
  void put(const std::vector<T>& v) {
    put(static_cast<std::int64_t>(v.size()));
    for (const auto& x : v) put(x);
  }
  template <Has_fields S>
  void put(const S& s) {
    std::apply([&](const auto&... f) { (put(f), ...); }, s.fields());
  }

 private:
  std::string& out_;
};

class Reader {
 public:
  Reader(std::string_view b, std::size_t off) : b_(b), off_(off) {}
  bool ok() const { return ok_; }
  std::size_t off() const { return off_; }
  std::string_view bytes() const { return b_; }
  void fail() { ok_ = false; }

  // Takes a reader's result: on success moves the offset on and gives the value.
  template <class T>
  std::optional<T> take(std::optional<Mox_proto::Read<T>> r) {
    if (!ok_ || !r) {
      ok_ = false;
      return std::nullopt;
    }
    off_ = r->next;
    return std::move(r->value);
  }
  template <class T, class F>
  void get_with(T& dst, F read) {
    if (!ok_) return;
    if (auto v = take(read(b_, off_))) dst = std::move(*v);
  }

  void get(std::int64_t& v) { get_with(v, Mox_proto::rd_i32); }
  void get(std::int32_t& v) { get_with(v, Mox_proto::rd_i32); }
  void get(std::uint8_t& v) { get_with(v, Mox_proto::rd_u8); }
  void get(bool& v) { map_u8(v, [](std::uint8_t b) { return b != 0; }); }
  void get(double& v) { get_with(v, Mox_proto::rd_f64); }
  void get(std::string& s) { get_with(s, Mox_proto::rd_str32); }
  void get(std::optional<std::int64_t>& id) {
    std::int64_t v = 0;
    get(v);
    id = v > 0 ? std::optional(v) : std::nullopt;
  }
  void get(PanelMode& m) { map_u8(m, decode_mode); }
  void get(PanelAccent& a) { map_u8(a, decode_accent); }
  void get(Theme& t) { map_u8(t, decode_theme); }
  void get(PanelPlace& p) { map_u8(p, decode_place); }
  void get(Direction& d) { map_u8(d, decode_direction); }
  void get(DropZone& z) { map_u8(z, decode_zone); }
  void get(AudioOp& o) { map_u8(o, decode_audio_op); }
  // The record's end is a user's word.
  void get(WordOrigin& o) {
    if (!ok_) return;
    if (off_ >= b_.size()) {
      o = WordOrigin::User;
      return;
    }
    map_u8(o, [](std::uint8_t b) { return b == 0 ? WordOrigin::User : WordOrigin::Program; });
  }
  void get(TrackWidth& w) { get_with(w, rd_width); }
  void get(mox_workspace::Canvas& c) { get_with(c, rd_canvas); }
  template <class T>
  void get(std::vector<T>& v) {
    if (!ok_) return;
    auto n = take(Mox_proto::rd_u32(b_, off_));
    if (!n) return;
    v.clear();
    // Each item takes at least one byte, so a lying count fails when the bytes run out.
    for (std::uint32_t i = 0; i < *n && ok_; ++i) {
      T item{};
      get(item);
      if (ok_) v.push_back(std::move(item));
    }
  }
  template <Has_fields S>
  void get(S& s) {
    std::apply([&](auto&... f) { (get(f), ...); }, s.fields());
  }

  template <class T, class F>
  void map_u8(T& dst, F decode) {
    if (!ok_) return;
    if (auto b = take(Mox_proto::rd_u8(b_, off_))) dst = decode(*b);
  }

 private:
  std::string_view b_;
  std::size_t off_;
  bool ok_ = true;
};

// The alternative at index, default-built for a reader to fill; none when index is out of range.
template <class V, std::size_t... I>
std::optional<V> empty_alternative(std::size_t index, std::index_sequence<I...>) {
  std::optional<V> out;
  (void)((index == I ? (out.emplace(std::in_place_index<I>), true) : false) || ...);
  return out;
}
template <class V>
std::optional<V> empty_alternative(std::size_t index) {
  return empty_alternative<V>(index, std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace Panel_ipc::detail
