// The live widgets of canvases: hover, press and click-pulse feedback, focus rings and animated state
// over the static look that the canvas names. Clicks are not handled here: a canvas carries its own
// hit boxes, and a click only restarts a widget's pulse.
#include "mox_session/session_canvas.hpp"

#include <algorithm>
#include <cmath>

namespace Session_canvas {

namespace {

using Session_theme::hollin_ease;
using Session_theme::is_light_rgba;
using Session_theme::lerp_rgba;
using Session_theme::scale_alpha_rgba;

// Colours are packed with alpha in the low byte, so zero has no alpha; the painters pass it for
// whichever of fill or border a box should not show.
constexpr Colour transparent = 0;
constexpr Colour ink_on_light = Colour(0x161616ffu);
constexpr Colour ink_on_dark = Colour(0xffffffffu);
constexpr Colour trig_underline = Colour(0x6f6f6fffu);
constexpr Colour item_rule_light = Colour(0xe0e0e099u);
constexpr Colour item_rule_dark = Colour(0x393939aau);
constexpr Colour knob_fill = Colour(0xffffffffu);

constexpr int flag_on = 1;        // outlined, open, selected, on, checked, active: by role
constexpr int flag_disabled = 2;
// Flags of 12 give (12 >> 2) & 7 = 3, a ghost button; 13 is the same variant with flag_on set as
// well.
constexpr int variant_ghost = 3;  // btn variant in bits 2 to 4

// Seconds of the linear animations (their step is dt divided by these).
constexpr double hover_rise = 0.07, hover_fall = 0.095;
// At dt 0.016 a press gains about 0.38 a frame and is full in three, while a release loses about
// 0.19 and takes six.
constexpr double press_rise = 0.042, press_fall = 0.085;
constexpr double pulse_decay = 0.165;
constexpr double dd_open_time = 0.13, toggle_time = 0.125, checkbox_time = 0.115;
// Rates per second of the exponential ones.
constexpr double tab_bar_rate = 24.0, progress_rate = 16.0;

constexpr int label_px = 12;
constexpr double label_rescale_below = 0.92;
constexpr int min_label_px = 9;
constexpr int min_label_w = 8;

Colour contrast(Colour c) { return is_light_rgba(c) ? ink_on_light : ink_on_dark; }

// Labels stay at 12 px from scale 0.92 upwards and never grow with the canvas. Below that they
// shrink with rounding: 0.8 gives 10, and 0.5 would give 6 but is held at 9.
int eff_font_sz(double s) {
  return s >= label_rescale_below ? label_px : std::max(min_label_px, int(std::trunc(label_px * s + 0.5)));
}

// One widget being painted: its rectangle, its eased animation values and the drawing helpers.
struct Widget {
  Win win;
  UiEnv& env;
  const Mapping& m;
  const mox_workspace::canvas::Ui_fx& fx;
  // Refers into the session's table. An unordered_map keeps references through inserts, so the
  // record stays valid until it is erased.
  WidgetAnim& a;
  int mx, my, mw, mh;
  int fs;
  bool hovered = false;
  // Eased hover, press and pulse. draw_ui_fx sets them after stepping the record, before a painter
  // runs.
  double H = 0, P = 0, K = 0;

  Colour col(Colour c) const { return scale_alpha_rgba(c, env.alpha); }
  Colour faded(Colour c, double f) const { return scale_alpha_rgba(c, f * env.alpha); }
  bool flag(int bit) const { return (fx.flags & bit) != 0; }
  // The press colour is blended over the hover blend, so at P = 1 the fill is fx.active whatever H
  // is.
  Colour state_fill() const { return lerp_rgba(lerp_rgba(fx.bg, fx.hover, H), fx.active, P); }

  void box(int x, int y, int w, int h, int radius, Colour fill, Colour border) const {
    win.ops.fill_round_rect(win.h, x, y, w, h, radius, fill, border);
  }
  void outline(int x, int y, int w, int h, int radius, Colour border) const {
    box(x, y, w, h, radius, transparent, border);
  }
  // Two outlines, one pixel apart, make the ring. Under 8 pixels they would cover most of the
  // widget, so none is drawn.
  void ring2(Colour c) const {
    if (mw < 8 || mh < 8) return;
    outline(mx, my, mw, mh, 0, c);
    outline(mx + 1, my + 1, mw - 2, mh - 2, 0, c);
  }
  void line(int x0, int y0, int x1, int y1, Colour c) const { win.ops.draw_line(win.h, x0, y0, x1, y1, c); }
  void line_ex(int x0, int y0, int x1, int y1, float width, Colour c) const {
    win.ops.draw_line_ex(win.h, x0, y0, x1, y1, width, c);
  }

  // Centres a line taken as fs + 2 high: mh 32 with fs 12 gives an offset of 9. Low widgets keep
  // an offset of 2.
  int label_y() const { return my + std::max(2, (mh - fs - 2) / 2); }
  std::string clip(FontSlot font, int width) const {
    return Session_theme::clip_text_px(win, font, fs, width, cap_text(fx.label));
  }
  void label(FontSlot font, int x, int y, Colour colour, const std::string& text) const {
    if (!text.empty()) win.ops.draw_text_styled(win.h, font, fs, x, y, std::nullopt, colour, text);
  }

  // The state progress of dd-trig, toggle and checkbox: shown as it is on first sight.
  double step_state(double seconds) {
    // The record holds the linear value and only the result is eased; storing the eased one would
    // ease it again each frame. First sight takes the target at once, so a canvas that appears
    // with a checked box does not animate it.
    const double target = flag(flag_on) ? 1.0 : 0.0;
    if (!a.state_set) {
      a.state = target;
      a.state_set = true;
    } else {
      a.state = step_linear(a.state, target, env.dt / seconds);
    }
    return hollin_ease(a.state);
  }
};

void btn(Widget& w) {
  const bool outlined = w.flag(flag_on);
  const int variant = (w.fx.flags >> 2) & 7;
  const Colour focus = w.fx.focus;
  w.box(w.mx, w.my, w.mw, w.mh, 0, w.col(w.state_fill()), outlined ? w.col(focus) : transparent);
  if (w.K > 0.02) {
    // The tint starts at about a third of the width and widens to the right as the pulse decays:
    // for mw 100, 35 pixels at K = 1 and 67 at K = 0.5.
    const int sweep = std::min(w.mw, std::max(4, int(std::trunc(w.mw * (1 - 0.65 * w.K)))));
    w.box(w.mx, w.my, sweep, w.mh, 0, w.faded(focus, 0.2 * w.K), transparent);
  }
  const double hl = std::max(0.88 * w.K, 0.95 * w.P);
  if (hl > 0.03) {
    w.ring2(w.faded(focus, hl));
    // Lies just inside the two outlines of ring2, in a colour that contrasts with them. The limit
    // of 12 keeps the inner box at least 8 pixels on each side.
    if (w.mw >= 12 && w.mh >= 12) w.outline(w.mx + 2, w.my + 2, w.mw - 4, w.mh - 4, 0, w.faded(contrast(focus), 0.85 * hl));
  }
  Colour text = w.fx.fg;
  // Once the fill is mostly the hover colour, the label of an outlined button switches to ink
  // readable on it. This test comes first, so an outlined ghost button does not take the ghost
  // tint.
  if (outlined && w.H > 0.55)
    text = contrast(w.fx.hover);
  else if (variant == variant_ghost && w.H > 0.15)
    text = lerp_rgba(w.fx.fg, focus, 0.5 * w.H);
  const int pad = w.mw < 52 ? 8 : 14;
  const std::string shown = w.clip(FontSlot::SANS_BOLD, std::max(min_label_w, w.mw - pad - 10));
  int x = w.mx + pad;
  // Narrow buttons and labels of up to three bytes are centred by the width of the clipped text;
  // the others start at the padding.
  if (w.mw < 52 || w.fx.label.size() <= 3)
    x = w.mx + std::max(4, (w.mw - w.win.measure(FontSlot::SANS_BOLD, w.fs, shown)) / 2);
  w.label(FontSlot::SANS_BOLD, x, w.label_y() + (w.P > 0.55 ? 1 : 0), w.col(text), shown);
}

void dd_trig(Widget& w) {
  const double O = w.step_state(dd_open_time);
  const Colour focus = w.fx.focus;
  w.box(w.mx, w.my, w.mw, w.mh, 0, w.col(w.state_fill()), transparent);
  const int bottom = w.my + w.mh - 1;
  w.line(w.mx, bottom, w.mx + w.mw, bottom, w.col(lerp_rgba(trig_underline, focus, std::max(0.45 * w.H, O))));
  if (O > 0.05 || w.H > 0.25) w.box(w.mx, w.my + w.mh - 2, w.mw, 2, 0, w.faded(focus, std::max(0.35 * w.H, O)), transparent);
  // O is part of the maximum, so the ring stays for as long as the dropdown is open, not just
  // during a press or pulse.
  const double hl = std::max({0.85 * w.K, 0.9 * w.P, O});
  if (hl > 0.03) w.ring2(w.faded(focus, hl));
  // The text may run to mw - 22, which stops short of the chevron, whose left end is at mw - 19.
  w.label(FontSlot::SANS, w.mx + 12, w.label_y(), w.col(w.fx.fg), w.clip(FontSlot::SANS, std::max(min_label_w, w.mw - 34)));
  // The chevron points down when closed, up when open, and passes through flat on the way.
  const int cx = w.mx + w.mw - 15, cy = w.my + w.mh / 2;
  // Closed, t is 2.6 and the tip lies 3 below cy with the ends 2 above. At O = 0.5 all three
  // points are level, and open the signs are reversed.
  const double t = 2.6 * (1 - 2 * O);
  const int ya = cy + int(std::lround(t)), yb = cy - int(std::lround(0.85 * t));
  const Colour c = w.col(lerp_rgba(w.fx.fg, focus, 0.65 * O));
  w.line_ex(cx - 4, yb, cx, ya, 1.6f, c);
  w.line_ex(cx, ya, cx + 4, yb, 1.6f, c);
}

void dd_item(Widget& w) {
  // Reported on every frame in which the item is hovered, with the mapped y and height; the
  // callback may be empty.
  if (w.hovered && w.env.on_item_hover) w.env.on_item_hover(w.my, w.mh);
  w.box(w.mx + 1, w.my, std::max(2, w.mw - 2), w.mh, 0, w.col(w.state_fill()), transparent);
  const int bottom = w.my + w.mh - 1;
  w.line(w.mx + 12, bottom, w.mx + w.mw - 12, bottom, w.col(is_light_rgba(w.fx.bg) ? item_rule_light : item_rule_dark));
  const bool selected = w.flag(flag_on);
  const FontSlot font = selected ? FontSlot::SANS_BOLD : FontSlot::SANS;
  const Colour text = lerp_rgba(w.fx.fg, contrast(w.fx.bg), std::max(selected ? 1.0 : 0.0, w.H));
  // A selected item gives up 14 more pixels, so its text ends at mw - 22, before the check mark
  // that starts at mw - 20.
  w.label(font, w.mx + 14, w.label_y(), text, w.clip(font, std::max(min_label_w, w.mw - (selected ? 36 : 22))));
  if (selected) {
    const int cx = w.mx + w.mw - 20, cy = w.my + w.mh / 2;
    const Colour c = w.col(w.fx.focus);
    w.line_ex(cx, cy, cx + 3, cy + 4, 1.8f, c);
    w.line_ex(cx + 3, cy + 4, cx + 10, cy - 4, 1.8f, c);
  }
}

void toggle(Widget& w) {
  const double O = w.step_state(toggle_time);
  const int tw = w.m.map_w(32), th = w.m.map_h(16);
  const int tx = w.mx + 2, ty = w.my + (w.mh - th) / 2;
  w.box(tx, ty, tw, th, th / 2, w.col(lerp_rgba(lerp_rgba(w.fx.bg, w.fx.active, O), w.fx.hover, 0.35 * w.H)),
        transparent);
  const double hl = std::max(0.85 * w.K, 0.9 * w.P);
  if (hl > 0.03) w.outline(tx - 2, ty - 2, tw + 4, th + 4, (th + 4) / 2, w.faded(w.fx.focus, hl));
  // At scale 1 the track is 32 by 16, the knob 10 and the travel 16, so the knob moves from 3
  // pixels inside the left end to 3 inside the right. The lower bounds keep it visible on tiny
  // canvases.
  const int k = std::max(6, th - 6);
  const int travel = std::max(0, tw - k - 6);
  const int kx = tx + 3 + int(std::trunc(travel * O + 0.5)), ky = ty + (th - k) / 2;
  w.box(kx, ky, k, k, k / 2, w.col(knob_fill), transparent);
  const int lx = tx + tw + 7;
  w.label(FontSlot::SANS, lx, w.label_y(), w.col(w.fx.fg), w.clip(FontSlot::SANS, std::max(min_label_w, w.mx + w.mw - lx - 2)));
}

void checkbox(Widget& w) {
  const double O = w.step_state(checkbox_time);
  // The side comes from the vertical scale alone, so the box stays square on a canvas stretched in
  // width.
  const int b = w.m.map_h(16);
  const int bx = w.mx + 2, by = w.my + (w.mh - b) / 2;
  w.box(bx, by, b, b, 1, w.col(lerp_rgba(w.fx.bg, w.fx.active, O)), w.col(lerp_rgba(w.fx.hover, w.fx.active, O)));
  if (w.K > 0.03 || w.P > 0.05) w.outline(bx - 2, by - 2, b + 4, b + 4, 2, w.faded(w.fx.focus, std::max(w.K, w.P)));
  if (O > 0.05) {
    // The mark draws itself in two strokes, the second starting once the first is done.
    constexpr double split = 0.42;
    const Colour c = w.col(contrast(w.fx.active));
    const int ax = bx + 3, ay = by + b / 2;
    const int bx2 = bx + 7 * b / 16, by2 = by + b - 4;
    const int cx = bx + b - 3, cy = by + 4;
    // O = 0.21 draws half of the first stroke. From 0.42 on it is whole and the second one grows
    // from its end.
    const double p1 = std::min(1.0, O / split);
    w.line_ex(ax, ay, int(ax + (bx2 - ax) * p1), int(ay + (by2 - ay) * p1), 1.9f, c);
    if (O > split) {
      const double p2 = std::min(1.0, (O - split) / (1 - split));
      w.line_ex(bx2, by2, int(bx2 + (cx - bx2) * p2), int(by2 + (cy - by2) * p2), 1.9f, c);
    }
  }
  const int lx = bx + b + 7;
  w.label(FontSlot::SANS, lx, w.label_y(), w.col(w.fx.fg), w.clip(FontSlot::SANS, std::max(min_label_w, w.mx + w.mw - lx - 2)));
}

void tab(Widget& w) {
  w.box(w.mx, w.my, w.mw, std::max(2, w.mh - 1), 0, w.col(w.state_fill()), transparent);
  const bool active = w.flag(flag_on);
  const FontSlot font = active ? FontSlot::SANS_BOLD : FontSlot::SANS;
  const Colour text = active ? w.fx.fg : lerp_rgba(w.fx.fg, w.fx.focus, 0.45 * w.H);
  w.label(font, w.mx + 14, w.label_y(), text, w.clip(font, std::max(min_label_w, w.mw - 18)));
}

void tab_bar(Widget& w) {
  // w carries the x of the active tab and aux its width, both in canvas pixels.
  const double tx = w.m.map_x(w.fx.w), tw = w.m.map_w(w.fx.aux);
  // On first sight the indicator sits on its tab; otherwise it would slide in from zero.
  if (!w.a.smooth_set) {
    w.a.smooth_a = tx;
    w.a.smooth_b = tw;
    w.a.smooth_set = true;
  } else {
    // The exponential makes the glide independent of the frame rate: dt 0.016 covers about 32% of
    // the gap, and two steps of half that length end at the same place.
    const double k = 1 - std::exp(-tab_bar_rate * w.env.dt);
    w.a.smooth_a += (tx - w.a.smooth_a) * k;
    w.a.smooth_b += (tw - w.a.smooth_b) * k;
  }
  w.box(int(std::trunc(w.a.smooth_a + 0.5)), w.my + w.mh - 3, std::max(8, int(std::trunc(w.a.smooth_b + 0.5))), 3, 0,
        w.col(w.fx.focus), transparent);
}

// Row and chip are pure feedback over the canvas's own drawing, so at rest they paint nothing.
bool animating(const Widget& w) { return w.H > 0.02 || w.P > 0.02 || w.K > 0.02; }

void row(Widget& w) {
  if (!animating(w)) return;
  // The three weights add up to 0.42 at most; the cap keeps the wash light enough to read the row
  // through it.
  const double a = std::min(0.34, 0.16 * w.H + 0.14 * w.P + 0.12 * w.K);
  w.box(w.mx + 1, w.my, std::max(2, w.mw - 2), std::max(2, w.mh - 1), 0, w.faded(w.fx.hover, a), transparent);
  if (!w.flag(flag_on)) {
    // The accent bar grows from the middle with the hover.
    const int bh = std::max(2, int(std::trunc((w.mh - 4) * w.H)));
    w.box(w.mx + 1, w.my + (w.mh - bh) / 2, 3, bh, 0, w.faded(w.fx.focus, 0.85 * w.H), transparent);
  }
}

void chip(Widget& w) {
  if (!animating(w)) return;
  // A fresh pulse alone brings the border to full strength, while hover alone reaches 0.75.
  const double a = std::min(1.0, 0.75 * w.H + 0.25 * w.P + w.K);
  w.box(w.mx, w.my, w.mw, w.mh, w.mh / 2, w.faded(w.fx.hover, 0.18 * w.H + 0.18 * w.P), w.faded(w.fx.focus, a));
}

void progress(Widget& w) {
  const double f = std::clamp(w.fx.aux / 1000.0, 0.0, 1.0);  // aux is the fraction in thousandths
  if (!w.a.smooth_set) {
    w.a.smooth_a = f;
    w.a.smooth_set = true;
  } else {
    // Eases the shown fraction rather than pixels, so a resized bar keeps its proportion at once.
    w.a.smooth_a += (f - w.a.smooth_a) * (1 - std::exp(-progress_rate * w.env.dt));
  }
  w.box(w.mx, w.my, w.mw, w.mh, 0, w.col(w.fx.bg), transparent);
  const int fw = int(std::trunc(w.mw * w.a.smooth_a + 0.5));
  if (fw > 0) w.box(w.mx, w.my, std::min(w.mw, fw), w.mh, 0, w.col(w.fx.focus), transparent);
}

struct Role {
  std::string_view name;
  void (*paint)(Widget&);
};
// The first matching name wins. A new widget needs a painter above and an entry here.
constexpr Role roles[] = {
    {"btn", btn},   {"dd-trig", dd_trig}, {"dd-item", dd_item},  {"toggle", toggle},     {"checkbox", checkbox},
    {"tab", tab},   {"tab-bar", tab_bar}, {"row", row},          {"chip", chip},         {"progress", progress},
};

}  // namespace

void draw_ui_fx(Win win, UiEnv& env, const Mapping& m, double text_scale, const mox_workspace::canvas::Ui_fx& fx) {
  // Looked up before the role is known, so a widget of an unknown role still has its record marked
  // as seen.
  WidgetAnim& a = get_widget_anim(env, fx.key);
  Widget w{win, env, m, fx, a, m.map_x(fx.x), m.map_y(fx.y), m.map_w(fx.w), m.map_h(fx.h), eff_font_sz(text_scale)};
  // click_pulse tests clicks against this rectangle, and the hover test below uses it too.
  a.rect = {w.mx, w.my, w.mw, w.mh};

  const bool disabled = w.flag(flag_disabled);
  bool occluded = false;
  if (!env.ignore_occluders)
    for (const Rect_i& r : env.occluders) occluded = occluded || point_in_rect(env.mouse_x, env.mouse_y, r);
  // A disabled or covered widget counts as not hovered, and so not pressed; values it had already
  // reached fall back over the next frames.
  w.hovered = !disabled && !occluded && point_in_rect(env.mouse_x, env.mouse_y, a.rect);
  const bool pressed = w.hovered && env.button;
  // Rising and falling have their own durations, chosen by the target, so a change of direction
  // half way continues from the present value.
  a.hover = step_linear(a.hover, w.hovered ? 1.0 : 0.0, env.dt / (w.hovered ? hover_rise : hover_fall));
  a.press = step_linear(a.press, pressed ? 1.0 : 0.0, env.dt / (pressed ? press_rise : press_fall));
  if (a.pulse > 0) a.pulse = std::max(0.0, a.pulse - env.dt / pulse_decay);
  w.H = hollin_ease(a.hover);
  w.P = hollin_ease(a.press);
  w.K = hollin_ease(a.pulse);

  for (const Role& r : roles)
    if (fx.role == r.name) return r.paint(w);
}

}  // namespace Session_canvas
