// The compositor's one shader: every primitive kind of the instance record in one pipeline.
#pragma once

namespace mox_native_detail {

// Draws the compositor's picture from instance records, one quad each. The vertex stage stretches
// six corners over `bounds`, turns pixels with y down into clip space, so (0, 0) lands at (-1, 1),
// and hands the record on uninterpolated. The fragment stage discards pixels outside the half-open
// `clip`, then picks a shape function by thresholds on params.x, which carries the kind as a
// float. The shape functions read params and extra each in their own way, and Inst must keep the
// order of the six groups in mox_gpu_inst_t.
inline constexpr const char* MOX_COMPOSITOR_WGSL = R"wgsl(
struct Screen { size : vec4f };
@group(0) @binding(0) var<uniform> screen : Screen;
@group(0) @binding(1) var font_atlas : texture_2d<f32>;
@group(0) @binding(2) var atlas_sampler : sampler;
@group(0) @binding(3) var rgba_atlas : texture_2d<f32>;

struct Inst {
  @location(0) bounds : vec4f,
  @location(1) clip : vec4f,
  @location(2) params : vec4f,
  @location(3) extra : vec4f,
  @location(4) fill : vec4f,
  @location(5) border : vec4f,
};

struct VOut {
  @builtin(position) pos : vec4f,
  @location(0) uv : vec2f,
  @location(1) @interpolate(flat) bounds : vec4f,
  @location(2) @interpolate(flat) clip : vec4f,
  @location(3) @interpolate(flat) params : vec4f,
  @location(4) @interpolate(flat) extra : vec4f,
  @location(5) @interpolate(flat) fill : vec4f,
  @location(6) @interpolate(flat) border : vec4f,
};

@vertex
fn vs_main(@builtin(vertex_index) vi : u32, inst : Inst) -> VOut {
  var corners = array<vec2f, 6>(vec2f(0.0, 0.0), vec2f(1.0, 0.0), vec2f(0.0, 1.0),
                                vec2f(0.0, 1.0), vec2f(1.0, 0.0), vec2f(1.0, 1.0));
  let c = corners[vi];
  let p = mix(inst.bounds.xy, inst.bounds.zw, c);
  var out : VOut;
  out.pos = vec4f(p.x / max(screen.size.x, 1.0) * 2.0 - 1.0, 1.0 - p.y / max(screen.size.y, 1.0) * 2.0, 0.0, 1.0);
  out.uv = c;
  out.bounds = inst.bounds;
  out.clip = inst.clip;
  out.params = inst.params;
  out.extra = inst.extra;
  out.fill = inst.fill;
  out.border = inst.border;
  return out;
}

fn rounded_rect(in : VOut, p : vec2f) -> vec4f {
  let c = (in.bounds.xy + in.bounds.zw) * 0.5;
  let h = (in.bounds.zw - in.bounds.xy) * 0.5;
  let r = min(in.params.y, min(h.x, h.y));
  let q = abs(p - c) - h + vec2f(r, r);
  let d = min(max(q.x, q.y), 0.0) + length(max(q, vec2f(0.0, 0.0))) - r;
  let a_o = clamp(0.5 - d, 0.0, 1.0);
  if (a_o <= 0.0) { discard; }
  if (in.params.z < 0.5 || d <= -1.5) {
    return vec4f(in.fill.rgb, in.fill.a * a_o);
  }
  // The border is a ring about one pixel wide along the inside of the edge.
  let a_i = clamp(-0.5 - d, 0.0, 1.0);
  let f = in.fill.a * a_i;
  let b = in.border.a * a_o * (1.0 - f);
  let alpha = f + b;
  if (alpha <= 0.0001) { discard; }
  return vec4f((in.fill.rgb * f + in.border.rgb * b) / alpha, alpha);
}

fn sdf_glyph(in : VOut) -> vec4f {
  let uv = mix(in.extra.xy, in.extra.zw, in.uv);
  let s = textureSampleLevel(font_atlas, atlas_sampler, uv, 0.0).r;
  let edge = in.params.y;
  let mid = in.params.z;
  let cov = smoothstep(mid - edge, mid + edge, s);
  if (cov <= 0.01) { discard; }
  return vec4f(in.fill.rgb, in.fill.a * cov);
}

fn line_capsule(in : VOut, p : vec2f) -> vec4f {
  let hw = max(in.params.y, 0.5);
  let a = in.extra.xy;
  let b = in.extra.zw;
  let ba = b - a;
  let t = clamp(dot(p - a, ba) / max(dot(ba, ba), 0.0001), 0.0, 1.0);
  let dist = length(p - a - ba * t);
  let cov = clamp(hw + 0.55 - dist, 0.0, 1.0);
  if (cov <= 0.0) { discard; }
  return vec4f(in.fill.rgb, in.fill.a * cov);
}

fn atlas_image(in : VOut) -> vec4f {
  let uv = mix(in.extra.xy, in.extra.zw, in.uv);
  let c = textureSampleLevel(rgba_atlas, atlas_sampler, uv, 0.0);
  if (c.a <= 0.004) { discard; }
  return c;
}

fn outline_glyph(in : VOut, p : vec2f) -> vec4f {
  let texel = vec2i(in.extra.xy) + vec2i(p - in.bounds.xy);
  let raw = textureLoad(font_atlas, texel, 0).r;
  if (raw <= 0.02) { discard; }
  let n = clamp((raw - 0.025) / 0.945, 0.0, 1.0);
  let lum = 0.299 * in.fill.r + 0.587 * in.fill.g + 0.114 * in.fill.b;
  // Light text on dark grounds looks thin, dark text on light grounds heavy: two gamma curves.
  var cov : f32;
  if (lum > 0.5) { cov = pow(n, 0.88); } else { cov = pow(n, 1.08); }
  return vec4f(in.fill.rgb, in.fill.a * cov);
}

@fragment
fn fs_main(in : VOut) -> @location(0) vec4f {
  let p = in.pos.xy;
  if (p.x < in.clip.x || p.x >= in.clip.z || p.y < in.clip.y || p.y >= in.clip.w) { discard; }
  let kind = in.params.x;
  if (kind < 0.5) { return rounded_rect(in, p); }
  if (kind < 1.5) { return sdf_glyph(in); }
  if (kind < 2.5) { return line_capsule(in, p); }
  if (kind < 3.5) { return atlas_image(in); }
  return outline_glyph(in, p);
}
)wgsl";

}  // namespace mox_native_detail
