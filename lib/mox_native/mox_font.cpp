// Text and fonts: the built-in SDF faces, outline fonts in slots, the glyph cache and the one UTF-8
// walk that both drawing and measuring use, so a measured width is the drawn advance.
#include "mox_native/plex_sdf_table.hpp"
#include "mox_native/win_internal.hpp"
#include "mox_workspace/text_columns.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

using namespace mox_native_detail;

namespace {

constexpr int kMinSize = 8, kMaxSize = 72, kMinTracking = -2, kMaxTracking = 12;
constexpr size_t kFontMinBytes = 65, kFontMaxBytes = 33554432;
constexpr uint32_t kQuestion = '?';
constexpr uint64_t kGlyphHashMul = 0x9E3779B97F4A7C15ull;
constexpr double kMonoCellPerPx = 0.615;
constexpr int kMonoCellMinSize = 8, kMonoCellMaxSize = 64, kMonoCellMin = 5;

// Debian's font packages keep each family in a subdirectory of its own; those are searched right
// after their parent directories.
const char* const kFontDirs[] = {
    "/usr/share/fonts/truetype", "/usr/share/fonts/truetype/ibm-plex", "/usr/share/fonts/opentype",
    "/usr/share/fonts/opentype/ibm-plex", "/usr/share/fonts/ibm-plex", "/usr/local/share/fonts", "/Library/Fonts",
    "C:\\Windows\\Fonts",
};

// Searched in this order for a glyph the chosen face lacks: a monospaced face first, so box drawing
// keeps the grid's look, then faces of wide coverage (CJK among them).
const char* const kFallbackFiles[mox_native_detail::kFallbackFaces] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
};

int slot_of(int face) { return face < 0 || face >= MOX_FONT_SLOTS ? 0 : face; }
int builtin_face_of(int slot) { return slot <= 11 ? slot : 0; }
bool mono_slot(int slot) { return slot <= 3; }

int cp_to_fallback_glyph(uint32_t cp) {
  if (cp >= 32 && cp <= 126) return int(cp - 32);
  switch (cp) {
    case 0x00B7: return 95;
    case 0x2192: return 96;
    case 0x2014: return 97;
    case 0x2013: return 98;
    case 0x2022: return 99;
    case 0x2026: return 100;
    case 0x25CF: return 101;
    case 0x25B8: return 102;
    default: return int(kQuestion - 32);
  }
}

// One code point from at most n bytes; *len gets the bytes used. Broken input is one byte of "?".
uint32_t decode_utf8_cp(const unsigned char* s, size_t n, size_t* len) {
  const uint32_t cp = mox_workspace::decode_utf8(s, n, len);
  return cp == 0xFFFD && *len == 1 && s[0] >= 0x80 ? kQuestion : cp;
}

uint64_t glyph_key(uint32_t cp, int phys_size, int slot, int phase) {
  return uint64_t(cp) | (uint64_t(phys_size) << 24) | (uint64_t(slot) << 40) | (uint64_t(phase) << 48);
}

float snapped_font_scale(const mox_ttf_slot_t& f, int p) {
  float scale = stbtt_ScaleForMappingEmToPixels(&f.info, float(p));
  if (!(scale > 0)) scale = stbtt_ScaleForPixelHeight(&f.info, float(p));
  if (f.cap_units >= 1) {
    float c = std::floor(float(f.cap_units) * scale + 0.5f);
    if (c >= 6) scale = c / float(f.cap_units);
  }
  return scale;
}

void mox_clear_slot_glyph_cache(mox_desktop_win* w, int slot) {
  for (auto& g : w->glyph_cache)
    if (g.occupied && int((g.key >> 40) & 0xFF) == slot) g.occupied = 0;
}

int load_font_into(mox_ttf_slot_t& s, const char* path);

const mox_ttf_slot_t& face_font(const mox_desktop_win* w, int face) {
  return face < MOX_FONT_SLOTS ? w->fonts[size_t(face)] : w->fallback_fonts[size_t(face - MOX_FONT_SLOTS)];
}

// The face that draws cp for a slot: the slot's own when it has the glyph, else the first fallback
// face that has it, else the slot's (which draws its "?"); -1 when the slot has no outline font and
// no fallback has the glyph.
int glyph_face(mox_desktop_win* w, int slot, uint32_t cp) {
  const mox_ttf_slot_t& own = w->fonts[size_t(slot)];
  if (own.valid && (cp == ' ' || stbtt_FindGlyphIndex(&own.info, int(cp)) != 0)) return slot;
  if (!w->fallback_loaded) {
    w->fallback_loaded = 1;
    for (int i = 0; i < mox_native_detail::kFallbackFaces; ++i)
      load_font_into(w->fallback_fonts[size_t(i)], kFallbackFiles[i]);
  }
  for (int i = 0; i < mox_native_detail::kFallbackFaces; ++i) {
    const mox_ttf_slot_t& f = w->fallback_fonts[size_t(i)];
    if (f.valid && stbtt_FindGlyphIndex(&f.info, int(cp)) != 0) return MOX_FONT_SLOTS + i;
  }
  return own.valid ? slot : -1;
}

// Whether a face the slot draws with has a glyph of its own for cp (not the "?" drawn for one none has).
bool has_own_glyph(mox_desktop_win* w, int slot, uint32_t cp) {
  const int face = glyph_face(w, slot, cp);
  return face >= 0 && stbtt_FindGlyphIndex(&face_font(w, face).info, int(cp)) != 0;
}

const mox_dyn_glyph_t& get_or_rasterize_ttf_glyph(mox_desktop_win* w, int slot, int phys_size, int phase, uint32_t cp) {
  uint64_t key = glyph_key(cp, phys_size, slot, phase);
  uint32_t home = uint32_t((key * kGlyphHashMul) >> 52);
  uint32_t free_at = home;
  bool have_free = false;
  for (uint32_t i = 0; i < kGlyphProbe; ++i) {
    uint32_t at = (home + i) % kGlyphCacheSize;
    const mox_dyn_glyph_t& g = w->glyph_cache[at];
    if (!g.occupied) {
      free_at = at;
      have_free = true;
      break;
    }
    if (g.key == key) return g;
  }

  const int face = glyph_face(w, slot, cp);
  if (face < 0) {
    w->dyn_scratch_glyph = mox_dyn_glyph_t{};
    return w->dyn_scratch_glyph;
  }
  const mox_ttf_slot_t& font = face_font(w, face);
  float scale = snapped_font_scale(font, phys_size);
  int gi = stbtt_FindGlyphIndex(&font.info, int(cp));
  if (gi == 0 && cp != ' ') gi = stbtt_FindGlyphIndex(&font.info, int(kQuestion));
  int adv = 0, lsb = 0;
  stbtt_GetGlyphHMetrics(&font.info, gi, &adv, &lsb);
  int xadv_q4 = std::max(4, int(std::floor(float(adv) * scale * 4.0f + 0.5f)));

  mox_dyn_glyph_t entry{};
  entry.key = key;
  entry.xadv_q4 = int16_t(std::min(xadv_q4, 32767));
  entry.occupied = 1;
  entry.found = 1;
  if (gi != 0 && cp != ' ') {
    int bw = 0, bh = 0, x0 = 0, y0 = 0;
    unsigned char* bmp =
        stbtt_GetGlyphBitmapSubpixel(&font.info, scale, scale, float(phase) * 0.25f, 0.0f, gi, &bw, &bh, &x0, &y0);
    if (bmp && bw > 0 && bh > 0) {
      if (w->dyn_cur_x + uint32_t(bw) + kDynGap > kFontAtlasSize) {
        w->dyn_cur_x = kDynStartX;
        w->dyn_cur_y += w->dyn_row_h + kDynGap;
        w->dyn_row_h = 0;
      }
      if (w->dyn_cur_y + uint32_t(bh) + kDynGap > kFontAtlasSize) {
        // Full: this frame's new glyphs advance but draw nothing; the next frame starts the atlas afresh.
        w->dyn_atlas_reset_pending = 1;
        stbtt_FreeBitmap(bmp, nullptr);
        w->dyn_scratch_glyph = mox_dyn_glyph_t{};
        w->dyn_scratch_glyph.xadv_q4 = entry.xadv_q4;
        return w->dyn_scratch_glyph;
      }
      entry.u = uint16_t(w->dyn_cur_x);
      entry.v = uint16_t(w->dyn_cur_y);
      entry.w = uint16_t(bw);
      entry.h = uint16_t(bh);
      w->dyn_cur_x += uint32_t(bw) + kDynGap;
      w->dyn_row_h = std::max(w->dyn_row_h, uint32_t(bh));
      mox_wgpu_upload_tex2d(w->queue, w->atlas_tex, entry.u, entry.v, entry.w, entry.h, 1, bmp);
      int baseline = int(std::floor(float(font.ascent) * scale + 0.5f));
      entry.xoff = int16_t(x0);
      entry.yoff = int16_t(y0 + baseline);
    }
    if (bmp) stbtt_FreeBitmap(bmp, nullptr);
  }
  mox_dyn_glyph_t& slot_entry = w->glyph_cache[have_free ? free_at : home];
  slot_entry = entry;
  return slot_entry;
}

// Built-in advance in logical pixels.
int builtin_advance(int face, int index, int size, int tracking) {
  if (face >= 4) {
    int adv = int(std::floor(mox_plex_faces[face][index].xadv_hi * size / 80.0 + 0.5));
    return std::max(1, adv + tracking);
  }
  return std::max(1, mox_win_mono_cell_width(size) + tracking);
}

void emit_sdf_glyph(mox_desktop_win* w, const mox_plex_glyph_t& g, int pen_x, int ty, float f, float edge, float mid,
                    uint32_t colour) {
  if (g.w == 0 || g.h == 0) return;
  float x0 = float(pen_x) + float(g.xoff) * f, y0 = float(ty) + float(g.yoff) * f;
  float x1 = x0 + float(g.w) * f, y1 = y0 + float(g.h) * f;
  if (outside_clip(w, x0, y0, x1, y1)) return;
  mox_gpu_inst_t* in = alloc_inst(w);
  if (!in) return;
  in->bounds[0] = x0;
  in->bounds[1] = y0;
  in->bounds[2] = x1;
  in->bounds[3] = y1;
  in->params[0] = float(MOX_INST_SDF_GLYPH);
  in->params[1] = edge;
  in->params[2] = mid;
  constexpr float inv = 1.0f / float(kFontAtlasSize);
  in->extra[0] = float(g.u) * inv;
  in->extra[1] = float(g.v) * inv;
  in->extra[2] = float(g.u + g.w) * inv;
  in->extra[3] = float(g.v + g.h) * inv;
  unpack_rgba(colour, in->fill_col);
}

void emit_ttf_glyph(mox_desktop_win* w, const mox_dyn_glyph_t& g, int pen_x, int ty, uint32_t colour) {
  if (g.w == 0 || g.h == 0) return;
  int x0 = pen_x + g.xoff, y0 = ty + g.yoff;
  if (outside_clip(w, x0, y0, x0 + g.w, y0 + g.h)) return;
  mox_gpu_inst_t* in = alloc_inst(w);
  if (!in) return;
  in->bounds[0] = float(x0);
  in->bounds[1] = float(y0);
  in->bounds[2] = float(x0 + g.w);
  in->bounds[3] = float(y0 + g.h);
  in->params[0] = float(MOX_INST_TTF_GLYPH);
  in->extra[0] = float(g.u);
  in->extra[1] = float(g.v);
  unpack_rgba(colour, in->fill_col);
}

// Draws when a colour is given (and the line is inside the clip band), else only measures.
int mox_font_walk_utf8(mox_desktop_win* w, int face, int size, int x, int y, int tracking, const uint32_t* colour,
                       const char* text, size_t limit) {
  if (!text) return 0;
  size = std::clamp(size, kMinSize, kMaxSize);
  tracking = std::clamp(tracking, kMinTracking, kMaxTracking);
  const int slot = slot_of(face);
  const int bface = builtin_face_of(slot);
  const bool mono = mono_slot(slot);
  const double s = w ? w->dpi_scale : 1.0;
  const int P = std::max(8, int(std::floor(size * s + 0.5)));
  const bool outline = w && w->fonts[size_t(slot)].valid;
  const int cell = std::max(1, mox_win_mono_cell_width(size) + tracking);

  const float f = float(P) / float(kPlexSize);
  const float edge = std::clamp(0.42f / (6.0f * f), 0.025f, 0.18f);
  const float mid = f < 0.85f ? 0.48f : 0.492f;
  const int ty = int(std::floor(y * s + 0.5)), tx = int(std::floor(x * s + 0.5));
  const bool draw = w && colour && (*colour & 0xFF) != 0 && ty + P + 24 > w->clip_y0 && ty - 16 < w->clip_y1;

  // Tabs advance four spaces; the space advance (physical pixels) is only looked up when needed.
  auto space_advance = [&]() -> double {
    if (mono) return cell * s;
    if (outline) return get_or_rasterize_ttf_glyph(w, slot, P, 0, ' ').xadv_q4 * 0.25 + tracking * s;
    return builtin_advance(bface, 0, size, tracking) * s;
  };

  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t n_bytes = strnlen(text, limit);
  double d = 0.0;
  int n = 0;
  // The cells of the last character that took any, which a combining mark after it is drawn over;
  // a mark that starts the text (a run drawn apart from its base) goes over the cell before x.
  int base_cells = 1;
  // Where the last glyph of a proportional face was drawn and how far it advanced, for the same.
  double base_x = -1.0, base_adv = 0.0;
  // A wide character's glyph is centred in its two cells, a combining mark's ink over its base's.
  auto mono_pen = [&](const mox_dyn_glyph_t& g, int cells) {
    if (cells == 0) {
      const double centre = (x + double(cell) * (n - base_cells) + cell * base_cells / 2.0) * s;
      return int(std::floor(centre - (g.xoff + g.w / 2.0) + 0.5));
    }
    double left = (x + double(cell) * n) * s;
    if (cells == 2) left += std::max(0.0, (2.0 * cell * s - g.xadv_q4 * 0.25) / 2.0);
    return int(std::floor(left + 0.5));
  };

  for (size_t i = 0; i < n_bytes;) {
    size_t len = 1;
    uint32_t cp = decode_utf8_cp(bytes + i, n_bytes - i, &len);
    i += len;
    if (cp == 0) break;
    if (cp == '\t') {
      if (mono) n += 4;
      d += 4.0 * std::max(1.0, space_advance());
      continue;
    }
    const bool mark = mox_workspace::char_cells(cp) == 0;
    const int cells = mono ? mox_workspace::char_cells(cp) : 1;
    if (mono && cells > 0) base_cells = cells;
    if (mono && !draw) {
      n += cells;
      continue;
    }
    int index = outline ? 0 : cp_to_fallback_glyph(cp);
    if (!outline && mono && index == int(kQuestion - 32) && cp != kQuestion && w) {
      // Not among the built-in glyphs: an outline face that has it draws it instead of a "?". Only on
      // the grid, where the advance is the cells whatever the face, so measuring needs no window.
      if (const mox_dyn_glyph_t& g = get_or_rasterize_ttf_glyph(w, slot, P, 0, cp); g.found) {
        emit_ttf_glyph(w, g, mono_pen(g, cells), ty, *colour);
        n += cells;
        continue;
      }
    }
    if (!outline) {
      if (mono) {
        int pen_x = int(std::floor((x + double(cell) * n) * s + 0.5));
        if (index != 0 && cells > 0) emit_sdf_glyph(w, mox_plex_faces[bface][index], pen_x, ty, f, edge, mid, *colour);
        n += cells;
        d = double(cell) * n * s;
      } else {
        if (draw && index != 0)
          emit_sdf_glyph(w, mox_plex_faces[bface][index], int(std::floor(tx + d + 0.5)), ty, f, edge, mid, *colour);
        d += builtin_advance(bface, index, size, tracking) * s;
      }
      continue;
    }
    if (mark && !has_own_glyph(w, slot, cp)) continue;  // no "?" over the base for a mark no face has
    if (mono) {
      const mox_dyn_glyph_t& g = get_or_rasterize_ttf_glyph(w, slot, P, 0, cp);
      emit_ttf_glyph(w, g, mono_pen(g, cells), ty, *colour);
      n += cells;
      continue;
    }
    if (mark) {
      // Over the glyph before it, at that glyph's centre; it does not advance.
      if (draw && base_x >= 0) {
        const mox_dyn_glyph_t& g = get_or_rasterize_ttf_glyph(w, slot, P, 0, cp);
        emit_ttf_glyph(w, g, int(std::floor(base_x + base_adv / 2.0 - (g.xoff + g.w / 2.0) + 0.5)), ty, *colour);
      }
      continue;
    }
    int pen_x = 0, phase = 0;
    if (draw) {
      double q = std::floor((tx + d) * 4.0 + 0.5) * 0.25;
      pen_x = int(std::floor(q));
      phase = int(std::trunc((q - pen_x) * 4.0 + 0.5)) & 3;
    }
    const mox_dyn_glyph_t& g = get_or_rasterize_ttf_glyph(w, slot, P, phase, cp);
    if (draw) emit_ttf_glyph(w, g, pen_x, ty, *colour);
    base_x = tx + d;
    base_adv = g.xadv_q4 * 0.25;
    d += std::max(1.0, g.xadv_q4 * 0.25 + tracking * s);
  }
  if (mono) return cell * n;
  return int(std::floor(d / s + 0.5));
}

// The whole file, when it is 65 bytes to 32 MiB.
bool read_font_file(const char* path, std::vector<unsigned char>& out) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path, "rb"), std::fclose);
  if (!f) return false;
  struct stat st{};
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) < kFontMinBytes ||
      size_t(st.st_size) > kFontMaxBytes)
    return false;
  try {
    out.resize(size_t(st.st_size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return std::fread(out.data(), 1, out.size(), f.get()) == out.size();
}

void return_to_builtin(mox_desktop_win* w, int slot) {
  mox_ttf_slot_t& s = w->fonts[size_t(slot)];
  s.data.clear();
  s.data.shrink_to_fit();
  s.info = stbtt_fontinfo{};
  s.valid = 0;
  s.ascent = s.descent = s.cap_units = 0;
  mox_clear_slot_glyph_cache(w, slot);
}

int load_font_into(mox_ttf_slot_t& s, const char* path) {
  std::vector<unsigned char> data;
  if (!read_font_file(path, data)) return -1;
  int offset = stbtt_GetFontOffsetForIndex(data.data(), 0);
  if (offset < 0) return -1;
  stbtt_fontinfo info{};
  if (!stbtt_InitFont(&info, data.data(), offset)) return -1;
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
  int x0, y0, x1, y1, cap = 0;
  if (stbtt_GetCodepointBox(&info, 'H', &x0, &y0, &x1, &y1) && y1 - y0 > 0) cap = y1 - y0;
  // The font information points into the data; moving the vector keeps its buffer.
  s.data = std::move(data);
  s.info = info;
  s.ascent = ascent;
  s.descent = descent;
  s.cap_units = cap;
  s.valid = 1;
  return 0;
}

int load_font_path(mox_desktop_win* w, int slot, const char* path) {
  if (load_font_into(w->fonts[size_t(slot)], path) != 0) return -1;
  mox_clear_slot_glyph_cache(w, slot);
  return 0;
}

}  // namespace

namespace mox_native_detail {

void build_builtin_atlas(mox_desktop_win* w) {
  std::vector<unsigned char> staging(size_t(kFontAtlasSize) * kBuiltinStripH, 0);
  for (const auto& face : mox_plex_faces)
    for (const auto& g : face) {
      if (g.w == 0 || g.h == 0) continue;
      for (uint32_t row = 0; row < g.h; ++row)
        std::memcpy(&staging[(size_t(g.v) + row) * kFontAtlasSize + g.u], &mox_plex_blob[g.blob_off + row * g.w], g.w);
    }
  mox_wgpu_upload_tex2d(w->queue, w->atlas_tex, 0, 0, kFontAtlasSize, kBuiltinStripH, 1, staging.data());
}

void font_reset_dyn_atlas(mox_desktop_win* w) {
  w->dyn_cur_x = kDynStartX;
  w->dyn_cur_y = kDynStartY;
  w->dyn_row_h = 0;
  for (auto& g : w->glyph_cache) g.occupied = 0;
  w->dyn_atlas_reset_pending = 0;
}

void mox_try_load_plex_slot(mox_desktop_win* w, int slot) {
  if (slot < 0 || slot > 11) return;
  std::vector<std::string> dirs(std::begin(kFontDirs), std::end(kFontDirs));
  if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(std::string(home) + "/.local/share/fonts");
  for (const char* name : kPlexFaceNames[slot])
    for (const auto& dir : dirs)
      for (const char* ext : {".otf", ".ttf"}) {
        std::string path = dir + "/" + name + ext;
        if (load_font_path(w, slot, path.c_str()) == 0) return;
      }
}

void fonts_free(mox_desktop_win* w) {
  for (auto& s : w->fonts) {
    s.data.clear();
    s.valid = 0;
  }
  for (auto& s : w->fallback_fonts) {
    s.data.clear();
    s.valid = 0;
  }
}

}  // namespace mox_native_detail

int mox_win_load_font_file(mox_desktop_win* w, int slot, const char* path) {
  if (!w || slot < 0 || slot >= MOX_FONT_SLOTS || !path) return -1;
  std::string_view p = path;
  if (p.empty() || p == ":builtin") {
    return_to_builtin(w, slot);
    return 0;
  }
  if (p == ":plex") {
    return_to_builtin(w, slot);
    mox_try_load_plex_slot(w, slot);
    return 0;
  }
  return load_font_path(w, slot, path);
}

int mox_win_draw_text_sized(mox_desktop_win* w, int face, int size, int x, int y, int tracking, uint32_t colour,
                            const char* text) {
  if (!w || !text) return 0;
  return mox_font_walk_utf8(w, face, size, x, y, tracking, &colour, text, std::strlen(text));
}

int mox_win_measure_text_sized(mox_desktop_win* w, int face, int size, int tracking, const char* text,
                               size_t max_bytes) {
  if (!text || max_bytes == 0) return 0;
  return mox_font_walk_utf8(w, face, size, 0, 0, tracking, nullptr, text, max_bytes);
}

int mox_win_mono_cell_width(int size) {
  double px = std::clamp(size, kMonoCellMinSize, kMonoCellMaxSize);
  return std::max(kMonoCellMin, int(std::trunc(px * kMonoCellPerPx + 0.5)));
}
