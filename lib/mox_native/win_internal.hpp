// The window record and the helpers its source files share. Private to mox_native (and its tests).
#pragma once

#include "mox_native/mox_desktop_win.hpp"

#include <stb/stb_truetype.h>
#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SDL_Window;

// The 3D renderer, the audio voices and the GPU device watch keep their state in files of their own.
struct mox_win_ext_t;
struct mox_win_ext_free {
  void operator()(mox_win_ext_t* ext) const noexcept;
};

namespace mox_native_detail {

// How long a request to the GPU may take before it is given up; lavapipe under the sanitisers is slow.
inline constexpr uint64_t kWaitTimeoutNs = 10'000'000'000ull;

inline wgpu::StringView label(const char* s) { return wgpu::StringView(s); }

inline constexpr int kMinWidth = 64, kMaxWidth = 7680, kMinHeight = 64, kMaxHeight = 4320;
inline constexpr uint32_t kEventRing = 256;
inline constexpr uint32_t kStringSlots = 16;

inline constexpr uint32_t kInstInitialCap = 16384;
inline constexpr uint32_t kInstMaxCap = 262144;

inline constexpr uint32_t kFontAtlasSize = 2048;
inline constexpr uint32_t kBuiltinStripH = 640;
inline constexpr uint32_t kDynStartX = 2, kDynStartY = 644, kDynGap = 2;
inline constexpr uint32_t kGlyphCacheSize = 4096;
inline constexpr uint32_t kGlyphProbe = 16;

inline constexpr uint32_t kRgbaAtlasSize = 4096;
inline constexpr uint32_t kRgbaCacheRows = 2048;
inline constexpr uint32_t kRgbaCacheEntries = 64;
inline constexpr uint32_t kRgbaMaxW = 4092, kRgbaMaxH = 2044;

inline constexpr int kFallbackFaces = 4;

}  // namespace mox_native_detail

struct mox_ttf_slot_t {
  int valid = 0;
  std::vector<unsigned char> data;
  stbtt_fontinfo info{};
  int ascent = 0, descent = 0;
  int cap_units = 0;
};

struct mox_dyn_glyph_t {
  uint64_t key = 0;
  uint16_t u = 0, v = 0, w = 0, h = 0;
  int16_t xoff = 0, yoff = 0, xadv_q4 = 0;
  uint8_t occupied = 0;
  uint8_t found = 0;  // 0: no face has the glyph
};

struct mox_rgba_cache_entry_t {
  uint64_t key = 0;
  uint16_t u = 0, v = 0, w = 0, h = 0;
  uint8_t occupied = 0;
};

struct mox_desktop_win {
  int headless = 0;
  int sdl_inited = 0;
  int width = 0, height = 0;
  int phys_w = 0, phys_h = 0;
  float dpi_scale = 1.0f;
  int clip_x0 = 0, clip_y0 = 0, clip_x1 = 0, clip_y1 = 0;
  uint32_t clear_rgb = 0x111111;
  std::array<mox_win_ev_t, mox_native_detail::kEventRing> evq{};
  uint32_t ev_head = 0, ev_tail = 0;
  SDL_Window* sdl_win = nullptr;
  // Mouse buttons held as of the last event translated. SDL's own state is already that of the end
  // of the whole pumped batch, which would merge a chord pressed within one batch.
  int32_t buttons = 0;

  wgpu::Instance instance;
  wgpu::Surface surface;
  wgpu::Adapter adapter;
  wgpu::Device device;
  wgpu::Queue queue;
  wgpu::TextureFormat surface_format = wgpu::TextureFormat::BGRA8Unorm;
  wgpu::CompositeAlphaMode alpha_mode = wgpu::CompositeAlphaMode::Opaque;
  wgpu::Texture offscreen_tex;
  wgpu::TextureView offscreen_view;
  // The offscreen target has no swap chain to hold the next frame back until the GPU has drawn the
  // one before: without this every submitted frame would queue its uploads and commands behind a
  // software rasteriser that draws fewer frames than a flood of requests asks for.
  wgpu::Future frame_done{};
  bool frame_pending = false;
  wgpu::Texture atlas_tex;
  wgpu::TextureView atlas_view;
  wgpu::Sampler atlas_sampler;
  wgpu::Texture rgba_tex;
  wgpu::TextureView rgba_view;

  uint32_t rgba_cur_x = 0, rgba_cur_y = 0, rgba_row_h = 0;
  uint32_t rgba_static_x = 0, rgba_static_y = 0, rgba_static_row_h = 0;
  uint8_t rgba_static_reset_pending = 0;
  std::array<mox_rgba_cache_entry_t, mox_native_detail::kRgbaCacheEntries> rgba_cache{};
  uint64_t rgba_upload_count = 0;

  std::array<mox_ttf_slot_t, MOX_FONT_SLOTS> fonts{};
  // Faces that supply what the chosen ones lack (box drawing, CJK), loaded on the first such glyph.
  std::array<mox_ttf_slot_t, mox_native_detail::kFallbackFaces> fallback_fonts{};
  uint8_t fallback_loaded = 0;
  std::vector<mox_dyn_glyph_t> glyph_cache = std::vector<mox_dyn_glyph_t>(mox_native_detail::kGlyphCacheSize);
  mox_dyn_glyph_t dyn_scratch_glyph{};
  uint32_t dyn_cur_x = 0, dyn_cur_y = 0, dyn_row_h = 0;
  uint8_t dyn_atlas_reset_pending = 0;

  wgpu::Buffer ubo_buf, inst_gpu_buf;
  wgpu::BindGroupLayout bgl;
  wgpu::BindGroup bind_group;
  wgpu::PipelineLayout pipe_layout;
  wgpu::ShaderModule shader_mod;
  wgpu::RenderPipeline pipeline;
  // The array's length is the capacity; the first inst_count records are the frame.
  std::vector<mox_gpu_inst_t> instances;
  uint32_t inst_count = 0, inst_cap = 0;

  std::optional<std::string> headless_clip;
  std::optional<std::string> headless_clip_mime;
  std::string headless_clip_bytes;  // headless_clip_len is its size
  std::array<std::optional<std::string>, mox_native_detail::kStringSlots> drop_paths{};
  uint32_t drop_next_slot = 0;
  std::array<std::optional<std::string>, mox_native_detail::kStringSlots> text_inputs{};
  uint32_t text_next_slot = 0;
  int text_input_active = 0;

  std::unique_ptr<mox_win_ext_t, mox_win_ext_free> ext;
};

namespace mox_native_detail {

inline int to_phys_px(const mox_desktop_win* w, double v) { return int(std::floor(v * w->dpi_scale + 0.5)); }

inline void unpack_rgba(uint32_t c, float out[4]) {
  out[0] = float((c >> 24) & 0xFF) / 255.0f;
  out[1] = float((c >> 16) & 0xFF) / 255.0f;
  out[2] = float((c >> 8) & 0xFF) / 255.0f;
  out[3] = float(c & 0xFF) / 255.0f;
}

// True when the box lies wholly outside the window's clip rectangle.
inline bool outside_clip(const mox_desktop_win* w, double x0, double y0, double x1, double y1) {
  return x0 >= w->clip_x1 || x1 <= w->clip_x0 || y0 >= w->clip_y1 || y1 <= w->clip_y0;
}

void push_ev(mox_desktop_win* w, const mox_win_ev_t& ev);
// Physical per logical pixel from the horizontal sizes only, clamped to 1..4.
float dpi_scale_for(int logical_w, int phys_w);
mox_gpu_inst_t* alloc_inst(mox_desktop_win* w);
void mox_wgpu_upload_tex2d(const wgpu::Queue& queue, const wgpu::Texture& tex, uint32_t x, uint32_t y, uint32_t width,
                           uint32_t height, uint32_t bytes_per_pixel, const void* src);
int pop_error_scope_sync(mox_desktop_win* w);

// GPU side of opening: false fails the open (a headless window may come back without any GPU).
bool gpu_open(mox_desktop_win* w);
void gpu_close(mox_desktop_win* w);
void configure_surface_or_offscreen(mox_desktop_win* w);
// The window's adapter (high performance and able to present to its surface, else the null
// backend when headless) and a device on it; null when none answers in time. Shared by opening
// and by the recreation after a device loss.
wgpu::Adapter request_window_adapter(mox_desktop_win* w);
wgpu::Device request_device_sync(const wgpu::Instance& instance, const wgpu::Adapter& adapter);
// The compositor's device objects (atlases, buffers, pipeline) for a new device.
bool gpu_init_frame_objects(mox_desktop_win* w);
// Drops the compositor's pipeline, buffers, textures and views; the device and surface stay.
void gpu_release_frame_objects(mox_desktop_win* w);

// Font side.
void build_builtin_atlas(mox_desktop_win* w);
void font_reset_dyn_atlas(mox_desktop_win* w);
void mox_try_load_plex_slot(mox_desktop_win* w, int slot);
void fonts_free(mox_desktop_win* w);

// RGBA atlas side.
void rgba_reset_all(mox_desktop_win* w);
void rgba_frame_start(mox_desktop_win* w);
// A w x h region (at most 4092 x 2044) of the per-frame half, rows 2048..4095; false when full.
bool rgba_alloc_frame_region(mox_desktop_win* w, uint32_t width, uint32_t height, uint32_t& u, uint32_t& v);
// The instance's atlas rectangle for an image at (u, v, width, height) drawn into pw x ph pixels.
void rgba_uv_rect(mox_gpu_inst_t* in, uint32_t u, uint32_t v, uint32_t width, uint32_t height, int pw, int ph);

}  // namespace mox_native_detail
