// The GPU side of the window: adapter, device, surface or offscreen target, the compositor's objects,
// the frame operations (clear, clip, rectangle, line) and present.
#include "mox_native/compositor_wgsl.hpp"
#include "mox_native/win_internal.hpp"
#include "mox_native/win_readback.hpp"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

using namespace mox_native_detail;

namespace {

using mox_native_detail::kWaitTimeoutNs;
using mox_native_detail::label;

// Waits for one future; false when it did not complete in time. The callback's state must be
// shared with it, since a request given up on may still complete later.
bool wait_future(const wgpu::Instance& instance, wgpu::Future f, uint64_t timeout_ns = kWaitTimeoutNs) {
  // A timeout and a wait error both come back as false. A non-zero timeout works because gpu_open
  // asks the instance for TimedWaitAny.
  return instance.WaitAny(f, timeout_ns) == wgpu::WaitStatus::Success;
}

// A read-back waits for the whole frame before it to be drawn: on the software rasteriser of a busy
// machine a large one takes longer than a live frame may. Only read-backs (screenshots, checks of
// what was drawn) wait this long; the frame loop never reads back.
constexpr uint64_t kReadbackWaitNs = 120'000'000'000ull;

// Turns the asynchronous request into a blocking call. A null adapter means either that the
// request was refused or that it ran out of time; the caller cannot tell which.
wgpu::Adapter request_adapter_sync(const wgpu::Instance& instance, const wgpu::RequestAdapterOptions& opts) {
  auto got = std::make_shared<wgpu::Adapter>();
  auto f = instance.RequestAdapter(&opts, wgpu::CallbackMode::WaitAnyOnly,
                                   [got](wgpu::RequestAdapterStatus s, wgpu::Adapter a, wgpu::StringView) {
                                     if (s == wgpu::RequestAdapterStatus::Success) *got = std::move(a);
                                   });
  if (!wait_future(instance, f)) return nullptr;
  return *got;
}


// Builds the surface from the native handles SDL keeps for the window. Any video driver other than
// "wayland" takes the X11 path, and false means a handle was missing or the surface could not be
// created.
bool make_surface(mox_desktop_win* w) {
  SDL_PropertiesID props = SDL_GetWindowProperties(w->sdl_win);
  const char* driver = SDL_GetCurrentVideoDriver();
  wgpu::SurfaceDescriptor desc{};
  desc.label = label("mox-sdl3-surface");
  // Both source structs are declared outside the branches because desc.nextInChain keeps a bare
  // pointer to one of them, which must still be valid at CreateSurface.
  wgpu::SurfaceSourceWaylandSurface wl{};
  wgpu::SurfaceSourceXlibWindow xlib{};
  if (driver && std::strcmp(driver, "wayland") == 0) {
    wl.display = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER, nullptr);
    wl.surface = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER, nullptr);
    if (!wl.display || !wl.surface) return false;
    desc.nextInChain = &wl;
  } else {
    xlib.display = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
    xlib.window = uint64_t(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
    if (!xlib.display || xlib.window == 0) return false;
    desc.nextInChain = &xlib;
  }
  w->surface = w->instance.CreateSurface(&desc);
  return bool(w->surface);
}

// Takes the first BGRA8Unorm or RGBA8Unorm in the order the surface lists them, else the first
// format of all. A list of BGRA8UnormSrgb, RGBA8Unorm, BGRA8Unorm gives RGBA8Unorm. If the query
// fails, the format and alpha mode already in w stay. This has to run before the surface is
// configured and the pipeline is built, since both read surface_format.
void choose_surface_format(mox_desktop_win* w) {
  wgpu::SurfaceCapabilities caps;
  if (w->surface.GetCapabilities(w->adapter, &caps) != wgpu::Status::Success) return;
  if (caps.formatCount > 0) {
    w->surface_format = caps.formats[0];
    for (size_t i = 0; i < caps.formatCount; ++i) {
      if (caps.formats[i] == wgpu::TextureFormat::BGRA8Unorm || caps.formats[i] == wgpu::TextureFormat::RGBA8Unorm) {
        w->surface_format = caps.formats[i];
        break;
      }
    }
  }
  if (caps.alphaModeCount > 0) w->alpha_mode = caps.alphaModes[0];
}

wgpu::Texture make_texture(const wgpu::Device& device, const char* name, uint32_t width, uint32_t height,
                           wgpu::TextureFormat format, wgpu::TextureUsage usage) {
  wgpu::TextureDescriptor desc{};
  desc.label = label(name);
  desc.size = {width, height, 1};
  desc.format = format;
  desc.usage = usage;
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  return device.CreateTexture(&desc);
}

// The size is fixed at creation, so growing means making a new buffer. CopyDst is needed for the
// WriteBuffer in mox_win_present.
wgpu::Buffer make_instance_buffer(const wgpu::Device& device, uint32_t cap) {
  wgpu::BufferDescriptor desc{};
  desc.label = label("mox-instances-vbo");
  desc.size = uint64_t(cap) * sizeof(mox_gpu_inst_t);
  desc.usage = wgpu::BufferUsage::Vertex | wgpu::BufferUsage::CopyDst;
  return device.CreateBuffer(&desc);
}

// Creates what a frame needs on w->device, in dependency order: textures, sampler and buffers,
// then the bind group that refers to them, then shader and pipeline. The device and surface_format
// must be set beforehand. On false, the objects made so far stay in w until
// gpu_release_frame_objects drops them.
bool init_atlas_and_pipeline(mox_desktop_win* w) {
  const wgpu::Device& dev = w->device;
  font_reset_dyn_atlas(w);
  rgba_reset_all(w);
  w->atlas_tex = make_texture(dev, "mox-dynamic-font-atlas", kFontAtlasSize, kFontAtlasSize,
                              wgpu::TextureFormat::R8Unorm,
                              wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding);
  if (!w->atlas_tex) return false;
  w->atlas_view = w->atlas_tex.CreateView();
  build_builtin_atlas(w);

  wgpu::SamplerDescriptor sd{};
  sd.label = label("mox-atlas-linear");
  // Clamping keeps linear filtering at the border of an atlas from blending in texels from the
  // opposite side.
  sd.addressModeU = sd.addressModeV = sd.addressModeW = wgpu::AddressMode::ClampToEdge;
  sd.magFilter = sd.minFilter = wgpu::FilterMode::Linear;
  sd.mipmapFilter = wgpu::MipmapFilterMode::Nearest;
  sd.lodMinClamp = 0.0f;
  sd.lodMaxClamp = 1.0f;
  sd.maxAnisotropy = 1;
  w->atlas_sampler = dev.CreateSampler(&sd);

  w->rgba_tex = make_texture(dev, "mox-canvas-rgba-atlas", kRgbaAtlasSize, kRgbaAtlasSize,
                             wgpu::TextureFormat::RGBA8Unorm,
                             wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding);
  if (!w->rgba_tex) return false;
  w->rgba_view = w->rgba_tex.CreateView();

  wgpu::BufferDescriptor ud{};
  ud.label = label("mox-screen-ubo");
  // Room for the four floats mox_win_present writes: width, height and two zeros. The
  // minBindingSize and the bind group entry below repeat the same 16 bytes and must change with
  // it.
  ud.size = 16;
  ud.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
  w->ubo_buf = dev.CreateBuffer(&ud);

  try {
    // Puts the CPU array back to the initial capacity so that it, inst_cap and the new GPU buffer
    // agree, also when this runs again after the array has grown.
    w->instances.assign(kInstInitialCap, mox_gpu_inst_t{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  w->inst_cap = kInstInitialCap;
  w->inst_gpu_buf = make_instance_buffer(dev, w->inst_cap);

  // Binding numbers, types and stages here must agree with the bind group below and with the
  // declarations in the WGSL source. Float textures go with a filtering sampler because the
  // sampler is linear.
  wgpu::BindGroupLayoutEntry le[4]{};
  le[0].binding = 0;
  le[0].visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
  le[0].buffer.type = wgpu::BufferBindingType::Uniform;
  le[0].buffer.minBindingSize = 16;
  le[1].binding = 1;
  le[1].visibility = wgpu::ShaderStage::Fragment;
  le[1].texture.sampleType = wgpu::TextureSampleType::Float;
  le[1].texture.viewDimension = wgpu::TextureViewDimension::e2D;
  le[2].binding = 2;
  le[2].visibility = wgpu::ShaderStage::Fragment;
  le[2].sampler.type = wgpu::SamplerBindingType::Filtering;
  le[3].binding = 3;
  le[3].visibility = wgpu::ShaderStage::Fragment;
  le[3].texture.sampleType = wgpu::TextureSampleType::Float;
  le[3].texture.viewDimension = wgpu::TextureViewDimension::e2D;
  wgpu::BindGroupLayoutDescriptor bld{};
  bld.label = label("mox-compositor-bgl");
  bld.entryCount = 4;
  bld.entries = le;
  w->bgl = dev.CreateBindGroupLayout(&bld);

  // The bind group holds on to these particular objects, so replacing the uniform buffer, the
  // sampler or a texture view calls for a new bind group. The instance buffer is bound separately,
  // which lets alloc_inst replace it at will.
  wgpu::BindGroupEntry be[4]{};
  be[0].binding = 0;
  be[0].buffer = w->ubo_buf;
  be[0].size = 16;
  be[1].binding = 1;
  be[1].textureView = w->atlas_view;
  be[2].binding = 2;
  be[2].sampler = w->atlas_sampler;
  be[3].binding = 3;
  be[3].textureView = w->rgba_view;
  wgpu::BindGroupDescriptor bgd{};
  bgd.label = label("mox-compositor-bg");
  bgd.layout = w->bgl;
  bgd.entryCount = 4;
  bgd.entries = be;
  w->bind_group = dev.CreateBindGroup(&bgd);

  wgpu::PipelineLayoutDescriptor pld{};
  pld.label = label("mox-compositor-pl");
  pld.bindGroupLayoutCount = 1;
  pld.bindGroupLayouts = &w->bgl;
  w->pipe_layout = dev.CreatePipelineLayout(&pld);

  wgpu::ShaderSourceWGSL wgsl{};
  wgsl.code = label(MOX_COMPOSITOR_WGSL);
  wgpu::ShaderModuleDescriptor smd{};
  smd.label = label("mox-compositor-wgsl");
  smd.nextInChain = &wgsl;
  // An invalid shader still yields a non-null handle, and the device's uncaptured-error callback
  // discards errors, so the error scope is what reveals a WGSL mistake. The pipeline below is
  // checked the same way.
  dev.PushErrorScope(wgpu::ErrorFilter::Validation);
  w->shader_mod = dev.CreateShaderModule(&smd);
  if (pop_error_scope_sync(w) || !w->shader_mod) return false;

  // Attribute i reads four floats at byte i * 16, so the last one covers bytes 80 to 95. The field
  // order of mox_gpu_inst_t has to match shader locations 0 to 5.
  wgpu::VertexAttribute attrs[6]{};
  for (uint32_t i = 0; i < 6; ++i) {
    attrs[i].format = wgpu::VertexFormat::Float32x4;
    attrs[i].offset = uint64_t(i) * 16;
    attrs[i].shaderLocation = i;
  }
  wgpu::VertexBufferLayout vbl{};
  // The attributes advance once per instance, so the six vertices of a quad all see the same
  // record. No per-vertex data is supplied; the vertex shader has to tell the corners apart by
  // itself.
  vbl.stepMode = wgpu::VertexStepMode::Instance;
  vbl.arrayStride = sizeof(mox_gpu_inst_t);
  vbl.attributeCount = 6;
  vbl.attributes = attrs;

  // Colours are blended as straight, not premultiplied, alpha. The alpha channel uses factor One
  // so that a target cleared to alpha 1 stays opaque: a source alpha of 0.5 gives 0.5 + 1 * 0.5 =
  // 1.
  wgpu::BlendState blend{};
  blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha};
  blend.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
  wgpu::ColorTargetState target{};
  // WebGPU requires this to equal the format of the view drawn to. The offscreen target is made as
  // BGRA8Unorm, so without a surface surface_format must hold that value.
  target.format = w->surface_format;
  target.blend = &blend;
  target.writeMask = wgpu::ColorWriteMask::All;
  wgpu::FragmentState fs{};
  fs.module = w->shader_mod;
  fs.entryPoint = label("fs_main");
  fs.targetCount = 1;
  fs.targets = &target;
  wgpu::RenderPipelineDescriptor rpd{};
  rpd.label = label("mox-compositor-pso");
  rpd.layout = w->pipe_layout;
  rpd.vertex.module = w->shader_mod;
  rpd.vertex.entryPoint = label("vs_main");
  rpd.vertex.bufferCount = 1;
  rpd.vertex.buffers = &vbl;
  rpd.primitive.topology = wgpu::PrimitiveTopology::TriangleList;
  rpd.multisample.count = 1;
  rpd.multisample.mask = 0xFFFFFFFF;
  rpd.fragment = &fs;
  dev.PushErrorScope(wgpu::ErrorFilter::Validation);
  w->pipeline = dev.CreateRenderPipeline(&rpd);
  if (pop_error_scope_sync(w) || !w->pipeline) return false;
  return true;
}

// Expects physical pixels, already tested against the clip. If alloc_inst has no slot to give, the
// rectangle is silently dropped.
void add_rect_instance(mox_desktop_win* w, int px0, int py0, int px1, int py1, float radius, uint32_t fill,
                       uint32_t border) {
  mox_gpu_inst_t* in = alloc_inst(w);
  if (!in) return;
  in->bounds[0] = float(px0);
  in->bounds[1] = float(py0);
  in->bounds[2] = float(px1);
  in->bounds[3] = float(py1);
  in->params[0] = float(MOX_INST_RECT);
  in->params[1] = radius;
  // The low byte of a colour is its alpha, so a border such as 0x11223300 counts as no border.
  in->params[2] = (border & 0xFF) ? 1.0f : 0.0f;
  unpack_rgba(fill, in->fill_col);
  unpack_rgba(border, in->border_col);
}

}  // namespace

namespace mox_native_detail {

// The surface must exist by now for a window, because the adapter is chosen to be able to present
// to it. Headless, the surface is null and sets no constraint.
wgpu::Adapter request_window_adapter(mox_desktop_win* w) {
  wgpu::RequestAdapterOptions opts{};
  opts.powerPreference = wgpu::PowerPreference::HighPerformance;
  opts.compatibleSurface = w->surface;
  wgpu::Adapter a = request_adapter_sync(w->instance, opts);
  if (!a && w->headless) {
    // The Null backend accepts commands without drawing, which lets a headless run go through the
    // normal device path. A window gets the failure reported instead.
    opts.backendType = wgpu::BackendType::Null;
    a = request_adapter_sync(w->instance, opts);
  }
  return a;
}

wgpu::Device request_device_sync(const wgpu::Instance& instance, const wgpu::Adapter& adapter) {
  wgpu::DeviceDescriptor desc{};
  desc.label = label("mox-compositor-device");
  // Errors outside an error scope are ignored on purpose: a frame that fails to draw must not stop the desktop.
  desc.SetUncapturedErrorCallback([](const wgpu::Device&, wgpu::ErrorType, wgpu::StringView) {});
  // AllowSpontaneous means this can run at any moment, even outside ProcessEvents, so it touches
  // no window state.
  desc.SetDeviceLostCallback(wgpu::CallbackMode::AllowSpontaneous,
                             [](const wgpu::Device&, wgpu::DeviceLostReason, wgpu::StringView) {});
  auto got = std::make_shared<wgpu::Device>();
  auto f = adapter.RequestDevice(&desc, wgpu::CallbackMode::WaitAnyOnly,
                                 [got](wgpu::RequestDeviceStatus s, wgpu::Device d, wgpu::StringView) {
                                   if (s == wgpu::RequestDeviceStatus::Success) *got = std::move(d);
                                 });
  if (!wait_future(instance, f)) return nullptr;
  return *got;
}

// Hands out the next record of the frame, zeroed and stamped with the current clip. The pointer
// holds only until the next call, since growing the array can move it. Null means the limit was
// reached or memory ran out, and callers then skip the shape.
mox_gpu_inst_t* alloc_inst(mox_desktop_win* w) {
  if (w->inst_count >= w->inst_cap) {
    if (w->inst_cap > kInstMaxCap - 1) return nullptr;
    uint32_t cap = w->inst_cap ? w->inst_cap * 2 : kInstInitialCap;
    try {
      // The array grows before inst_cap changes, so a failed allocation leaves the old capacity
      // and the recorded instances usable.
      w->instances.resize(cap);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    w->inst_cap = cap;
    // The old buffer's contents need no copying: mox_win_present uploads the whole list from the
    // CPU array.
    if (w->device) w->inst_gpu_buf = make_instance_buffer(w->device, cap);
  }
  // Slots are reused from frame to frame because mox_win_clear resets just the count. Without the
  // zeroing that follows, fields a caller does not set, such as extra for a rectangle, would keep
  // values from an earlier shape.
  mox_gpu_inst_t* in = &w->instances[w->inst_count++];
  *in = mox_gpu_inst_t{};
  // The clip travels with the instance, so all shapes can go out in one draw call and a later
  // mox_win_set_clip does not affect those already recorded.
  in->clip[0] = float(w->clip_x0);
  in->clip[1] = float(w->clip_y0);
  in->clip[2] = float(w->clip_x1);
  in->clip[3] = float(w->clip_y1);
  return in;
}

// Expects src to be tightly packed: a 10 by 4 block at 4 bytes per pixel is read as 40 bytes per
// row, 160 in total. WriteTexture does not need the 256-byte row alignment that the buffer copy in
// mox_win_read_back does. An empty block or a null handle is a no-op.
void mox_wgpu_upload_tex2d(const wgpu::Queue& queue, const wgpu::Texture& tex, uint32_t x, uint32_t y, uint32_t width,
                           uint32_t height, uint32_t bytes_per_pixel, const void* src) {
  if (!queue || !tex || width == 0 || height == 0) return;
  wgpu::TexelCopyTextureInfo dst{};
  dst.texture = tex;
  dst.origin = {x, y, 0};
  wgpu::TexelCopyBufferLayout layout{};
  layout.bytesPerRow = width * bytes_per_pixel;
  layout.rowsPerImage = height;
  wgpu::Extent3D size{width, height, 1};
  queue.WriteTexture(&dst, src, size_t(width) * height * bytes_per_pixel, &layout, &size);
}

// Closes the scope opened by the latest PushErrorScope and returns 0 only when it caught nothing.
// The result starts as 1, so a missing device, a timeout or a failed pop counts as an error.
int pop_error_scope_sync(mox_desktop_win* w) {
  if (!w->device) return 1;
  auto failed = std::make_shared<int>(1);
  auto f = w->device.PopErrorScope(wgpu::CallbackMode::WaitAnyOnly,
                                   [failed](wgpu::PopErrorScopeStatus s, wgpu::ErrorType type, wgpu::StringView) {
                                     *failed = !(s == wgpu::PopErrorScopeStatus::Success &&
                                                 type == wgpu::ErrorType::NoError);
                                   });
  if (!wait_future(w->instance, f)) return 1;
  return *failed;
}

// Brings the render target to the current physical size. At least 64 pixels are used per side, so
// a window reported as 0 by 0 still gets a valid 64 by 64 target, where a zero size would be
// rejected.
void configure_surface_or_offscreen(mox_desktop_win* w) {
  if (!w->device) return;
  uint32_t width = uint32_t(std::max(w->phys_w, 64)), height = uint32_t(std::max(w->phys_h, 64));
  if (w->surface) {
    wgpu::SurfaceConfiguration cfg{};
    cfg.device = w->device;
    cfg.format = w->surface_format;
    cfg.usage = wgpu::TextureUsage::RenderAttachment;
    cfg.width = width;
    cfg.height = height;
    cfg.alphaMode = w->alpha_mode;
    // Fifo is the present mode every surface must support, so it needs no capability check.
    cfg.presentMode = wgpu::PresentMode::Fifo;
    w->surface.Configure(&cfg);
    return;
  }
  // Dropping the old target first means w does not hold two full-size textures during a resize. If
  // creation fails, both handles stay null, and present and read-back return early.
  w->offscreen_view = nullptr;
  w->offscreen_tex = nullptr;
  w->offscreen_tex = make_texture(w->device, "mox-headless-target", width, height, wgpu::TextureFormat::BGRA8Unorm,
                                  wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc);
  if (w->offscreen_tex) w->offscreen_view = w->offscreen_tex.CreateView();
}

// Order matters: the surface comes before the adapter that must suit it, and the format before the
// surface configuration and the pipeline. A false return leaves the objects made so far in w, and
// gpu_close copes with such a partial set.
bool gpu_open(mox_desktop_win* w) {
  wgpu::InstanceFeatureName timed = wgpu::InstanceFeatureName::TimedWaitAny;
  wgpu::InstanceDescriptor idesc{};
  idesc.requiredFeatureCount = 1;
  idesc.requiredFeatures = &timed;
  w->instance = wgpu::CreateInstance(&idesc);
  if (!w->instance) return false;
  if (!w->headless && !make_surface(w)) return false;

  w->adapter = request_window_adapter(w);
  if (!w->adapter) {
    if (!w->headless) return false;
    // Headless without any GPU: drawing calls still build instances, present does nothing.
    try {
      w->instances.assign(kInstInitialCap, mox_gpu_inst_t{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    // With no device, alloc_inst grows just the CPU array, and the null device makes
    // mox_win_present and mox_win_read_back return at once.
    w->inst_cap = kInstInitialCap;
    font_reset_dyn_atlas(w);
    rgba_reset_all(w);
    for (int slot = 0; slot < 12; ++slot) mox_try_load_plex_slot(w, slot);
    return true;
  }
  w->device = request_device_sync(w->instance, w->adapter);
  if (!w->device) return false;
  w->queue = w->device.GetQueue();
  if (w->surface) choose_surface_format(w);
  configure_surface_or_offscreen(w);
  if (!init_atlas_and_pipeline(w)) return false;
  // Runs after the atlas state has been reset and its texture created. The outcome of a slot does
  // not affect the result of opening.
  for (int slot = 0; slot < 12; ++slot) mox_try_load_plex_slot(w, slot);
  return true;
}

// Counterpart of gpu_release_frame_objects, except for the offscreen target: the release drops
// that too, and configure_surface_or_offscreen has to make it again.
bool gpu_init_frame_objects(mox_desktop_win* w) { return init_atlas_and_pipeline(w); }

// Leaves instance, adapter, device, queue and surface alone, along with the CPU instance array.
// With the pipeline null, mox_win_present does nothing until gpu_init_frame_objects has run.
void gpu_release_frame_objects(mox_desktop_win* w) {
  w->frame_pending = false;  // the frame's future goes with the device that would complete it
  w->pipeline = nullptr;
  w->shader_mod = nullptr;
  w->pipe_layout = nullptr;
  w->bind_group = nullptr;
  w->bgl = nullptr;
  w->inst_gpu_buf = nullptr;
  w->ubo_buf = nullptr;
  w->atlas_sampler = nullptr;
  w->rgba_view = nullptr;
  w->rgba_tex = nullptr;
  w->atlas_view = nullptr;
  w->atlas_tex = nullptr;
  w->offscreen_view = nullptr;
  w->offscreen_tex = nullptr;
}

// Tears down in reverse order of dependency and checks the handles it calls into, so it also works
// after a gpu_open that stopped halfway.
void gpu_close(mox_desktop_win* w) {
  if (w->instance) w->instance.ProcessEvents();
  gpu_release_frame_objects(w);
  if (w->surface) {
    // The surface is unconfigured while its device still exists, hence before the Destroy below.
    if (w->device) w->surface.Unconfigure();
    w->surface = nullptr;
  }
  w->queue = nullptr;
  if (w->device) {
    w->device.Destroy();
    // Gives callbacks made due by the destruction a chance to run while the instance is still
    // there.
    if (w->instance) w->instance.ProcessEvents();
    w->device = nullptr;
  }
  w->adapter = nullptr;
  if (w->instance) w->instance.ProcessEvents();
  w->instance = nullptr;
}

}  // namespace mox_native_detail

// Starts a new frame without touching the GPU; the colour is applied by the render pass in
// mox_win_present. The argument is 0xRRGGBB without alpha, unlike the colours of the shapes.
void mox_win_clear(mox_desktop_win* w, uint32_t rgb) {
  if (!w) return;
  // Postponed atlas resets are carried out here, where the list recorded so far is about to be
  // discarded.
  if (w->dyn_atlas_reset_pending) font_reset_dyn_atlas(w);
  if (w->rgba_static_reset_pending) rgba_reset_all(w);
  w->clip_x0 = w->clip_y0 = 0;
  w->clip_x1 = w->phys_w;
  w->clip_y1 = w->phys_h;
  w->inst_count = 0;
  w->clear_rgb = rgb & 0xFFFFFF;
  rgba_frame_start(w);
}

// Replaces the previous clip rather than intersecting with it, and keeps it inside the window. If
// the left edge converts to -10 and the right to 40, the clip runs from 0 to 40. On a window 800
// wide, edges at 900 and 950 give 900 to 900, an empty clip, since the far edge is not allowed
// below the near one.
void mox_win_set_clip(mox_desktop_win* w, int x, int y, int width, int height) {
  if (!w) return;
  w->clip_x0 = std::max(0, to_phys_px(w, x));
  w->clip_y0 = std::max(0, to_phys_px(w, y));
  // Adding in double avoids integer overflow for very large widths.
  w->clip_x1 = std::max(w->clip_x0, std::min(w->phys_w, to_phys_px(w, double(x) + width)));
  w->clip_y1 = std::max(w->clip_y0, std::min(w->phys_h, to_phys_px(w, double(y) + height)));
}

void mox_win_fill_round_rect(mox_desktop_win* w, int x, int y, int width, int height, int radius, uint32_t fill,
                             uint32_t border) {
  if (!w || width <= 0 || height <= 0) return;
  int px0 = to_phys_px(w, x), py0 = to_phys_px(w, y);
  // The far edge is converted from x + width instead of adding a converted width, so two
  // rectangles that share a logical edge also share the pixel edge, with no gap or overlap from
  // rounding.
  int px1 = to_phys_px(w, double(x) + width), py1 = to_phys_px(w, double(y) + height);
  // A thin rectangle whose edges round to the same pixel would vanish; edges 7 and 7 become 7 to
  // 8.
  if (px1 <= px0) px1 = px0 + 1;
  if (py1 <= py0) py1 = py0 + 1;
  if (outside_clip(w, px0, py0, px1, py1)) return;
  add_rect_instance(w, px0, py0, px1, py1, float(std::max(radius, 0)) * w->dpi_scale, fill, border);
}

// Horizontal and vertical hairlines become plain rectangles, and the rest become line instances
// whose bounds enclose the stroke. A colour with zero alpha records nothing.
void mox_win_draw_line_ex(mox_desktop_win* w, int x0, int y0, int x1, int y1, float stroke, uint32_t colour) {
  if (!w || (colour & 0xFF) == 0) return;
  int px0 = to_phys_px(w, x0), py0 = to_phys_px(w, y0), px1 = to_phys_px(w, x1), py1 = to_phys_px(w, y1);
  int minx = std::min(px0, px1), miny = std::min(py0, py1), maxx = std::max(px0, px1), maxy = std::max(py0, py1);
  // The stroke is compared before scaling, so a stroke of 1 stays one physical pixel thick at any
  // dpi_scale. From (10, 5) to (10, 25) in pixels it fills x 10 to 11 and y 5 to 25, the far edge
  // excluded; equal end points give a single pixel.
  if (stroke <= 1.05f && (px0 == px1 || py0 == py1)) {
    int rx1 = minx + std::max(1, maxx - minx), ry1 = miny + std::max(1, maxy - miny);
    if (outside_clip(w, minx, miny, rx1, ry1)) return;
    add_rect_instance(w, minx, miny, rx1, ry1, 0.0f, colour, 0);
    return;
  }
  // half is the half-width passed to the shader, and margin is how far the quad reaches beyond the
  // end points. A scaled width of 4 gives half 2 and margin 4. The limits join up with the
  // formula: width 1 gives 0.5 and 3, width 48 gives 24 and 26. Wider strokes are drawn as 48.
  float lw = stroke * w->dpi_scale, half, margin;
  if (lw < 1.0f) {
    half = 0.5f;
    margin = 3.0f;
  } else if (lw > 48.0f) {
    half = 24.0f;
    margin = 26.0f;
  } else {
    half = lw / 2.0f;
    margin = std::trunc(2.5f + lw / 2.0f);
  }
  float bx0 = float(minx) - margin, by0 = float(miny) - margin, bx1 = float(maxx) + margin, by1 = float(maxy) + margin;
  if (outside_clip(w, bx0, by0, bx1, by1)) return;
  mox_gpu_inst_t* in = alloc_inst(w);
  if (!in) return;
  in->bounds[0] = bx0;
  in->bounds[1] = by0;
  in->bounds[2] = bx1;
  in->bounds[3] = by1;
  in->params[0] = float(MOX_INST_LINE);
  in->params[1] = half;
  // The half pixel moves the end points from pixel corners to pixel centres.
  in->extra[0] = float(px0) + 0.5f;
  in->extra[1] = float(py0) + 0.5f;
  in->extra[2] = float(px1) + 0.5f;
  in->extra[3] = float(py1) + 0.5f;
  unpack_rgba(colour, in->fill_col);
}

void mox_win_draw_line(mox_desktop_win* w, int x0, int y0, int x1, int y1, uint32_t colour) {
  mox_win_draw_line_ex(w, x0, y0, x1, y1, 1.0f, colour);
}

// Polls with a zero timeout, so it does not block. It can report 1 for offscreen frames alone,
// since presenting to a surface does not set frame_pending.
int mox_win_frame_pending(mox_desktop_win* w) {
  if (!w || !w->frame_pending) return 0;
  if (w->instance.WaitAny(w->frame_done, 0) == wgpu::WaitStatus::Success) w->frame_pending = false;
  return w->frame_pending ? 1 : 0;
}

void mox_win_present(mox_desktop_win* w) {
  if (!w || !w->device || !w->queue || !w->pipeline) return;
  // At most one offscreen frame in flight, whoever presents: the frame loop does not present while
  // one is (it asks first), a caller that presents frame after frame waits here.
  if (w->frame_pending) {
    (void)wait_future(w->instance, w->frame_done);
    w->frame_pending = false;
  }
  wgpu::SurfaceTexture st;
  wgpu::TextureView view;
  if (w->surface) {
    w->surface.GetCurrentTexture(&st);
    // The configuration no longer fits the window. The old texture is let go before reconfiguring,
    // and one retry follows; if that fails as well, the frame is skipped.
    if (st.status == wgpu::SurfaceGetCurrentTextureStatus::Outdated ||
        st.status == wgpu::SurfaceGetCurrentTextureStatus::Lost) {
      st.texture = nullptr;
      configure_surface_or_offscreen(w);
      w->surface.GetCurrentTexture(&st);
    }
    if (st.status != wgpu::SurfaceGetCurrentTextureStatus::SuccessOptimal &&
        st.status != wgpu::SurfaceGetCurrentTextureStatus::SuccessSuboptimal)
      return;
    if (!st.texture) return;
    view = st.texture.CreateView();
  } else {
    if (!w->offscreen_view) return;
    view = w->offscreen_view;
  }

  // Instance bounds are in physical pixels, so the shader is given the physical window size to map
  // them.
  float screen[4] = {float(w->phys_w), float(w->phys_h), 0.0f, 0.0f};
  w->queue.WriteBuffer(w->ubo_buf, 0, screen, sizeof screen);
  // With nothing recorded the pass still runs, and the target gets the clear colour.
  bool draw = w->inst_count > 0 && w->inst_gpu_buf;
  if (draw)
    w->queue.WriteBuffer(w->inst_gpu_buf, 0, w->instances.data(), size_t(w->inst_count) * sizeof(mox_gpu_inst_t));

  wgpu::CommandEncoderDescriptor ed{};
  ed.label = label("mox-compositor-enc");
  wgpu::CommandEncoder enc = w->device.CreateCommandEncoder(&ed);
  wgpu::RenderPassColorAttachment att{};
  att.view = view;
  att.loadOp = wgpu::LoadOp::Clear;
  att.storeOp = wgpu::StoreOp::Store;
  // A clear_rgb of 0x336699 becomes 0.2, 0.4, 0.6 with alpha 1.
  att.clearValue = {double((w->clear_rgb >> 16) & 0xFF) / 255.0, double((w->clear_rgb >> 8) & 0xFF) / 255.0,
                    double(w->clear_rgb & 0xFF) / 255.0, 1.0};
  wgpu::RenderPassDescriptor rpd{};
  rpd.label = label("mox-compositor-pass");
  rpd.colorAttachmentCount = 1;
  rpd.colorAttachments = &att;
  {
    wgpu::RenderPassEncoder pass = enc.BeginRenderPass(&rpd);
    if (draw) {
      pass.SetPipeline(w->pipeline);
      pass.SetBindGroup(0, w->bind_group);
      pass.SetVertexBuffer(0, w->inst_gpu_buf, 0, uint64_t(w->inst_count) * sizeof(mox_gpu_inst_t));
      // Six vertices make the two triangles of a quad. Instances blend in the order they were
      // recorded, so later shapes cover earlier ones.
      pass.Draw(6, w->inst_count, 0, 0);
    }
    pass.End();
  }
  wgpu::CommandBuffer commands = enc.Finish();
  w->queue.Submit(1, &commands);
  if (w->surface) {
    w->surface.Present();
    view = nullptr;
    st.texture = nullptr;
  } else {
    // The callback is empty because just the future matters: mox_win_frame_pending polls it and
    // the next present waits on it.
    w->frame_done = w->queue.OnSubmittedWorkDone(wgpu::CallbackMode::WaitAnyOnly,
                                                 [](wgpu::QueueWorkDoneStatus, wgpu::StringView) {});
    w->frame_pending = true;
  }
  w->instance.ProcessEvents();
}

// Copies the offscreen target to the CPU and blocks until it is there. The copy is submitted on
// the queue that drew the frame, so it sees the last one presented. A window with a surface has no
// offscreen texture and gets nullopt, as does a failed or timed-out mapping.
std::optional<Mox_readback> mox_win_read_back(mox_desktop_win* w) {
  if (!w || !w->device || !w->offscreen_tex) return std::nullopt;
  uint32_t width = w->offscreen_tex.GetWidth(), height = w->offscreen_tex.GetHeight();
  // Texture-to-buffer copies need rows that are a multiple of 256 bytes. A width of 100 takes 400
  // bytes and is padded to 512; a width of 64 is exactly 256.
  uint32_t row = (width * 4 + 255) / 256 * 256;
  wgpu::BufferDescriptor bd{};
  bd.label = label("mox-readback");
  bd.size = uint64_t(row) * height;
  bd.usage = wgpu::BufferUsage::CopyDst | wgpu::BufferUsage::MapRead;
  wgpu::Buffer buf = w->device.CreateBuffer(&bd);
  wgpu::CommandEncoderDescriptor ed{};
  ed.label = label("mox-readback-enc");
  wgpu::CommandEncoder enc = w->device.CreateCommandEncoder(&ed);
  wgpu::TexelCopyTextureInfo src{};
  src.texture = w->offscreen_tex;
  wgpu::TexelCopyBufferInfo dst{};
  dst.buffer = buf;
  dst.layout.bytesPerRow = row;
  dst.layout.rowsPerImage = height;
  wgpu::Extent3D size{width, height, 1};
  enc.CopyTextureToBuffer(&src, &dst, &size);
  wgpu::CommandBuffer commands = enc.Finish();
  w->queue.Submit(1, &commands);
  auto ok = std::make_shared<bool>(false);
  auto f = buf.MapAsync(wgpu::MapMode::Read, 0, bd.size, wgpu::CallbackMode::WaitAnyOnly,
                        [ok](wgpu::MapAsyncStatus s, wgpu::StringView) { *ok = s == wgpu::MapAsyncStatus::Success; });
  if (!wait_future(w->instance, f, kReadbackWaitNs) || !*ok) return std::nullopt;
  const auto* px = static_cast<const uint8_t*>(buf.GetConstMappedRange(0, bd.size));
  if (!px) return std::nullopt;
  Mox_readback out;
  out.width = int(width);
  out.height = int(height);
  out.bgra.resize(size_t(width) * height * 4);
  // Drops the row padding. At width 100, row 2 is read from byte 1024 and written at byte 800.
  for (uint32_t y = 0; y < height; ++y) std::memcpy(&out.bgra[size_t(y) * width * 4], px + size_t(y) * row, width * 4);
  // px points into the mapping and is invalid from here on, so the copy has to be complete.
  buf.Unmap();
  return out;
}
