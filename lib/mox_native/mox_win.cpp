// Opening and closing the window, the SDL event pump and its translation, text slots and the clipboard.
#include "mox_native/win_internal.hpp"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

using namespace mox_native_detail;

namespace {

constexpr const char* kDefaultTitle = "MOX — Varnok + Tovel Workspace";
constexpr size_t kClipMaxBytes = 33554432;
// Leaves room for the terminator in the 64-byte mime array of an offer.
constexpr size_t kClipMimeMax = 63;
// One wheel notch scrolls by this many logical pixels.
constexpr double kWheelStep = 90.0;

// Probed first, in this order, before any other "image/" type the clipboard offers.
constexpr const char* kClipProbeOrder[] = {
    "image/png",  "image/jpeg", "image/bmp",  "image/x-bmp", "image/x-MS-bmp", "image/webp", "image/tiff",
    "application/x-qt-image", "x-special/gnome-copied-files", "text/uri-list",
};

struct Special_key {
  SDL_Keycode sdl;
  int32_t code;
};
// Return and keypad Enter share one code, so the receiver cannot tell them apart.
constexpr Special_key kSpecialKeys[] = {
    {SDLK_LEFT, MOX_KEY_LEFT},     {SDLK_RIGHT, MOX_KEY_RIGHT},        {SDLK_UP, MOX_KEY_UP},
    {SDLK_DOWN, MOX_KEY_DOWN},     {SDLK_BACKSPACE, MOX_KEY_BACKSPACE}, {SDLK_RETURN, MOX_KEY_ENTER},
    {SDLK_KP_ENTER, MOX_KEY_ENTER}, {SDLK_ESCAPE, MOX_KEY_ESCAPE},      {SDLK_TAB, MOX_KEY_TAB},
    {SDLK_HOME, MOX_KEY_HOME},     {SDLK_END, MOX_KEY_END},            {SDLK_PAGEUP, MOX_KEY_PAGE_UP},
    {SDLK_PAGEDOWN, MOX_KEY_PAGE_DOWN}, {SDLK_DELETE, MOX_KEY_DELETE}, {SDLK_F1, MOX_KEY_F1},
};

// Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2. A plain cast would pull negative
// values towards 0 instead.
int round_half_up(float v) { return int(std::floor(double(v) + 0.5)); }

int32_t mox_sdl_mods(SDL_Keymod m) {
  int32_t out = 0;
  if (m & SDL_KMOD_CTRL) out |= MOX_MOD_CTRL;
  // The GUI key counts as Alt, so the two are indistinguishable in the events.
  if (m & (SDL_KMOD_ALT | SDL_KMOD_GUI)) out |= MOX_MOD_ALT;
  if (m & SDL_KMOD_SHIFT) out |= MOX_MOD_SHIFT;
  return out;
}

int32_t current_mods() { return mox_sdl_mods(SDL_GetModState()); }

bool printable(SDL_Keycode k) { return k >= 32 && k <= 126; }

// Gives the shifted character of a US keyboard. The two strings are matched by index and must stay
// equally long: '1' is at index 6 in the first, and index 6 of the second is '!'. Characters found
// in neither the letters nor the table, such as a space, come back unchanged.
int32_t shift_us_fallback(int32_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  static constexpr std::string_view from = "',-./0123456789;=[\\]`";
  static constexpr std::string_view to = "\"<_>?)!@#$%^&*(:+{|}~";
  auto i = from.find(char(c));
  return i == std::string_view::npos ? c : to[i];
}

// The printable character of a key, or 0 when the key gives none.
int32_t translate_scancode_ascii(SDL_Scancode sc, SDL_Keymod mod) {
  SDL_Keycode kc = SDL_GetKeyFromScancode(sc, mod, false);
  SDL_Keycode kc_base = SDL_GetKeyFromScancode(sc, SDL_KMOD_NONE, false);
  bool shift = (mod & SDL_KMOD_SHIFT) != 0;
  if (printable(kc)) {
    int32_t c = int32_t(kc);
    // Without Shift, Caps Lock raises a letter by hand when the keycode came back in lower case.
    if (!shift) return ((mod & SDL_KMOD_CAPS) && c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
    // Equal keycodes with and without modifiers mean that the lookup did not apply Shift, so the
    // US table does: '1' becomes '!'. If the lookup already gave a different character, the
    // layout's own choice is kept.
    return kc == kc_base ? shift_us_fallback(c) : c;
  }
  // The modifiers led to something outside ASCII, such as a euro sign, so the unmodified key
  // decides.
  if (printable(kc_base)) return shift ? shift_us_fallback(int32_t(kc_base)) : int32_t(kc_base);
  return 0;
}

void translate_key(mox_desktop_win* w, const SDL_KeyboardEvent& k, int32_t kind) {
  mox_win_ev_t ev{};
  ev.kind = kind;
  ev.mods = mox_sdl_mods(k.mod);
  // Special keys go first and leave ch at 0; the receiver recognises them by code alone.
  for (const auto& s : kSpecialKeys) {
    if (s.sdl == k.key) {
      ev.code = s.code;
      push_ev(w, ev);
      return;
    }
  }
  // With Ctrl held, the unmodified character is sent so that shortcuts match: Ctrl+Shift+C arrives
  // as 'c' with both modifier bits set. A key without a printable base sends no event.
  if (k.mod & SDL_KMOD_CTRL) {
    SDL_Keycode base = SDL_GetKeyFromScancode(k.scancode, SDL_KMOD_NONE, false);
    if (!printable(base)) return;
    ev.ch = int32_t(base);
  } else {
    ev.ch = translate_scancode_ascii(k.scancode, k.mod);
    if (ev.ch == 0) return;
  }
  push_ev(w, ev);
}

// Stores a copy in the next slot of a ring of 16; the slot number, or -1 when no copy could be made.
int store_slot(std::array<std::optional<std::string>, kStringSlots>& slots, uint32_t& next, const char* s) {
  // A text that is not taken before 16 further stores is overwritten by the last of them.
  uint32_t slot = next % kStringSlots;
  try {
    slots[slot] = std::string(s);
  } catch (const std::bad_alloc&) {
    // Drops the older text, which would otherwise still be there to take. The counter has not
    // moved, so the next store tries this slot again.
    slots[slot].reset();
    return -1;
  }
  ++next;
  return int(slot);
}

// Moves the text out and leaves the slot empty, whether or not all of it fits. A 10-byte text with
// a cap of 8 gives 7 bytes and a terminator, and the other 3 are gone. For an invalid or empty
// slot it returns 0 and leaves buf untouched.
size_t take_slot(std::array<std::optional<std::string>, kStringSlots>& slots, int slot, char* buf, size_t cap) {
  if (!buf || cap == 0 || slot < 0 || slot >= int(kStringSlots) || !slots[size_t(slot)]) return 0;
  std::string s = std::move(*slots[size_t(slot)]);
  slots[size_t(slot)].reset();
  size_t n = std::min(s.size(), cap - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
  return n;
}

// Refreshes the logical size, the pixel size and their ratio. If the logical query fails, the
// former size stays; if the pixel query fails, pixels are taken as equal to logical units, which
// makes the scale 1.
void sync_sdl_dpi_metrics(mox_desktop_win* w) {
  int lw = 0, lh = 0;
  if (SDL_GetWindowSize(w->sdl_win, &lw, &lh) && lw > 0 && lh > 0) {
    w->width = lw;
    w->height = lh;
  }
  int pw = 0, ph = 0;
  if (SDL_GetWindowSizeInPixels(w->sdl_win, &pw, &ph) && pw > 0 && ph > 0) {
    w->phys_w = pw;
    w->phys_h = ph;
  } else {
    w->phys_w = w->width;
    w->phys_h = w->height;
  }
  w->dpi_scale = dpi_scale_for(w->width, w->phys_w);
}

// The clip is in physical pixels, so this must run after phys_w and phys_h are up to date.
void reset_clip(mox_desktop_win* w) {
  w->clip_x0 = w->clip_y0 = 0;
  w->clip_x1 = w->phys_w;
  w->clip_y1 = w->phys_h;
}

void translate_event(mox_desktop_win* w, const SDL_Event& e) {
  mox_win_ev_t ev{};
  switch (e.type) {
    case SDL_EVENT_QUIT:
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
      ev.kind = MOX_WIN_EV_QUIT;
      push_ev(w, ev);
      break;
    case SDL_EVENT_WINDOW_RESIZED:
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
    case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED: {
      // One change may be announced by several of these events. Comparing with the sizes before
      // the sync makes the repeats do nothing.
      int old_w = w->width, old_h = w->height, old_pw = w->phys_w, old_ph = w->phys_h;
      sync_sdl_dpi_metrics(w);
      // The two sizes are checked apart: moving to a display with another scale can change the
      // pixels alone, which rebuilds the surface but sends no resize event.
      if (w->phys_w != old_pw || w->phys_h != old_ph) {
        reset_clip(w);
        configure_surface_or_offscreen(w);
      }
      if (w->width != old_w || w->height != old_h) {
        ev.kind = MOX_WIN_EV_RESIZE;
        ev.x = w->width;
        ev.y = w->height;
        push_ev(w, ev);
      }
      break;
    }
    case SDL_EVENT_MOUSE_MOTION:
      ev.kind = MOX_WIN_EV_MOUSE_MOVE;
      ev.x = round_half_up(e.motion.x);
      ev.y = round_half_up(e.motion.y);
      ev.dx = round_half_up(e.motion.xrel);
      ev.dy = round_half_up(e.motion.yrel);
      // The mask keeps the left, middle and right buttons as bits 1, 2 and 4, the layout the
      // button events use. Each motion also replaces the tracked state with SDL's own.
      w->buttons = ev.buttons = int32_t(e.motion.state & 7);
      ev.mods = current_mods();
      push_ev(w, ev);
      break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP: {
      int b = e.button.button;
      // Buttons beyond the third, such as side buttons, are ignored; button 3 gives bit 4.
      if (b < 1 || b > 3) break;
      int32_t bit = 1 << (b - 1);
      bool down = e.type == SDL_EVENT_MOUSE_BUTTON_DOWN;
      ev.kind = down ? MOX_WIN_EV_MOUSE_DOWN : MOX_WIN_EV_MOUSE_UP;
      ev.x = round_half_up(e.button.x);
      ev.y = round_half_up(e.button.y);
      ev.code = b;
      // The event carries the state after the change: a press includes its own button, a release
      // no longer does.
      w->buttons = down ? (w->buttons | bit) : (w->buttons & ~bit);
      ev.buttons = w->buttons;
      ev.mods = current_mods();
      push_ev(w, ev);
      break;
    }
    case SDL_EVENT_MOUSE_WHEEL: {
      float sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      ev.dx = int32_t(std::trunc(double(e.wheel.x) * sign * kWheelStep));
      // SDL counts scrolling up as positive, and the minus sign turns that round: one notch up
      // gives -90, half a notch -45.
      ev.dy = int32_t(std::trunc(double(-e.wheel.y) * sign * kWheelStep));
      // Tiny movements that truncate to 0 on both axes send nothing: 0.01 of a notch is 0.9, which
      // becomes 0.
      if (ev.dx == 0 && ev.dy == 0) break;
      ev.kind = MOX_WIN_EV_SCROLL;
      ev.x = round_half_up(e.wheel.mouse_x);
      ev.y = round_half_up(e.wheel.mouse_y);
      ev.buttons = w->buttons;
      ev.mods = current_mods();
      push_ev(w, ev);
      break;
    }
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
      // The repeat flag is not looked at, so a held key arrives as a series of key-down events.
      translate_key(w, e.key, e.type == SDL_EVENT_KEY_DOWN ? MOX_WIN_EV_KEY : MOX_WIN_EV_KEY_UP);
      break;
    case SDL_EVENT_TEXT_INPUT: {
      if (!e.text.text || !*e.text.text) break;
      // The text belongs to SDL and does not outlast the event for long, so a copy is stored and
      // the queued event carries only its slot number.
      int slot = store_slot(w->text_inputs, w->text_next_slot, e.text.text);
      if (slot < 0) break;
      ev.kind = MOX_WIN_EV_TEXT_INPUT;
      ev.code = slot;
      ev.mods = current_mods();
      push_ev(w, ev);
      break;
    }
    case SDL_EVENT_DROP_FILE: {
      if (!e.drop.data || !*e.drop.data) break;
      int slot = store_slot(w->drop_paths, w->drop_next_slot, e.drop.data);
      if (slot < 0) break;
      ev.kind = MOX_WIN_EV_DROP_FILE;
      ev.x = round_half_up(e.drop.x);
      ev.y = round_half_up(e.drop.y);
      ev.code = slot;
      push_ev(w, ev);
      break;
    }
    default:
      break;
  }
}

// One offer per data placed on the system clipboard; SDL's clean-up callback frees it.
struct mox_clip_offer_t {
  char mime[kClipMimeMax + 1];
  std::string bytes;
  size_t len;
};

// SDL calls this when some program asks for the data. The pointer returned leads into the offer,
// which must therefore stay alive and unchanged until the clean-up callback runs.
const void* clip_offer_data(void* userdata, const char* mime_type, size_t* size) {
  auto* offer = static_cast<mox_clip_offer_t*>(userdata);
  if (!offer || !mime_type || std::strcmp(mime_type, offer->mime) != 0) {
    *size = 0;
    return nullptr;
  }
  *size = offer->len;
  return offer->bytes.data();
}

void clip_offer_cleanup(void* userdata) { delete static_cast<mox_clip_offer_t*>(userdata); }

bool sdl_clipboard(const mox_desktop_win* w) { return w && !w->headless && w->sdl_inited; }

// The leading bytes win over the announced type: data starting with FF D8 FF is reported as
// image/jpeg even if it was offered as image/png. The result may be a view of the announced
// string, so that must outlive its use.
std::string_view normalize_clip_mime(std::string_view bytes, std::string_view announced) {
  auto b = [&](size_t i) { return uint8_t(bytes[i]); };
  if (bytes.size() >= 8 && b(0) == 0x89 && bytes.substr(1, 3) == "PNG") return "image/png";
  if (bytes.size() >= 3 && b(0) == 0xFF && b(1) == 0xD8 && b(2) == 0xFF) return "image/jpeg";
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "BM") return "image/bmp";
  return announced.empty() ? "application/octet-stream" : announced;
}

// SDL clipboard data of one type when it has 1..32 MiB, else nothing.
std::optional<std::string> sdl_clip_data(const char* mime) {
  if (!SDL_HasClipboardData(mime)) return std::nullopt;
  size_t n = 0;
  void* p = SDL_GetClipboardData(mime, &n);
  std::optional<std::string> out;
  if (p && n >= 1 && n <= kClipMaxBytes) out.emplace(static_cast<const char*>(p), n);
  // Runs on every path, since the bytes kept are a copy; SDL_free accepts null.
  SDL_free(p);
  return out;
}

void* hand_out(std::string_view mime, std::string_view bytes, char* mime_buf, size_t mime_cap, size_t* out_len) {
  // The caller must release the block with free. At least one byte is requested because malloc(0)
  // may return null, which would look like a failure.
  void* out = std::malloc(std::max<size_t>(bytes.size(), 1));
  if (!out) return nullptr;
  std::memcpy(out, bytes.data(), bytes.size());
  if (out_len) *out_len = bytes.size();
  if (mime_buf && mime_cap > 0) {
    size_t n = std::min(mime.size(), mime_cap - 1);
    std::memcpy(mime_buf, mime.data(), n);
    mime_buf[n] = 0;
  }
  return out;
}

}  // namespace

namespace mox_native_detail {

float dpi_scale_for(int logical_w, int phys_w) {
  float scale = logical_w > 0 ? float(phys_w) / float(logical_w) : 1.0f;
  // A window with fewer pixels than logical units still gets scale 1: 800 logical and 400 physical
  // would give 0.5. 1920 and 3840 give 2.
  return std::clamp(scale, 1.0f, 4.0f);
}

void push_ev(mox_desktop_win* w, const mox_win_ev_t& ev) {
  // Head and tail are running counts whose difference is the number of waiting events; the modulo
  // picks the cell. When the ring is full the new event is dropped and the older ones stay.
  if (w->ev_tail - w->ev_head > kEventRing - 1) return;
  w->evq[w->ev_tail % kEventRing] = ev;
  ++w->ev_tail;
}

}  // namespace mox_native_detail

mox_desktop_win* mox_win_open(const char* title, int width, int height, int headless) {
  auto* w = new (std::nothrow) mox_desktop_win();
  if (!w) return nullptr;
  w->dpi_scale = 1.0f;
  w->headless = headless ? 1 : 0;
  w->clear_rgb = 0x111111;
  // Until SDL reports real sizes, and for good in a headless window, pixels equal logical units.
  w->width = w->phys_w = std::clamp(width, kMinWidth, kMaxWidth);
  w->height = w->phys_h = std::clamp(height, kMinHeight, kMaxHeight);
  reset_clip(w);
  if (!w->headless) {
    // A driver chosen through the environment is respected; otherwise Wayland is tried before X11.
    if (!std::getenv("SDL_VIDEODRIVER")) SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "wayland,x11");
    // Closing the window is one request, which the desktop may decline (unsaved text): without
    // this, the library follows it with a quit of its own that the desktop would take as a
    // second request.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) {
      // sdl_inited is still 0 here, so the close skips SDL's shutdown and only releases what
      // exists.
      mox_win_close(w);
      return nullptr;
    }
    w->sdl_inited = 1;
    w->sdl_win = SDL_CreateWindow(title ? title : kDefaultTitle, w->width, w->height,
                                  SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY);
    if (!w->sdl_win) {
      mox_win_close(w);
      return nullptr;
    }
    // Failing to start text input does not stop the window from opening; it is only recorded in
    // the flag.
    w->text_input_active = SDL_StartTextInput(w->sdl_win) ? 1 : 0;
    // The window obtained may differ from the size asked for, so sizes and clip are settled before
    // the GPU is opened.
    sync_sdl_dpi_metrics(w);
    reset_clip(w);
  }
  if (!gpu_open(w)) {
    mox_win_close(w);
    return nullptr;
  }
  return w;
}

// Also cleans up after a failed open, so each step, gpu_close included, has to cope with parts
// that were never created. The SDL window is destroyed only after the GPU and font state is
// released and text input is stopped. The pointer is invalid afterwards.
void mox_win_close(mox_desktop_win* w) {
  if (!w) return;
  gpu_close(w);
  fonts_free(w);
  if (w->text_input_active && w->sdl_win) SDL_StopTextInput(w->sdl_win);
  if (w->sdl_win) SDL_DestroyWindow(w->sdl_win);
  w->sdl_win = nullptr;
  if (w->sdl_inited) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  delete w;
}

void mox_win_dimensions(const mox_desktop_win* w, int* out_w, int* out_h) {
  if (out_w) *out_w = w ? w->width : 0;
  if (out_h) *out_h = w ? w->height : 0;
}

// First moves everything SDL has waiting into the ring, then hands out one event. A headless
// window skips SDL and serves only what was pushed directly, such as injected text.
int mox_win_poll_event(mox_desktop_win* w, mox_win_ev_t* out) {
  if (!w) return 0;
  if (!w->headless && w->sdl_win) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) translate_event(w, e);
  }
  if (w->ev_head == w->ev_tail) return 0;
  // With a null out, the event is still removed from the queue.
  if (out) *out = w->evq[w->ev_head % kEventRing];
  ++w->ev_head;
  return 1;
}

size_t mox_win_take_drop_path(mox_desktop_win* w, int slot, char* buf, size_t cap) {
  return w ? take_slot(w->drop_paths, slot, buf, cap) : 0;
}

size_t mox_win_take_text_input(mox_desktop_win* w, int slot, char* buf, size_t cap) {
  return w ? take_slot(w->text_inputs, slot, buf, cap) : 0;
}

int mox_win_text_input_active(const mox_desktop_win* w) { return w ? w->text_input_active : 0; }

// Takes the same slot and event path as typed text, so the reader handles both alike, also in a
// headless window.
void mox_win_inject_text_input(mox_desktop_win* w, const char* text) {
  if (!w || !text || !*text) return;
  int slot = store_slot(w->text_inputs, w->text_next_slot, text);
  if (slot < 0) return;
  mox_win_ev_t ev{};
  ev.kind = MOX_WIN_EV_TEXT_INPUT;
  ev.code = slot;
  push_ev(w, ev);
}

void mox_win_set_clipboard(mox_desktop_win* w, const char* text) {
  if (!w) return;
  if (!text) text = "";
  // The local copy holds either text or typed data, so storing one clears the other.
  w->headless_clip_mime.reset();
  w->headless_clip_bytes.clear();
  w->headless_clip = std::string(text);
  if (sdl_clipboard(w)) {
    SDL_SetClipboardText(text);
    // Also fills the primary selection, which X11 and Wayland desktops paste with the middle
    // button.
    SDL_SetPrimarySelectionText(text);
  }
}

size_t mox_win_get_clipboard(mox_desktop_win* w, char* buf, size_t cap) {
  if (!w || !buf || cap == 0) return 0;
  std::string text;
  if (sdl_clipboard(w)) {
    if (char* t = SDL_GetClipboardText()) {
      text = t;
      SDL_free(t);
    }
  }
  // The local copy serves headless windows and also steps in when the system clipboard gives no
  // text.
  if (text.empty() && w->headless_clip) text = *w->headless_clip;
  size_t n = std::min(text.size(), cap - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  return n;
}

void mox_win_set_clipboard_data(mox_desktop_win* w, const char* mime, const void* bytes, size_t len) {
  if (!w) return;
  std::string_view type = mime ? mime : "";
  if (type.empty() || type == "text/plain" || type == "text/plain;charset=utf-8") {
    // The text ends at its first NUL, as a C string would.
    std::string text(static_cast<const char*>(bytes), bytes ? len : 0);
    mox_win_set_clipboard(w, text.c_str());
    return;
  }
  w->headless_clip.reset();
  w->headless_clip_bytes.clear();
  w->headless_clip_mime = std::string(type);
  // With no bytes, the local copy is emptied while the system clipboard keeps what it had.
  if (!bytes || len == 0) return;
  w->headless_clip_bytes.assign(static_cast<const char*>(bytes), len);
  if (!sdl_clipboard(w)) return;
  auto* offer = new (std::nothrow) mox_clip_offer_t{};
  if (!offer) return;
  // A longer type is cut to 63 characters. The cut name is also the one announced to SDL, so the
  // comparison in clip_offer_data still matches.
  size_t n = std::min(type.size(), kClipMimeMax);
  std::memcpy(offer->mime, type.data(), n);
  offer->mime[n] = 0;
  try {
    offer->bytes = w->headless_clip_bytes;
  } catch (const std::bad_alloc&) {
    delete offer;
    return;
  }
  offer->len = offer->bytes.size();
  const char* types[] = {offer->mime};
  // Once this succeeds the offer belongs to SDL and must not be touched here: clip_offer_data
  // reads it on request and clip_offer_cleanup deletes it.
  if (!SDL_SetClipboardData(clip_offer_data, clip_offer_cleanup, offer, types, 1)) delete offer;
}

void* mox_win_get_clipboard_data(mox_desktop_win* w, char* mime_buf, size_t mime_cap, size_t* out_len) {
  // Both outputs are cleared first, so a null result always comes with length 0 and an empty type.
  if (out_len) *out_len = 0;
  if (mime_buf && mime_cap > 0) mime_buf[0] = 0;
  if (!w) return nullptr;
  if (sdl_clipboard(w)) {
    // Sources are tried in turn: the listed types, any other image, system text, then the local
    // copy. A clipboard offering both a picture and text therefore gives the picture.
    for (const char* type : kClipProbeOrder) {
      if (auto data = sdl_clip_data(type))
        return hand_out(normalize_clip_mime(*data, type), *data, mime_buf, mime_cap, out_len);
    }
    size_t count = 0;
    char** types = SDL_GetClipboardMimeTypes(&count);
    void* found = nullptr;
    for (size_t i = 0; types && i < count && !found; ++i) {
      if (!std::string_view(types[i]).starts_with("image/")) continue;
      if (auto data = sdl_clip_data(types[i]))
        found = hand_out(normalize_clip_mime(*data, types[i]), *data, mime_buf, mime_cap, out_len);
    }
    // Freeing the list is fine before returning, because hand_out has copied the type name into
    // mime_buf.
    SDL_free(types);
    if (found) return found;
    if (char* t = SDL_GetClipboardText()) {
      std::string text = t;
      SDL_free(t);
      if (!text.empty()) return hand_out("text/plain", text, mime_buf, mime_cap, out_len);
    }
  }
  // Reached in a headless window, or when the system clipboard had nothing usable.
  if (w->headless_clip_mime && !w->headless_clip_bytes.empty())
    return hand_out(normalize_clip_mime(w->headless_clip_bytes, *w->headless_clip_mime), w->headless_clip_bytes,
                    mime_buf, mime_cap, out_len);
  if (w->headless_clip && !w->headless_clip->empty())
    return hand_out("text/plain", *w->headless_clip, mime_buf, mime_cap, out_len);
  return nullptr;
}
