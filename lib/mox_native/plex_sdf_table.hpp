// The built-in faces: signed-distance-field bitmaps of twelve IBM Plex faces at 20 px, generated at
// build time (gen/gen_plex_sdf.cpp) into the top 2048 x 640 strip of the font atlas.
#pragma once

#include <cstddef>
#include <cstdint>

struct mox_plex_glyph_t {
  uint16_t u, v;     // top-left texel in the font atlas
  uint8_t w, h;      // bitmap size; 0 for the space
  int8_t xoff, yoff;  // from the pen position and from the top of the text line
  uint16_t xadv_hi;  // advance in quarter pixels
  uint32_t blob_off;  // offset of the w x h distance bytes in mox_plex_blob
};

inline constexpr int kPlexFaces = 12;
inline constexpr int kPlexGlyphs = 103;
inline constexpr int kPlexSize = 20;

extern const mox_plex_glyph_t mox_plex_faces[kPlexFaces][kPlexGlyphs];
extern const unsigned char mox_plex_blob[];
extern const size_t mox_plex_blob_size;
