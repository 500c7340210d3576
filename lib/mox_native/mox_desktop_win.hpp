// The desktop's window object: an SDL3 window (or an offscreen target) with a WebGPU compositor,
// font slots, glyph cache and RGBA image atlas. A plain record behind a procedural interface, used
// only from the desktop's main thread; every operation accepts a null window and then does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct mox_desktop_win;

// Raw event record; fields a kind does not use are 0.
struct mox_win_ev_t {
  int32_t kind, x, y, dx, dy, code, ch, buttons, mods;
};

enum : int32_t {
  MOX_WIN_EV_NONE = 0,
  MOX_WIN_EV_QUIT = 1,
  MOX_WIN_EV_RESIZE = 2,
  MOX_WIN_EV_MOUSE_DOWN = 3,
  MOX_WIN_EV_MOUSE_MOVE = 4,
  MOX_WIN_EV_SCROLL = 5,
  MOX_WIN_EV_KEY = 6,
  MOX_WIN_EV_MOUSE_UP = 7,
  MOX_WIN_EV_KEY_UP = 8,
  MOX_WIN_EV_DROP_FILE = 9,
  MOX_WIN_EV_TEXT_INPUT = 10,
};

// `mods` bits.
enum : int32_t { MOX_MOD_CTRL = 1, MOX_MOD_ALT = 2, MOX_MOD_SHIFT = 4 };

// Special key codes carried in `code` of key events (with `ch` 0).
enum : int32_t {
  MOX_KEY_LEFT = 1001,
  MOX_KEY_RIGHT,
  MOX_KEY_UP,
  MOX_KEY_DOWN,
  MOX_KEY_BACKSPACE,
  MOX_KEY_ENTER,
  MOX_KEY_ESCAPE,
  MOX_KEY_TAB,
  MOX_KEY_HOME,
  MOX_KEY_END,
  MOX_KEY_PAGE_UP,
  MOX_KEY_PAGE_DOWN,
  MOX_KEY_DELETE,
  MOX_KEY_F1,  // 1014
};

// Font slots; 0..3 are monospaced, 12..15 custom slots start on the Mono regular built-in face.
enum : int {
  MOX_FONT_MONO = 0,
  MOX_FONT_MONO_BOLD,
  MOX_FONT_MONO_ITALIC,
  MOX_FONT_MONO_BOLD_ITALIC,
  MOX_FONT_SANS,
  MOX_FONT_SANS_BOLD,
  MOX_FONT_SANS_ITALIC,
  MOX_FONT_SANS_BOLD_ITALIC,
  MOX_FONT_SERIF,
  MOX_FONT_SERIF_BOLD,
  MOX_FONT_SERIF_ITALIC,
  MOX_FONT_SERIF_BOLD_ITALIC,
  MOX_FONT_CUSTOM_0,
  MOX_FONT_CUSTOM_1,
  MOX_FONT_CUSTOM_2,
  MOX_FONT_CUSTOM_3,
  MOX_FONT_SLOTS = 16,
};

// The one primitive of every picture: six float4 groups, also the per-instance vertex attributes.
struct mox_gpu_inst_t {
  float bounds[4];      // quad x0, y0, x1, y1 in physical pixels
  float clip[4];        // x0, y0, x1, y1, x1 and y1 exclusive
  float params[4];      // kind, radius / SDF edge / half line width, border flag / SDF mid, 0
  float extra[4];       // atlas uv rectangle, line end points or outline glyph texel origin
  float fill_col[4];    // non-premultiplied rgba in 0..1
  float border_col[4];  // kind 0 only
};
static_assert(sizeof(mox_gpu_inst_t) == 96);

enum : int { MOX_INST_RECT = 0, MOX_INST_SDF_GLYPH = 1, MOX_INST_LINE = 2, MOX_INST_IMAGE = 3, MOX_INST_TTF_GLYPH = 4 };

// Window, events, clipboard.
mox_desktop_win* mox_win_open(const char* title, int width, int height, int headless);
void mox_win_close(mox_desktop_win* w);
void mox_win_dimensions(const mox_desktop_win* w, int* out_w, int* out_h);
int mox_win_poll_event(mox_desktop_win* w, mox_win_ev_t* out);
void mox_win_set_clipboard(mox_desktop_win* w, const char* text);
size_t mox_win_get_clipboard(mox_desktop_win* w, char* buf, size_t cap);
void mox_win_set_clipboard_data(mox_desktop_win* w, const char* mime, const void* bytes, size_t len);
// Returns bytes from malloc (the caller frees them with free) or null.
void* mox_win_get_clipboard_data(mox_desktop_win* w, char* mime_buf, size_t mime_cap, size_t* out_len);
size_t mox_win_take_drop_path(mox_desktop_win* w, int slot, char* buf, size_t cap);
size_t mox_win_take_text_input(mox_desktop_win* w, int slot, char* buf, size_t cap);
int mox_win_text_input_active(const mox_desktop_win* w);
void mox_win_inject_text_input(mox_desktop_win* w, const char* text);

// Frame operations: logical pixels, colours 0xRRGGBBAA.
void mox_win_clear(mox_desktop_win* w, uint32_t rgb);
void mox_win_set_clip(mox_desktop_win* w, int x, int y, int width, int height);
void mox_win_fill_round_rect(mox_desktop_win* w, int x, int y, int width, int height, int radius, uint32_t fill,
                             uint32_t border);
void mox_win_draw_line_ex(mox_desktop_win* w, int x0, int y0, int x1, int y1, float stroke, uint32_t colour);
void mox_win_draw_line(mox_desktop_win* w, int x0, int y0, int x1, int y1, uint32_t colour);
void mox_win_present(mox_desktop_win* w);
// 1 while the offscreen frame presented last is still being drawn; a present then waits for it.
int mox_win_frame_pending(mox_desktop_win* w);

// Text and fonts.
int mox_win_load_font_file(mox_desktop_win* w, int slot, const char* path);
int mox_win_draw_text_sized(mox_desktop_win* w, int face, int size, int x, int y, int tracking, uint32_t colour,
                            const char* text);
int mox_win_measure_text_sized(mox_desktop_win* w, int face, int size, int tracking, const char* text,
                               size_t max_bytes);
int mox_win_mono_cell_width(int size);

// RGBA images.
void mox_win_blit_rgba(mox_desktop_win* w, int dx, int dy, int dw, int dh, int sw, int sh, const uint8_t* rgba,
                       size_t len);
uint64_t mox_win_rgba_upload_count(const mox_desktop_win* w);
