// The built-in shading presets of the 3D renderer. Every preset binds the same group 0 as user
// shaders: the scene uniforms (binding 0), a texture (1), its sampler (2) and read-only storage (3).
#pragma once

namespace mox_native_detail {

// Shared head of the presets, joined to each fragment shader by string literal concatenation, so a
// preset adds only fs_main. Scene's layout is fixed by WGSL rules: mvp at byte 0, model at 64,
// tint at 128, eye at 144, light at 160, 176 bytes in all; uniform uploads must match it. Normals
// are transformed with w = 0, which drops the model's translation. unit_or returns the fallback
// for lengths up to 0.0001, where dividing would blow up. Binding 3 is not declared, which WebGPU
// permits even though the pipeline layout contains it.
#define MOX_WGPU3D_COMMON                                                                   \
  "struct Scene {\n"                                                                        \
  "  mvp: mat4x4<f32>, model: mat4x4<f32>, tint: vec4<f32>, eye: vec4<f32>, light: vec4<f32>,\n" \
  "};\n"                                                                                    \
  "@group(0) @binding(0) var<uniform> u: Scene;\n"                                          \
  "@group(0) @binding(1) var tex: texture_2d<f32>;\n"                                       \
  "@group(0) @binding(2) var samp: sampler;\n"                                              \
  "struct VsIn {\n"                                                                         \
  "  @location(0) pos: vec3<f32>, @location(1) nrm: vec3<f32>,\n"                          \
  "  @location(2) uv: vec2<f32>, @location(3) col: vec4<f32>,\n"                            \
  "};\n"                                                                                    \
  "struct VsOut {\n"                                                                        \
  "  @builtin(position) clip: vec4<f32>, @location(0) world: vec3<f32>,\n"                 \
  "  @location(1) nrm: vec3<f32>, @location(2) uv: vec2<f32>, @location(3) col: vec4<f32>,\n" \
  "};\n"                                                                                    \
  "fn unit_or(v: vec3<f32>, fallback: vec3<f32>) -> vec3<f32> {\n"                          \
  "  let l = length(v);\n"                                                                  \
  "  if (l <= 0.0001) { return fallback; }\n"                                               \
  "  return v / l;\n"                                                                       \
  "}\n"                                                                                     \
  "@vertex fn vs_main(v: VsIn) -> VsOut {\n"                                                \
  "  var o: VsOut;\n"                                                                       \
  "  o.clip = u.mvp * vec4<f32>(v.pos, 1.0);\n"                                             \
  "  o.world = (u.model * vec4<f32>(v.pos, 1.0)).xyz;\n"                                    \
  "  o.nrm = (u.model * vec4<f32>(v.nrm, 0.0)).xyz;\n"                                      \
  "  o.uv = v.uv;\n"                                                                        \
  "  o.col = v.col;\n"                                                                      \
  "  return o;\n"                                                                           \
  "}\n"

// Multiplies vertex colour, tint and texel channel by channel, alpha included, and ignores eye and
// light. A vertex value of 0.5 with tint 0.8 and a white texel gives 0.4, so the white texture
// leaves just the first two factors.
inline constexpr const char* kWgpu3dUnlitWgsl = MOX_WGPU3D_COMMON
    "@fragment fn fs_main(i: VsOut) -> @location(0) vec4<f32> {\n"
    "  return i.col * u.tint * textureSample(tex, samp, i.uv);\n"
    "}\n";

// Maps each normal component from -1..1 to 0..1: (0, 0, 1) becomes (0.5, 0.5, 1.0) before the
// tint. Interpolation across a triangle shortens normals, so they are made unit length again
// first; a zero normal counts as pointing up and shows as (0.5, 1.0, 0.5). Vertex colour and
// texture play no part, and alpha comes from the tint alone.
inline constexpr const char* kWgpu3dNormalsWgsl = MOX_WGPU3D_COMMON
    "@fragment fn fs_main(i: VsOut) -> @location(0) vec4<f32> {\n"
    "  let n = unit_or(i.nrm, vec3<f32>(0.0, 1.0, 0.0));\n"
    "  return vec4<f32>((0.5 * n + 0.5) * u.tint.rgb, u.tint.a);\n"
    "}\n";

// Ambient sky term, key light, a dim fill from the opposite side, a tight highlight and a rim.
inline constexpr const char* kWgpu3dLitWgsl = MOX_WGPU3D_COMMON
    "@fragment fn fs_main(i: VsOut) -> @location(0) vec4<f32> {\n"
    "  let base = i.col * u.tint * textureSample(tex, samp, i.uv);\n"
    "  let n = unit_or(i.nrm, vec3<f32>(0.0, 1.0, 0.0));\n"
    "  let l = unit_or(u.light.xyz, normalize(vec3<f32>(0.6, 1.0, 0.8)));\n"
    "  let v = unit_or(u.eye.xyz - i.world, vec3<f32>(0.0, 0.0, 1.0));\n"
    "  let h = unit_or(l + v, n);\n"
    "  let ambient = max(u.light.w, 0.06) * mix(0.62, 1.18, 0.5 * n.y + 0.5);\n"
    "  let diffuse = max(dot(n, l), 0.0) * 0.78;\n"
    "  let fill = max(dot(n, normalize(vec3<f32>(-l.x, 0.35, -l.z))), 0.0) * 0.18;\n"
    "  let specular = pow(max(dot(n, h), 0.0), 42.0) * 0.34;\n"
    "  let rim = pow(1.0 - max(dot(n, v), 0.0), 3.0) * 0.12;\n"
    "  let rgb = base.rgb * (ambient + diffuse + fill) + specular + rim;\n"
    "  return vec4<f32>(clamp(rgb, vec3<f32>(0.0), vec3<f32>(1.0)), base.a);\n"
    "}\n";

#undef MOX_WGPU3D_COMMON

}  // namespace mox_native_detail
