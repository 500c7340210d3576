// The 3D renderer's shared GPU objects and its two pipeline caches. Shader modules and pipelines are
// built inside a validation error scope, so a user shader that does not compile only marks its cache
// entry failed (with the compiler's message) instead of reaching the device's error handler.
#include "mox_native/mgpu_scene.hpp"
#include "mox_native/wgpu3d_wgsl.hpp"
#include "mox_native/win_ext.hpp"

#include <chrono>
#include <memory>
#include <new>

using namespace mox_native_detail;

namespace {

using mox_native_detail::kWaitTimeoutNs;
// Compiler messages can be long; the report keeps their start.
constexpr size_t kMaxErrorText = 1024;

using mox_native_detail::label;
// Passes pointer and length only, so the text needs no terminating NUL but must stay alive until
// the WebGPU call that reads it returns.
wgpu::StringView view_of(std::string_view s) { return wgpu::StringView(s.data(), s.size()); }

// Builds the objects in dependency order and stops at the first null handle. A false result leaves
// the earlier ones set in `s`; wgpu3d_init_shared clears them.
bool make_shared_objects(const wgpu::Device& dev, const wgpu::Queue& queue, mox_wgpu3d_t& s) {
  auto vf = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
  wgpu::BindGroupLayoutEntry re[4]{};
  re[0].binding = 0;
  re[0].visibility = vf;
  re[0].buffer.type = wgpu::BufferBindingType::Uniform;
  re[1].binding = 1;
  re[1].visibility = vf;
  re[1].texture.sampleType = wgpu::TextureSampleType::Float;
  re[1].texture.viewDimension = wgpu::TextureViewDimension::e2D;
  re[2].binding = 2;
  re[2].visibility = vf;
  re[2].sampler.type = wgpu::SamplerBindingType::Filtering;
  re[3].binding = 3;
  re[3].visibility = vf;
  // Read-only because WebGPU does not allow a writable storage buffer in a binding the vertex
  // stage can see.
  re[3].buffer.type = wgpu::BufferBindingType::ReadOnlyStorage;
  wgpu::BindGroupLayoutDescriptor rd{};
  rd.label = label("mox-wgpu3d-render-bgl");
  rd.entryCount = 4;
  rd.entries = re;
  s.render_bgl = dev.CreateBindGroupLayout(&rd);
  if (!s.render_bgl) return false;
  wgpu::PipelineLayoutDescriptor rpl{};
  rpl.label = label("mox-wgpu3d-render-pl");
  rpl.bindGroupLayoutCount = 1;
  rpl.bindGroupLayouts = &s.render_bgl;
  s.render_pl = dev.CreatePipelineLayout(&rpl);
  if (!s.render_pl) return false;

  // Compute shaders get a narrower group 0: a uniform buffer at 0 and writable storage at 1, with
  // no texture or sampler.
  wgpu::BindGroupLayoutEntry ce[2]{};
  ce[0].binding = 0;
  ce[0].visibility = wgpu::ShaderStage::Compute;
  ce[0].buffer.type = wgpu::BufferBindingType::Uniform;
  ce[1].binding = 1;
  ce[1].visibility = wgpu::ShaderStage::Compute;
  ce[1].buffer.type = wgpu::BufferBindingType::Storage;
  wgpu::BindGroupLayoutDescriptor cd{};
  cd.label = label("mox-wgpu3d-comp-bgl");
  cd.entryCount = 2;
  cd.entries = ce;
  s.comp_bgl = dev.CreateBindGroupLayout(&cd);
  if (!s.comp_bgl) return false;
  wgpu::PipelineLayoutDescriptor cpl{};
  cpl.label = label("mox-wgpu3d-comp-pl");
  cpl.bindGroupLayoutCount = 1;
  cpl.bindGroupLayouts = &s.comp_bgl;
  s.comp_pl = dev.CreatePipelineLayout(&cpl);
  if (!s.comp_pl) return false;

  // One opaque white texel. Shaders multiply by the sampled colour, so binding this leaves the
  // colour unchanged.
  wgpu::TextureDescriptor td{};
  td.label = label("mox-wgpu3d-white");
  td.size = {1, 1, 1};
  td.format = wgpu::TextureFormat::RGBA8Unorm;
  td.usage = wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding;
  s.white = dev.CreateTexture(&td);
  if (!s.white) return false;
  const uint8_t white_px[4] = {255, 255, 255, 255};
  mox_wgpu_upload_tex2d(queue, s.white, 0, 0, 1, 1, 4, white_px);
  s.white_view = s.white.CreateView();

  wgpu::SamplerDescriptor sd{};
  sd.label = label("mox-wgpu3d-sampler");
  sd.addressModeU = sd.addressModeV = sd.addressModeW = wgpu::AddressMode::Repeat;
  sd.magFilter = sd.minFilter = wgpu::FilterMode::Linear;
  sd.mipmapFilter = wgpu::MipmapFilterMode::Linear;
  sd.lodMinClamp = 0.0f;
  // Clamps sampling to mip levels 0 and 1, blended linearly; smaller levels of a texture are not
  // reached.
  sd.lodMaxClamp = 1.0f;
  sd.maxAnisotropy = 1;
  s.sampler = dev.CreateSampler(&sd);
  if (!s.sampler) return false;

  // A bind group has to fill every slot of its layout, so a small storage buffer is kept that can
  // be bound where there is no real data.
  wgpu::BufferDescriptor bd{};
  bd.label = label("mox-wgpu3d-dummy-sbuf");
  bd.size = kDummyStorage;
  bd.usage = wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst;
  s.dummy_sbuf = dev.CreateBuffer(&bd);
  if (!s.dummy_sbuf) return false;
  bd.label = label("mox-wgpu3d-ubo-ring");
  // 4096 * 64 = 262144 bytes. Blocks of 4096 keep each start on a multiple of 256, WebGPU's
  // default alignment for uniform offsets, and hold the 176-byte Scene struct with room to spare.
  bd.size = kUniformBlock * kUniformRingBlocks;
  bd.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
  s.ubo_ring = dev.CreateBuffer(&bd);
  return bool(s.ubo_ring);
}

// Hit, or the entry to build into: the first unoccupied one, else the one the clock points at.
template <class Entry, size_t N>
Entry& pick_entry(std::array<Entry, N>& cache, uint64_t key, uint32_t& clock, bool& hit) {
  for (auto& e : cache) {
    if (e.occupied && e.key == key) {
      hit = true;
      return e;
    }
  }
  hit = false;
  // The clock moves on every miss, also when a free entry is taken, and never on a hit.
  // Replacement is therefore round robin, not least recently used: after 32 misses have filled a
  // 32-entry cache the clock stands at 32, and the next miss replaces entry 0, the oldest.
  uint32_t tick = clock++;
  for (auto& e : cache) {
    if (!e.occupied) return e;
  }
  return cache[tick % N];
}

// Claims the entry before anything is built, so a failed build stays cached under its key too. The
// evicted pipeline is only released here; handles are reference counted, so copies held elsewhere
// stay valid.
template <class Entry>
void reset_entry(Entry& e, uint64_t key) {
  e.pipeline = nullptr;
  e.module = nullptr;
  e.key = key;
  e.occupied = true;
  e.failed = false;
  e.error.clear();
}

// Bad WGSL still yields a non-null module in WebGPU; the error goes to the innermost error scope.
// Callers therefore push a scope first and judge by what it reports.
wgpu::ShaderModule create_module(const wgpu::Device& dev, std::string_view code, const char* name) {
  wgpu::ShaderSourceWGSL src{};
  src.code = view_of(code);
  wgpu::ShaderModuleDescriptor md{};
  md.label = label(name);
  md.nextInChain = &src;
  return dev.CreateShaderModule(&md);
}

// Code 0 and any unknown code give a triangle list.
wgpu::PrimitiveTopology topology_of(uint8_t code) {
  switch (code) {
    case 1: return wgpu::PrimitiveTopology::LineList;
    case 2: return wgpu::PrimitiveTopology::LineStrip;
    case 3: return wgpu::PrimitiveTopology::TriangleStrip;
    case 4: return wgpu::PrimitiveTopology::PointList;
    default: return wgpu::PrimitiveTopology::TriangleList;
  }
}

// A 1500-byte message becomes its first 1024 bytes plus "...", 1027 in all.
std::string cut_message(std::string m) {
  if (m.size() > kMaxErrorText) {
    m.resize(kMaxErrorText);
    m += "...";
  }
  return m;
}

}  // namespace

namespace mox_native_detail {

// Monotonic, so changes to the wall clock do not disturb it. Its starting point is arbitrary: only
// differences between two readings mean anything.
uint64_t steady_now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

std::optional<std::string> pop_error_scope_message(mox_desktop_win* w) {
  if (!w->device || !w->instance) return "no GPU device";
  // Starts as an error, so a result counts as success only once the callback has said so.
  struct Result {
    bool done = false, error = true;
    std::string message;
  };
  // Shared with the callback by value: after a timeout this function returns while the callback
  // may still exist, and a reference to a local would dangle.
  auto got = std::make_shared<Result>();
  auto f = w->device.PopErrorScope(
      wgpu::CallbackMode::WaitAnyOnly, [got](wgpu::PopErrorScopeStatus s, wgpu::ErrorType type, wgpu::StringView m) {
        got->done = true;
        got->error = !(s == wgpu::PopErrorScopeStatus::Success && type == wgpu::ErrorType::NoError);
        // The message view is only valid during the callback, hence the copy.
        if (got->error) got->message = std::string(std::string_view(m));
      });
  // Blocks the calling thread for up to 10 seconds. In WaitAnyOnly mode the callback runs only
  // inside this wait.
  if (w->instance.WaitAny(f, kWaitTimeoutNs) != wgpu::WaitStatus::Success || !got->done)
    return "the GPU did not report on the shader in time";
  if (!got->error) return std::nullopt;
  return cut_message(got->message.empty() ? std::string("GPU validation error") : got->message);
}

// If the allocation fails the pointer stays null, and the next call tries again.
mox_win_ext_t* win_ext(mox_desktop_win* w) {
  if (!w->ext) w->ext.reset(new (std::nothrow) mox_win_ext_t());
  return w->ext.get();
}

// Cheap to call repeatedly: `ready` ends it at once. After a failure everything is cleared, so the
// next call starts from nothing instead of mixing old and new objects.
bool wgpu3d_init_shared(mox_desktop_win* w, mox_wgpu3d_t& s) {
  if (s.ready) return true;
  if (!w->device || !w->queue) return false;
  if (!make_shared_objects(w->device, w->queue, s)) {
    s.render_bgl = s.comp_bgl = nullptr;
    s.render_pl = s.comp_pl = nullptr;
    s.white_view = nullptr;
    s.white = nullptr;
    s.sampler = nullptr;
    s.dummy_sbuf = s.ubo_ring = nullptr;
    return false;
  }
  s.ready = true;
  return true;
}

// Looks the pipeline up by a hash of its state and builds it on a miss, waiting for the validation
// result before it returns. The finished entry, good or failed, answers later calls with the same
// key.
wgpu::RenderPipeline wgpu3d_render_pipeline(mox_desktop_win* w, mox_wgpu3d_t& s, uint8_t preset, uint8_t topology,
                                            uint8_t cull, uint8_t flags, std::string_view wgsl, std::string_view vs,
                                            std::string_view fs, std::string& why) {
  // The length 4 is passed explicitly because any of these bytes may be 0.
  const char state[4] = {char(preset), char(topology), char(cull), char(flags)};
  uint64_t key = Mgpu_scene::fnv1a64(std::string_view(state, 4));
  // Only user shaders hash their text; names passed with a built-in preset are ignored. The "|"
  // separators keep vs "ab" with fs "c" apart from vs "a" with fs "bc".
  if (preset == Mgpu_scene::user_wgsl) {
    key = Mgpu_scene::fnv1a64(wgsl, key);
    key = Mgpu_scene::fnv1a64("|", key);
    key = Mgpu_scene::fnv1a64(vs, key);
    key = Mgpu_scene::fnv1a64("|", key);
    key = Mgpu_scene::fnv1a64(fs, key);
  }
  key = Mgpu_scene::nonzero_key(key);
  bool hit = false;
  auto& e = pick_entry(s.render_pipes, key, s.render_clock, hit);
  if (hit) {
    // A shader that failed is not compiled again; its stored message is returned until the entry
    // is replaced or the device objects are dropped.
    if (e.failed || !e.pipeline) why = e.error;
    return e.failed ? nullptr : e.pipeline;
  }
  reset_entry(e, key);

  // Lit is also the fallback for a preset value not matched below.
  const char* source = kWgpu3dLitWgsl;
  if (preset == Mgpu_scene::unlit) source = kWgpu3dUnlitWgsl;
  if (preset == Mgpu_scene::normals) source = kWgpu3dNormalsWgsl;
  std::string_view code = source;
  if (preset == Mgpu_scene::user_wgsl) {
    if (wgsl.empty()) {
      e.failed = true;
      e.error = "user shader without WGSL source";
      why = e.error;
      return nullptr;
    }
    code = wgsl;
  }
  bool user = preset == Mgpu_scene::user_wgsl;
  // These strings own the names that view_of points into, so they must outlive pipeline creation.
  std::string vs_name(user && !vs.empty() ? vs : "vs_main");
  std::string fs_name(user && !fs.empty() ? fs : "fs_main");

  // Nothing may return between this push and the pop below, or the scopes would get out of step.
  w->device.PushErrorScope(wgpu::ErrorFilter::Validation);
  wgpu::ShaderModule module = create_module(w->device, code, "mox-wgpu3d-wgsl");
  wgpu::RenderPipeline pipeline;
  if (module) {
    wgpu::VertexAttribute attrs[4]{};
    const wgpu::VertexFormat formats[4] = {wgpu::VertexFormat::Float32x3, wgpu::VertexFormat::Float32x3,
                                           wgpu::VertexFormat::Float32x2, wgpu::VertexFormat::Float32x4};
    // Position takes bytes 0-11, normal 12-23, uv 24-31 and colour 32-47. Locations 0 to 3 must
    // agree with VsIn in the built-in WGSL.
    const uint64_t offsets[4] = {0, 12, 24, 32};
    for (uint32_t i = 0; i < 4; ++i) {
      attrs[i].format = formats[i];
      attrs[i].offset = offsets[i];
      attrs[i].shaderLocation = i;
    }
    wgpu::VertexBufferLayout vbl{};
    vbl.stepMode = wgpu::VertexStepMode::Vertex;
    vbl.arrayStride = Mgpu_scene::vertex_stride;
    vbl.attributeCount = 4;
    vbl.attributes = attrs;

    wgpu::BlendState blend{};
    // Takes straight alpha and leaves premultiplied colour: 1.0 at alpha 0.5 over a transparent
    // black target stores 0.5 with alpha 0.5.
    blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha};
    blend.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
    wgpu::ColorTargetState target{};
    target.format = wgpu::TextureFormat::RGBA8Unorm;
    target.blend = (flags & Mgpu_scene::blend) ? &blend : nullptr;
    target.writeMask = wgpu::ColorWriteMask::All;
    wgpu::FragmentState fst{};
    fst.module = module;
    fst.entryPoint = view_of(fs_name);
    fst.targetCount = 1;
    fst.targets = &target;

    wgpu::DepthStencilState ds{};
    ds.format = wgpu::TextureFormat::Depth24Plus;
    ds.depthWriteEnabled = (flags & Mgpu_scene::depth_write) ? wgpu::OptionalBool::True : wgpu::OptionalBool::False;
    // LessEqual lets a surface at equal depth draw over an earlier one. Testing and writing are
    // separate flags, so depth can be written without being tested.
    ds.depthCompare = (flags & Mgpu_scene::depth_test) ? wgpu::CompareFunction::LessEqual
                                                       : wgpu::CompareFunction::Always;
    ds.stencilFront = ds.stencilBack = {wgpu::CompareFunction::Always, wgpu::StencilOperation::Keep,
                                        wgpu::StencilOperation::Keep, wgpu::StencilOperation::Keep};

    wgpu::RenderPipelineDescriptor rpd{};
    rpd.label = label("mox-wgpu3d-pso");
    rpd.layout = s.render_pl;
    rpd.vertex.module = module;
    rpd.vertex.entryPoint = view_of(vs_name);
    // Without a buffer the vertex shader must make its own positions. The built-in vs_main reads
    // all four attributes and would fail validation here.
    if (!(flags & Mgpu_scene::no_vertex_buffer)) {
      rpd.vertex.bufferCount = 1;
      rpd.vertex.buffers = &vbl;
    }
    rpd.primitive.topology = topology_of(topology);
    // WebGPU needs the index format up front for indexed strips and rejects it for lists, so index
    // buffers for strips must hold 32-bit values.
    if (rpd.primitive.topology == wgpu::PrimitiveTopology::LineStrip ||
        rpd.primitive.topology == wgpu::PrimitiveTopology::TriangleStrip)
      rpd.primitive.stripIndexFormat = wgpu::IndexFormat::Uint32;
    rpd.primitive.frontFace = wgpu::FrontFace::CCW;
    rpd.primitive.cullMode = cull == 1 ? wgpu::CullMode::Back : cull == 2 ? wgpu::CullMode::Front
                                                                          : wgpu::CullMode::None;
    rpd.depthStencil = &ds;
    rpd.multisample.count = 1;
    rpd.multisample.mask = 0xFFFFFFFF;
    rpd.fragment = &fst;
    pipeline = w->device.CreateRenderPipeline(&rpd);
  }
  // Popped even when the module is null, to match the push. An invalid pipeline can have a
  // non-null handle, so `err` is what decides.
  std::optional<std::string> err = pop_error_scope_message(w);
  if (err || !module || !pipeline) {
    e.failed = true;
    e.error = "shader: " + err.value_or("the pipeline could not be created");
    why = e.error;
    return nullptr;
  }
  e.module = module;
  e.pipeline = pipeline;
  return pipeline;
}

// Same scheme as the render pipelines with its own cache and clock, keyed by source and entry name
// alone. Empty source is not caught early; it fails when the entry point is not found.
wgpu::ComputePipeline wgpu3d_compute_pipeline(mox_desktop_win* w, mox_wgpu3d_t& s, std::string_view wgsl,
                                              std::string_view entry, std::string& why) {
  uint64_t key = Mgpu_scene::fnv1a64(wgsl);
  key = Mgpu_scene::fnv1a64("|", key);
  key = Mgpu_scene::nonzero_key(Mgpu_scene::fnv1a64(entry, key));
  bool hit = false;
  auto& e = pick_entry(s.comp_pipes, key, s.comp_clock, hit);
  if (hit) {
    if (e.failed || !e.pipeline) why = e.error;
    return e.failed ? nullptr : e.pipeline;
  }
  reset_entry(e, key);
  std::string entry_name(entry.empty() ? "cs_main" : entry);

  w->device.PushErrorScope(wgpu::ErrorFilter::Validation);
  wgpu::ShaderModule module = create_module(w->device, wgsl, "mox-wgpu3d-user-comp-wgsl");
  wgpu::ComputePipeline pipeline;
  if (module) {
    wgpu::ComputePipelineDescriptor cpd{};
    cpd.label = label("mox-wgpu3d-user-comp-pso");
    cpd.layout = s.comp_pl;
    cpd.compute.module = module;
    cpd.compute.entryPoint = view_of(entry_name);
    pipeline = w->device.CreateComputePipeline(&cpd);
  }
  std::optional<std::string> err = pop_error_scope_message(w);
  if (err || !module || !pipeline) {
    e.failed = true;
    e.error = "compute shader: " + err.value_or("the pipeline could not be created");
    why = e.error;
    return nullptr;
  }
  e.module = module;
  e.pipeline = pipeline;
  return pipeline;
}

void wgpu3d_drop_device_objects(mox_wgpu3d_t& s) {
  bool had_keys = false;
  for (auto& m : s.meshes) {
    had_keys |= m.key != 0;
    m = mox_mesh_entry_t{};
  }
  for (auto& t : s.textures) {
    had_keys |= t.key != 0;
    t = mox_tex_entry_t{};
  }
  // Moves once however many entries were dropped, and not at all if no mesh or texture had a key.
  if (had_keys) ++s.evict_gen;
  // Recorded failures go as well, so every shader is compiled afresh on the next device.
  for (auto& p : s.render_pipes) p = {};
  for (auto& p : s.comp_pipes) p = {};
  s.color_view = s.depth_view = nullptr;
  s.color_rt = s.depth_rt = nullptr;
  s.rt_w = s.rt_h = 0;
  s.ubo_ring = s.dummy_sbuf = nullptr;
  s.sampler = nullptr;
  s.white_view = nullptr;
  s.white = nullptr;
  s.render_pl = s.comp_pl = nullptr;
  s.render_bgl = s.comp_bgl = nullptr;
  // Makes wgpu3d_init_shared build the shared objects again on its next call.
  s.ready = false;
}

}  // namespace mox_native_detail

// Defined here because mox_win_ext_t is complete in this file, while the window record's header
// only declares it; `delete` needs the full type to run the members' destructors.
void mox_win_ext_free::operator()(mox_win_ext_t* ext) const noexcept { delete ext; }
