/*
 * Draws one red triangle on a blue texture without a window, copies the texture to a buffer and
 * checks three pixels on the CPU. Instance, adapter, device, pipeline, submission and mapping
 * follow in that order, since each step uses what an earlier one made. The asynchronous requests
 * are waited for in place, and device errors gather in a string that is checked before the pixels
 * are.
 */
#include <gtest/gtest.h>
#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A row is 64 texels of 4 bytes, exactly 256 bytes, so it needs no padding. A larger size needs a
// larger kRowBytes too.
constexpr uint32_t kSize = 64;
// Rows of a texture-to-buffer copy must be aligned to 256 bytes.
constexpr uint32_t kRowBytes = 256;

// Clip space has y upwards: the apex at 0.5 lands at row (1 - 0.5) / 2 * 64 = 16 and the base at
// row 48.
constexpr const char* kShader = R"(
@vertex fn vs(@builtin(vertex_index) i : u32) -> @builtin(position) vec4f {
  var p = array<vec2f, 3>(vec2f(-0.5, -0.5), vec2f(0.5, -0.5), vec2f(0.0, 0.5));
  return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return vec4f(1.0, 0.0, 0.0, 1.0); }
)";

// A length of WGPU_STRLEN marks a null-terminated string, so it must be measured and not used as a
// size.
std::string str(wgpu::StringView s) { return s.data ? std::string(s.data, s.length == WGPU_STRLEN ? std::strlen(s.data) : s.length) : ""; }

}  // namespace

TEST(Dawn, RendersATriangleHeadless) {
  // WaitAny accepts a timeout above zero only when the instance was created with this feature.
  wgpu::InstanceFeatureName timed = wgpu::InstanceFeatureName::TimedWaitAny;
  wgpu::InstanceDescriptor idesc{};
  idesc.requiredFeatureCount = 1;
  idesc.requiredFeatures = &timed;
  wgpu::Instance instance = wgpu::CreateInstance(&idesc);
  ASSERT_TRUE(instance);

  wgpu::RequestAdapterOptions opts{};
  opts.backendType = wgpu::BackendType::Vulkan;
  wgpu::Adapter adapter;
  instance.WaitAny(instance.RequestAdapter(&opts, wgpu::CallbackMode::WaitAnyOnly,
                                           [&](wgpu::RequestAdapterStatus s, wgpu::Adapter a, wgpu::StringView msg) {
                                             // A failed ASSERT in the lambda leaves only the
                                             // lambda; the null check after the wait is what ends
                                             // the test.
                                             ASSERT_EQ(s, wgpu::RequestAdapterStatus::Success) << str(msg);
                                             adapter = std::move(a);
                                           }),
                   UINT64_MAX);
  ASSERT_TRUE(adapter);
  wgpu::AdapterInfo info;
  adapter.GetInfo(&info);
  // llvmpipe is Mesa's software rasteriser, so this expectation fails on a hardware adapter.
  EXPECT_NE((str(info.device) + str(info.description)).find("llvmpipe"), std::string::npos)
      << "device: " << str(info.device) << " / " << str(info.description);

  wgpu::DeviceDescriptor ddesc{};
  // Declared before the device and so destroyed after it, because the error callback writes
  // through this address.
  std::string device_error;
  ddesc.SetUncapturedErrorCallback(
      [](const wgpu::Device&, wgpu::ErrorType, wgpu::StringView msg, std::string* out) { *out += str(msg); },
      &device_error);
  wgpu::Device device;
  instance.WaitAny(adapter.RequestDevice(&ddesc, wgpu::CallbackMode::WaitAnyOnly,
                                         [&](wgpu::RequestDeviceStatus s, wgpu::Device d, wgpu::StringView msg) {
                                           ASSERT_EQ(s, wgpu::RequestDeviceStatus::Success) << str(msg);
                                           device = std::move(d);
                                         }),
                   UINT64_MAX);
  ASSERT_TRUE(device);

  wgpu::TextureDescriptor tdesc{};
  tdesc.size = {kSize, kSize, 1};
  tdesc.format = wgpu::TextureFormat::RGBA8Unorm;
  tdesc.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
  wgpu::Texture target = device.CreateTexture(&tdesc);

  wgpu::ShaderSourceWGSL wgsl{};
  wgsl.code = kShader;
  wgpu::ShaderModuleDescriptor sdesc{};
  sdesc.nextInChain = &wgsl;
  wgpu::ShaderModule module = device.CreateShaderModule(&sdesc);

  wgpu::ColorTargetState color{};
  // The pipeline's target format must equal that of the attachment it draws to.
  color.format = tdesc.format;
  wgpu::FragmentState fragment{};
  fragment.module = module;
  fragment.entryPoint = "fs";
  fragment.targetCount = 1;
  fragment.targets = &color;
  wgpu::RenderPipelineDescriptor pdesc{};
  pdesc.vertex.module = module;
  pdesc.vertex.entryPoint = "vs";
  pdesc.fragment = &fragment;
  wgpu::RenderPipeline pipeline = device.CreateRenderPipeline(&pdesc);

  wgpu::BufferDescriptor bdesc{};
  bdesc.size = uint64_t(kRowBytes) * kSize;
  // MapRead may be combined only with CopyDst, so the picture reaches this buffer by a copy.
  bdesc.usage = wgpu::BufferUsage::CopyDst | wgpu::BufferUsage::MapRead;
  wgpu::Buffer readback = device.CreateBuffer(&bdesc);

  wgpu::RenderPassColorAttachment att{};
  att.view = target.CreateView();
  att.loadOp = wgpu::LoadOp::Clear;
  att.storeOp = wgpu::StoreOp::Store;
  att.clearValue = {0.0, 0.0, 1.0, 1.0};
  wgpu::RenderPassDescriptor rdesc{};
  rdesc.colorAttachmentCount = 1;
  rdesc.colorAttachments = &att;

  wgpu::CommandEncoder enc = device.CreateCommandEncoder();
  wgpu::RenderPassEncoder pass = enc.BeginRenderPass(&rdesc);
  pass.SetPipeline(pipeline);
  pass.Draw(3);
  pass.End();
  wgpu::TexelCopyTextureInfo src{};
  src.texture = target;
  wgpu::TexelCopyBufferInfo dst{};
  dst.buffer = readback;
  dst.layout.bytesPerRow = kRowBytes;
  dst.layout.rowsPerImage = kSize;
  enc.CopyTextureToBuffer(&src, &dst, &tdesc.size);
  wgpu::CommandBuffer commands = enc.Finish();
  device.GetQueue().Submit(1, &commands);

  bool mapped = false;
  // The map completes only after the submitted copy has, so this wait covers the drawing as well.
  instance.WaitAny(readback.MapAsync(wgpu::MapMode::Read, 0, bdesc.size, wgpu::CallbackMode::WaitAnyOnly,
                                     [&](wgpu::MapAsyncStatus s, wgpu::StringView msg) {
                                       EXPECT_EQ(s, wgpu::MapAsyncStatus::Success) << str(msg);
                                       mapped = s == wgpu::MapAsyncStatus::Success;
                                     }),
                   UINT64_MAX);
  ASSERT_TRUE(mapped);
  // Creation calls return objects even for invalid descriptors; their validation errors show up
  // here.
  ASSERT_TRUE(device_error.empty()) << device_error;
  const auto* px = static_cast<const uint8_t*>(readback.GetConstMappedRange(0, bdesc.size));
  auto at = [&](uint32_t x, uint32_t y) {
    // Rows are kRowBytes apart and texels 4 bytes: (32, 32) starts at 32 * 256 + 32 * 4 = 8320.
    const uint8_t* p = px + y * kRowBytes + x * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(2, 2), (std::array<int, 4>{0, 0, 255, 255}));                  // clear colour
  EXPECT_EQ(at(kSize / 2, kSize / 2), (std::array<int, 4>{255, 0, 0, 255}));  // inside the triangle
  EXPECT_EQ(at(kSize / 2, 4), (std::array<int, 4>{0, 0, 255, 255}));          // above its apex
  readback.Unmap();
}
