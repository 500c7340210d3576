// The 3D scene renderer. A scene is read and checked completely before any GPU work, then its compute
// dispatches and draws go into one command encoder: compute passes first, one render pass into the
// offscreen colour and depth targets, and a copy of the picture into the atlas. Meshes and textures are
// cached by content key across frames; a scene never evicts an entry it has already bound.
#include "mox_native/wgpu3d.hpp"

#include "mox_native/mgpu_scene.hpp"
#include "mox_native/win_ext.hpp"

#include <algorithm>
#include <cstring>
#include <format>
#include <vector>

using namespace mox_native_detail;

namespace {

// Each axis is clamped to this, and then the product of the three axes is checked against
// kMaxWorkgroups. 256 x 256 x 1 gives 65536 and runs, while 257 x 256 x 1 gives 65792 and the
// record is skipped.
constexpr uint32_t kMaxWorkgroupsPerAxis = 65535;
constexpr uint64_t kMaxWorkgroups = 65536;
constexpr uint32_t kMaxVertexCount = 262144;
constexpr uint32_t kMaxInstances = 65536;
constexpr uint32_t kMaxTextureSide = 2048;
// Byte offsets inside a draw's uniform block. The light has the 16 bytes from 160 up to 176, and
// the extra bytes of a record follow it: 176 + 3920 ends at byte 4096.
constexpr size_t kLightOffset = 160, kExtraOffset = 176, kMaxExtraUbo = 3920;

using mox_native_detail::label;

// Multiples of 16 stay as they are and 0 stays 0: 64 gives 64, 65 gives 80.
uint64_t roundup16(uint64_t n) { return (n + 15) / 16 * 16; }

// The returned handle can be null, so callers test it before they write to the buffer or bind it.
wgpu::Buffer make_buffer(const wgpu::Device& dev, const char* name, uint64_t size, wgpu::BufferUsage usage) {
  wgpu::BufferDescriptor bd{};
  bd.label = label(name);
  bd.size = size;
  bd.usage = usage;
  return dev.CreateBuffer(&bd);
}

// Queue writes must be whole words: the tail is zero-padded.
void write_padded(const wgpu::Queue& q, const wgpu::Buffer& b, uint64_t offset, std::string_view bytes) {
  if (bytes.empty()) return;
  // Ten bytes go out as 8 straight from the source and then 2 bytes plus 2 zeros at offset + 8.
  // The source is never read past its end, but the buffer needs room for the rounded-up length.
  size_t whole = bytes.size() / 4 * 4;
  if (whole) q.WriteBuffer(b, offset, bytes.data(), whole);
  if (whole < bytes.size()) {
    uint8_t tail[4] = {};
    std::memcpy(tail, bytes.data() + whole, bytes.size() - whole);
    q.WriteBuffer(b, offset + whole, tail, 4);
  }
}

// Makes the shared colour and depth targets at least rw x rh. They only grow, and a smaller scene
// uses their top left corner, so scenes of different sizes do not recreate them each time.
bool ensure_targets(mox_desktop_win* w, mox_wgpu3d_t& s, uint32_t rw, uint32_t rh) {
  if (s.color_rt && s.depth_rt && rw <= s.rt_w && rh <= s.rt_h) return true;
  // The old size takes part in the maximum, so neither axis shrinks when the other grows: targets
  // of 900 x 400 asked for 500 x 800 become at least 900 x 800. The caller must already have
  // limited rw and rh to the maxima, or the result would be too small.
  uint32_t tw = std::min(kTargetMaxW, std::max({kTargetMinSide, s.rt_w, rw}));
  uint32_t th = std::min(kTargetMaxH, std::max({kTargetMinSide, s.rt_h, rh}));
  // The old targets are let go before the new ones are made. If creation fails, the handles stay
  // null and the size 0, so the next call tries again.
  s.color_view = s.depth_view = nullptr;
  s.color_rt = s.depth_rt = nullptr;
  s.rt_w = s.rt_h = 0;
  wgpu::TextureDescriptor td{};
  td.label = label("mox-wgpu3d-color-rt");
  td.size = {tw, th, 1};
  td.format = wgpu::TextureFormat::RGBA8Unorm;
  td.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
  wgpu::Texture color = w->device.CreateTexture(&td);
  // The descriptor is reused with its size unchanged, because the attachments of one render pass
  // must have equal dimensions.
  td.label = label("mox-wgpu3d-depth-rt");
  td.format = wgpu::TextureFormat::Depth24Plus;
  td.usage = wgpu::TextureUsage::RenderAttachment;
  wgpu::Texture depth = w->device.CreateTexture(&td);
  if (!color || !depth) return false;
  s.color_rt = color;
  s.depth_rt = depth;
  s.color_view = color.CreateView();
  s.depth_view = depth.CreateView();
  s.rt_w = tw;
  s.rt_h = th;
  return s.color_view && s.depth_view;
}

// The entry a new key goes into: the first empty one, else the least recently used one that this scene
// has not used; null when every entry is in use by this scene.
template <class Entry, size_t N>
Entry* slot_for_insert(std::array<Entry, N>& cache, uint64_t scene_no) {
  Entry* lru = nullptr;
  for (auto& e : cache) {
    // Key 0 marks an empty entry, which is why keys derived from content go through nonzero_key.
    if (e.key == 0) return &e;
    // An entry already bound by this scene is passed over even if it is the oldest.
    if (e.last_scene == scene_no) continue;
    if (!lru || e.last_use < lru->last_use) lru = &e;
  }
  return lru;
}

// The key must not be 0, since that would match an empty entry; both callers test for it first.
template <class Entry, size_t N>
Entry* find_key(std::array<Entry, N>& cache, uint64_t key) {
  for (auto& e : cache)
    if (e.key == key) return &e;
  return nullptr;
}

// Everything one draw needs in the render pass. The pass is encoded only after all draws are
// prepared, and the handles are counted references, so they keep their objects alive until then.
struct Draw_cmd {
  wgpu::RenderPipeline pipeline;
  wgpu::BindGroup bind_group;
  wgpu::Buffer vbuf, ibuf;
  uint64_t vbuf_len = 0, ibuf_len = 0;
  uint32_t v_count = 0, i_count = 0, inst_count = 1;
  bool no_vertex_buffer = false;
  // Draw-only resources (not in a cache), released with the command after submission.
  wgpu::Buffer own_ubo, own_sto;
  wgpu::Texture own_tex;
  wgpu::TextureView own_view;
};

struct Scene_run {
  mox_desktop_win* w;
  mox_wgpu3d_t& s;
  std::string report;

  // Keeps the first problem only. A noted record is skipped while the rest of the scene is still
  // drawn.
  void note(std::string m) {
    if (report.empty()) report = std::move(m);
  }
};

// Geometry of a draw with a vertex buffer; false when the draw has none to show.
bool mesh_for(Scene_run& run, const Mgpu_scene::Draw_record& d, Draw_cmd& cmd) {
  auto& s = run.s;
  // A key sent by the producer wins over the content hash. On a hit the record's bytes are not
  // compared with the cached ones, so changed geometry needs a new key.
  uint64_t key = d.mesh_key;
  // The hash of the vertices seeds the hash of the indices, so the same vertices with other
  // indices get another key.
  if (key == 0 && !d.vbo.empty())
    key = Mgpu_scene::nonzero_key(Mgpu_scene::fnv1a64(d.ibo, Mgpu_scene::fnv1a64(d.vbo)));
  if (key != 0) {
    if (auto* e = find_key(s.meshes, key)) {
      // The tick orders entries for eviction, and the scene number protects this one for the rest
      // of the scene.
      e->last_use = ++s.tick;
      e->last_scene = s.scene_no;
      cmd.vbuf = e->vbuf;
      cmd.vbuf_len = e->vbuf_len;
      cmd.ibuf = e->ibuf;
      cmd.ibuf_len = e->ibuf_len;
      cmd.v_count = e->v_count;
      cmd.i_count = e->i_count;
      return cmd.v_count != 0 || cmd.i_count != 0;
    }
  }
  if (d.vbo.empty()) return false;  // a key the cache no longer holds; the producer sends it again
  uint32_t v_count = uint32_t(d.vbo.size() / Mgpu_scene::vertex_stride);
  const wgpu::Device& dev = run.w->device;
  wgpu::Buffer vbuf = make_buffer(dev, "mox-wgpu3d-vbo", d.vbo.size(), wgpu::BufferUsage::Vertex |
                                                                           wgpu::BufferUsage::CopyDst);
  if (!vbuf) return false;
  write_padded(run.w->queue, vbuf, 0, d.vbo);
  wgpu::Buffer ibuf;
  // Without indices ibuf stays null, and the render pass falls back to a plain draw of v_count
  // vertices.
  if (d.ibo_cnt > 0) {
    ibuf = make_buffer(dev, "mox-wgpu3d-ibo", d.ibo.size(), wgpu::BufferUsage::Index | wgpu::BufferUsage::CopyDst);
    if (!ibuf) return false;
    write_padded(run.w->queue, ibuf, 0, d.ibo);
  }
  cmd.vbuf = vbuf;
  cmd.vbuf_len = d.vbo.size();
  cmd.ibuf = ibuf;
  cmd.ibuf_len = d.ibo.size();
  cmd.v_count = v_count;
  cmd.i_count = d.ibo_cnt;
  // With no entry free the mesh is still drawn from the handles in cmd; it is just not cached. The
  // eviction count rises only when a live entry is overwritten, not when an empty one is filled.
  if (auto* e = slot_for_insert(s.meshes, s.scene_no)) {
    if (e->key != 0) ++s.evict_gen;
    *e = mox_mesh_entry_t{key, ++s.tick, s.scene_no, vbuf, ibuf, cmd.vbuf_len, cmd.ibuf_len, v_count, d.ibo_cnt};
  }
  return true;
}

// The texture view a draw binds: cached, draw-only, or the white texture.
wgpu::TextureView texture_for(Scene_run& run, const Mgpu_scene::Draw_record& d, Draw_cmd& cmd) {
  auto& s = run.s;
  // The size_t cast keeps the byte count from being worked out in 32 bits. The largest texture,
  // 2048 x 2048, needs 16777216 bytes.
  bool usable = d.tex_w >= 1 && d.tex_w <= kMaxTextureSide && d.tex_h >= 1 && d.tex_h <= kMaxTextureSide &&
                d.tex.size() >= size_t(d.tex_w) * d.tex_h * 4;
  uint64_t key = d.tex_key;
  if (key == 0 && usable) key = Mgpu_scene::nonzero_key(Mgpu_scene::fnv1a64(d.tex));
  // The lookup does not depend on usable, so a record can name a cached texture by key and send no
  // pixels.
  if (key != 0) {
    if (auto* e = find_key(s.textures, key)) {
      e->last_use = ++s.tick;
      e->last_scene = s.scene_no;
      return e->view;
    }
  }
  // Unlike a missing mesh, a missing texture does not drop the draw, which goes on with the white
  // one.
  if (!usable) return s.white_view;
  wgpu::TextureDescriptor td{};
  td.label = label("mox-wgpu3d-tex");
  td.size = {d.tex_w, d.tex_h, 1};
  td.format = wgpu::TextureFormat::RGBA8Unorm;
  td.usage = wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding;
  wgpu::Texture tex = run.w->device.CreateTexture(&td);
  if (!tex) return s.white_view;
  mox_wgpu_upload_tex2d(run.w->queue, tex, 0, 0, d.tex_w, d.tex_h, 4, d.tex.data());
  wgpu::TextureView view = tex.CreateView();
  if (auto* e = slot_for_insert(s.textures, s.scene_no)) {
    if (e->key != 0) ++s.evict_gen;
    *e = mox_tex_entry_t{key, ++s.tick, s.scene_no, tex, view};
  } else {
    cmd.own_tex = tex;
    cmd.own_view = view;
  }
  return view;
}

}  // namespace

// Returns early with an empty report when there is nothing to show, and with a reason when the
// scene cannot be drawn. Records that fail on their own are skipped, and the first such problem is
// reported after the rest has been drawn.
void mox_win_draw_wgpu_scene(mox_desktop_win* w, int dst_x, int dst_y, int dst_w, int dst_h, const uint8_t* bytes,
                             size_t len) {
  if (!w) return;
  mox_win_ext_t* ext = win_ext(w);
  if (!ext) return;
  mox_wgpu3d_t& s = ext->wgpu3d;
  s.last_report.clear();
  if (!bytes || dst_w <= 0 || dst_h <= 0) return;
  auto scene = Mgpu_scene::parse(std::string_view(reinterpret_cast<const char*>(bytes), len));
  if (!scene) {
    s.last_report = "scene not drawn: " + scene.error();
    return;
  }

  // The far edges are added up in double, so a large position plus a large size cannot overflow
  // int.
  int px0 = to_phys_px(w, dst_x), px1 = to_phys_px(w, double(dst_x) + dst_w);
  int py0 = to_phys_px(w, dst_y), py1 = to_phys_px(w, double(dst_y) + dst_h);
  if (outside_clip(w, px0, py0, px1, py1)) return;
  uint32_t rw = uint32_t(std::max(1, px1 - px0)), rh = uint32_t(std::max(1, py1 - py0));
  if (rh > kTargetMaxH || rw > kTargetMaxW) {
    // One factor for both sides keeps the aspect ratio: a picture twice the maximum width and
    // within the height limit gets k = 0.5 on both sides. The clamp keeps a very thin picture at
    // least 1 pixel wide or high.
    double k = std::min(double(kTargetMaxW) / rw, double(kTargetMaxH) / rh);
    rw = std::clamp(uint32_t(double(rw) * k), 1u, kTargetMaxW);
    rh = std::clamp(uint32_t(double(rh) * k), 1u, kTargetMaxH);
  }

  // The atlas rectangle is only looked for here and taken once the picture is rendered.
  {
    // Works on copies of the atlas cursor. This must follow the same placement rules as
    // rgba_alloc_frame_region, which is called later without a check of its own here.
    uint32_t x = w->rgba_cur_x, y = w->rgba_cur_y, row = w->rgba_row_h;
    if (y < kRgbaCacheRows) {
      x = 1;
      y = kRgbaCacheRows;
      row = 0;
    }
    // A picture too wide for the rest of the row moves below it: y = 500 with a row height of 100
    // gives 602. A height of 300 then needs 904 rows, with 2 texels of spacing counted each time.
    if (x + rw + 2 > kRgbaAtlasSize) y += row + 2;
    if (y + rh + 2 > kRgbaAtlasSize) {
      s.last_report = "scene not drawn: no room left in this frame's image atlas";
      return;
    }
  }
  if (!w->device || !w->queue || !w->rgba_tex) {
    s.last_report = "scene not drawn: no GPU device";
    return;
  }
  if (!wgpu3d_init_shared(w, s)) {
    s.last_report = "scene not drawn: the 3D renderer's GPU objects could not be created";
    return;
  }
  if (!ensure_targets(w, s, rw, rh)) {
    s.last_report = "scene not drawn: the render targets could not be created";
    return;
  }
  wgpu::CommandEncoderDescriptor ed{};
  ed.label = label("mox-wgpu3d-enc");
  wgpu::CommandEncoder enc = w->device.CreateCommandEncoder(&ed);
  if (!enc) {
    s.last_report = "scene not drawn: no command encoder";
    return;
  }

  Scene_run run{w, s, {}};
  const wgpu::Device& dev = w->device;
  const wgpu::Queue& queue = w->queue;

  // Compute buffers and bind groups live until the scene is submitted.
  std::vector<wgpu::Buffer> keep_buffers;
  std::vector<wgpu::BindGroup> keep_groups;
  // The buffer of the last compute record that was encoded. Draws that bring no storage bytes bind
  // it, which is how compute results reach them.
  wgpu::Buffer default_storage;
  for (size_t i = 0; i < scene->computes.size(); ++i) {
    const auto& c = scene->computes[i];
    // A count of 0 on an axis becomes 1.
    uint32_t dx = std::clamp(c.gx, 1u, kMaxWorkgroupsPerAxis), dy = std::clamp(c.gy, 1u, kMaxWorkgroupsPerAxis),
             dz = std::clamp(c.gz, 1u, kMaxWorkgroupsPerAxis);
    if (uint64_t(dx) * dy * dz > kMaxWorkgroups) {
      run.note(std::format("compute record {}: {} x {} x {} workgroups are over the limit of {}", i, dx, dy, dz,
                           kMaxWorkgroups));
      continue;
    }
    std::string why;
    wgpu::ComputePipeline pipe = wgpu3d_compute_pipeline(w, s, c.wgsl, c.entry, why);
    if (!pipe) {
      run.note(std::format("compute record {}: {}", i, why));
      continue;
    }
    // With s_size 100 and 130 initial bytes the size is 144; with neither it is 64. WebGPU zeroes
    // new buffers, so the bytes past the initial data read as 0.
    uint64_t size = roundup16(std::max<uint64_t>({64, c.s_size, c.s_init.size()}));
    wgpu::Buffer storage = make_buffer(dev, "mox-wgpu3d-comp-sbuf", size,
                                       wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst);
    wgpu::Buffer ubo = make_buffer(dev, "mox-wgpu3d-comp-ubo", kUniformBlock,
                                   wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst);
    if (!storage || !ubo) {
      run.note(std::format("compute record {}: its buffers could not be created", i));
      continue;
    }
    // Queue writes take effect before commands submitted later, so the data is in place when the
    // pass runs. It also means records cannot share one buffer, as the last write would be seen by
    // all of them.
    write_padded(queue, storage, 0, c.s_init);
    write_padded(queue, ubo, 0, c.ubo);
    wgpu::BindGroupEntry be[2]{};
    be[0].binding = 0;
    be[0].buffer = ubo;
    be[0].size = kUniformBlock;
    be[1].binding = 1;
    be[1].buffer = storage;
    be[1].size = size;
    wgpu::BindGroupDescriptor bgd{};
    bgd.label = label("mox-wgpu3d-comp-bg");
    bgd.layout = s.comp_bgl;
    bgd.entryCount = 2;
    bgd.entries = be;
    wgpu::BindGroup group = dev.CreateBindGroup(&bgd);
    if (!group) {
      run.note(std::format("compute record {}: its bind group could not be created", i));
      continue;
    }
    wgpu::ComputePassDescriptor cpd{};
    cpd.label = label("mox-wgpu3d-comp-pass");
    wgpu::ComputePassEncoder pass = enc.BeginComputePass(&cpd);
    pass.SetPipeline(pipe);
    pass.SetBindGroup(0, group);
    pass.DispatchWorkgroups(dx, dy, dz);
    pass.End();
    keep_buffers.push_back(storage);
    keep_buffers.push_back(ubo);
    keep_groups.push_back(group);
    default_storage = storage;
  }

  // Must come before the first cache lookup: entries touched from here on carry the new number,
  // and those of earlier scenes become open to eviction.
  ++s.scene_no;
  std::vector<Draw_cmd> cmds;
  cmds.reserve(scene->draws.size());
  const std::string_view light = scene->light;
  for (size_t i = 0; i < scene->draws.size(); ++i) {
    const auto& d = scene->draws[i];
    Draw_cmd cmd;
    cmd.no_vertex_buffer = (d.flags & Mgpu_scene::no_vertex_buffer) != 0;
    if (cmd.no_vertex_buffer) {
      // No geometry is looked up here; the vertex shader has to work from the vertex index alone.
      cmd.v_count = std::min(d.v_cnt, kMaxVertexCount);
    } else if (!mesh_for(run, d, cmd)) {
      continue;
    }
    cmd.inst_count = d.inst_cnt == 0 ? 1 : std::min(d.inst_cnt, kMaxInstances);

    std::string why;
    cmd.pipeline = wgpu3d_render_pipeline(w, s, d.preset, d.topology, d.cull, d.flags, d.wgsl, d.vs, d.fs, why);
    if (!cmd.pipeline) {
      run.note(std::format("draw record {}: {}", i, why));
      continue;
    }

    // Starts zeroed, so whatever the record does not fill reads as 0 in the shader.
    std::array<uint8_t, kUniformBlock> block{};
    // A user shader that brings uniform bytes lays out the block itself from offset 0. All other
    // draws get the fixed layout of uniforms, light and extra bytes, and extra bytes over the
    // limit are left out.
    if (d.preset == Mgpu_scene::user_wgsl && !d.ubo.empty()) {
      std::memcpy(block.data(), d.ubo.data(), d.ubo.size());
    } else {
      std::memcpy(block.data(), d.uniforms.data(), d.uniforms.size());
      std::memcpy(block.data() + kLightOffset, light.data(), light.size());
      if (!d.ubo.empty() && d.ubo.size() <= kMaxExtraUbo)
        std::memcpy(block.data() + kExtraOffset, d.ubo.data(), d.ubo.size());
    }
    // The slot is counted by accepted draws, not by record number, so skipped records use none.
    // The first goes to offset 0, the second to kUniformBlock, and draws beyond the ring get a
    // buffer of their own.
    wgpu::Buffer ubo_buf = s.ubo_ring;
    uint64_t ubo_off = 0;
    if (cmds.size() < kUniformRingBlocks) {
      ubo_off = uint64_t(cmds.size()) * kUniformBlock;
    } else {
      cmd.own_ubo = make_buffer(dev, "mox-wgpu3d-draw-ubo", kUniformBlock,
                                wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst);
      if (!cmd.own_ubo) {
        run.note(std::format("draw record {}: its uniform buffer could not be created", i));
        continue;
      }
      ubo_buf = cmd.own_ubo;
    }
    // All these writes land before the scene's commands run, so each draw needs its own range; a
    // shared one would show the last draw's values everywhere.
    queue.WriteBuffer(ubo_buf, ubo_off, block.data(), block.size());

    // The layout has a storage binding that must be filled even for shaders that ignore it. The
    // order of choice is the draw's own bytes, the last compute result, then the dummy buffer.
    wgpu::Buffer storage = default_storage ? default_storage : s.dummy_sbuf;
    uint64_t storage_size = default_storage ? default_storage.GetSize() : kDummyStorage;
    if (!d.sto.empty()) {
      // 20 bytes give a buffer of 64, 70 bytes one of 80.
      storage_size = d.sto.size() < 64 ? 64 : roundup16(d.sto.size());
      cmd.own_sto = make_buffer(dev, "mox-wgpu3d-draw-sbuf", storage_size,
                                wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst);
      if (!cmd.own_sto) {
        run.note(std::format("draw record {}: its storage buffer could not be created", i));
        continue;
      }
      write_padded(queue, cmd.own_sto, 0, d.sto);
      storage = cmd.own_sto;
    }

    wgpu::TextureView view = texture_for(run, d, cmd);
    // The binding numbers have to agree with render_bgl and with what the shaders declare.
    wgpu::BindGroupEntry be[4]{};
    be[0].binding = 0;
    be[0].buffer = ubo_buf;
    be[0].offset = ubo_off;
    be[0].size = kUniformBlock;
    be[1].binding = 1;
    be[1].textureView = view;
    be[2].binding = 2;
    be[2].sampler = s.sampler;
    be[3].binding = 3;
    be[3].buffer = storage;
    be[3].size = storage_size;
    wgpu::BindGroupDescriptor bgd{};
    bgd.label = label("mox-wgpu3d-bg");
    bgd.layout = s.render_bgl;
    bgd.entryCount = 4;
    bgd.entries = be;
    cmd.bind_group = dev.CreateBindGroup(&bgd);
    if (!cmd.bind_group) {
      run.note(std::format("draw record {}: its bind group could not be created", i));
      continue;
    }
    cmds.push_back(std::move(cmd));
  }

  wgpu::RenderPassColorAttachment ca{};
  ca.view = s.color_view;
  ca.loadOp = wgpu::LoadOp::Clear;
  ca.storeOp = wgpu::StoreOp::Store;
  // Packed with red in the highest byte and alpha in the lowest: 0xFF8000FF clears to 1.0, about
  // 0.5, 0.0 and 1.0.
  uint32_t cc = scene->clear;
  ca.clearValue = {double((cc >> 24) & 0xFF) / 255.0, double((cc >> 16) & 0xFF) / 255.0,
                   double((cc >> 8) & 0xFF) / 255.0, double(cc & 0xFF) / 255.0};
  wgpu::RenderPassDepthStencilAttachment da{};
  da.view = s.depth_view;
  da.depthLoadOp = wgpu::LoadOp::Clear;
  da.depthStoreOp = wgpu::StoreOp::Store;
  // 1.0 is the far end of the viewport's depth range set below.
  da.depthClearValue = 1.0f;
  wgpu::RenderPassDescriptor rpd{};
  rpd.label = label("mox-wgpu3d-pass");
  rpd.colorAttachmentCount = 1;
  rpd.colorAttachments = &ca;
  rpd.depthStencilAttachment = &da;
  {
    // The pass runs even with no draws, so an empty scene still shows its clear colour.
    wgpu::RenderPassEncoder pass = enc.BeginRenderPass(&rpd);
    // The targets may be larger than this picture, so drawing is confined to the corner that is
    // copied out afterwards.
    pass.SetViewport(0, 0, float(rw), float(rh), 0.0f, 1.0f);
    pass.SetScissorRect(0, 0, rw, rh);
    for (const auto& cmd : cmds) {
      pass.SetPipeline(cmd.pipeline);
      pass.SetBindGroup(0, cmd.bind_group);
      if (cmd.vbuf) pass.SetVertexBuffer(0, cmd.vbuf, 0, cmd.vbuf_len);
      if (cmd.i_count && cmd.ibuf) {
        pass.SetIndexBuffer(cmd.ibuf, wgpu::IndexFormat::Uint32, 0, cmd.ibuf_len);
        pass.DrawIndexed(cmd.i_count, cmd.inst_count, 0, 0, 0);
      } else {
        pass.Draw(cmd.v_count, cmd.inst_count, 0, 0);
      }
    }
    pass.End();
  }

  uint32_t ax = 0, ay = 0;
  rgba_alloc_frame_region(w, rw, rh, ax, ay);
  wgpu::TexelCopyTextureInfo src{};
  src.texture = s.color_rt;
  wgpu::TexelCopyTextureInfo dst{};
  dst.texture = w->rgba_tex;
  dst.origin = {ax, ay, 0};
  wgpu::Extent3D size{rw, rh, 1};
  // The copy neither scales nor converts, so the atlas format must stay copy-compatible with the
  // RGBA8Unorm colour target.
  enc.CopyTextureToTexture(&src, &dst, &size);
  wgpu::CommandBuffer commands = enc.Finish();
  if (!commands) {
    s.last_report = "scene not drawn: its commands could not be encoded";
    return;
  }
  queue.Submit(1, &commands);
  // Counts scenes that reached the queue; one turned away earlier leaves it unchanged.
  ++s.draw_gen;

  // The bounds are the full physical rectangle while the texture rectangle is rw x rh, so a
  // picture rendered at reduced size is stretched back here. Without a free instance the picture
  // stays in the atlas unseen.
  if (mox_gpu_inst_t* in = alloc_inst(w)) {
    in->bounds[0] = float(px0);
    in->bounds[1] = float(py0);
    in->bounds[2] = float(px1);
    in->bounds[3] = float(py1);
    in->params[0] = float(MOX_INST_IMAGE);
    rgba_uv_rect(in, ax, ay, rw, rh, std::max(1, px1 - px0), std::max(1, py1 - py0));
  }
  s.last_report = std::move(run.report);
}

uint64_t mox_win_wgpu3d_draw_gen(const mox_desktop_win* w) {
  return w && w->ext ? w->ext->wgpu3d.draw_gen : 0;
}

uint64_t mox_win_wgpu3d_evict_gen(const mox_desktop_win* w) {
  return w && w->ext ? w->ext->wgpu3d.evict_gen : 0;
}

// Returns the full length without the terminator, however much was copied, so a null buf or a cap
// of 0 asks for the size. A report of 40 characters with cap 16 copies 15 and a 0, and still
// returns 40.
size_t mox_win_wgpu3d_last_report(const mox_desktop_win* w, char* buf, size_t cap) {
  std::string_view r = w && w->ext ? std::string_view(w->ext->wgpu3d.last_report) : std::string_view{};
  if (buf && cap > 0) {
    size_t n = std::min(r.size(), cap - 1);
    std::memcpy(buf, r.data(), n);
    buf[n] = 0;
  }
  return r.size();
}
