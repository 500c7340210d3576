// State of the window's 3D renderer, audio voices and GPU device watch, hung off the window record.
// Private to mox_native (and its tests).
#pragma once

#include "mox_native/win_internal.hpp"

#include <array>
#include <cstdint>
#include <string>

struct SDL_AudioStream;

namespace mox_native_detail {

inline constexpr uint32_t kMeshCacheEntries = 64;
inline constexpr uint32_t kTexCacheEntries = 32;
inline constexpr uint32_t kRenderPipeEntries = 32;
inline constexpr uint32_t kComputePipeEntries = 16;
inline constexpr uint64_t kUniformBlock = 4096;
inline constexpr uint32_t kUniformRingBlocks = 64;
inline constexpr uint64_t kDummyStorage = 64;
inline constexpr uint32_t kTargetMaxW = 4092, kTargetMaxH = 2044, kTargetMinSide = 64;

inline constexpr int kAudioVoices = 8;

}  // namespace mox_native_detail

struct mox_mesh_entry_t {
  uint64_t key = 0, last_use = 0, last_scene = 0;
  wgpu::Buffer vbuf, ibuf;
  uint64_t vbuf_len = 0, ibuf_len = 0;
  uint32_t v_count = 0, i_count = 0;
};

struct mox_tex_entry_t {
  uint64_t key = 0, last_use = 0, last_scene = 0;
  wgpu::Texture tex;
  wgpu::TextureView view;
};

template <class Pipeline>
struct mox_pipe_entry_t {
  uint64_t key = 0;
  bool occupied = false, failed = false;
  wgpu::ShaderModule module;
  Pipeline pipeline;
  std::string error;  // why the entry failed, reported with every scene that needs it
};

struct mox_wgpu3d_t {
  bool ready = false;
  wgpu::BindGroupLayout render_bgl, comp_bgl;
  wgpu::PipelineLayout render_pl, comp_pl;
  wgpu::Texture white;
  wgpu::TextureView white_view;
  wgpu::Sampler sampler;
  wgpu::Buffer dummy_sbuf, ubo_ring;

  wgpu::Texture color_rt, depth_rt;
  wgpu::TextureView color_view, depth_view;
  uint32_t rt_w = 0, rt_h = 0;

  std::array<mox_mesh_entry_t, mox_native_detail::kMeshCacheEntries> meshes{};
  std::array<mox_tex_entry_t, mox_native_detail::kTexCacheEntries> textures{};
  std::array<mox_pipe_entry_t<wgpu::RenderPipeline>, mox_native_detail::kRenderPipeEntries> render_pipes{};
  std::array<mox_pipe_entry_t<wgpu::ComputePipeline>, mox_native_detail::kComputePipeEntries> comp_pipes{};
  uint32_t render_clock = 0, comp_clock = 0;
  uint64_t tick = 0, scene_no = 0, draw_gen = 0, evict_gen = 0;
  std::string last_report;  // what the last scene could not draw, "" when it drew completely
};

// Time on a nanosecond clock; tests replace it to step the virtual audio clock.
using mox_clock_ns_fn = uint64_t (*)();

struct mox_audio_t {
  bool tried = false, ok = false;
  uint32_t dev = 0;  // SDL_AudioDeviceID
  std::array<SDL_AudioStream*, mox_native_detail::kAudioVoices> streams{};
  std::array<int, mox_native_detail::kAudioVoices> rates{}, chans{};
  std::array<uint64_t, mox_native_detail::kAudioVoices> virt_end_ns{};
  mox_clock_ns_fn now_ns = nullptr;
  ~mox_audio_t();
};

struct mox_gpu_watch_t {
  // Sets up a new device and the compositor's objects on it; tests replace it to fail.
  bool (*recreate)(mox_desktop_win* w) = nullptr;
  bool lost = false;           // the device was lost and no new one is working yet
  uint64_t next_try_ns = 0;    // when recreating the device is tried again
  uint32_t losses = 0, recoveries = 0;
  std::string notice;          // handed out once by the status call after a recovery
};

struct mox_win_ext_t {
  mox_wgpu3d_t wgpu3d;
  mox_audio_t audio;
  mox_gpu_watch_t watch;
};

namespace mox_native_detail {

// The window's extension state, created on first use (null only when memory runs out).
mox_win_ext_t* win_ext(mox_desktop_win* w);

// 3D renderer side.
bool wgpu3d_init_shared(mox_desktop_win* w, mox_wgpu3d_t& s);
// Pipelines by the cache rules; null when unavailable, with the reason in `why`.
wgpu::RenderPipeline wgpu3d_render_pipeline(mox_desktop_win* w, mox_wgpu3d_t& s, uint8_t preset, uint8_t topology,
                                            uint8_t cull, uint8_t flags, std::string_view wgsl, std::string_view vs,
                                            std::string_view fs, std::string& why);
wgpu::ComputePipeline wgpu3d_compute_pipeline(mox_desktop_win* w, mox_wgpu3d_t& s, std::string_view wgsl,
                                              std::string_view entry, std::string& why);
// Drops every device object of the renderer (counters stay); a dropped cached entry moves the
// eviction generation so that producers send their keyed data again.
void wgpu3d_drop_device_objects(mox_wgpu3d_t& s);
// The error of the innermost error scope, popped and waited for; nullopt when there was none.
// A failed wait or a missing device count as an error.
std::optional<std::string> pop_error_scope_message(mox_desktop_win* w);
uint64_t steady_now_ns();

}  // namespace mox_native_detail
