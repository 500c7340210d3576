// mox/canvas-build: a canvas described as Janet data, compiled into the binary canvas the
// desktop draws and the canvas text block panels keep. Both are built in one pass, in the
// same order; an operation that does not read is skipped in both.

#include <algorithm>
#include <cstdint>
#include <charconv>
#include <string>

#include "mox_native_core/janet_natives_common.hpp"
#include "mox_native_core/janet_natives_media.hpp"

namespace Mox_janet_natives {
namespace {

// Lower bound for both sides of a canvas: a width of 3 or of -20 is built as 8.
constexpr int min_side = 8;
constexpr uint32_t default_bg = 0x090909ff;
constexpr uint32_t default_fill = 0x78a9ffff;
constexpr uint32_t default_text = 0xe0e0e0ff;
constexpr int default_text_size = 13;
constexpr double default_line_width = 1.5;
constexpr uint32_t default_widget_fg = 0xf4f4f4ff;
constexpr uint32_t default_widget_focus = 0x4589ffff;
// These two limits count bytes, not characters; widget_word cuts the role and key to them before
// either output sees the string.
constexpr size_t max_role_bytes = 63;
constexpr size_t max_key_bytes = 159;

// The first byte of a binary record, counting up from 1 to 7 for op_ui_fx. The numbers are part of
// the binary format, so an insertion in the middle would renumber the operations after it. Circles
// and images have no value of their own: they are written as op_rect and op_pixels.
enum Op : uint8_t { op_rect = 1, op_line, op_text, op_pixels, op_wgpu, op_hitbox, op_ui_fx };

struct Font_style {
  std::string_view word;
  uint8_t style;
};
// Several words may share a style: "bold" is sans-bold (4) and "italic" is serif-italic (8). Each
// style here must have an entry in printed_style, because text_op indexes that array without a
// range check.
constexpr Font_style font_styles[] = {
    {"mono", 0},        {"mono-bold", 1},  {"mono-italic", 2}, {"sans", 3},         {"sans-bold", 4},
    {"bold", 4},        {"sans-italic", 5}, {"serif", 6},      {"serif-bold", 7},   {"serif-italic", 8},
    {"italic", 8},
};
// Indexed by the style byte.
constexpr std::string_view printed_style[] = {"mono",        "mono-bold", "mono-italic",
                                              "sans",        "sans-bold", "sans-italic",
                                              "serif",       "serif-bold", "serif-italic"};

// Fields of one text line, each after a space; numbers in the C locale whatever the process's.
class Line_out {
 public:
  // Keeps a reference to the string, which must outlive the object; here each one is a temporary
  // that lasts for a single statement.
  Line_out(std::string& s, std::string_view head) : s_(s) { s_ += head; }
  Line_out& w(std::string_view v) {
    s_ += ' ';
    s_ += v;
    return *this;
  }
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion fits in 24 and
  // its error code need not be looked at.
  Line_out& i(int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return w(std::string_view(buf, size_t(r.ptr - buf)));
  }
  Line_out& f2(double v) {
    char buf[320];  // the largest double has 309 digits before the point
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return w(r.ec == std::errc() ? std::string_view(buf, size_t(r.ptr - buf)) : std::string_view("0.00"));
  }
  // Takes the topmost four bits first, by shifts of 28, 24 and so on to 0, so 0x78a9ffff prints as
  // #78A9FFFF in red, green, blue, alpha order.
  Line_out& c(uint32_t v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    char buf[9] = {'#'};
    for (int k = 0; k < 8; ++k) buf[1 + k] = digits[(v >> (28 - 4 * k)) & 15];
    return w(std::string_view(buf, 9));
  }
  // The free text that ends a line comes after one more space.
  void end() { s_ += '\n'; }
  // Leaves the line unfinished: the caller appends the free text and then the newline itself, so
  // end() must not follow.
  void open_tail() { s_ += ' '; }

 private:
  std::string& s_;
};

// Grows the string once and fills it in place. The casts to uint8_t matter where char is signed:
// without them a byte of 0x80 or more would give a negative index into digits.
void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[at + 2 * i] = digits[uint8_t(bytes[i]) >> 4];
    out[at + 2 * i + 1] = digits[uint8_t(bytes[i]) & 15];
  }
}

// A line break inside a text would end the line of the text block.
void append_one_line(std::string& out, std::string_view s) {
  // Each break character becomes one space, so "a\r\nb" comes out with two spaces and the byte
  // length stays the same. Only the text block is changed this way; the binary record keeps the
  // breaks.
  for (char c : s) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

int32_t clamp_i32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Negative numbers go out in two's complement: -1 is written as four 0xff bytes.
void put_i32(std::string& out, int32_t v) { put_u32(out, uint32_t(v)); }
// The length in bytes goes first and no terminator follows, so strings may hold zero bytes.
void put_str(std::string& out, std::string_view s) {
  put_u32(out, uint32_t(s.size()));
  out.append(s);
}

// Makes a string fit to be one space-separated field: spaces and control bytes become underscores,
// so "a b" gives "a_b". Comparing as uint8_t leaves bytes of 0x80 and above, and so UTF-8 letters,
// unchanged. An empty input stays empty, which ui_fx has to handle.
std::string widget_word(std::string_view s, size_t limit) {
  std::string r(s.substr(0, limit));
  for (char& c : r)
    if (uint8_t(c) < 0x21) c = '_';
  return r;
}

// Collects the operations in two forms at once: binary records in prims and one line each in text,
// with count going up once per pair. The handlers check the argument count and read their numbers
// before they append anything, so a skipped or raising operation leaves no half-written record. A
// new handler should keep that order and feed both strings.
class Canvas_builder {
 public:
  std::string prims;
  std::string text;
  uint32_t count = 0;

  // Expects an indexed value whose first element is a string, symbol or keyword naming the
  // operation. Anything else, an empty value or an unknown name is passed over without an error.
  void op(Janet v) {
    const Janet* items;
    int32_t n;
    if (!janet_indexed_view(v, &items, &n) || n < 1) return;
    const auto name = word(items[0]);
    if (!name) return;
    // Elements after the name.
    const Janet* a = items + 1;
    // From here on the count leaves out the name, so the minimum tested in each handler is a
    // number of arguments.
    const int32_t k = n - 1;
    if (*name == "rect") rect(a, k);
    else if (*name == "circle") circle(a, k);
    else if (*name == "line") line(a, k);
    else if (*name == "text") text_op(a, k);
    else if (*name == "pixels") pixels(a, k);
    else if (*name == "image") image(a, k);
    else if (*name == "wgpu") wgpu(a, k);
    else if (*name == "hitbox") hitbox(a, k);
    else if (*name == "ui-fx") ui_fx(a, k);
  }

 private:
  // Raises a Janet error when the element is not a number, unlike the optional arguments, which
  // fall back to a default. The caller must have checked that the index exists.
  static int32_t num(const Janet* a, int32_t i) { return trunc_i32(janet_getnumber(a, i)); }
  static Janet opt(const Janet* a, int32_t k, int32_t i) { return i < k ? a[i] : janet_wrap_nil(); }

  // Shared by rect and circle. The fields follow the same order in the record and on the line, so
  // a change to one needs the same change in the other.
  void emit_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, uint32_t fill, uint32_t stroke) {
    put_u8(prims, op_rect);
    for (int32_t v : {x, y, w, h, radius}) put_i32(prims, v);
    put_u32(prims, fill);
    put_u32(prims, stroke);
    Line_out(text, "RECT").i(x).i(y).i(w).i(h).i(radius).c(fill).c(stroke).end();
    ++count;
  }

  // Arguments are x, y, w, h, then optionally fill, radius and stroke. With 1 2 30 40 alone the
  // line reads RECT 1 2 30 40 0 #78A9FFFF #00000000: no rounding, and a stroke with zero alpha.
  void rect(const Janet* a, int32_t k) {
    if (k < 4) return;
    const int32_t x = num(a, 0), y = num(a, 1), w = num(a, 2), h = num(a, 3);
    const Janet r = opt(a, k, 5);
    const int32_t radius = janet_checktype(r, JANET_NUMBER) ? trunc_i32(janet_unwrap_number(r)) : 0;
    emit_rect(x, y, w, h, radius, parse_rgba_value(opt(a, k, 4), default_fill),
              parse_rgba_value(opt(a, k, 6), 0));
  }

  // Written as a square whose corner radius is half its side: centre 50, 40 with radius 10 gives x
  // 40, y 30, w 20, h 20, radius 10. A radius below 1 counts as 1.
  void circle(const Janet* a, int32_t k) {
    if (k < 3) return;
    const int32_t cx = num(a, 0), cy = num(a, 1);
    const int32_t r = std::max(1, num(a, 2));
    // The sums are done in 64 bits and then clamped, since a radius near the end of the int32
    // range would overflow when doubled: 2147483647 gives 4294967294, stored as 2147483647.
    emit_rect(clamp_i32(int64_t(cx) - r), clamp_i32(int64_t(cy) - r), clamp_i32(2 * int64_t(r)),
              clamp_i32(2 * int64_t(r)), r, parse_rgba_value(opt(a, k, 3), default_fill),
              parse_rgba_value(opt(a, k, 4), 0));
  }

  void line(const Janet* a, int32_t k) {
    if (k < 4) return;
    const int32_t x0 = num(a, 0), y0 = num(a, 1), x1 = num(a, 2), y1 = num(a, 3);
    const uint32_t colour = parse_rgba_value(opt(a, k, 4), default_fill);
    const Janet wv = opt(a, k, 5);
    const double width = janet_checktype(wv, JANET_NUMBER) ? janet_unwrap_number(wv) : default_line_width;
    put_u8(prims, op_line);
    for (int32_t v : {x0, y0, x1, y1}) put_i32(prims, v);
    // The record keeps the full double, while the text line rounds the width to two decimals, so
    // the default reads 1.50.
    put_f64(prims, width);
    put_u32(prims, colour);
    Line_out(text, "LINE").i(x0).i(y0).i(x1).i(y1).f2(width).c(colour).end();
    ++count;
  }

  void text_op(const Janet* a, int32_t k) {
    if (k < 3) return;
    const int32_t x = num(a, 0), y = num(a, 1);
    // The text may be any Janet value; a number, for example, is drawn in its printed form.
    const std::string value = string_form(a[2]);
    const uint32_t colour = parse_rgba_value(opt(a, k, 3), default_text);
    const Janet sv = opt(a, k, 4);
    const int32_t size = janet_checktype(sv, JANET_NUMBER) ? trunc_i32(janet_unwrap_number(sv)) : default_text_size;
    // The style has three fallbacks: with no sixth argument it is 0 (mono), an unknown word also
    // leaves it at 0, and an argument that is not a word at all, nil included, gives 3 (sans).
    uint8_t style = 0;
    if (k > 5) {
      if (const auto w = word(a[5])) {
        for (const auto& f : font_styles)
          if (f.word == *w) style = f.style;
      } else {
        style = 3;
      }
    }
    put_u8(prims, op_text);
    put_i32(prims, x);
    put_i32(prims, y);
    put_u8(prims, style);
    put_u32(prims, uint32_t(size));
    put_u32(prims, colour);
    put_str(prims, value);
    Line_out(text, "TEXT").i(x).i(y).w(printed_style[style]).i(size).c(colour).open_tail();
    append_one_line(text, value);
    text += '\n';
    ++count;
  }

  // The first four numbers place the picture on the canvas, and sw and sh are the size of the
  // pixel data itself. The record holds the raw bytes; the text line holds them in hex, at two
  // characters per byte.
  void emit_pixels(int32_t x, int32_t y, int32_t w, int32_t h, int32_t sw, int32_t sh, std::string_view rgba) {
    put_u8(prims, op_pixels);
    for (int32_t v : {x, y, w, h, sw, sh}) put_i32(prims, v);
    put_str(prims, rgba);
    Line_out(text, "PIXELS").i(x).i(y).i(w).i(h).i(sw).i(sh).open_tail();
    append_hex(text, rgba);
    text += '\n';
    ++count;
  }

  void pixels(const Janet* a, int32_t k) {
    if (k < 7) return;
    const int32_t x = num(a, 0), y = num(a, 1), w = num(a, 2), h = num(a, 3), sw = num(a, 4), sh = num(a, 5);
    const auto bytes = byte_string(a[6]);
    if (!bytes) return;
    emit_pixels(x, y, w, h, sw, sh, *bytes);
  }

  // Takes a table or struct with :width, :height and :rgba. Without a drawing size the picture
  // keeps its own, so a 64 by 32 image is drawn 64 by 32.
  void image(const Janet* a, int32_t k) {
    if (k < 3) return;
    const int32_t x = num(a, 0), y = num(a, 1);
    const Janet wv = get_key(a[2], "width"), hv = get_key(a[2], "height"), rv = get_key(a[2], "rgba");
    // Only a buffer is accepted for the pixels, whereas the pixels operation also takes a string.
    // This test is also what allows byte_string(rv) to be dereferenced below without a check.
    if (!janet_checktype(wv, JANET_NUMBER) || !janet_checktype(hv, JANET_NUMBER) || !janet_checktype(rv, JANET_BUFFER))
      return;
    const int32_t sw = trunc_i32(janet_unwrap_number(wv)), sh = trunc_i32(janet_unwrap_number(hv));
    const Janet dw = opt(a, k, 3), dh = opt(a, k, 4);
    const int32_t w = janet_checktype(dw, JANET_NUMBER) ? trunc_i32(janet_unwrap_number(dw)) : sw;
    const int32_t h = janet_checktype(dh, JANET_NUMBER) ? trunc_i32(janet_unwrap_number(dh)) : sh;
    emit_pixels(x, y, w, h, sw, sh, *byte_string(rv));
  }

  void wgpu(const Janet* a, int32_t k) {
    if (k < 5) return;
    const int32_t x = num(a, 0), y = num(a, 1), w = num(a, 2), h = num(a, 3);
    const auto scene = byte_string(a[4]);
    if (!scene) return;
    put_u8(prims, op_wgpu);
    for (int32_t v : {x, y, w, h}) put_i32(prims, v);
    put_str(prims, *scene);
    Line_out(text, "WGPU").i(x).i(y).i(w).i(h).open_tail();
    append_hex(text, *scene);
    text += '\n';
    ++count;
  }

  // Has two forms. With five arguments the fifth is the payload and the kind is exec; with six or
  // more the fifth names the kind and the sixth is the payload. A kind other than "plumb" counts
  // as exec.
  void hitbox(const Janet* a, int32_t k) {
    if (k < 5) return;
    const int32_t x = num(a, 0), y = num(a, 1), w = num(a, 2), h = num(a, 3);
    uint8_t kind = 0;
    Janet payload_v = a[4];
    if (k >= 6) {
      const auto kw = word(a[4]);
      kind = kw && *kw == "plumb" ? 1 : 0;
      payload_v = a[5];
    }
    const std::string payload = string_form(payload_v);
    // An area without extent or an empty payload is dropped here, but a coordinate that is not a
    // number has already raised by then.
    if (w < 1 || h < 1 || payload.empty()) return;
    put_u8(prims, op_hitbox);
    for (int32_t v : {x, y, w, h}) put_i32(prims, v);
    put_u8(prims, kind);
    put_str(prims, payload);
    Line_out(text, "HITBOX").i(x).i(y).i(w).i(h).w(kind ? "plumb" : "exec").open_tail();
    append_one_line(text, payload);
    text += '\n';
    ++count;
  }

  // Argument order is role, key, x, y, w, h, then optionally flags, aux, the five colours and the
  // label. The output puts role and key first as well.
  void ui_fx(const Janet* a, int32_t k) {
    if (k < 6) return;
    // Every read that can raise comes before the strings are made.
    const int32_t x = num(a, 2), y = num(a, 3), w = num(a, 4), h = num(a, 5);
    const auto role_word = word(a[0]);
    const std::string role = widget_word(role_word && !role_word->empty() ? *role_word : "btn", max_role_bytes);
    std::string key = widget_word(string_form(a[1]), max_key_bytes);
    // An empty key would leave nothing between two spaces of the text line and shift the fields
    // after it.
    if (key.empty()) key = "_";
    auto opt_int = [&](int32_t i) {
      const Janet v = opt(a, k, i);
      return janet_checktype(v, JANET_NUMBER) ? trunc_i32(janet_unwrap_number(v)) : 0;
    };
    const int32_t flags = opt_int(6), aux = opt_int(7);
    const uint32_t bg = parse_rgba_value(opt(a, k, 8), 0);
    // Each state colour falls back to the one before it, so the order of these reads matters: with
    // only bg given, hover and active equal bg.
    const uint32_t hover = parse_rgba_value(opt(a, k, 9), bg);
    const uint32_t active = parse_rgba_value(opt(a, k, 10), hover);
    const uint32_t fg = parse_rgba_value(opt(a, k, 11), default_widget_fg);
    const uint32_t focus = parse_rgba_value(opt(a, k, 12), default_widget_focus);
    const Janet lv = opt(a, k, 13);
    const std::string label = janet_checktype(lv, JANET_NIL) ? std::string() : string_form(lv);
    put_u8(prims, op_ui_fx);
    put_str(prims, role);
    put_str(prims, key);
    for (int32_t v : {x, y, w, h, flags, aux}) put_i32(prims, v);
    for (uint32_t c : {bg, hover, active, fg, focus}) put_u32(prims, c);
    put_str(prims, label);
    Line_out(text, "UI_FX").w(role).w(key).i(x).i(y).i(w).i(h).i(flags).i(aux).c(bg).c(hover).c(active).c(fg).c(focus)
        .open_tail();
    append_one_line(text, label);
    text += '\n';
    ++count;
  }
};

// (mox/canvas-build w h &opt bg ops id)
Janet cfun_canvas_build(int32_t argc, Janet* argv) {
  janet_arity(argc, 2, 5);
  const int32_t w = std::max(min_side, janet_getinteger(argv, 0));
  const int32_t h = std::max(min_side, janet_getinteger(argv, 1));
  const uint32_t bg = parse_rgba_value(argc > 2 ? argv[2] : janet_wrap_nil(), default_bg);
  // The id is the fifth argument, after bg and ops; missing or nil gives 1, and another value must
  // be an integer or it raises.
  const int32_t id = argc > 4 && !janet_checktype(argv[4], JANET_NIL) ? janet_getinteger(argv, 4) : 1;

  Canvas_builder b;
  Line_out(b.text, "@canvas").i(w).i(h).c(bg).end();
  const Janet* ops;
  int32_t n;
  // Operations that are missing or not indexed give an empty canvas with a count of 0. The guard
  // is needed because an error raised inside an operation jumps over the destructor of b.
  if (argc > 3 && janet_indexed_view(argv[3], &ops, &n))
    run_guarded([&] { for (int32_t i = 0; i < n; ++i) b.op(ops[i]); },
                [&] {
                  // Swapping with a temporary frees the memory; clear() could keep the capacity
                  // allocated, and it would leak.
                  std::string().swap(b.prims);
                  std::string().swap(b.text);
                });
  b.text += "@endcanvas\n";

  // The 24 bytes are the four letters MCV1 plus five u32 fields: id, width, height, background and
  // record count. The header is built after the operations have run, because only then is the
  // count known.
  JanetBuffer* mcv1 = janet_buffer(int32_t(24 + b.prims.size()));
  std::string head = "MCV1";
  for (uint32_t v : {uint32_t(id), uint32_t(w), uint32_t(h), bg, b.count}) put_u32(head, v);
  janet_buffer_push_bytes(mcv1, reinterpret_cast<const uint8_t*>(head.data()), int32_t(head.size()));
  janet_buffer_push_bytes(mcv1, reinterpret_cast<const uint8_t*>(b.prims.data()), int32_t(b.prims.size()));

  JanetTable* t = janet_table(5);
  janet_table_put(t, janet_ckeywordv("id"), janet_wrap_number(id));
  janet_table_put(t, janet_ckeywordv("width"), janet_wrap_number(w));
  janet_table_put(t, janet_ckeywordv("height"), janet_wrap_number(h));
  janet_table_put(t, janet_ckeywordv("mcv1"), janet_wrap_buffer(mcv1));
  janet_table_put(t, janet_ckeywordv("text"), wrap_bytes(b.text));
  return janet_wrap_table(t);
}

}  // namespace
}  // namespace Mox_janet_natives

// The entry of null pointers ends the list; Janet's registration reads up to it, so it has to stay
// last.
const JanetReg mox_canvas_natives[] = {
    {"mox/canvas-build", Mox_janet_natives::cfun_canvas_build,
     "(mox/canvas-build w h bg ops &opt id) -> compiled <canvas> table."},
    {nullptr, nullptr, nullptr},
};
